/*
 * Fills a table of callbacks and hands it to WFDevice. The callbacks capture nothing and ask the
 * owner of a value at the moment they are called, so an identifier or configuration set after the
 * install still reaches later reports.
 */
#include "core/WFProcessSources.h"

#include <memory>
#include <optional>
#include <string>

#include "core/WFRuntimeInterfaceForHVT.h"
#include "core/WFWrenfallManager.h"
#include "foundation/WFDevice.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFServices.h"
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
    // The local shared pointer keeps this configuration alive while its switch is read, even if
    // the manager takes another one meanwhile. Without a configuration the switch counts as off.
    const std::shared_ptr<WFSDKConfig> config = WFWrenfallManager::sharedManager().config();
    return config && config->vmMaxIntersapceEnable();
  };
  sources.appStateLog = [] { return WFAppStateMonitorLog(); };
  WFDevice::setReportSources(std::move(sources));
}
