/*
 * Maps class names to immutable shared descriptors under one mutex. Registering swaps the map
 * entry and leaves the old descriptor untouched for whoever still holds it; lookups hand out
 * shared ownership, and class methods run once the mutex is free.
 */
#include "platform/object_runtime.h"

#include <mutex>
#include <unordered_map>

namespace platform::objc {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const ClassInfo>> classes;
};

// Reached from static initialisers of other files, so it is made on first use
// rather than relying on initialisation order.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void registerClass(ClassInfo info) {
  if (info.name.empty()) return;
  auto cls = std::make_shared<const ClassInfo>(std::move(info));
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // std::move is only a cast here: cls is emptied by the assignment itself, after cls->name has
  // chosen the slot.
  r.classes[cls->name] = std::move(cls);
}

void unregisterClass(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.classes.erase(name);
}

std::shared_ptr<const ClassInfo> classNamed(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

std::optional<WFValue> performClassSelector(const std::string& className, const std::string& selector,
                                            const WFValue& arguments) {
  // Holding cls keeps the method alive during the call, even if it unregisters its own class.
  std::shared_ptr<const ClassInfo> cls = classNamed(className);
  if (!cls) return std::nullopt;
  auto it = cls->classMethods.find(selector);
  if (it == cls->classMethods.end() || !it->second) return std::nullopt;
  return it->second(arguments);
}

}  // namespace platform::objc
