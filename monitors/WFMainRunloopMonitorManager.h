// WFMainRunloopMonitorManager: reports stalls of the game's main thread.
// An observer on the main run loop notes every activity; a watcher thread
// ("MainRunloopMonitor") counts the time the loop stays inside one
// processing phase (after waiting, before sources) in 97 ms steps. At the
// threshold (400 ms unless configured) it captures every thread's stack and
// stores a "103" stall record through the stall operation; the stored stalls
// are sent 4 s after the next enabling of the module, usually in the next run.
//
//   WFMainRunloopMonitorManager::sharedManager().enableModule();   // by the manager's module list
//
// The module is enabled when the strategy is enabled, its "B1" is on and the
// configuration's monitorEnabled is set; a strategy's "B3" changes the
// threshold (milliseconds) of the running watcher. One report per stall: a
// stall whose main-thread stack stays the same is reported once, one whose
// stack changes is reported again. After the first crash incident the
// watcher ends.
//
// What it watches is the main run loop's turn: work a host does between two
// turns (outside run()/runOnce()) is not seen. The "main thread" is the
// thread that drives the main run loop.
//
// Threads: the observer runs on the main thread and only stores the activity
// (one word), counts the change and signals; the watcher and the report run on the watcher
// thread; strategy changes arrive on the store's subscription queue. The
// capture holds one other thread at a time through crash capture's
// suspension table and allocates nothing while it holds one. Not for signal
// handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crash/WFCrashReportModel.h"
#include "foundation/WFCommonModule.h"
#include "foundation/WFStoragerKVOProtocol.h"
#include "platform/dispatch.h"
#include "platform/runloop.h"
#include "report/schema/WFPBVessaPkg.h"

class WFMainRunloopMonitorManager : public WFCommonModule, public WFStoragerKVOProtocol {
 public:
  // One watcher step: the semaphore's wait and the unit of the duration.
  static constexpr double kStepMilliseconds = 97;
  static constexpr double kDefaultThresholdMilliseconds = 400;
  // The stored stalls are sent this long after enabling.
  static constexpr double kPendingDataDelaySeconds = 4;

  static WFMainRunloopMonitorManager& sharedManager();
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFMainRunloopMonitorManager"; }

  bool enableModule() override;
  bool disableModule() override;

  // WFStoragerKVOProtocol: a new stored strategy, while enabled.
  void dataManagerNotifyValue(const WFStoreObject& value, const std::string& key) override;
  // "B3" (threshold, ms), "B4", "B9", "B10", "B7", "B8" from the value map.
  void updateStrategy(const std::shared_ptr<const WFPBMvtStrategy>& strategy);

  // Observer, then watcher; stop: watcher told to end, then observer removed.
  void start();
  void stop();
  // Captures every thread and queues one stall record; returns at once while
  // another report is being made.
  void dumpAllThreadCallStackSymbols();
  // The stall record of a capture; null for a null model.
  static std::shared_ptr<WFPBExceptionUpload> packageModelFromCrashReport(
      const std::shared_ptr<WFCrashReportModel>& model);
  // Queues, after kPendingDataDelaySeconds on the low-priority global queue,
  // one stall operation without a record: it sends the stored stalls.
  void sendPendingData();

  double runloopTimeoutThreshold() const { return runloopTimeoutThreshold_.load(); }
  void setRunloopTimeoutThreshold(double milliseconds) { runloopTimeoutThreshold_.store(milliseconds); }
  // Kept from the strategy; nothing reads them.
  int64_t runloopCPURatioThreshold() const { return runloopCPURatioThreshold_.load(); }
  int64_t runloopReportCountForWiFi() const { return runloopReportCountForWiFi_.load(); }
  int64_t runloopReportTrafficForWiFi() const { return runloopReportTrafficForWiFi_.load(); }
  int64_t runloopReportCountForCellular() const { return runloopReportCountForCellular_.load(); }
  int64_t runloopReportTrafficForCellular() const { return runloopReportTrafficForCellular_.load(); }

  // Watcher wake-ups since the process started (each semaphore wait that
  // returned), for measuring.
  uint64_t watcherWakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  bool isWatching() const;

  // ---- tests ----
  // Receives each stall record instead of the stall operation; null restores it.
  void setStallSinkForTesting(std::function<void(std::shared_ptr<WFPBExceptionUpload>)> sink);
  // The observer as registered on the main run loop (null while stopped),
  // for measuring it on the caller's thread.
  platform::RunLoopObserver observerForTesting() const;

 private:
  struct Watch;

  WFMainRunloopMonitorManager();
  void addRunloopObserver();
  void removeRunloopObserver();
  void startMonitorThread();
  void stopMonitorThread();
  void monitorThreadRun(const std::shared_ptr<Watch>& watch);
  std::shared_ptr<WFStoragerKVOProtocol> asSubscriber();

  std::atomic<double> runloopTimeoutThreshold_{kDefaultThresholdMilliseconds};
  std::atomic<int64_t> runloopCPURatioThreshold_{100};
  std::atomic<int64_t> runloopReportCountForWiFi_{15};
  std::atomic<int64_t> runloopReportTrafficForWiFi_{1024};
  std::atomic<int64_t> runloopReportCountForCellular_{10};
  std::atomic<int64_t> runloopReportTrafficForCellular_{512};

  // The main run loop's last activity, written whole by the observer, and
  // the number of activities so far: the watcher reads the activity after
  // its wait has timed out, and a phase may have ended and another begun
  // since, their signals not yet taken.
  std::atomic<uint32_t> activity_{0};
  std::atomic<uint64_t> activityChanges_{0};
  std::atomic<uint64_t> wakeups_{0};

  // Observer and watcher, guarded by lock_.
  mutable std::mutex lock_;
  uint64_t observerToken_ = 0;
  std::shared_ptr<platform::DispatchSemaphore> semaphore_;
  platform::RunLoopObserver observer_;
  std::shared_ptr<Watch> watch_;

  std::mutex sinkLock_;
  std::function<void(std::shared_ptr<WFPBExceptionUpload>)> sink_;
};
