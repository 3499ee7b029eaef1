// What two calls of the engine's exported interface cost the calling (game)
// thread, per call, as p50_us, p99_us and max_us counters:
//
//   BM_ReportExceptionAdapter16   wf_reportExceptionAdapter (every thread's
//                                 stack comes with it) in a process of 16
//                                 threads: this one, the SDK's own, and
//                                 game threads (3 spinning, the rest waiting).
//                                 Targets p50 <= 100 us, p99 <= 500 us, max
//                                 <= 5 ms. The user-error queue is drained
//                                 outside the timed calls every 100 reports,
//                                 so that every call is admitted (the queue
//                                 limit would otherwise turn calls away).
//                                 cpu_p50_us, cpu_p99_us and cpu_max_us are
//                                 the calling thread's processor time.
//                                 Both calls' benchmarks also count how often
//                                 the calling thread slept, was preempted or
//                                 faulted (bench_support.h); the report's
//                                 counts include its pauses for the drains.
//   BM_AllThreadRawCapture16      the snapshot alone, same process, asked
//                                 and collected.
//   BM_AllThreadSnapshotAsk16     its half on the game's thread.
//   BM_LogRecordAdapterFlood      wf_logRecordAdapter called back to back,
//                                 nothing drained: the in-flight limit is
//                                 reached, so the delivery rate shows.
//                                 Target p99 <= 5 us.
//
// The number of calls is fixed per benchmark; WF_BENCH_CALLS sets another
// (the max target is judged over 100,000 calls).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "core/WFExcptionhManager.h"
#include "core/WFWrenfallManager.h"
#include "core/WrenfallPlugin.h"
#include "crash/WFCrashReporter.h"
#include "crash/testing/capture_test_support.h"
#include "foundation/WFLogger.h"
#include "platform/console.h"
#include "wrenfall/WrenfallAdapter.h"

namespace {

using Clock = std::chrono::steady_clock;

// One start, through the exports, for the whole program.
void startThroughExports() {
  wf_bench::startOnce([] {
    platform::setConsoleEchoEnabled(false);
    // The plug-in object and the crash module are found by class name, as
    // in the shipped library; these references keep them in this program.
    (void)WrenfallPlugin::sharedObject();
    (void)WFExcptionhManager::sharedManager();
    wf_configCrashServerUrlAdapter("https://127.0.0.1:9/pb/sync");
    wf_initWithAppIdAdapter("1234567890", false);
  });
}

size_t threadCountNow() {
  auto model = WFCrashReporter::sharedReporter().allThreadCallStackRawCapture();
  return model ? model->threads().size() : 0;
}

// Game threads added to the caller and the SDK's own threads until the
// process holds 16: up to 3 spinning, the rest waiting.
struct GameThreads {
  std::vector<std::unique_ptr<wf_testing::ChainWorker>> spinning;
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> waiting;
  GameThreads() {
    const size_t present = threadCountNow();
    for (size_t n = present; n < 16; ++n) {
      if (spinning.size() < 3) {
        spinning.push_back(std::make_unique<wf_testing::ChainWorker>("game-worker"));
      } else {
        waiting.push_back(std::make_unique<wf_testing::SleepingWorker>("game-idle"));
      }
    }
  }
};

// The calling thread's own processor time: on a shared machine the wall
// time also holds the time others had the processor.
int64_t threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void BM_ReportExceptionAdapter16(benchmark::State& state) {
  startThroughExports();
  GameThreads game;
  state.counters["threads"] = static_cast<double>(threadCountNow());
  const char* stack = "UnityEngine.Debug:LogException(Exception)\nPlayer.Update () (at Assets/Scripts/Player.cs:112)";
  std::vector<double> micros, cpuMicros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  cpuMicros.reserve(static_cast<size_t>(state.max_iterations));
  int sinceDrain = 0;
  wf_bench::ThreadInterruptions interruptions;
  interruptions.start();
  for (auto _ : state) {
    const int64_t cpu0 = threadCpuNanos();
    const auto t0 = Clock::now();
    wf_reportExceptionAdapter(4, "NullReferenceException", "Object reference not set to an instance of an object",
                              stack, "scene=boss", nullptr, false, 0, nullptr);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    cpuMicros.push_back(static_cast<double>(threadCpuNanos() - cpu0) / 1000.0);
    if (++sinceDrain == 100) {
      state.PauseTiming();
      wf_bench::drainUserErrors();
      sinceDrain = 0;
      state.ResumeTiming();
    }
  }
  interruptions.addCounters(state, micros.size());
  wf_bench::drainUserErrors();
  wf_bench::addLatencyCounters(state, micros);
  wf_bench::addLatencyCounters(state, cpuMicros, "cpu_");
}
BENCHMARK(BM_ReportExceptionAdapter16)->Iterations(wf_bench::callsOr(2000))->Unit(benchmark::kMicrosecond)->UseRealTime();

// Times `call` once per iteration in a process of 16 threads; `after` runs
// outside the timed region.
template <class Call, class After>
void timeInSixteenThreads(benchmark::State& state, Call call, After after) {
  startThroughExports();
  GameThreads game;
  state.counters["threads"] = static_cast<double>(threadCountNow());
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = call();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    after(result);
    state.ResumeTiming();
  }
  wf_bench::addLatencyCounters(state, micros);
}

void BM_AllThreadRawCapture16(benchmark::State& state) {
  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  timeInSixteenThreads(
      state, [&] { return reporter.allThreadCallStackRawCapture(); },
      [](const std::shared_ptr<WFCrashReportModel>& model) { benchmark::DoNotOptimize(model); });
}
BENCHMARK(BM_AllThreadRawCapture16)->Iterations(wf_bench::callsOr(5000))->Unit(benchmark::kMicrosecond)->UseRealTime();

// The half of the snapshot that runs on the game's thread (the threads are
// asked, the caller's own stack walked); the answers are collected outside
// the timed call.
void BM_AllThreadSnapshotAsk16(benchmark::State& state) {
  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  timeInSixteenThreads(
      state, [&] { return reporter.beginAllThreadCallStackCapture(); },
      [&](const std::shared_ptr<WFLiveThreadSnapshot>& snapshot) {
        benchmark::DoNotOptimize(reporter.finishAllThreadCallStackCapture(snapshot));
      });
}
BENCHMARK(BM_AllThreadSnapshotAsk16)->Iterations(wf_bench::callsOr(5000))->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LogRecordAdapterFlood(benchmark::State& state) {
  startThroughExports();
  // The game's log records are kept at the info level and above.
  WFLogger::initLogger(WFLogLevelInfo, false);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  wf_bench::ThreadInterruptions interruptions;
  interruptions.start();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    wf_logRecordAdapter(3, "player 42 entered zone 7 after 3.5 s");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  interruptions.addCounters(state, micros.size());
  WFLogger::waitForDeliveriesForTesting();
  wf_bench::addLatencyCounters(state, micros);
}
BENCHMARK(BM_LogRecordAdapterFlood)->Iterations(wf_bench::callsOr(100000))->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
