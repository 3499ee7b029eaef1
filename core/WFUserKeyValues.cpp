/*
 * Checks a key-value pair against the length, count and size limits, stores it in WFGlobalVar's
 * cache and then copies the cache to the mapped store. The running size total lives here while the
 * entries live in WFGlobalVar, so both must be changed, and reset, together.
 */
#include "core/WFUserKeyValues.h"

#include <atomic>
#include <map>

#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"

namespace {

// Written only under the callers' serialisation; atomic so that readers
// elsewhere see a whole value.
std::atomic<int64_t> gSizeTotal{0};

bool debugLog() { return WFConstants::isDebugLogEnabled(); }

int64_t units(const std::string& text) { return static_cast<int64_t>(WFUtility::utf16Length(text)); }

// The next launch reads the mirror when this one ends without a report; once
// a crash report has taken its own snapshot, the mirror stays as it was.
void mirrorIntoMappedStore(const std::string& key, const std::string& value) {
  // The whole cache is written each time, not just the new pair, so the first permitted write also
  // carries pairs stored earlier. The key and value parameters serve only the debug line.
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  if (!global.canWriteUserKVToMMAP() || global.crashedCallbackHandleKV()) return;
  WFValue dictionary = WFValue::object();
  for (const auto& [k, v] : global.copyCacheUserKV()) dictionary[k] = v;
  WFStorager::sharedInstance().useUserKVMmapPersistValue(
      WFStoreObject(std::move(dictionary)), WFTemporaryValueUserKeyValue,
      [key, value](const std::optional<WFError>&) {
        if (debugLog()) platform::NSLog("[Wrenfall][Debug] Set User Key: " + key + ", Value:" + value + " completed");
      });
}

}  // namespace

WFUserKeyValueResult WFUserKeyValues::setUserValue(const std::optional<std::string>& value,
                                                   const std::optional<std::string>& key) {
  try {
    if (debugLog()) {
      platform::NSLog("[Wrenfall][Debug] Set User Key: " + key.value_or("(null)") + ", Value:" + value.value_or("(null)"));
    }
    // Must precede the dereferences below, as either optional may be missing.
    if (WFUtility::isEmptyStr(key) || WFUtility::isEmptyStr(value)) return WFUserKeyValueResult::Ignored;

    const int64_t keyLength = units(*key);
    const int64_t valueLength = units(*value);
    if (keyLength > static_cast<int64_t>(kMaxKeyLength) || valueLength > static_cast<int64_t>(kMaxValueLength)) {
      if (debugLog()) {
        platform::NSLog("[Wrenfall][Debug] Set user value failed, key length " + std::to_string(keyLength) +
                        " (max 100) or value length " + std::to_string(valueLength) + " (max 1000) out of limit");
      }
      return WFUserKeyValueResult::TooLong;
    }

    WFGlobalVar& global = WFGlobalVar::sharedManager();
    // Placed after the length check, so an over-long match id is not taken, but before the count
    // and size checks.
    if (*key == kMatchIdKey) global.setMatchId(*value);

    // Compared before the insert: a cache of 10000 entries admits one more, and one of 10001
    // refuses every pair, replacements included.
    if (global.cacheUserKVCount() > kMaxCount) {
      if (debugLog()) platform::NSLog("[Wrenfall][Debug] Set user value failed, out of dictionary limit cout: 10000");
      return WFUserKeyValueResult::CountLimit;
    }

    const std::string storedKey = std::string(WFUserKeyValuePrefix) + *key;
    const std::optional<std::string> old = global.cacheUserKVForKey(storedKey);
    // A replaced key is already counted, so only the values' difference matters: "ab" over
    // "abcdef" gives 2 - 6 = -4. A new "key" = "ab" gives 3 + 2 = 5; the prefix is not counted.
    const int64_t growth = old ? valueLength - units(*old) : keyLength + valueLength;
    const int64_t total = gSizeTotal.load();
    // Reaching the limit exactly is allowed: 131000 + 72 passes, 131000 + 100 does not.
    if (total + growth > kMaxTotalSize) {
      if (debugLog()) {
        platform::NSLog("[Wrenfall][Debug] Set user value failed, out of dictionary limit size: 128*1024, current size:" +
                        std::to_string(total));
      }
      return WFUserKeyValueResult::SizeLimit;
    }
    gSizeTotal.store(total + growth);
    global.setcacheUserKV(*value, storedKey);

    // Has to follow the cache write, because the mirror is built from a copy of the cache.
    mirrorIntoMappedStore(*key, *value);
    return WFUserKeyValueResult::Stored;
  } catch (...) {
    return WFUserKeyValueResult::Ignored;
  }
}

int64_t WFUserKeyValues::sizeTotal() { return gSizeTotal.load(); }

// With entries still cached, a shorter replacement after this would take the total below 0.
void WFUserKeyValues::resetForTesting() { gSizeTotal.store(0); }
