// WFReachability: whether the report server's host can be reached, watched from
// the moment the object exists, and told to listeners.
//
//   class Watcher : public WFReachabilitySubscription {
//     void reachability(WFReachability&, uint64_t state, const std::string& type) override {...}
//   };
//   auto watcher = std::make_shared<Watcher>();
//   WFReachability::sharedReachability().addSubscriber(watcher);
//   uint64_t state = WFReachability::sharedReachability().currentState();
//
// States: 0 unknown (monitoring never started: no report URL, no host), 1 not
// reachable, 2 reachable, 3 reachable through a mobile network (the route's
// interface is a cellular modem). The type name is "WIFI" ("WWAN" on a mobile
// network) once monitoring has started,
// "Unknown" before. Listeners are held weakly (they need not unsubscribe before
// going away) and are called on the concurrent queue
// "com.qel.wrenfall.reachabilityQueue", in the order they subscribed, after
// each stored reading: the first one at start and every change after it.
//
// A module (WFCommonModule) whose enable and disable only flip its flag: the
// monitoring runs from creation on and never stops. Not for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WFCommonModule.h"
#include "foundation/WFWeakValue.h"
#include "platform/dispatch.h"
#include "platform/reachability.h"

class WFReachability;

class WFReachabilitySubscription {
 public:
  virtual ~WFReachabilitySubscription() = default;
  // reachability:didChangeReachabilityState:networkTypeName:
  virtual void reachability(WFReachability& reachability, uint64_t state,
                            const std::string& networkTypeName) = 0;
};

class WFReachability : public WFCommonModule, public std::enable_shared_from_this<WFReachability> {
 public:
  enum : uint64_t { kStateUnknown = 0, kStateNotReachable = 1, kStateReachable = 2, kStateReachableViaWWAN = 3 };

  // The process-wide object, made on first call for the report server's URL
  // (WFConstants::defaultTLSRequestUrl()); never destroyed.
  static WFReachability& sharedReachability();
  static std::shared_ptr<WFReachability> sharedReachabilityPtr();
  // An object for a URL (tests make their own); monitoring starts at once.
  static std::shared_ptr<WFReachability> initWithURL(const std::string& url);

  static std::string constructSelector() { return "sharedReachability"; }
  std::string className() const override { return "WFReachability"; }
  bool enableModule() override;
  bool disableModule() override;

  // 0 until the first reading, then the state of the last stored flags. Waits
  // for readings queued before it (inline when called from the queue).
  uint64_t currentState();
  std::string currnetNetworkTypeName();
  bool didInited() const { return didInited_.load(); }
  uint32_t flags();

  void addSubscriber(const std::shared_ptr<WFReachabilitySubscription>& listener);
  // Removes the listener, and every listener that is gone.
  void removeSubscriber(const std::shared_ptr<WFReachabilitySubscription>& listener);

  static uint64_t _reachabilityStateForFlags(uint32_t flags);
  static std::string _networkTypeNameForFlags(uint32_t flags);

  const platform::DispatchQueuePtr& synchronizationQueue() const { return synchronizationQueue_; }

 private:
  explicit WFReachability(std::string url);
  void startMonitoring();
  // Barrier: stores the flags, then queues the notification of the listeners.
  void storeFlags(uint32_t flags);
  void notifyListeners();

  const std::string url_;
  platform::DispatchQueuePtr synchronizationQueue_;
  std::shared_ptr<platform::NetworkReachability> networkReachability_;
  // Changed only in barrier blocks of the queue; atomics so that the inline
  // reads of blocks already on the queue are well-defined too.
  std::atomic<uint32_t> flags_{0};
  std::atomic<bool> didInited_{false};
  std::vector<WFWeakValue<WFReachabilitySubscription>> listenersArray_;
};
