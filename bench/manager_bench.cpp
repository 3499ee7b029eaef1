// The manager on the game's thread: the start call with a warm data folder
// (the stored strategy, settings and defaults of earlier launches in place),
// and a user key-value set. Targets: a start within 2 ms, a set within 2 µs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/WFWrenfallManager.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFStorager.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/user_defaults.h"

namespace {

// The shared store and the standard user defaults keep the folder of their
// first use: one folder for the whole program.
void useDataFolder() {
  static platform::testing::TempDataDir dir;
}

std::shared_ptr<WFSDKConfig> benchConfig() {
  auto config = std::make_shared<WFSDKConfig>();
  config->setCrashServerUrl(std::string("https://127.0.0.1:9/pb/sync"));
  return config;
}

void BM_StartWarm(benchmark::State& state) {
  useDataFolder();
  WFWrenfallManager& manager = WFWrenfallManager::sharedManager();
  // The first launch stores the strategy and creates the files.
  manager.startWithAppId(std::string("1234567890"), false, benchConfig());
  WFStorager::sharedInstance().waitUntilSettingsArePersisted();
  for (auto _ : state) {
    state.PauseTiming();
    WFStorager::sharedInstance().waitUntilSettingsArePersisted();
    WFWrenfallManager::resetForTesting();
    auto config = benchConfig();
    state.ResumeTiming();
    manager.startWithAppId(std::string("1234567890"), false, config);
  }
  WFStorager::sharedInstance().waitUntilSettingsArePersisted();
}
BENCHMARK(BM_StartWarm)->Unit(benchmark::kMicrosecond);

// The floor under the start: it writes the standard user defaults to disk
// twice (the counter with the start marker, then the marker's removal), as a
// crash-loop guard must. This is one such write on this machine's disk.
void BM_UserDefaultsSynchronize(benchmark::State& state) {
  useDataFolder();
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  int64_t i = 0;
  for (auto _ : state) {
    defaults.setObject(++i, "bench.marker");
    defaults.synchronize();
  }
}
BENCHMARK(BM_UserDefaultsSynchronize)->Unit(benchmark::kMicrosecond);

void BM_SetUserValue(benchmark::State& state) {
  useDataFolder();
  WFWrenfallManager& manager = WFWrenfallManager::sharedManager();
  WFGlobalVar::sharedManager().clearCacheUserKV();
  // A game's usual set: a few dozen keys, values replaced as play goes on.
  std::string keys[32];
  for (int i = 0; i < 32; ++i) keys[i] = "bench_key_" + std::to_string(i);
  int64_t i = 0;
  for (auto _ : state) {
    manager.setUserValue(std::string("value-") + std::to_string(i & 1023), keys[i & 31]);
    ++i;
  }
}
BENCHMARK(BM_SetUserValue);

}  // namespace
