#include "platform/notification_center.h"

#include <algorithm>
#include <atomic>

namespace platform {

struct NotificationCenter::Entry {
  uint64_t token = 0;
  std::string name;
  const void* object = nullptr;
  NotificationObserver observer;
  // Set by removeObserver so that a delivery working from its own copy of the
  // list skips an observer removed after the copy was taken.
  std::atomic<bool> removed{false};
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

uint64_t NotificationCenter::addObserver(const std::string& name, const void* object,
                                         NotificationObserver observer) {
  if (!observer) return 0;
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->object = object;
  entry->observer = std::move(observer);
  std::lock_guard<std::mutex> lock(mu_);
  entry->token = nextToken_++;
  entries_.push_back(entry);
  return entry->token;
}

void NotificationCenter::removeObserver(uint64_t token) {
  if (token == 0) return;
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [token](const std::shared_ptr<Entry>& e) { return e->token == token; });
    if (it == entries_.end()) return;
    removed = std::move(*it);
    entries_.erase(it);
    removed->removed.store(true, std::memory_order_release);
  }
  // `removed` may own the last reference to the observer's captures; they are
  // released here, outside the lock, in case their destructors post.
}

void NotificationCenter::post(const std::string& name, const void* object, const WFValue& userInfo) {
  post(Notification{name, object, userInfo});
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (!e->name.empty() && e->name != notification.name) continue;
      if (e->object != nullptr && e->object != notification.object) continue;
      matching.push_back(e);
    }
  }
  for (const auto& e : matching) {
    if (e->removed.load(std::memory_order_acquire)) continue;
    e->observer(notification);
  }
}

}  // namespace platform
