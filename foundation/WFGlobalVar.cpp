/*
 * Creates the one process-wide instance and guards its user key-value map with a single lock,
 * handing out copies made under that lock so that callers can keep them while other threads change
 * or clear the map.
 */
#include "foundation/WFGlobalVar.h"

WFGlobalVar& WFGlobalVar::sharedManager() {
  // Never destroyed: crash handlers and exit-time work may still read it.
  static WFGlobalVar* instance = new WFGlobalVar;
  return *instance;
}

std::optional<std::string> WFGlobalVar::cacheUserKVForKey(
    const std::optional<std::string>& key) const {
  if (!key) return std::nullopt;
  std::lock_guard<std::recursive_mutex> lock(cacheLock_);
  auto it = cacheUserKV_.find(*key);
  if (it == cacheUserKV_.end()) return std::nullopt;
  return it->second;
}

void WFGlobalVar::setcacheUserKV(const std::optional<std::string>& value,
                                 const std::optional<std::string>& key) {
  // Only a missing value is refused; an empty string is stored like any other.
  if (!value || !key) return;
  std::lock_guard<std::recursive_mutex> lock(cacheLock_);
  // Assignment through operator[] replaces the value of an existing key, where insert would keep
  // the old one.
  cacheUserKV_[*key] = *value;
}

std::map<std::string, std::string> WFGlobalVar::copyCacheUserKV() const {
  std::lock_guard<std::recursive_mutex> lock(cacheLock_);
  return cacheUserKV_;
}

void WFGlobalVar::clearCacheUserKV() {
  std::lock_guard<std::recursive_mutex> lock(cacheLock_);
  cacheUserKV_.clear();
}

uint64_t WFGlobalVar::cacheUserKVCount() const {
  std::lock_guard<std::recursive_mutex> lock(cacheLock_);
  return cacheUserKV_.size();
}
