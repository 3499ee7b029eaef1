// WFAppStateMonitor: the application-state trail. The last 21 life-cycle
// events of the run, each as "yyyy-MM-dd HH:mm:ss <event>" in local time, so
// that a report shows whether the game was launching, active, resigning or in
// the background before the problem. Crash and error reports attach
// monitorLog() as "tavertlog.txt"; the memory sampler stores
// monitorReverseLog() in every sample.
//
//   WFAppStateMonitor::sharedMonitor().enableModule();   // by the manager
//   std::string trail = WFAppStateMonitor::monitorLog();  // "" while disabled
//
// Events arrive through WrenfallApplicationLifecycleChangedNotification on the
// posting thread and are only queued there; writers run as barrier blocks on
// the concurrent queue "com.wrenfall.wrenfall.TavertTrackerQueue", readers
// wait for a plain block on it. Never call a read-out from a block on that
// queue. Not for signal handlers.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "foundation/WFCommonModule.h"
#include "foundation/WFServices.h"
#include "platform/dispatch.h"

class WFAppStateMonitor : public WFCommonModule, public WFAppStateTrail {
 public:
  static constexpr size_t kMaxLines = 21;

  static WFAppStateMonitor& sharedMonitor();
  static std::string constructSelector() { return "sharedMonitor"; }
  std::string className() const override { return "WFAppStateMonitor"; }

  bool enableModule() override;
  bool disableModule() override;

  // Registers the life-cycle observer, once per process.
  void startMonitor();
  // Records the text of the run-time environment's last event code.
  void didReceiveAppLifeCycleEvent();
  // A null event is ignored.
  void monitorAppLifeCycleEvent(const std::optional<std::string>& event);
  // Queues one line, stamped when the write runs.
  void getMonitorMessage(const std::string& event);

  std::string allLogs();
  std::string allReverseLogs();
  // Those of the shared monitor; "" while it is not enabled.
  static std::string monitorLogOfShared();
  static std::string monitorReverseLogOfShared();

  // WFAppStateTrail
  std::string monitorLog() override { return monitorLogOfShared(); }
  std::string monitorReverseLog() override { return monitorReverseLogOfShared(); }

  // The event text of a life-cycle code ("" for an unknown one).
  static std::string eventText(int64_t code);
  // Local time as "yyyy-MM-dd HH:mm:ss".
  static std::string currentTs();

  // Waits until the queued writes have run (tests).
  void drainForTesting();
  // Empties the trail (tests).
  void clearForTesting();

 private:
  WFAppStateMonitor();
  std::shared_ptr<platform::DispatchQueue> trackerQueue_;
  std::deque<std::string> trackerMessages_;  // oldest first; only on trackerQueue_
  std::atomic<bool> observing_{false};
};
