// WFModule: the manager's descriptor of one module: the module's class (as the
// object runtime knows it) and its name.
//
//   auto m = std::make_shared<WFModule>();
//   m->setClassName(platform::objc::classNamed("WFReachability"));
//   m->moduleName();                        // "WFReachability"
//   std::shared_ptr<WFCommonModule> mod = m->moduleInstance();
//
// Two descriptors are equal only when they are the same object (compare the
// pointers, or use isEqual); the hash is that of the module name. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/object_runtime.h"

class WFCommonModule;

class WFModule {
 public:
  using Class = std::shared_ptr<const platform::objc::ClassInfo>;

  WFModule() = default;
  WFModule(const WFModule&) = delete;
  WFModule& operator=(const WFModule&) = delete;

  // Computed on first read when unset: the class's name, or "" without a
  // class; then kept.
  std::string moduleName();
  void setModuleName(const std::string& name);

  Class className() const;
  void setClassName(Class cls);

  // "<module name> <class name>" ("(null)" for no class).
  std::string description();
  bool isEqual(const WFModule* other) const { return other == this; }
  size_t hash();

  // The module singleton, reached as the manager does: the class must answer
  // "constructSelector", the class must answer the selector that names, and
  // its instance must be a module. Null otherwise.
  std::shared_ptr<WFCommonModule> moduleInstance() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> moduleName_;
  Class class_;
};
