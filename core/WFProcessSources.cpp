#include "core/WFProcessSources.h"

#include <memory>
#include <optional>
#include <string>

#include "core/WFRuntimeInterfaceForHVT.h"
#include "core/WFServices.h"
#include "core/WFWrenfallManager.h"
#include "core/WrenfallPrivate.h"
#include "foundation/WFDevice.h"
#include "foundation/WFSDKConfig.h"
#include "wrenfall/Wrenfall.h"

void WFInstallProcessSources() {
  WFDeviceReportSources sources;
  sources.userIdentifier = []() -> std::optional<std::string> { return Wrenfall::wrenfallUserIdentifier(); };
  sources.userSceneTag = []() -> std::optional<std::string> { return Wrenfall::currentUserSceneTag(); };
  sources.matchUUID = [] { return WFRuntimeInterfaceForHVT::sharedInstance().matchUUID(); };
  sources.sessionUUID = [] { return WFRuntimeInterfaceForHVT::sharedInstance().sessionUUID(); };
  sources.traceUUID = [] { return WFRuntimeInterfaceForHVT::sharedInstance().traceUUID(); };
  sources.sdkVersion = [] { return WFWrenfallManager::sdkVersion(); };
  // Read at each report: a strategy applied later switches the walk on or off.
  sources.vmMaxIntersapceEnable = [] {
    const std::shared_ptr<WFSDKConfig> config = WFWrenfallManager::sharedManager().config();
    return config && config->vmMaxIntersapceEnable();
  };
  sources.appStateLog = [] { return WFAppStateMonitorLog(); };
  WFDevice::setReportSources(std::move(sources));

  // The public entries that go straight to the monitors; each finds its
  // monitor by class name, so a build without it ignores the call.
  WFPublicMonitorHooks hooks;
  hooks.setMemoryNearLimitCallback = [](std::function<void(uint64_t, uint64_t)> callback, uint64_t thresholdBytes,
                                        int64_t limitBytes, double intervalSeconds) {
    if (auto monitor = WFServiceNamed<WFMemoryNearLimit>("WFMemoryVirtualMonitorManager")) {
      monitor->setMemoryNearLimitCallback(std::move(callback), thresholdBytes, limitBytes, intervalSeconds);
    }
  };
  // The public call gives seconds and a dictionary; the monitor works in
  // milliseconds and keeps the extra information as JSON text.
  hooks.reportStuck = [](int32_t threadId, int32_t maxChecks, double checkInterval,
                         const std::optional<std::string>& name, const std::optional<std::string>& message,
                         const WFValue& extraInfo, int32_t dumpNativeType,
                         const std::optional<std::string>& attachPath) {
    if (auto monitor = WFServiceNamed<WFStuckThreadWatch>("WFThreadStuckMonitor")) {
      std::optional<std::string> json;
      if (!extraInfo.is_null()) json = extraInfo.dump(-1, ' ', false, WFValue::error_handler_t::replace);
      monitor->reportStuckWithThreadId(threadId, maxChecks, checkInterval * 1000.0, name, message, json,
                                       dumpNativeType, attachPath);
    }
  };
  WFSetPublicMonitorHooks(std::move(hooks));
}
