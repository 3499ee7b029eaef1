// WFMetricManager: subscribes the SDK to the system's metric service, so that
// the system may deliver its metric and diagnostic payloads to the process.
// It takes none of them (no payload callback answers yes): the subscription
// is all it does. Switched by the strategy ("IOS_KEY_METRIC_KIT_EABLE") each
// time one is applied. On Linux nothing ever delivers a payload.
//
//   WFSwitchModuleNamed("WFMetricManager", true);     // from the strategy
//
// Enabling and disabling run on the thread that applies the strategy and are
// idempotent. Not for signal handlers.
#pragma once

#include <string>

#include "foundation/WFCommonModule.h"
#include "platform/metric_manager.h"

class WFMetricManager : public WFCommonModule, public platform::MetricSubscriber {
 public:
  static WFMetricManager& sharedInstance();
  // The shared instance, not a fresh one: a fresh instance per switch would
  // never be the subscriber that disabling must remove.
  static std::string constructSelector() { return "sharedInstance"; }
  std::string className() const override { return "WFMetricManager"; }

  // true at once when already enabled; false, doing nothing, on a system
  // without the service; otherwise subscribes and answers true.
  bool enableModule() override;
  // true at once when not enabled; false on a system without the service;
  // otherwise unsubscribes and answers true.
  bool disableModule() override;

 private:
  WFMetricManager() = default;
};
