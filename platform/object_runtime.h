// The object runtime: classes looked up by name, interface tests and the
// responds-to query.
//
// A class registers itself by name at static-initialisation time (or a host
// registers it explicitly). Lookup answers a descriptor that can make an
// instance and answer which selectors the class and its instances respond to.
//
//   WF_REGISTER_CLASS(WrenfallPlugin, []{ return std::make_shared<WrenfallPlugin>(); });
//   if (auto cls = platform::objc::classNamed("WrenfallPlugin")) {
//     auto obj = cls->make();
//     if (auto d = std::dynamic_pointer_cast<QELCrashDelegate>(obj)) ...
//   }
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "wrenfall/platform/value.h"

namespace platform::objc {

// Base of every object that the runtime can hand out.
class Object {
 public:
  virtual ~Object() = default;
  // The explicit answer to "responds to selector", for optional methods.
  virtual bool respondsToSelector(const std::string& selector) const { return false; }
};

struct ClassInfo {
  std::string name;
  // Makes (or returns the shared) instance; may be empty.
  std::function<std::shared_ptr<Object>()> make;
  // Class methods it answers, with their implementation: argument list in,
  // result out (both WFValue).
  std::map<std::string, std::function<WFValue(const WFValue&)>> classMethods;

  bool respondsToClassSelector(const std::string& selector) const {
    return classMethods.count(selector) != 0;
  }
};

// Registers (or replaces) a class; a class without a name is ignored.
// Thread-safe, also during static initialisation.
void registerClass(ClassInfo info);
void unregisterClass(const std::string& name);
// The class of that name, or null. The descriptor stays valid after the class
// is replaced or unregistered.
std::shared_ptr<const ClassInfo> classNamed(const std::string& name);

// Looks the class up and calls its class method `selector` with `arguments`:
// nullopt when there is no such class or it does not answer the selector.
// The method runs on the caller's thread, outside the registry's lock; what
// it throws reaches the caller.
std::optional<WFValue> performClassSelector(const std::string& className, const std::string& selector,
                                            const WFValue& arguments = WFValue());

}  // namespace platform::objc

#define WF_OBJC_CONCAT2(a, b) a##b
#define WF_OBJC_CONCAT(a, b) WF_OBJC_CONCAT2(a, b)
// Registers a class at static-initialisation time. Static libraries drop
// unreferenced objects: the shared libraries link their archives whole.
#define WF_REGISTER_CLASS(NAME, MAKE)                                          \
  static const bool WF_OBJC_CONCAT(wf_registered_, __LINE__) = [] {           \
    ::platform::objc::ClassInfo info;                                          \
    info.name = #NAME;                                                         \
    info.make = MAKE;                                                          \
    ::platform::objc::registerClass(std::move(info));                          \
    return true;                                                               \
  }()
