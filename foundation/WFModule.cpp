/*
 * Implements a module descriptor that pairs a runtime class with a lazily cached name and can
 * reach the module instance behind that class. One mutex guards both fields. It is not recursive,
 * so methods that need both call the locking accessors instead of holding it themselves.
 */
#include "foundation/WFModule.h"

#include <functional>

#include "foundation/WFCommonModule.h"

std::string WFModule::moduleName() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!moduleName_) moduleName_ = class_ ? class_->name : std::string();
  return *moduleName_;
}

void WFModule::setModuleName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  moduleName_ = name;
}

WFModule::Class WFModule::className() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return class_;
}

void WFModule::setClassName(Class cls) {
  std::lock_guard<std::mutex> lock(mutex_);
  class_ = std::move(cls);
}

std::string WFModule::description() {
  Class cls = className();
  return moduleName() + " " + (cls ? cls->name : std::string("(null)"));
}

size_t WFModule::hash() { return std::hash<std::string>()(moduleName()); }

std::shared_ptr<WFCommonModule> WFModule::moduleInstance() const {
  // Works on a copy of the class pointer, so the lock is already released when the class's own
  // functions run.
  Class cls = className();
  if (!cls || !cls->make) return nullptr;
  auto sel = cls->classMethods.find("constructSelector");
  if (sel == cls->classMethods.end() || !sel->second) return nullptr;
  try {
    WFValue name = sel->second(WFValue());
    if (!name.is_string() || !cls->respondsToClassSelector(name.get<std::string>())) return nullptr;
    return std::dynamic_pointer_cast<WFCommonModule>(cls->make());
  } catch (const std::exception&) {
    return nullptr;
  }
}
