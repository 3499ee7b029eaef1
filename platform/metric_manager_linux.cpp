/*
 * Keeps the subscriber pointers in one mutex-guarded list and delivers each batch of payloads from
 * a copy of that list. Subscribers are called in the order they were added, after being asked
 * whether they take the kind.
 */
#include "platform/metric_manager.h"

#include <algorithm>

namespace platform {

MetricManager& MetricManager::shared() {
  // Never deleted, so it stays usable while static destructors run at exit.
  static auto* manager = new MetricManager;
  return *manager;
}

void MetricManager::addSubscriber(MetricSubscriber* subscriber) {
  if (!subscriber) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (std::find(subscribers_.begin(), subscribers_.end(), subscriber) == subscribers_.end()) {
    subscribers_.push_back(subscriber);
  }
}

void MetricManager::removeSubscriber(MetricSubscriber* subscriber) {
  std::lock_guard<std::mutex> lock(lock_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
}

bool MetricManager::hasSubscriber(const MetricSubscriber* subscriber) const {
  std::lock_guard<std::mutex> lock(lock_);
  return std::find(subscribers_.begin(), subscribers_.end(), subscriber) != subscribers_.end();
}

size_t MetricManager::subscriberCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return subscribers_.size();
}

std::vector<MetricSubscriber*> MetricManager::snapshot() const {
  std::lock_guard<std::mutex> lock(lock_);
  return subscribers_;
}

void MetricManager::deliverMetricPayloads(const std::vector<WFValue>& payloads) {
  // The loop walks the copy with lock_ free, so a callback may add or remove subscribers without
  // deadlock or a broken iterator; the change shows from the next delivery on.
  for (MetricSubscriber* s : snapshot()) {
    if (s->respondsToMetricPayloads()) s->didReceiveMetricPayloads(payloads);
  }
}

void MetricManager::deliverDiagnosticPayloads(const std::vector<WFValue>& payloads) {
  for (MetricSubscriber* s : snapshot()) {
    if (s->respondsToDiagnosticPayloads()) s->didReceiveDiagnosticPayloads(payloads);
  }
}

}  // namespace platform
