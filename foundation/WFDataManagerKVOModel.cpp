/*
 * Keeps the subscribers of one key in a list that is not changed once published. A setter builds
 * the new list aside and swaps the pointer under the lock, so readers can hold the old list
 * without locking.
 */
#include "foundation/WFDataManagerKVOModel.h"

#include <algorithm>
#include <cstdio>

WFDataManagerKVOModel::WFDataManagerKVOModel(const Subscriber& subscriber, std::string key)
    : key_(std::move(key)) {
  // Going through the setter even for no subscriber leaves subscribers_ non-null, which
  // containsSubscriber() relies on.
  setSubscribers(subscriber ? Subscribers{subscriber} : Subscribers{});
}

std::shared_ptr<const WFDataManagerKVOModel::Subscribers> WFDataManagerKVOModel::subscribers() const {
  std::lock_guard<std::mutex> g(mu_);
  return subscribers_;
}

void WFDataManagerKVOModel::setSubscribers(const Subscribers& subscribers) {
  auto set = std::make_shared<Subscribers>();
  set->reserve(subscribers.size());
  for (const auto& s : subscribers) {
    // Equality is pointer identity: {a, null, b, a} becomes {a, b}.
    if (s && std::find(set->begin(), set->end(), s) == set->end()) set->push_back(s);
  }
  std::lock_guard<std::mutex> g(mu_);
  subscribers_ = std::move(set);
}

bool WFDataManagerKVOModel::containsSubscriber(const Subscriber& subscriber) const {
  auto set = subscribers();
  return std::find(set->begin(), set->end(), subscriber) != set->end();
}

std::string WFDataManagerKVOModel::description() const {
  std::string out = "key:" + key_ + "\nSubscriber:\n";
  for (const auto& s : *subscribers()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p\n", static_cast<const void*>(s.get()));
    out += buf;
  }
  return out;
}
