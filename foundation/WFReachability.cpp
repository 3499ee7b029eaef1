/*
 * Watches whether the host of a URL can be reached and turns the system's flags into a small state
 * number and a type name. Creating an object queues a start block that takes the first reading and
 * sets the callback for later changes. Each reading goes through storeFlags, which stores it and
 * then queues notifyListeners. The subscriber list is changed only in barrier blocks of one
 * concurrent queue, and readers wait on that same queue, so a call made right after creation
 * already sees the first reading. Asynchronous blocks hold the object weakly and do nothing once
 * it is gone.
 */
#include "foundation/WFReachability.h"

#include <algorithm>

#include "foundation/WFConstants.h"
#include "platform/console.h"

WF_REGISTER_MODULE_CLASS(WFReachability, sharedReachability);

namespace {
constexpr uint32_t kReachable = platform::kReachabilityFlagsReachable;
constexpr uint32_t kConnectionRequired = platform::kReachabilityFlagsConnectionRequired;
constexpr uint32_t kConnectionOnTraffic = platform::kReachabilityFlagsConnectionOnTraffic;
constexpr uint32_t kInterventionRequired = platform::kReachabilityFlagsInterventionRequired;
constexpr uint32_t kConnectionOnDemand = platform::kReachabilityFlagsConnectionOnDemand;
constexpr uint32_t kIsWWAN = platform::kReachabilityFlagsIsWWAN;
}  // namespace

std::shared_ptr<WFReachability> WFReachability::sharedReachabilityPtr() {
  // The URL is read on the first call only; one stored later does not change the shared object.
  static std::shared_ptr<WFReachability>* shared =
      new std::shared_ptr<WFReachability>(initWithURL(WFConstants::defaultTLSRequestUrl()));
  return *shared;
}

WFReachability& WFReachability::sharedReachability() { return *sharedReachabilityPtr(); }

// Monitoring starts here and not in the constructor: startMonitoring takes weak_from_this, which
// is empty until a shared_ptr owns the object, and the start block would then find nothing to
// lock.
std::shared_ptr<WFReachability> WFReachability::initWithURL(const std::string& url) {
  std::shared_ptr<WFReachability> r(new WFReachability(url));
  r->startMonitoring();
  return r;
}

WFReachability::WFReachability(std::string url)
    : url_(std::move(url)),
      synchronizationQueue_(platform::DispatchQueue::create("com.qel.wrenfall.reachabilityQueue",
                                                            platform::QueueKind::Concurrent)) {}

bool WFReachability::enableModule() {
  setEnable(true);
  return true;
}

bool WFReachability::disableModule() {
  setEnable(false);
  return true;
}

void WFReachability::startMonitoring() {
  std::weak_ptr<WFReachability> weak = weak_from_this();
  synchronizationQueue_->barrierAsync([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Without a host (no report URL stored yet) the object stays in state 0
    // for the rest of the process.
    auto target = platform::NetworkReachability::createWithName(platform::hostOfURL(self->url_));
    if (!target) return;
    // The member keeps the target alive after this block. The target's callback in turn holds the
    // object weakly, or the two would keep each other alive.
    self->networkReachability_ = target;
    uint32_t flags = 0;
    target->getFlags(&flags);
    // The notification queued by this call cannot run before this barrier block ends, so listeners
    // already find didInited_ true.
    self->storeFlags(flags);
    self->didInited_.store(true);
    std::weak_ptr<WFReachability> weakSelf = self;
    if (!target->setCallback([weakSelf](uint32_t changed) {
          if (auto s = weakSelf.lock()) s->storeFlags(changed);
        })) {
      return;
    }
    if (!target->setDispatchQueue(self->synchronizationQueue_)) {
      if (WFConstants::isDebugLogEnabled()) {
        platform::NSLog("[Wrenfall][Debug] Unable to start listening for network connectivity status.");
      }
    }
  });
}

void WFReachability::storeFlags(uint32_t flags) {
  std::weak_ptr<WFReachability> weak = weak_from_this();
  auto store = [weak, flags] {
    auto self = weak.lock();
    if (!self) return;
    self->flags_.store(flags);
    self->synchronizationQueue_->async([weak] {
      if (auto s = weak.lock()) s->notifyListeners();
    });
  };
  // The first reading is stored from the start block, itself a barrier: a
  // nested barrierSync would wait for itself.
  if (synchronizationQueue_->isCurrent()) {
    store();
  } else {
    synchronizationQueue_->barrierAsync(store);
  }
}

void WFReachability::notifyListeners() {
  // Read when the block runs rather than passed in, so listeners hear the latest stored flags.
  uint32_t flags = flags_.load();
  uint64_t state = _reachabilityStateForFlags(flags);
  std::string name = _networkTypeNameForFlags(flags);
  // Runs as an ordinary block: barrier blocks, the only writers of the list,
  // cannot run meanwhile.
  std::vector<WFWeakValue<WFReachabilitySubscription>> listeners = listenersArray_;
  for (const auto& v : listeners) {
    if (auto l = v.weakObject()) {
      try {
        l->reachability(*this, state, name);
      } catch (const std::exception& e) {
        WFConstants::logError(std::string(" reachability listener failed: ") + e.what());
      }
    }
  }
  std::weak_ptr<WFReachability> weak = weak_from_this();
  // Dropping dead entries changes the list, so it needs a barrier block of its own instead of
  // being done here.
  synchronizationQueue_->barrierAsync([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto& list = self->listenersArray_;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& v) { return !v.weakObject(); }),
               list.end());
  });
}

uint32_t WFReachability::flags() {
  if (synchronizationQueue_->isCurrent()) return flags_.load();
  uint32_t f = 0;
  synchronizationQueue_->sync([&] { f = flags_.load(); });
  return f;
}

uint64_t WFReachability::currentState() {
  // flags() comes before the didInited_ check because it waits for the start block; the other way
  // round, a call right after creation could still answer unknown.
  uint32_t f = flags();
  if (!didInited_.load()) return kStateUnknown;
  return _reachabilityStateForFlags(f);
}

std::string WFReachability::currnetNetworkTypeName() {
  uint32_t f = flags();
  if (!didInited_.load()) return "Unknown";
  return _networkTypeNameForFlags(f);
}

void WFReachability::addSubscriber(const std::shared_ptr<WFReachabilitySubscription>& listener) {
  if (!listener) return;
  auto v = WFWeakValue<WFReachabilitySubscription>::valueWithWeakObject(listener);
  std::weak_ptr<WFReachability> weak = weak_from_this();
  synchronizationQueue_->barrierAsync([weak, v] {
    if (auto self = weak.lock()) self->listenersArray_.push_back(v);
  });
}

// Removal is queued, so a notification already ahead of it may still call the listener. A listener
// added twice loses both entries, and the block's strong reference keeps it alive until the
// removal has run.
void WFReachability::removeSubscriber(const std::shared_ptr<WFReachabilitySubscription>& listener) {
  std::weak_ptr<WFReachability> weak = weak_from_this();
  synchronizationQueue_->barrierAsync([weak, listener] {
    auto self = weak.lock();
    if (!self) return;
    auto& list = self->listenersArray_;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& v) {
                                auto l = v.weakObject();
                                return !l || l == listener;
                              }),
               list.end());
  });
}

uint64_t WFReachability::_reachabilityStateForFlags(uint32_t flags) {
  if (!(flags & kReachable)) return kStateNotReachable;
  // A mobile network is reachable too; attachment upload may be held back
  // on it ("upload only on wifi").
  const uint64_t reachable = (flags & kIsWWAN) ? kStateReachableViaWWAN : kStateReachable;
  if (!(flags & kConnectionRequired)) return reachable;
  // A connection that comes up by itself counts as reachable. Reachable, required and on-demand
  // together give 2 on a fixed link; adding intervention-required gives 1, since a user would have
  // to act first.
  if ((flags & (kConnectionOnTraffic | kConnectionOnDemand)) && !(flags & kInterventionRequired)) {
    return reachable;
  }
  return kStateNotReachable;
}

std::string WFReachability::_networkTypeNameForFlags(uint32_t flags) {
  // Wired links and Wi-Fi are not told apart: both report as the fixed
  // connection the report format knows.
  return (flags & kIsWWAN) ? "WWAN" : "WIFI";
}
