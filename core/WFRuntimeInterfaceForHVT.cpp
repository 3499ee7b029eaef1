/*
 * Keeps three identifiers of this run and three of the previous one in memory, and mirrors only
 * this run's to the store. The constructor reads the stored texts into the "last" members, and
 * from then on each setter of a current value overwrites the same keys for the next launch to
 * find. One mutex guards the members, but store calls are made outside it.
 */
#include "core/WFRuntimeInterfaceForHVT.h"

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"

namespace {

// A stored value counts only when it is a text.
std::optional<std::string> storedText(WFStorager& store, const char* key) {
  // A fetch that throws counts like a missing key, so one unreadable value does not keep the
  // constructor from loading the others.
  try {
    WFStoreObject value = store.fetchValueForKey(key);
    if (value.isString()) return value.stringValue();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

WFRuntimeInterfaceForHVT& WFRuntimeInterfaceForHVT::sharedInstance() {
  // Held by pointer so that no destructor runs at process exit, when other threads may still ask
  // for identifiers. The null argument selects the shared store.
  static WFRuntimeInterfaceForHVT* instance = new WFRuntimeInterfaceForHVT(nullptr);
  return *instance;
}

WFRuntimeInterfaceForHVT::WFRuntimeInterfaceForHVT(WFStorager* store)
    : store_(store != nullptr ? store : &WFStorager::sharedInstance()) {
  // These reads must come before any setter runs: the setters write under the same keys, and a
  // later read would return this run's values as the previous run's.
  lastSessionUUID_ = storedText(*store_, WFPersistentHVTSessionUUID);
  lastTraceUUID_ = storedText(*store_, WFPersistentHVTTraceUUID);
  lastMatchUUID_ = storedText(*store_, WFPersistentHVTMatchUUID);
}

void WFRuntimeInterfaceForHVT::persist(const char* key, const std::optional<std::string>& value) {
  try {
    // Clearing an identifier overwrites the stored text with an empty one, so the next launch gets
    // "" as its last value, not nullopt. If the store throws, the member keeps its new value and
    // only the next launch misses it.
    store_->persistValue(value.value_or(std::string()), key);
  } catch (...) {
  }
}

// The inner block ends the lock before persist, so readers never wait for the store. The member
// gets a copy because v is still needed for that call.
#define WF_HVT_CURRENT(Getter, Setter, member, key)                       \
  std::optional<std::string> WFRuntimeInterfaceForHVT::Getter() const {   \
    std::lock_guard<std::mutex> lock(mutex_);                             \
    return member;                                                        \
  }                                                                       \
  void WFRuntimeInterfaceForHVT::Setter(std::optional<std::string> v) {   \
    {                                                                     \
      std::lock_guard<std::mutex> lock(mutex_);                           \
      member = v;                                                         \
    }                                                                     \
    persist(key, v);                                                      \
  }

// These setters change memory only. The store keys already belong to this run's current values,
// and writing a last value there would hand it to the next launch as this run's.
#define WF_HVT_LAST(Getter, Setter, member)                               \
  std::optional<std::string> WFRuntimeInterfaceForHVT::Getter() const {   \
    std::lock_guard<std::mutex> lock(mutex_);                             \
    return member;                                                        \
  }                                                                       \
  void WFRuntimeInterfaceForHVT::Setter(std::optional<std::string> v) {   \
    std::lock_guard<std::mutex> lock(mutex_);                             \
    member = std::move(v);                                                \
  }

WF_HVT_CURRENT(sessionUUID, setSessionUUID, sessionUUID_, WFPersistentHVTSessionUUID)
WF_HVT_CURRENT(traceUUID, setTraceUUID, traceUUID_, WFPersistentHVTTraceUUID)
WF_HVT_CURRENT(matchUUID, setMatchUUID, matchUUID_, WFPersistentHVTMatchUUID)
WF_HVT_LAST(lastSessionUUID, setLastSessionUUID, lastSessionUUID_)
WF_HVT_LAST(lastTraceUUID, setLastTraceUUID, lastTraceUUID_)
WF_HVT_LAST(lastMatchUUID, setLastMatchUUID, lastMatchUUID_)

#undef WF_HVT_CURRENT
#undef WF_HVT_LAST
