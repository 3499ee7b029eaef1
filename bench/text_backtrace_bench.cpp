// The plain-text backtrace file's crash dump: every thread held in turn,
// walked and written with its name and addresses, then every loaded image,
// into a fresh mapped file, for 1, 16 and 64 threads in the process (this
// one and sleeping workers; one in eight spinning in a call chain). The
// crash writer does this from a signal handler before anything else, so it
// bounds how long a crash takes before the full report can start.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "crash/WFTextBacktraceWriter.h"
#include "crash/testing/capture_test_support.h"
#include "foundation/tessellite/TesselLiteSimpleWriter.h"

namespace {

void BM_TextBacktraceCrashDump(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<wf_testing::ChainWorker>> spinners;
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> sleepers;
  for (int i = 1; i < threads; ++i) {
    if (i % 8 == 0) {
      spinners.push_back(std::make_unique<wf_testing::ChainWorker>("bench-spin"));
    } else {
      sleepers.push_back(std::make_unique<wf_testing::SleepingWorker>("bench-sleep"));
    }
  }
  wf_setMallocBlockBaseInfo("BENCH-UUID", "app", "device", "model", "idfv", "1.0", "1.0.0", "os", "com.bench",
                            "bench", "/tmp", 1);
  wf_setMallocBlockUserId("player");
  wf_text_backtrace_prepare();
  const std::string path = "/tmp/wf_text_backtrace_bench_" + std::to_string(getpid()) + ".tessel";
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(path.c_str());
    // The file is mapped when the strategy turns the dump on, long before a crash.
    auto writer = std::make_unique<tessellite::TesselLiteSimpleWriter>(path.c_str(), 0, false);
    state.ResumeTiming();
    wf_text_backtrace_write_crash_dump(writer.get(), SIGSEGV, nullptr, nullptr);
    state.PauseTiming();
    bytes = writer->writePosition();
    writer->close();
    writer.reset();
    state.ResumeTiming();
  }
  unlink(path.c_str());
  state.counters["threads"] = threads;
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TextBacktraceCrashDump)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
