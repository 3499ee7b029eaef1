/*
 * Answers for services that may be absent, looking each up by class name in the object runtime and
 * turning a missing one into false, an empty text or nullopt.
 */
#include "foundation/WFServices.h"

#include "foundation/WFConstants.h"
#include "foundation/WFModule.h"
#include "platform/console.h"

bool WFSwitchModuleNamed(const std::string& className, bool enable) {
  try {
    WFModule descriptor;
    descriptor.setClassName(platform::objc::classNamed(className));
    std::shared_ptr<WFCommonModule> module = descriptor.moduleInstance();
    if (!module) {
      if (WFConstants::isDebugLogEnabled()) {
        platform::NSLog("[Wrenfall][Debug] " + className + " is not available in this build");
      }
      return false;
    }
    // The module's own answer is passed on, so false can mean absent, refused or failed with an
    // exception.
    return enable ? module->enableModule() : module->disableModule();
  } catch (...) {
    // A module that throws is one that did not switch.
    return false;
  }
}

std::string WFAppStateMonitorLog() {
  auto trail = WFServiceNamed<WFAppStateTrail>("WFAppStateMonitor");
  return trail ? trail->monitorLog() : std::string();
}

std::string WFAppStateMonitorReverseLog() {
  auto trail = WFServiceNamed<WFAppStateTrail>("WFAppStateMonitor");
  return trail ? trail->monitorReverseLog() : std::string();
}

std::optional<std::string> WFSystemLogContent() {
  auto capture = WFServiceNamed<WFSystemLogCapture>("WFSystemLogManager");
  // nullopt says the service is absent, while an empty text says it is there and has captured
  // nothing.
  if (!capture) return std::nullopt;
  return capture->logsContent();
}

std::optional<std::string> WFAllocLoggerFilePath() {
  auto logger = WFServiceNamed<WFAllocLogFile>("WFAllocLoggerManager");
  if (!logger) return std::nullopt;
  std::string path = logger->allocLogerPath();
  // An empty path means that no log is kept, and the caller sees that just like a missing service.
  if (path.empty()) return std::nullopt;
  return path;
}
