// WFDataManagerKVOModel: the subscription record of one settings key, the set
// of its subscribers (held strongly, each once, in the order they came).
//
//   auto model = std::make_shared<WFDataManagerKVOModel>(subscriber, "key");
//   for (auto& s : model->subscribers()) ...
//
// The store changes records only in barrier blocks of its subscription queue;
// the subscriber set is replaced whole, so a reader elsewhere gets an old or a
// new set, never a half-changed one. Not for signal handlers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/WFStoragerKVOProtocol.h"

class WFDataManagerKVOModel {
 public:
  using Subscriber = std::shared_ptr<WFStoragerKVOProtocol>;
  using Subscribers = std::vector<Subscriber>;

  // A record whose set holds the subscriber, or no one when it is null.
  WFDataManagerKVOModel(const Subscriber& subscriber, std::string key);

  std::shared_ptr<const Subscribers> subscribers() const;
  // Duplicates and nulls are dropped; the first occurrence keeps its place.
  void setSubscribers(const Subscribers& subscribers);
  bool containsSubscriber(const Subscriber& subscriber) const;

  const std::string& key() const { return key_; }

  // "key:<key>\nSubscriber:\n<one address per line>"
  std::string description() const;

 private:
  const std::string key_;
  mutable std::mutex mu_;
  std::shared_ptr<const Subscribers> subscribers_;
};
