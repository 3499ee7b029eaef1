// The crash path's first stage, from the handler's first call to the first
// records in the crash-record file ("B29" on): claim, watchdog, crash mark,
// the file made and records 99, 100-102, 200-216, 300 and 400-403 written
// into its mapping, without the flushes to disk (msync): the data folder is
// on tmpfs, where a flush costs nothing, so the figure is the first stage's
// own work, not the disk's. 1, 16 and 64 threads in the process (target at
// most 1 ms). The text backtrace file is off (its writer has a figure of its
// own).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crash/WFCrashStageOnePrepare.h"
#include "crash/signal_safe/WFCrashStageOne.h"
#include "crash/testing/capture_test_support.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "platform/console.h"
#include "platform/testing/temp_data_dir.h"

namespace {

std::shared_ptr<WFSDKConfig>& config() {
  static auto* c = new std::shared_ptr<WFSDKConfig>;
  return *c;
}
std::shared_ptr<WFSDKConfig> currentConfig() { return config(); }

void BM_StageOneToFirstRecords(benchmark::State& state) {
  platform::setConsoleEchoEnabled(false);
  platform::testing::TempDataDir dir;
  char shm[] = "/dev/shm/wf-bench-XXXXXX";
  if (::mkdtemp(shm) == nullptr) {
    state.SkipWithError("no tmpfs folder");
    return;
  }
  ::setenv("XDG_DATA_HOME", shm, 1);
  config() = std::make_shared<WFSDKConfig>();
  config()->setMmapEnabled(true);
  WFTesselLiteUtlity::setConfigSource(&currentConfig);
  WFTesselLiteUtlity::resetForTesting();
  WFTesselLiteUtlity::prepare();
  WFCrashStageOneSetConfig(config().get());
  WFCrashStageOnePrepare();
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> workers;
  for (int i = 1; i < state.range(0); ++i) workers.push_back(std::make_unique<wf_testing::SleepingWorker>("bench-idle"));
  char line[64];
  for (auto _ : state) {
    WFCrashStageOneTicket ticket = WFCrashStageOneEnter(SIGSEGV, nullptr, nullptr);
    WFCrashSignalEntryLine(SIGSEGV, line, sizeof line);
    // Record 99 without its flush: what is timed is the mapping's content.
    WFCrashStageOneWriteRecords(&ticket, nullptr);
    tessellite::TesselLiteWriter* writer = WFTesselLiteUtlity::crashTimeWriter();
    if (writer != nullptr) writer->write(WFTesselLiteKeyHandlerInfo, line);
    state.PauseTiming();
    if (!ticket.claimed || !ticket.headWritten) state.SkipWithError("first records not written");
    WFCrashStageOneTakeTicket(&ticket);
    WFCrashStageOneLeave(ticket);
    WFCrashStageOneReset();
    const auto path = WFTesselLiteUtlity::mmapFileLeatestOpenPath();
    WFTesselLiteUtlity::resetForTesting();
    WFTesselLiteUtlity::prepare();
    if (path) ::unlink(path->c_str());
    (void)WFCrashMarkTakePrevious();
    state.ResumeTiming();
  }
  WFCrashStageOneSetConfig(nullptr);
  WFTesselLiteUtlity::setConfigSource(nullptr);
  WFTesselLiteUtlity::resetForTesting();
  const std::string removal = std::string("rm -rf '") + shm + "'";
  if (std::system(removal.c_str()) != 0) state.SkipWithError("tmpfs folder left");
  platform::setConsoleEchoEnabled(true);
}
BENCHMARK(BM_StageOneToFirstRecords)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
