// The user-error intake on the game's thread: a C# report through the public
// call (rate limit, switch, filters, sampling, category, queue limit, hand-off
// to the user-error queue), with merging off and on; a burst of 10,000 reports
// from 4 threads at once; and the report that also captures every thread's
// stack (option 0x10), which is measured apart.
// Targets: admission p50 <= 20 us; no caller of the burst waits over 1 ms.
//
// Each benchmark reports per-call latency counters (p50_us, p99_us, max_us)
// from its own timing of every call. The queue is drained outside the timed
// region every few hundred reports, so that admission is measured rather
// than the queue-limit rejection.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/WFUserErrorSettings.h"
#include "core/WFWrenfallManager.h"
#include "foundation/WFStorager.h"
#include "wrenfall/Wrenfall.h"

namespace {

using Clock = std::chrono::steady_clock;

// One start, through the public start call, for the whole program.
void startOnce() {
  wf_bench::startOnce([] {
    WrenfallConfig config;
    config.setCrashServerUrl(std::string("https://127.0.0.1:9/pb/sync"));
    Wrenfall::startWithAppId(std::string("1234567890"), &config);
  });
}

void setMerging(bool on) {
  WFUserErrorSettings& s = WFUserErrorSettings::shared();
  s.resetForTesting();
  WFPBMvtStrategy strategy;
  (*strategy.mutable_valuemap())["IOS_KEY_MERGE_IMPROVE"] = on ? "1" : "0";
  (*strategy.mutable_valuemap())["IOS_KEY_UPLOAD_ERROR_HASH_FLUSH_INTERVAL"] = "60";
  s.userErrorProcessInStart(strategy, WFWrenfallManager::sharedManager().config().get());
}

const std::vector<std::string>& stack() {
  static const auto* s = new std::vector<std::string>{
      "UnityEngine.Debug:LogException(Exception)", "Player.Update () (at Assets/Scripts/Player.cs:112)",
      "Game.Tick () (at Assets/Scripts/Game.cs:40)", "Loop.Run () (at Assets/Scripts/Loop.cs:9)"};
  return *s;
}

void report(uint32_t option = 0) {
  Wrenfall::reportExceptionWithCategory(4, std::string("NullReferenceException"),
                                        std::string("Object reference not set to an instance of an object"), stack(),
                                        WFValue{{"scene", "boss"}, {"wave", 3}}, false, 0, std::nullopt, option);
}

void BM_ReportExceptionWithCategory(benchmark::State& state) {
  startOnce();
  setMerging(state.range(0) != 0);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  int64_t sinceDrain = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    report();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (++sinceDrain == 500) {
      state.PauseTiming();
      wf_bench::drainUserErrors();
      sinceDrain = 0;
      state.ResumeTiming();
    }
  }
  wf_bench::drainUserErrors();
  wf_bench::addLatencyCounters(state, micros);
}
BENCHMARK(BM_ReportExceptionWithCategory)->ArgName("merge")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

long voluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// 10,000 reports from 4 threads at once, nothing drained in between: the
// queue limit rejects what does not fit. max_us is the longest call; on a
// loaded machine that includes time the thread was preempted, so the calls
// in which the thread itself went to sleep (a voluntary context switch: a
// lock or a write that waited) are counted apart: blocked_calls and
// max_blocked_us.
void BM_Burst4Threads(benchmark::State& state) {
  startOnce();
  setMerging(false);
  std::vector<double> all;
  std::atomic<int64_t> blockedCalls{0};
  std::atomic<int64_t> maxBlockedNs{0};
  for (auto _ : state) {
    std::vector<std::vector<double>> perThread(4);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        perThread[t].reserve(2500);
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        for (int i = 0; i < 2500; ++i) {
          const long switches = voluntarySwitches();
          const auto t0 = Clock::now();
          report();
          const auto elapsed = Clock::now() - t0;
          perThread[t].push_back(std::chrono::duration<double, std::micro>(elapsed).count());
          if (voluntarySwitches() != switches) {
            blockedCalls.fetch_add(1);
            const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
            int64_t seen = maxBlockedNs.load();
            while (ns > seen && !maxBlockedNs.compare_exchange_weak(seen, ns)) {
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    state.PauseTiming();
    wf_bench::drainUserErrors();
    for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
    state.ResumeTiming();
  }
  wf_bench::addLatencyCounters(state, all);
  state.counters["blocked_calls"] = static_cast<double>(blockedCalls.load());
  state.counters["max_blocked_us"] = static_cast<double>(maxBlockedNs.load()) / 1000.0;
}
BENCHMARK(BM_Burst4Threads)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Option 0x10: every other thread's stack is captured on the caller's thread.
void BM_ReportWithAllThreadOption(benchmark::State& state) {
  startOnce();
  setMerging(false);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    report(0x10);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    wf_bench::drainUserErrors();
    state.ResumeTiming();
  }
  wf_bench::addLatencyCounters(state, micros);
}
BENCHMARK(BM_ReportWithAllThreadOption)->Unit(benchmark::kMicrosecond);

}  // namespace
