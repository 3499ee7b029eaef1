// Cost of the SDK's log hub on the calling (game) thread.
//
//   BM_LogBelowLevel      a message the level test drops: one relaxed load.
//   BM_LogKept            a message kept in the in-memory log, console off,
//                         measured on the caller in bursts that stay below the
//                         1000 in-flight messages, the queue drained between
//                         bursts (a caller never waits for a permit).
//   BM_LogKeptSustained   the same without draining: once the queue is full
//                         the caller runs at the delivery rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "foundation/WFLogger.h"

namespace {

const std::optional<std::string> kMessage = std::string("player 42 entered zone 7 after 3.5 s");
const std::optional<std::string> kTag = std::string("Zone");

void BM_LogBelowLevel(benchmark::State& state) {
  WFLogger::resetForTesting();  // level 2: debug messages are dropped
  for (auto _ : state) {
    WFLogger::log(kMessage, WFLogLevelDebug, __FILE__, __func__, __LINE__, kTag);
  }
}
BENCHMARK(BM_LogBelowLevel);

void BM_WFLogBelowLevel(benchmark::State& state) {
  WFLogger::resetForTesting();
  for (auto _ : state) WFLog(4, "player %d entered zone %d", 42, 7);
}
BENCHMARK(BM_WFLogBelowLevel);

void BM_LogKept(benchmark::State& state) {
  WFLogger::resetForTesting();
  WFLogger::initLogger(WFLogLevelInfo, false);
  const int64_t burst = state.range(0);
  double seconds = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < burst; ++i) {
      WFLogger::log(kMessage, WFLogLevelInfo, __FILE__, __func__, __LINE__, kTag);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    calls += burst;
    WFLogger::waitForDeliveriesForTesting();
  }
  state.counters["ns_per_call"] = calls > 0 ? seconds * 1e9 / static_cast<double>(calls) : 0;
  WFLogger::resetForTesting();
}
// One iteration is one burst; ns_per_call is the figure that matters.
BENCHMARK(BM_LogKept)->Arg(500)->UseManualTime();

void BM_LogKeptSustained(benchmark::State& state) {
  WFLogger::resetForTesting();
  WFLogger::initLogger(WFLogLevelInfo, false);
  for (auto _ : state) {
    WFLogger::log(kMessage, WFLogLevelInfo, __FILE__, __func__, __LINE__, kTag);
  }
  WFLogger::waitForDeliveriesForTesting();
  WFLogger::resetForTesting();
}
BENCHMARK(BM_LogKeptSustained);

}  // namespace
