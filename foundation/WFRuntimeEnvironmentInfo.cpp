/*
 * Keeps a record of the application's last life-cycle event and of the network state. Application
 * notifications arrive in handleEvent, which stores the code, calls the change observers and posts
 * the record's own notification. Readings from the followed reachability arrive in reachability(),
 * which updates the state, the label derived from it and the type name. Labels and tokens are
 * guarded by one mutex and the change observers by another, and observers are called with neither
 * held.
 */
#include "foundation/WFRuntimeEnvironmentInfo.h"

#include "foundation/WFConstants.h"
#include "platform/application.h"
#include "platform/notification_center.h"

WF_REGISTER_MODULE_CLASS(WFRuntimeEnvironmentInfo, sharedInfo);

std::shared_ptr<WFRuntimeEnvironmentInfo> WFRuntimeEnvironmentInfo::sharedInfoPtr() {
  static std::shared_ptr<WFRuntimeEnvironmentInfo>* shared =
      new std::shared_ptr<WFRuntimeEnvironmentInfo>(create(nullptr));
  return *shared;
}

WFRuntimeEnvironmentInfo& WFRuntimeEnvironmentInfo::sharedInfo() { return *sharedInfoPtr(); }

std::shared_ptr<WFRuntimeEnvironmentInfo> WFRuntimeEnvironmentInfo::create(
    std::shared_ptr<WFReachability> reachability) {
  std::shared_ptr<WFRuntimeEnvironmentInfo> info(new WFRuntimeEnvironmentInfo(std::move(reachability)));
  // Set once a shared_ptr exists, which the constructor cannot do. Notification blocks and the
  // reachability subscription both start from this weak pointer.
  info->self_ = info;
  return info;
}

WFRuntimeEnvironmentInfo::WFRuntimeEnvironmentInfo(std::shared_ptr<WFReachability> reachability)
    : reachability_(std::move(reachability)) {}

WFRuntimeEnvironmentInfo::~WFRuntimeEnvironmentInfo() {
  // Only records made for tests are ever destroyed; their observers must not
  // outlive them.
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint64_t t : observerTokens_) platform::NotificationCenter::defaultCenter().removeObserver(t);
}

std::shared_ptr<WFReachability> WFRuntimeEnvironmentInfo::followedReachability() {
  // The shared object is looked up when needed, so making the shared record does not yet start the
  // shared monitoring.
  return reachability_ ? reachability_ : WFReachability::sharedReachabilityPtr();
}

bool WFRuntimeEnvironmentInfo::enableModule() {
  // Enabling twice would otherwise register a second set of observers, and each event would be
  // handled twice.
  if (isEnabled()) return true;
  setFinished(false);

  // Made now so that will-terminate is posted at exit.
  platform::Application::shared();
  struct Binding {
    const char* name;
    int64_t code;
  } bindings[] = {
      {platform::NSWindowDidResignKeyNotification, kEventWindowDidResignKey},
      {platform::NSWindowDidBecomeKeyNotification, kEventWindowDidBecomeKey},
      {platform::NSApplicationDidFinishLaunchingNotification, kEventDidFinishLaunching},
      {platform::NSApplicationDidBecomeActiveNotification, kEventDidBecomeActive},
      {platform::NSApplicationWillResignActiveNotification, kEventWillResignActive},
      {platform::NSApplicationWillTerminateNotification, kEventWillTerminate},
  };
  std::vector<uint64_t> tokens;
  auto& nc = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<WFRuntimeEnvironmentInfo> weak = self_;
  for (const auto& b : bindings) {
    // Copied by value because the block outlives the bindings array.
    int64_t code = b.code;
    tokens.push_back(nc.addObserver(b.name, nullptr, [weak, code](const platform::Notification&) {
      if (auto self = weak.lock()) self->handleEvent(code);
    }));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observerTokens_.insert(observerTokens_.end(), tokens.begin(), tokens.end());
  }

  auto reach = followedReachability();
  // Read before subscribing, since subscribing by itself reports nothing: without this the record
  // could stay at state 0 until the network next changes.
  setReachabilityState(reach->currentState());
  setNetworkTypeName(reach->currnetNetworkTypeName());
  if (auto self = self_.lock()) reach->addSubscriber(self);

  setEnable(true);
  setFinished(true);
  return true;
}

bool WFRuntimeEnvironmentInfo::disableModule() {
  if (!isEnabled()) return true;
  std::vector<uint64_t> tokens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The tokens are taken out under the lock and unregistered outside it, so two callers cannot
    // remove the same token.
    tokens.swap(observerTokens_);
  }
  for (uint64_t t : tokens) platform::NotificationCenter::defaultCenter().removeObserver(t);
  if (auto self = self_.lock()) followedReachability()->removeSubscriber(self);
  setEnable(false);
  return true;
}

void WFRuntimeEnvironmentInfo::handleEvent(int64_t code) {
  // Stored first, so both the change observers and the receivers of the notification read the new
  // code.
  lastEvent_.store(code);
  notifyChange();
  platform::NotificationCenter::defaultCenter().post(WrenfallApplicationLifecycleChangedNotification, this);
}

void WFRuntimeEnvironmentInfo::addChangeObserver(std::function<void()> observer) {
  // An empty function would throw on each call, so it is not stored.
  if (!observer) return;
  std::lock_guard<std::mutex> lock(changeObserversMutex_);
  changeObservers_.push_back(std::make_shared<const std::function<void()>>(std::move(observer)));
}

void WFRuntimeEnvironmentInfo::notifyChange() {
  std::vector<std::shared_ptr<const std::function<void()>>> observers;
  {
    std::lock_guard<std::mutex> lock(changeObserversMutex_);
    // Works on a copy so that an observer may itself add one without locking the mutex twice; the
    // added one is first called on the next change.
    observers = changeObservers_;
  }
  for (const auto& observer : observers) {
    try {
      (*observer)();
    } catch (...) {
      // An observer's failure is its own; the event still goes out.
    }
  }
}

std::string WFRuntimeEnvironmentInfo::networkAPN() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return networkAPN_;
}

void WFRuntimeEnvironmentInfo::setNetworkAPN(const std::string& apn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An equal value ends here without calling the observers.
    if (networkAPN_ == apn) return;
    networkAPN_ = apn;
  }
  // Called after the lock is released, because an observer that reads networkAPN() takes the same
  // mutex.
  notifyChange();
}

void WFRuntimeEnvironmentInfo::setReachabilityState(uint64_t state) {
  // The exchange compares and stores in one step, and a repeated state leaves the label alone,
  // even one set by hand. Going 2, 0, 2 passes this check each time, yet the label stays "wifi": 0
  // falls to the default case, and the second 2 finds the same text.
  if (reachabilityState_.exchange(state) == state) return;
  switch (state) {
    case 1: setNetworkAPN("notreach"); break;
    case 2: setNetworkAPN("wifi"); break;
    case 3: setNetworkAPN("XG"); break;
    default: break;
  }
}

std::optional<std::string> WFRuntimeEnvironmentInfo::networkTypeName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return networkTypeName_;
}

// Unlike the label, a new type name does not call the change observers.
void WFRuntimeEnvironmentInfo::setNetworkTypeName(const std::optional<std::string>& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  networkTypeName_ = name;
}

void WFRuntimeEnvironmentInfo::reachability(WFReachability&, uint64_t state, const std::string& typeName) {
  setReachabilityState(state);
  setNetworkTypeName(typeName);
}

bool WFRuntimeEnvironmentInfo::isVPNConnected() {
  platform::ProxySettings p = platform::systemProxySettings();
  if (!p.httpHost.empty() || !p.httpsHost.empty() || !p.ftpHost.empty() || !p.socksHost.empty()) return true;
  return !platform::activeTunnelInterfaces().empty();
}
