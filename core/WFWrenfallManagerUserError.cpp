// The manager's user-error operations: the intake (WFUserErrorIntake does the
// work), the rate limit the public report calls apply, the merge decision and
// folder, the direct reports of platform exceptions and errors, and the
// category rules of the user-exception handler.

#include <cstdint>
#include <ctime>
#include <mutex>

#include "core/WFUserErrorIntake.h"
#include "core/WFWrenfallManager.h"
#include "crash/WFCrashUserException.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "foundation/WFConstants.h"
#include "platform/console.h"
#include "platform/dispatch.h"

namespace {

// Asks the manager at each call, so the handler sees the configuration of the moment and not the
// one present when the hook was installed.
std::shared_ptr<WFSDKConfig> managerConfig() { return WFWrenfallManager::sharedManager().config(); }

// Crash capture reads the configuration through a hook, as it may not reach
// up into the core.
void installUserErrorHooks() {
  // Makes repeated and concurrent calls harmless: the source is set once, and later calls return
  // at once.
  static std::once_flag once;
  std::call_once(once, [] { WFCrashUserExceptionHandler::setConfigSource(&managerConfig); });
}
// Installs the hook during static initialization. The order of that across source files is not
// fixed, so the operations below also call the installer in case they run first.
[[maybe_unused]] const bool kHooksInstalled = (installUserErrorHooks(), true);

}  // namespace

void WFWrenfallManager::reportCustomizedException(
    uint64_t category, const std::optional<std::string>& name, const std::optional<std::string>& reason,
    const std::optional<std::vector<std::string>>& callStack, const WFValue& extraInfo,
    const std::optional<std::string>& extraInfoJSONString, bool isInfoJSONString, bool terminateApp,
    int32_t dumpDataType, uint32_t option, bool useReportOption, const std::optional<std::string>& attachmentPath,
    const std::optional<std::vector<WFPBAppInfo>>& libImages, const std::optional<std::string>& threadState) {
  try {
    installUserErrorHooks();
    WFUserErrorReport report;
    report.category = category;
    report.name = name;
    report.reason = reason;
    report.callStack = callStack;
    // Anything but an object, such as an array or a plain string, is replaced by a default WFValue
    // before the intake sees it.
    report.extraInfo = extraInfo.is_object() ? extraInfo : WFValue();
    report.extraInfoJSONString = extraInfoJSONString;
    report.isInfoJSONString = isInfoJSONString;
    report.terminateApp = terminateApp;
    report.dumpDataType = dumpDataType;
    report.option = option;
    report.useReportOption = useReportOption;
    report.attachmentPath = attachmentPath;
    report.libImages = libImages;
    report.threadState = threadState;
    // The report is moved from here and must not be read afterwards.
    WFUserErrorIntake::shared().reportCustomizedException(std::move(report));
  } catch (...) {
    WFConstants::logError(" reportCustomizedException failed");
  }
}

// Answers whether a report may go out and, if so, uses up the allowance in the same step, so call
// it once per report. One timestamp serves all the limited categories, so a report in one can hold
// back a report in another.
bool WFWrenfallManager::consumeErrorUploadFrequencyAllowanceForCategory(uint64_t category) {
  // Jank and stuck reports pass without reading or moving the timestamp, so they take no allowance
  // from the rest.
  if (category == static_cast<uint64_t>(kWFExceptionCategoryReportJank) ||
      category == static_cast<uint64_t>(kWFExceptionCategoryReportStuck)) {
    return true;
  }
  const std::shared_ptr<WFSDKConfig> c = config();
  const int32_t interval = c ? c->errorUploadFrequencyControlInterval() : 0;
  // A missing configuration gives interval 0 and leaves here, which is why c can be used unchecked
  // below.
  if (interval <= 0) return true;
  // Reading and updating the time under one lock keeps two threads from both passing in the same
  // interval.
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  const auto now = static_cast<int32_t>(std::time(nullptr));
  const int32_t last = c->lastErrorUploadFrequencyControlTime();
  // A last time of 0 means nothing has passed yet. With interval 60 and last 1000, a call at 1059
  // is refused and one at 1060 passes. The subtraction is done in 64 bits so that it cannot
  // overflow.
  if (last != 0 && static_cast<int64_t>(now) - last < interval) {
    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLog("[Wrenfall][Debug] [Wrenfall] error upload frequency control: discard (interval " +
                      std::to_string(interval) + "s)");
    }
    return false;
  }
  // Only a pass moves the time; refused calls do not extend the wait.
  c->setLastErrorUploadFrequencyControlTime(now);
  return true;
}

bool WFWrenfallManager::shouldMerge(int64_t category, const std::optional<std::string>& name) {
  return WFUserErrorIntake::shared().shouldMerge(category, name);
}

bool WFWrenfallManager::shouldMerge(int64_t category) { return shouldMerge(category, std::nullopt); }

std::string WFWrenfallManager::userErrorMergeRootDir() { return WFUserErrorIntake::shared().userErrorMergeRootDir(); }

void WFWrenfallManager::cheakUserErrorMergeDicUpdate() { WFUserErrorIntake::shared().cheakUserErrorMergeDicUpdate(); }

// Only the exception itself is used; the other two arguments are ignored. Conversion and reporting
// run on a global queue, so the caller does not wait for them.
void WFWrenfallManager::reportException(const platform::Exception* exception, const std::optional<std::string>&,
                                        const WFValue&) {
  if (exception == nullptr) return;
  try {
    installUserErrorHooks();
    // The block may run after the caller's object is gone, so it holds its own copy.
    auto copy = std::make_shared<const platform::Exception>(*exception);
    platform::DispatchQueue::global(platform::QueuePriority::Default)->async([copy] {
      // The outer try covers only the copying and queuing; whatever is thrown inside the block has
      // to be stopped here.
      try {
        auto e = WFCrashUserException::exceptionWithException(*copy);
        WFCrashUserExceptionHandler::sharedHandler().reportUserException(e, std::nullopt, std::string());
      } catch (...) {
      }
    });
  } catch (...) {
    WFConstants::logError(" reportException failed");
  }
}

void WFWrenfallManager::reportError(const platform::Error* error, const std::optional<std::string>&, const WFValue&) {
  if (error == nullptr) return;
  try {
    installUserErrorHooks();
    auto copy = std::make_shared<const platform::Error>(*error);
    platform::DispatchQueue::global(platform::QueuePriority::Default)->async([copy] {
      try {
        auto e = WFCrashUserException::exceptionWithError(*copy);
        // The call stack is set to an empty list, not left unset, before the handler receives the
        // exception.
        e->setUserCallStack(std::vector<std::string>{});
        WFCrashUserExceptionHandler::sharedHandler().reportUserException(e, std::nullopt, std::string());
      } catch (...) {
      }
    });
  } catch (...) {
    WFConstants::logError(" reportError failed");
  }
}

// The hook goes in first, so a configuration read by the handler reaches the manager. Unlike in
// the report calls, an exception from here goes on to the caller.
uint64_t WFWrenfallManager::getExceptionCategory(const std::optional<std::string>& name) {
  installUserErrorHooks();
  return WFCrashUserExceptionHandler::getExceptionCategory(name);
}

bool WFWrenfallManager::isCustomErrorType(uint64_t type) {
  installUserErrorHooks();
  return WFCrashUserExceptionHandler::isCustomErrorType(type);
}
