// Stack capture costs: holding one thread, walking it and letting it go; and
// a live capture of every thread of a process with 64 threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "crash/WFCrashReporter.h"
#include "crash/WFMachHelpers.h"
#include "crash/signal_safe/WFThreadSuspend.h"
#include "crash/testing/capture_test_support.h"

namespace {

// Holds the thread, walks it and lets it go, once per iteration.
void suspendCaptureResume(benchmark::State& state, uint32_t tid) {
  uint64_t addresses[500];
  for (auto _ : state) {
    // A failed hold leaves the loop before the matching end call, so WFCrashEndThreadCapture runs
    // only after a successful begin. The error marks the whole run as skipped instead of reporting
    // a time for captures that never happened.
    if (!WFCrashBeginThreadCapture(tid)) {
      state.SkipWithError("could not hold the worker");
      break;
    }
    wf_machine_context ctx;
    // Passed by pointer, so it is set to the array's capacity again for each walk rather than
    // carrying over a value from the previous one.
    uint32_t count = 500;
    // Without a context the walk is skipped, but control still reaches the end call, so the worker
    // is not left held.
    if (wf_mach_machine_context(tid, &ctx) != nullptr) wf_mach_thread_backtrace(tid, &ctx, addresses, &count);
    WFCrashEndThreadCapture(tid);
    benchmark::DoNotOptimize(count);
  }
}

void BM_SuspendCaptureResume_Spinning(benchmark::State& state) {
  wf_testing::ChainWorker worker("bench-chain");
  suspendCaptureResume(state, worker.tid());
}
// Wall-clock time is used because time this thread spends blocked waiting for the worker would not
// show up as CPU time.
BENCHMARK(BM_SuspendCaptureResume_Spinning)->UseRealTime();

void BM_SuspendCaptureResume_Sleeping(benchmark::State& state) {
  wf_testing::SleepingWorker worker("bench-sleep");
  suspendCaptureResume(state, worker.tid());
}
BENCHMARK(BM_SuspendCaptureResume_Sleeping)->UseRealTime();

// 64 threads in all: this one, 4 spinning in the call chain, 59 waiting.
void BM_AllThreadLiveCapture64(benchmark::State& state) {
  std::vector<std::unique_ptr<wf_testing::ChainWorker>> spinners;
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> sleepers;
  for (int i = 0; i < 4; ++i) spinners.push_back(std::make_unique<wf_testing::ChainWorker>("bench-spin"));
  for (int i = 0; i < 59; ++i) sleepers.push_back(std::make_unique<wf_testing::SleepingWorker>("bench-sleep"));
  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  size_t threads = 0;
  for (auto _ : state) {
    // The model goes out of scope inside the loop body, so releasing it is part of the measured
    // time.
    auto model = reporter.allThreadCallStackRawCapture();
    // Keeps the last capture's count only, with 0 standing for a null model.
    threads = model ? model->threads().size() : 0;
    benchmark::DoNotOptimize(model);
  }
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_AllThreadLiveCapture64)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SymbolicateLiveCapture64(benchmark::State& state) {
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> sleepers;
  for (int i = 0; i < 63; ++i) sleepers.push_back(std::make_unique<wf_testing::SleepingWorker>("bench-sleep"));
  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  // Captured once, ahead of the loop, so the timing covers symbolication alone and each iteration
  // works on the same input. The 63 sleepers plus this thread make up the 64.
  auto raw = reporter.allThreadCallStackRawCapture();
  for (auto _ : state) benchmark::DoNotOptimize(reporter.symbolicateAllThreadCallStackReport(raw));
}
BENCHMARK(BM_SymbolicateLiveCapture64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
