/*
 * Keeps two lists, each under its own lock: the modules to enable and the descriptors the enabling
 * pass switched on. enableModulesOnce walks the first, sends each descriptor through toggleModule
 * and records the successes in the second, which the look-ups and stop then read. Loops that run
 * module code work on copies, so no lock is held while a module runs.
 */
#include "core/WFModuleRegistry.h"

#include <algorithm>

#include "foundation/WFCommonModule.h"
#include "foundation/WFConstants.h"
#include "platform/console.h"

namespace {

bool debugLog() { return WFConstants::isDebugLogEnabled(); }

}  // namespace

WFModuleRegistry::ModulePtr WFModuleRegistry::moduleWithClassName(const std::string& className) {
  auto module = std::make_shared<WFModule>();
  module->setClassName(platform::objc::classNamed(className));
  return module;
}

WFModuleRegistry::ModuleList WFModuleRegistry::modules() const {
  std::lock_guard<std::mutex> lock(modulesLock_);
  return modules_;
}

void WFModuleRegistry::setModules(ModuleList modules) {
  std::lock_guard<std::mutex> lock(modulesLock_);
  modules_ = std::move(modules);
}

WFModuleRegistry::ModuleList WFModuleRegistry::enabledModules() const {
  std::lock_guard<std::mutex> lock(enabledLock_);
  return enabledModules_;
}

bool WFModuleRegistry::isEnabledModule(const ModulePtr& module) const {
  std::lock_guard<std::mutex> lock(enabledLock_);
  return std::find(enabledModules_.begin(), enabledModules_.end(), module) != enabledModules_.end();
}

WFModuleRegistry::ModulePtr WFModuleRegistry::findModuleWithClass(const WFModule::Class& cls) const {
  if (!cls) return nullptr;
  std::lock_guard<std::mutex> lock(enabledLock_);
  for (const ModulePtr& m : enabledModules_) {
    // Classes are compared by name: a class registered again is the same class.
    WFModule::Class mine = m->className();
    if (mine && mine->name == cls->name) return m;
  }
  return nullptr;
}

bool WFModuleRegistry::toggleModule(const ModulePtr& module, bool enable) {
  if (!module) return false;
  const char* action = enable ? "enable" : "disable";
  // A descriptor without a class ends here, before any module code runs.
  std::shared_ptr<WFCommonModule> instance = module->moduleInstance();
  if (!instance) return false;
  const std::string name = module->moduleName();
  bool ok = false;
  try {
    // A refusal returns here, so it is not logged as an error the way a failed enableModule is.
    if (enable && !instance->shouldEnable()) {
      if (debugLog()) {
        platform::NSLog(std::string("[Wrenfall][Debug] Module Manager : cannot ") + action + " [ " + name +
                        " ] cause shouldEnable = NO");
      }
      return false;
    }
    if (!instance->respondsToSelector(enable ? "enableModule" : "disableModule")) return false;
    if (debugLog()) platform::NSLog(std::string("[Wrenfall][Debug] Module Manager : start ") + action + " [ " + name + " ]");
    ok = enable ? instance->enableModule() : instance->disableModule();
  } catch (...) {
    // A module that throws has not switched; the others still run.
    ok = false;
  }
  // Only removal happens here. Adding is left to enableModulesOnce, so a module enabled by a
  // direct toggleModule call is not found by findModuleWithClass.
  if (!enable) {
    std::lock_guard<std::mutex> lock(enabledLock_);
    enabledModules_.erase(std::remove(enabledModules_.begin(), enabledModules_.end(), module), enabledModules_.end());
  }
  if (ok) {
    if (debugLog()) platform::NSLog(std::string("[Wrenfall][Debug] Module Manager : ") + action + " [ " + name + " ] successed");
  } else {
    WFConstants::logError(std::string(" Module Manager : ") + action + " [ " + name + " ] failed");
  }
  return ok;
}

bool WFModuleRegistry::enableModulesOnce() {
  bool expected = false;
  // Of several concurrent callers exactly one gets past this exchange. The others return false at
  // once, perhaps while the pass is still running, so false does not mean that it has finished.
  if (!passRan_.compare_exchange_strong(expected, true)) return false;
  for (const ModulePtr& module : modules()) {
    // Covers a descriptor listed twice: for {A, A}, the first A is enabled and recorded, the
    // second is skipped.
    if (isEnabledModule(module)) continue;
    if (toggleModule(module, true)) {
      // Locked only after toggleModule has returned: the mutex is not recursive, and a module that
      // calls findModuleWithClass while being enabled would otherwise deadlock.
      std::lock_guard<std::mutex> lock(enabledLock_);
      enabledModules_.push_back(module);
    } else if (debugLog()) {
      platform::NSLog("[Wrenfall][Debug] enable module error [ " + module->moduleName() + " ]");
    }
  }
  return true;
}

void WFModuleRegistry::stop() {
  // Iterates over a snapshot because toggleModule takes enabledLock_ and erases from the live
  // list. passRan_ stays set, so enableModulesOnce does nothing after a stop.
  for (const ModulePtr& module : enabledModules()) toggleModule(module, false);
  std::lock_guard<std::mutex> lock(enabledLock_);
  enabledModules_.clear();
}

void WFModuleRegistry::resetForTesting() {
  setModules({});
  {
    std::lock_guard<std::mutex> lock(enabledLock_);
    enabledModules_.clear();
  }
  passRan_.store(false);
}
