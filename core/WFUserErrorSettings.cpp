/*
 * Takes the start-up settings from a strategy's value map, once per process.
 * userErrorProcessInStart first claims the run through an atomic flag, then hands values to the
 * given configuration, to the disabled categories in WFGlobalVar and to this object's own atomics,
 * which other threads read without a lock.
 */
#include "core/WFUserErrorSettings.h"

#include <set>

#include "core/WFStrategyValues.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"

WFUserErrorSettings& WFUserErrorSettings::shared() {
  static WFUserErrorSettings* settings = new WFUserErrorSettings;
  return *settings;
}

bool WFUserErrorSettings::userErrorProcessInStart(const WFPBMvtStrategy& strategy, WFSDKConfig* config) {
  bool expected = false;
  // Of several concurrent callers exactly one gets past this exchange. The flag is set before
  // anything is read, so an exception below does not open a second attempt.
  if (!processed_.compare_exchange_strong(expected, true)) return false;
  try {
    const WFStrategyValues values(strategy);

    const std::optional<std::string> filter = values.text("IOS_KEY_CRASH_FILTER");
    const std::optional<std::string> regularFilter = values.text("IOS_KEY_CRASH_REGULAR_FILTER");
    if (config) {
      config->setExceptionCallbackTimeout(values.integerValue("IOS_KEY_EXCEPTION_CALLBACK_TIMEOUT", 0) * 1000);
      config->setUserErrorReportFilterKey(filter);
      config->setUserErrorReportFilterRegularKey(regularFilter);
    }
    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLog("[Wrenfall][Debug] IOS_KEY_CRASH_FILTER: " + filter.value_or("(null)") +
                      ", IOS_KEY_CRASH_REGULAR_FILTER: " + regularFilter.value_or("(null)"));
    }

    if (const std::optional<std::string> disabled = values.text("IOS_KEY_UPLOAD_ERROR_DISABLE_TYPE")) {
      std::set<int64_t> categories;
      // The set drops duplicates: "4;5;4" leaves 4 and 5. Without the key the global set is not
      // touched.
      for (const std::string& piece : WFStrategyValues::split(*disabled, ';')) {
        categories.insert(WFValueParserSafeInteger(WFValue(piece), 0));
      }
      WFGlobalVar::sharedManager().setUserErrorReportCategoryDisableSet(categories);
    }

    hashFlushInterval_.store(static_cast<uint64_t>(values.integerValue("IOS_KEY_UPLOAD_ERROR_HASH_FLUSH_INTERVAL", 0)) *
                             1000);
    const bool merge = values.boolValue("IOS_KEY_MERGE_IMPROVE", false);
    mergeEnable_.store(merge);
    const int64_t mapFlush = values.integerValue("IOS_KEY_UPLOAD_ERROR_MAP_FLUSH_INTERVAL", 0);
    // Stored unscaled, in seconds, unlike the hash interval above. With merging off, a value of 60
    // is dropped and the interval stays 0.
    if (mapFlush > 0 && merge) mapFlushInterval_.store(static_cast<uint64_t>(mapFlush));
  } catch (...) {
    // Values set so far stay; the rest keep their initial values.
  }
  return true;
}

// Covers this object's fields only; the configuration and the disabled categories keep what an
// earlier strategy set. The values must match the initialisers in the header.
void WFUserErrorSettings::resetForTesting() {
  reportEnable_.store(true);
  dropThreshold_.store(0);
  stackHashMapSize_.store(200);
  maxWaitNum_.store(1000);
  processed_.store(false);
  mergeEnable_.store(false);
  hashFlushInterval_.store(0);
  mapFlushInterval_.store(0);
}
