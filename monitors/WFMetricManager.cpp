#include "monitors/WFMetricManager.h"

#include "foundation/WFConstants.h"
#include "platform/console.h"

namespace {

// The service exists only from a certain system on; the stand-in answers
// whether this system is one of them (the kernel's version number says
// nothing about it).
bool serviceAvailable() { return platform::MetricManager::shared().isAvailable(); }

}  // namespace

WFMetricManager& WFMetricManager::sharedInstance() {
  static auto* manager = new WFMetricManager;
  return *manager;
}

bool WFMetricManager::enableModule() {
  if (isEnabled()) return true;
  if (!serviceAvailable()) return false;
  setFinished(false);
  platform::MetricManager::shared().addSubscriber(this);
  setEnable(true);
  setFinished(true);
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] WFMetricManager enableModule");
  return true;
}

bool WFMetricManager::disableModule() {
  if (!isEnabled()) return true;
  if (!serviceAvailable()) return false;
  setFinished(false);
  platform::MetricManager::shared().removeSubscriber(this);
  setEnable(false);
  setFinished(true);
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] WFMetricManager disableModule");
  return true;
}

WF_REGISTER_MODULE_CLASS(WFMetricManager, sharedInstance);
