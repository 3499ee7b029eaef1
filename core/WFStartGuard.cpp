#include "core/WFStartGuard.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "foundation/WFCommonModule.h"
#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/user_defaults.h"

namespace {

bool debugLog() { return WFConstants::isDebugLogEnabled(); }

std::string describe(const std::optional<double>& t) {
  return t ? WFUtility::descriptionOfValue(WFValue(*t)) : std::string("(null)");
}

// A time stamp as the platform reads a number object: numbers and numeric
// texts give their value, anything else 0.
std::optional<double> timeStamp(const WFValue& v) {
  if (v.is_null() || v.is_discarded()) return std::nullopt;
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return std::strtod(v.get_ref<const std::string&>().c_str(), nullptr);
  return 0.0;
}

// A guard holds while its time stamp lies within the window of now. One more
// than a day in the future was written under a wrong clock; honouring it
// would switch the SDK off until that date has passed.
bool outsideWindow(double now, double stamp) {
  return !(std::fabs(now - stamp) <= WFStartGuardWindow);
}

}  // namespace

bool WFStartGuard::shouldEnableSDK(const std::string& sdkVersion) {
  try {
    if (WFUtility::isDebugger()) return true;

    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    const WFValue storedVersion = defaults.objectForKey(WFSDKVersionKey);
    if (storedVersion.is_string() && storedVersion.get_ref<const std::string&>() != sdkVersion) {
      defaults.setObject(sdkVersion, WFSDKVersionKey);
      defaults.synchronizeToPageCache();
      if (debugLog()) platform::NSLog("[Wrenfall][Debug] SDK ver changed");
      return true;
    }

    const std::optional<double> last = timeStamp(defaults.objectForKey(WFSDKStartMarkerKey));
    if (!last) return true;
    const double now = WFCommonModule::timeIntervalSinceReferenceDate();
    if (outsideWindow(now, *last)) {
      if (debugLog()) {
        platform::NSLog("[Wrenfall][Debug] enable sdk last exception time : " + describe(last) +
                        " now: " + describe(now) + " Interval : " + describe(now - *last));
      }
      return true;
    }
    if (debugLog()) platform::NSLog("[Wrenfall][Debug] SDK self protection ! ! ! will not start this time");
    return false;
  } catch (...) {
    // Without readable records there is nothing that says the last start
    // failed.
    return true;
  }
}

bool WFStartGuard::shouldEnableModule(const std::string& className) {
  try {
    const std::optional<double> last = timeStamp(WFStorager::sharedInstance().fetchValueForKey(className).value());
    if (!last) {
      if (debugLog()) {
        platform::NSLog("[Wrenfall][Debug] enable module : " + className + " last exception time : (null)");
      }
      return true;
    }
    const double now = WFCommonModule::timeIntervalSinceReferenceDate();
    if (outsideWindow(now, *last)) {
      if (debugLog()) {
        platform::NSLog("[Wrenfall][Debug] enable module : " + className + " last exception time : " +
                        describe(last) + " now: " + describe(now) + " Interval : " + describe(now - *last));
      }
      return true;
    }
    if (debugLog()) {
      platform::NSLog("[Wrenfall][Debug] disable module : " + className + " last exception time : " +
                      describe(last) + " now: " + describe(now));
    }
    return false;
  } catch (...) {
    return true;
  }
}

void WFStartGuard::setStartInProgress(bool inProgress) {
  try {
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (inProgress) {
      defaults.setObject(WFCommonModule::timeIntervalSinceReferenceDate(), WFSDKStartMarkerKey);
    } else {
      defaults.removeObjectForKey(WFSDKStartMarkerKey);
    }
    // The marker guards against the process dying in what follows: it must
    // be in the file before that starts. A killed process loses nothing that
    // is in the page cache, so the write is not flushed to the disk: the
    // game's thread does not wait for it, and the window in which a kill
    // leaves the marker behind stays short.
    if (!defaults.synchronizeToPageCache()) WFConstants::logError(" start marker could not be written");
  } catch (...) {
  }
}

bool WFStartGuard::raiseLaunchCounter() {
  try {
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    const uint64_t count = static_cast<uint64_t>(defaults.integerForKey(WFPersistentExitedOnStartUpLimitKey));
    defaults.setObject(static_cast<int64_t>(count + 1), WFPersistentExitedOnStartUpLimitKey);
    return count >= WFStartUpCrashLimit;
  } catch (...) {
    return false;
  }
}

void WFStartGuard::synchronise() {
  try {
    platform::UserDefaults::standard().synchronizeToPageCache();
  } catch (...) {
  }
}

void WFStartGuard::scheduleLaunchCounterReset(double delaySeconds) {
  try {
    platform::DispatchQueue::main()->after(delaySeconds, [] {
      try {
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        defaults.setObject(int64_t{0}, WFPersistentExitedOnStartUpLimitKey);
        defaults.synchronizeToPageCache();
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

int64_t WFStartGuard::launchCounter() {
  try {
    return platform::UserDefaults::standard().integerForKey(WFPersistentExitedOnStartUpLimitKey);
  } catch (...) {
    return 0;
  }
}
