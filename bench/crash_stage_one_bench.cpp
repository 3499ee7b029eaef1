// The crash path's first stage, from the handler's first call to the first
// records in the crash-record file ("B29" on): claim, watchdog, crash mark,
// the file (made ahead at install) named and records 99, 100-102, 200-216,
// 300 and 400-403 written into its mapping. 1, 16 and 64 threads in the
// process (target at most 1 ms without the flush). The second argument 1
// adds what a real crash does after them: record 99's synchronous flush
// (msync), the disk's cost rather than the first stage's. The text backtrace
// file is off (its writer has a figure of its own).
//
// The data folder is made under /dev/shm (tmpfs), or under the folder that
// WF_BENCH_DATA_PARENT names (a journalling disk, say).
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
  // WF_BENCH_DATA_PARENT picks the file system (an ext4 folder, say);
  // tmpfs otherwise.
  const char* parent = std::getenv("WF_BENCH_DATA_PARENT");
  std::string pattern = std::string(parent != nullptr && parent[0] != '\0' ? parent : "/dev/shm") + "/wf-bench-XXXXXX";
  std::vector<char> folder(pattern.begin(), pattern.end());
  folder.push_back('\0');
  char* shm = folder.data();
  if (::mkdtemp(shm) == nullptr) {
    state.SkipWithError("no data folder");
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
  const bool flush = state.range(1) != 0;
  for (auto _ : state) {
    WFCrashStageOneTicket ticket = WFCrashStageOneEnter(SIGSEGV, nullptr, nullptr);
    WFCrashSignalEntryLine(SIGSEGV, line, sizeof line);
    if (flush) {
      WFCrashStageOneWriteRecords(&ticket, line);
    } else {
      // Record 99 as the signal handler writes it, without the flush.
      tessellite::TesselLiteWriter* writer = WFTesselLiteUtlity::crashTimeWriter();
      if (writer != nullptr) writer->write(WFTesselLiteKeyHandlerInfo, line);
      WFCrashStageOneWriteRecords(&ticket, nullptr);
    }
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
  if (std::system(removal.c_str()) != 0) state.SkipWithError("data folder left");
  platform::setConsoleEchoEnabled(true);
}
BENCHMARK(BM_StageOneToFirstRecords)
    ->ArgNames({"threads", "flush"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
