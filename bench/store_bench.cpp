// The settings store on the caller's thread: what a save costs the game thread
// (the value is applied and written later, on the store's queues), and what a
// fetch served from memory costs. Target: a save of either kind within 5 µs.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/WFStorager.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// The queued work is drained outside the timed region every so often, so
// that the backlog measured is that of a busy game, not an unbounded one.
constexpr int64_t kDrainEvery = 1024;

void fillSettings(WFStorager& store) {
  for (int i = 0; i < 30; ++i) {
    store.persistValue("https://collect.example/setting/" + std::to_string(i), "bench.setting." + std::to_string(i));
  }
  store.waitUntilSettingsArePersisted();
}

void BM_SaveValue(benchmark::State& state) {
  const bool persistence = state.range(0) != 0;
  platform::testing::TempDataDir dir;
  WFStorager store;
  fillSettings(store);
  int64_t i = 0;
  for (auto _ : state) {
    store.saveValue(WFStoreObject(i), "bench.key", persistence, nullptr);
    if (++i % kDrainEvery == 0) {
      state.PauseTiming();
      store.waitUntilSettingsArePersisted();
      state.ResumeTiming();
    }
  }
  store.waitUntilSettingsArePersisted();
  state.SetLabel(persistence ? "persisted" : "memory");
}
BENCHMARK(BM_SaveValue)->Arg(0)->Arg(1);

void BM_FetchValue(benchmark::State& state) {
  const bool persistence = state.range(0) != 0;
  platform::testing::TempDataDir dir;
  WFStorager store;
  fillSettings(store);
  store.saveValue(WFStoreObject(int64_t{42}), "bench.key", persistence, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(store.fetchValueForKey("bench.key"));
  state.SetLabel(persistence ? "persisted" : "memory");
}
BENCHMARK(BM_FetchValue)->Arg(0)->Arg(1);

}  // namespace
