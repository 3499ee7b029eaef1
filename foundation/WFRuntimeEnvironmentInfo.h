// WFRuntimeEnvironmentInfo: the run-time environment record. While enabled it
// turns the application's life-cycle and window events into a numeric
// last-event code and announces each as
// WrenfallApplicationLifecycleChangedNotification (sender: the record), and it
// keeps the network state and label that reports carry.
//
//   WFRuntimeEnvironmentInfo& env = WFRuntimeEnvironmentInfo::sharedInfo();
//   env.enableModule();
//   nc.addObserver(WrenfallApplicationLifecycleChangedNotification, nullptr,
//                  [](const platform::Notification&) {
//                    if (WFRuntimeEnvironmentInfo::sharedInfo().lastEvent() == 1) ...  // background
//                  });
//   std::string apn = env.networkAPN();   // "unknown", "notreach", "wifi"
//
// Last-event codes: 1 window resigned key (background), 2 window became key
// (foreground), 3 launch finished, 4 became active, 5 about to resign active,
// 6 about to terminate; 0 before any. The notification is posted on the thread
// that delivered the application event, after lastEvent is set.
//
// Whoever keeps a copy of lastEvent or networkAPN (the crash-time records
// are prepared ahead of a crash) follows them with addChangeObserver.
//
// Fields may be read from any thread before and after enabling. Not for signal
// handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WFCommonModule.h"
#include "foundation/WFReachability.h"

class WFRuntimeEnvironmentInfo : public WFCommonModule, public WFReachabilitySubscription {
 public:
  enum : int64_t {
    kEventWindowDidResignKey = 1,
    kEventWindowDidBecomeKey = 2,
    kEventDidFinishLaunching = 3,
    kEventDidBecomeActive = 4,
    kEventWillResignActive = 5,
    kEventWillTerminate = 6,
  };

  // The process-wide record, made on first call; never destroyed.
  static WFRuntimeEnvironmentInfo& sharedInfo();
  static std::shared_ptr<WFRuntimeEnvironmentInfo> sharedInfoPtr();
  // A record that follows the given reachability instead of the shared one
  // (tests).
  static std::shared_ptr<WFRuntimeEnvironmentInfo> create(std::shared_ptr<WFReachability> reachability);

  static std::string constructSelector() { return "sharedInfo"; }
  std::string className() const override { return "WFRuntimeEnvironmentInfo"; }
  ~WFRuntimeEnvironmentInfo() override;

  // Registers for the six application events and follows the reachability
  // (its current state first).
  bool enableModule() override;
  // Stops observing and unsubscribes; lastEvent and the network values stay.
  bool disableModule() override;

  int64_t lastEvent() const { return lastEvent_.load(); }
  std::string networkAPN() const;
  void setNetworkAPN(const std::string& apn);
  uint64_t reachabilityState() const { return reachabilityState_.load(); }
  // Stores the state; a change to 1 to 3 sets the label ("notreach", "wifi",
  // "XG"); 0 leaves it.
  void setReachabilityState(uint64_t state);
  std::optional<std::string> networkTypeName() const;
  void setNetworkTypeName(const std::optional<std::string>& name);

  // Calls `observer` after every application event the record takes and
  // every change of networkAPN, on the thread that made it (the event's
  // thread, the reachability queue), with none of the record's locks held.
  // Observers stay for the record's life.
  void addChangeObserver(std::function<void()> observer);

  // True unless the last state is 1: an unknown state counts as reachable.
  bool isNetworkReachable() const { return reachabilityState_.load() != WFReachability::kStateNotReachable; }
  // True when a proxy (HTTP, HTTPS, FTP or SOCKS) is configured or a tunnel
  // interface is up; false when neither can be read.
  static bool isVPNConnected();

  // WFReachabilitySubscription
  void reachability(WFReachability& reachability, uint64_t state, const std::string& networkTypeName) override;

 private:
  explicit WFRuntimeEnvironmentInfo(std::shared_ptr<WFReachability> reachability);
  void handleEvent(int64_t code);
  void notifyChange();
  std::shared_ptr<WFReachability> followedReachability();

  std::weak_ptr<WFRuntimeEnvironmentInfo> self_;
  std::shared_ptr<WFReachability> reachability_;  // null: the shared one
  std::atomic<int64_t> lastEvent_{0};
  std::atomic<uint64_t> reachabilityState_{0};
  mutable std::mutex mutex_;
  std::string networkAPN_ = "unknown";
  std::optional<std::string> networkTypeName_;
  // Notification-center tokens of the six observers; under mutex_, since a
  // disable may come from another thread than the enable.
  std::vector<uint64_t> observerTokens_;
  // Apart from mutex_: an observer reads the fields mutex_ guards.
  std::mutex changeObserversMutex_;
  std::vector<std::shared_ptr<const std::function<void()>>> changeObservers_;
};
