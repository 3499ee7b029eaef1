// The system's metric service: a process subscribes, and the system hands its
// subscribers the metric and diagnostic payloads it gathered about the
// process (at most once a day, at a launch). Linux has no such service, so
// nothing delivers a payload here; a test plays the system through the
// deliver calls below.
//
//   class Receiver : public platform::MetricSubscriber { ... };
//   if (platform::MetricManager::shared().isAvailable())
//     platform::MetricManager::shared().addSubscriber(&receiver);
//   platform::MetricManager::shared().deliverMetricPayloads({payload});   // tests
//
// A subscriber's payload callbacks are optional: one that does not take a
// kind of payload answers false from its responds query and is skipped.
// Subscribers are held by pointer, not owned: remove one before it dies.
// Delivery runs on the caller's thread, outside the manager's lock. Thread-
// safe; not for signal handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "wrenfall/platform/value.h"

namespace platform {

class MetricSubscriber {
 public:
  virtual ~MetricSubscriber() = default;
  virtual bool respondsToMetricPayloads() const { return false; }
  virtual void didReceiveMetricPayloads(const std::vector<WFValue>& payloads) {}
  virtual bool respondsToDiagnosticPayloads() const { return false; }
  virtual void didReceiveDiagnosticPayloads(const std::vector<WFValue>& payloads) {}
};

class MetricManager {
 public:
  static MetricManager& shared();

  // Whether this system has the service (an older system has none and must
  // not be asked). True here unless a test says otherwise.
  bool isAvailable() const { return available_.load(); }
  void setAvailableForTesting(bool available) { available_.store(available); }

  // Adding a subscriber twice keeps it once; removing an unknown one does
  // nothing.
  void addSubscriber(MetricSubscriber* subscriber);
  void removeSubscriber(MetricSubscriber* subscriber);
  bool hasSubscriber(const MetricSubscriber* subscriber) const;
  size_t subscriberCount() const;

  // What the system does when it has payloads for the process.
  void deliverMetricPayloads(const std::vector<WFValue>& payloads);
  void deliverDiagnosticPayloads(const std::vector<WFValue>& payloads);

 private:
  MetricManager() = default;
  std::vector<MetricSubscriber*> snapshot() const;

  mutable std::mutex lock_;
  std::vector<MetricSubscriber*> subscribers_;
  std::atomic<bool> available_{true};
};

}  // namespace platform
