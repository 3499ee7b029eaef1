/*
 * Switches a module on or off by its class name, passing through the module's own answer. False
 * therefore covers three outcomes: no instance for that name, a module that reports false, and an
 * exception on the way.
 */
#include "core/WFServices.h"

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
    return enable ? module->enableModule() : module->disableModule();
  } catch (...) {
    // A module that throws is one that did not switch.
    return false;
  }
}
