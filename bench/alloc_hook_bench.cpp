// What the allocation logger adds to every allocation of the game: a
// malloc/free pair below the size threshold through the rebound slots
// (target <= 5 ns over the bare pair, measured side by side in this run), and
// a pair at the threshold, which records its stack into the ring file.
//
// Run with repetitions for medians and spread:
//   wf_bench_alloc_hook --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/WFStrategyHandler.h"
#include "monitors/WFAllocLoggerManager.h"
#include "platform/testing/temp_data_dir.h"

namespace {

constexpr size_t kThreshold = 64 * 1024;

using malloc_fn = void* (*)(size_t);
using free_fn = void (*)(void*);

struct Setup {
  platform::testing::TempDataDir dir;
  malloc_fn bareMalloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_DEFAULT, "malloc"));
  free_fn bareFree = reinterpret_cast<free_fn>(dlsym(RTLD_DEFAULT, "free"));
  bool ok = false;

  Setup() {
    wf_allocLoggerSizeThresholdValue.store(kThreshold);
    wf_allocLoggerElementCount.store(64);
    WFAllocLoggerManager& logger = WFAllocLoggerManager::sharedManager();
    logger.setPathForTesting(dir.path() + "/AllocLoggerv2.tessel");
    logger.enableModule();
    logger.start();
    ok = logger.isStarted() && bareMalloc != nullptr && bareFree != nullptr;
  }
};

Setup& setup() {
  static auto* s = new Setup;
  return *s;
}

double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_BareMallocFreePair(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) state.SkipWithError("the logger did not start");
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = s.bareMalloc(size);
    benchmark::DoNotOptimize(p);
    s.bareFree(p);
  }
}

// Through this program's rebound malloc and free slots, the hook installed
// and recording started.
void BM_HookedMallocFreePair(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) state.SkipWithError("the logger did not start");
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

// Side by side: bare and hooked below the threshold, then both at it.
BENCHMARK(BM_BareMallocFreePair)->Arg(64)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
BENCHMARK(BM_HookedMallocFreePair)->Arg(64)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
BENCHMARK(BM_BareMallocFreePair)->Arg(kThreshold)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
BENCHMARK(BM_HookedMallocFreePair)->Arg(kThreshold)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);

}  // namespace
