// WFModuleRegistry: the manager's modules. It holds the list built at start
// (`modules`, in enabling order) and the descriptors its one enabling pass
// switched on (`enabledModules`), and switches single modules for the
// strategy. Modules are found by class name in the object runtime; a name no
// class answers to gives a descriptor without a class, which every toggle
// refuses, so modules of subsystems not linked into the program are skipped.
//
//   WFModuleRegistry registry;
//   registry.setModules({WFModuleRegistry::moduleWithClassName("WFReachability")});
//   registry.enableModulesOnce();                 // the first call only
//   if (auto m = registry.findModuleWithClass(platform::objc::classNamed("WFReachability"))) ...
//   registry.toggleModule(WFModuleRegistry::moduleWithClassName("WFAppStateMonitor"), false);
//   registry.stop();
//
// Descriptors are equal only when they are the same object. Thread-safe: the
// list of enabled descriptors has a lock of its own, held for each look-up or
// change of its contents, never while a module runs. Not for signal handlers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/WFModule.h"

class WFModuleRegistry {
 public:
  using ModulePtr = std::shared_ptr<WFModule>;
  using ModuleList = std::vector<ModulePtr>;

  WFModuleRegistry() = default;
  WFModuleRegistry(const WFModuleRegistry&) = delete;
  WFModuleRegistry& operator=(const WFModuleRegistry&) = delete;

  // A new descriptor whose class is the one of that name (none when no class
  // has that name).
  static ModulePtr moduleWithClassName(const std::string& className);

  // The list built at start; a snapshot.
  ModuleList modules() const;
  void setModules(ModuleList modules);

  // A snapshot of the descriptors the enabling pass switched on.
  ModuleList enabledModules() const;
  bool isEnabledModule(const ModulePtr& module) const;
  // The first enabled descriptor of that class, or null (also for a null
  // class).
  ModulePtr findModuleWithClass(const WFModule::Class& cls) const;

  // Enables or disables one module; answers whether it did. Enabling asks the
  // module's shouldEnable first; disabling removes this very descriptor from
  // the enabled list, whatever the module answered.
  bool toggleModule(const ModulePtr& module, bool enable);

  // The enabling pass: every listed module not yet enabled, in list order.
  // Runs on the first call only; answers whether this call ran it.
  bool enableModulesOnce();

  // Disables every enabled module (in list order) and empties the list.
  void stop();

  // Empties both lists and lets the pass run again (tests).
  void resetForTesting();

 private:
  mutable std::mutex modulesLock_;
  ModuleList modules_;

  mutable std::mutex enabledLock_;
  ModuleList enabledModules_;

  std::atomic<bool> passRan_{false};
};
