// A game run's memory timer, for the kill test. "sample <path>": records
// samples into the ring file at <path> every tick of a 401 ms timer (the
// first at once), prints "ready" after three and waits to be killed.
// "relaunch <path>": the next launch: reads the previous run's samples
// first, prints "loaded <n> <footprints...>", then lets the timer's first
// recording tick replace the file and prints "after <n>".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/WFWrenfallManager.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFSDKConfig.h"
#include "monitors/WFMemoryVirtualMonitorManager.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  static WFMemonyInfoStorage storage(std::string{argv[2]});
  auto config = std::make_shared<WFSDKConfig>();
  config->setMmapKetValuePersistenceV2Enabled(true);
  config->setAllocLoggerFootPrintThresholdValue(1ll << 40);
  WFWrenfallManager::sharedManager().setConfig(config);
  g_wf_unexpectedTerminatingDetectionEnable.store(true);
  WFMemoryVirtualMonitorManager& monitor = WFMemoryVirtualMonitorManager::sharedManager();
  monitor.setStorageForTesting(&storage);
  monitor.setDumpMemoryInterval(401);

  if (mode == "relaunch") {
    storage.loadLastSessionMemonyInfos();
    auto samples = storage.lastSessionMemonyInfos();
    std::printf("loaded %zu", samples ? samples->size() : size_t{0});
    if (samples) {
      for (const auto& s : *samples) std::printf(" %s", s.at("M32").c_str());
    }
    std::printf("\n");
    monitor.tick();
    WFMemonyInfoStorage check(std::string{argv[2]});
    check.loadLastSessionMemonyInfos();
    auto now = check.lastSessionMemonyInfos();
    std::printf("after %zu\n", now ? now->size() : size_t{0});
    return 0;
  }

  monitor.enableModule();
  // Three samples: the first tick at once, two more 401 ms apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
