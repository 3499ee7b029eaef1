// WFMemoryVirtualMonitorManager: the memory timer, heartbeat of the run-time
// monitors. Each tick measures the process's footprint, tells the game when
// the room left below its memory limit drops under its threshold, starts or
// stops the allocation logger by footprint, records a memory sample (into the
// memory-info ring file, or a settings value), and keeps the SDK's log and
// the captured system log in mapped stores for the next launch's
// unexpected-exit report.
//
//   auto& m = WFMemoryVirtualMonitorManager::sharedManager();
//   m.setMemoryNearLimitCallback([](uint64_t footprint, uint64_t limit) {...},
//                                200ull << 20, 1000ll << 20, 5.0);   // any thread
//   m.enableModule();   // by the strategy; first tick at once
//
// Ticks run on the global default queue, one at a time. The near-limit values
// are guarded by their own lock and the callback is called outside it, on the
// tick's thread. Not for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/WFCommonModule.h"
#include "foundation/WFServices.h"
#include "monitors/WFMemonyInfoStorage.h"
#include "platform/dispatch.h"
#include "wrenfall/platform/value.h"

class WFMemoryVirtualMonitorManager : public WFCommonModule, public WFMemoryDumpSettings, public WFMemoryNearLimit {
 public:
  using NearLimitCallback = std::function<void(uint64_t footprint, uint64_t limit)>;

  static WFMemoryVirtualMonitorManager& sharedManager();
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFMemoryVirtualMonitorManager"; }

  bool enableModule() override;
  bool disableModule() override;
  bool shouldEnable() override { return true; }

  // Creates and resumes the timer (first tick at once); replaces a running one.
  void start();
  void stop();
  void appDidCrashed();

  void setMemoryNearLimitCallback(NearLimitCallback callback, uint64_t thresholdBytes, int64_t limitBytes,
                                  double intervalSeconds) override;
  void dispatchMemoryNearLimitCallbackIfNeededWithFootprint(uint64_t footprint);
  // Either may be null.
  void getProcessMemoryInfoForOOMTimerHeader(WFMemonyInfoCommon* common, WFMemonyInfoItem* item);

  double dumpMemoryInterval() const { return dumpMemoryInterval_.load(); }
  void setDumpMemoryInterval(double milliseconds) override { dumpMemoryInterval_.store(milliseconds); }
  int64_t maxDoumMemoryCount() const { return maxDoumMemoryCount_.load(); }
  void setMaxDoumMemoryCount(int64_t count) override { maxDoumMemoryCount_.store(count); }

  // One tick, on the caller's thread (the timer's handler; tests).
  void tick();

  // ---- tests ----
  // Replaces the footprint/resident measurement; null restores it.
  void setMemoryReaderForTesting(std::function<bool(uint64_t*, uint64_t*)> reader);
  // Replaces the clock of the near-limit interval (ms since 1970); null restores it.
  void setClockForTesting(std::function<uint64_t()> clock);
  // Records samples into this ring file instead of the shared one; null restores it.
  void setStorageForTesting(WFMemonyInfoStorage* storage);
  // The sample counter and the dictionary ring as after process start.
  void resetSamplesForTesting();

 private:
  WFMemoryVirtualMonitorManager() = default;
  void recordSample(uint64_t footprint, uint64_t resident);
  void persistSystemLog();
  uint64_t nowMs();

  std::atomic<double> dumpMemoryInterval_{1000.0};
  std::atomic<int64_t> maxDoumMemoryCount_{30};

  std::mutex timerLock_;
  platform::DispatchTimerPtr timer_;
  std::atomic<bool> observing_{false};

  std::mutex nearLimitLock_;
  NearLimitCallback nearLimitCallback_;
  uint64_t nearLimitThresholdBytes_ = 0;
  int64_t nearLimitMemoryLimitBytes_ = -1;
  uint64_t nearLimitIntervalMs_ = 0;
  uint64_t nearLimitLastFireMs_ = 0;
  bool nearLimitFireOnceMode_ = false;
  bool nearLimitDidFireOnce_ = false;

  std::mutex systemLogPersistLock_;
  int64_t lastPersistedSystemLogGeneration_ = 0;
  bool systemLogPersistNeedsRetry_ = false;

  // The dictionary ring: made by start, filled by ticks.
  std::mutex ringLock_;
  bool firstStartDone_ = false;
  std::vector<WFValue> ring_;
  uint32_t sampleCounter_ = 0;
  WFMemonyInfoCommon common_{};
  WFMemonyInfoItem item_{};
  WFMemonyInfoStorage* pairStorage_ = nullptr;

  std::mutex testLock_;
  std::function<bool(uint64_t*, uint64_t*)> memoryReader_;
  std::function<uint64_t()> clock_;
  std::atomic<WFMemonyInfoStorage*> storage_{nullptr};
};
