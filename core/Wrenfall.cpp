/*
 * Forwards the game's calls to the shared manager, to services looked up by name and to a few
 * global stores. A start merges the caller's config with Info.plist values into a WFSDKConfig,
 * hands that to the manager and then raises a started flag that many later calls test. The
 * exception reports funnel through a dictionary form or a JSON form into reportFull, which spends
 * the category's upload allowance before the manager sees the report. Forwarding bodies are
 * largely wrapped so that an exception inside them is swallowed, and getters then fall back to an
 * empty result. Setters for user data, server address and callbacks skip the flag, so they can be
 * used before the start.
 */
#include "wrenfall/Wrenfall.h"

#include <cstdio>
#include <mutex>

#include "core/WFWrenfallManager.h"
#include "core/WrenfallPrivate.h"
#include "crash/WFCrashReporter.h"
#include "crash/WFLuaCrashSwitches.h"
#include "crash/WFMachHelpers.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFGuarded.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFServices.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/threads.h"
#include "platform/user_defaults.h"
#include "wrenfall/WrenfallLog.h"

// Zero until a start has run, then 1. It records that a start was attempted, not that it
// succeeded. It is atomic because the game may start and report on different threads.
std::atomic<int> g_SdkManagerInitilized{0};

namespace {

constexpr char kDefaultName[] = "CustomException";
// 1024 * 1024 units. The comparison is strict, so a text of exactly 1048576 units still passes.
constexpr size_t kMaxExtraInfoJSONLength = 1048576;

WFWrenfallManager& manager() { return WFWrenfallManager::sharedManager(); }
bool started() { return g_SdkManagerInitilized.load() != 0; }

// The flag lives on the heap and is not deleted, so it stays usable while other static objects are
// destroyed at exit. It is also untouched by WFResetPublicInterfaceForTesting, so the work it
// guards is not repeated after a reset.
std::once_flag& componentOnce() {
  static auto* once = new std::once_flag;
  return *once;
}

// An Info.json value that counts: a non-empty text.
std::optional<std::string> infoText(const char* key) {
  const WFValue v = WFBundle::valueFromInfoPlist(key);
  // A number, a boolean or an empty text gives nullopt just as a missing key does. Callers can
  // therefore test the optional alone and dereference it without a second check.
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  return std::nullopt;
}

// A 32-bit value needs at most 8 hex digits plus the terminator, which fits the 16 bytes. For
// example 255 gives "FF" and 0 gives "0".
std::string hexUpper(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", v);
  return buffer;
}

// A report address of a scheme and a host only gets the sync path.
std::optional<std::string> completedServerUrl(const std::optional<std::string>& url) {
  if (!url) return url;
  const size_t scheme = url->find("://");
  if (scheme == std::string::npos) return url;
  if (url->find('/', scheme + 3) != std::string::npos) return url;
  return *url + "/pb/sync";
}

// A missing name and an empty one are treated alike, so the manager gets a non-empty name from
// reportFull.
std::string reportName(const std::optional<std::string>& name) {
  return name && !name->empty() ? *name : std::string(kDefaultName);
}

// The byte count is tested first because it is cheap and settles the usual case: a text within the
// limit in bytes is within it in units too. Only longer texts pay for the UTF-16 count. For
// example 600000 three-byte characters take 1800000 bytes but 600000 units, so they are accepted.
bool jsonTextTooLong(const std::string& text) {
  // Lengths are counted as the platform counts them (UTF-16 units), which
  // never exceed the number of bytes.
  return text.size() > kMaxExtraInfoJSONLength && WFUtility::utf16Length(text) > kMaxExtraInfoJSONLength;
}

// The full form of the report family, both extra-information kinds.
void reportFull(uint64_t category, const std::optional<std::string>& name, const std::optional<std::string>& reason,
                const std::optional<std::vector<std::string>>& callStack, const WFValue& extraInfo,
                const std::optional<std::string>& extraInfoJSONString, bool isInfoJSONString, bool terminateApp,
                int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath, uint32_t option,
                bool useReportOption) {
  if (!started()) return;
  // Asking for the allowance also uses it up, so this must come after the started test and be done
  // once per report. When the category has none left the report is dropped without a log line.
  if (!manager().consumeErrorUploadFrequencyAllowanceForCategory(category)) return;
  manager().reportCustomizedException(category, reportName(name), reason, callStack, extraInfo, extraInfoJSONString,
                                      isInfoJSONString, terminateApp, dumpDataType, option, useReportOption,
                                      errorAttachmentPath, std::nullopt, std::nullopt);
}

void reportDictionaryForm(uint64_t category, const std::optional<std::string>& name,
                          const std::optional<std::string>& reason,
                          const std::optional<std::vector<std::string>>& callStack,
                          const std::optional<WFValue>& extraInfo, bool terminateApp, int32_t dumpDataType,
                          const std::optional<std::string>& errorAttachmentPath, uint32_t option,
                          bool useReportOption) {
  try {
    if (!started()) return;
    WFValue extra;
    // An absent dictionary leaves the default value, while a present value of another kind, such
    // as an array, becomes an empty object. The manager can thus tell "nothing given" from "given
    // but empty".
    if (extraInfo) extra = extraInfo->is_object() ? *extraInfo : WFValue::object();
    reportFull(category, name, reason, callStack, extra, std::nullopt, false, terminateApp, dumpDataType,
               errorAttachmentPath, option, useReportOption);
  } catch (...) {
  }
}

void reportJSONForm(uint64_t category, const std::optional<std::string>& name, const std::optional<std::string>& reason,
                    const std::optional<std::vector<std::string>>& callStack,
                    const std::optional<std::string>& extraInfoJSONString, bool terminateApp, int32_t dumpDataType,
                    const std::optional<std::string>& errorAttachmentPath, uint32_t option, bool useReportOption) {
  try {
    // Repeats the test in reportFull on purpose of order: before a start, no time goes into
    // measuring the text and no size error is logged.
    if (!started()) return;
    std::optional<std::string> json = extraInfoJSONString;
    // Only the extra information is given up when it is too long; the report itself still goes out
    // with "{}" in its place. The text is not parsed here, so malformed JSON is passed on
    // unchanged.
    if (json && jsonTextTooLong(*json)) {
      WFConstants::logError(" Extra info over limit! (1MB) Will not upload it.");
      json = std::string("{}");
    }
    // The dictionary slot gets a default value and the flag is true, which marks the text as the
    // carrier of the extra information. reportDictionaryForm does the reverse, with no text and
    // false.
    reportFull(category, name, reason, callStack, WFValue(), json, true, terminateApp, dumpDataType,
               errorAttachmentPath, option, useReportOption);
  } catch (...) {
  }
}

// Runs a forwarding body; nothing escapes to the game, and nothing is logged
// (the manager's operations log their own failures).
template <class F>
void guarded(F&& body) {
  wfGuarded("", nullptr, std::forward<F>(body));
}

}  // namespace

// Lowers just the flag. The manager keeps its config and user data, so this does not undo a start.
void WFResetPublicInterfaceForTesting() { g_SdkManagerInitilized.store(0); }

// ---- start ------------------------------------------------------------------

void Wrenfall::startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                              WrenfallConfig* config) {
  try {
    platform::NSLog("[Wrenfall] tartWithAppId: " + appId.value_or("(null)") + "(" +
                    (appId ? "string" : "(null)") + "), callbackFlags: 0x" +
                    hexUpper(config ? config->callbackFlags() : 0));
    // Set before anything else is read so that debug lines logged further down follow the caller's
    // choice. A null config switches debug logging off, though Info.plist may switch it on again
    // below.
    WFConstants::enableDebugLog(config ? config->debugMode() : false);

    std::optional<std::string> id = appId;
    WrenfallConfig defaults;
    // With a config given, this refers to the caller's own object, so the debug mode, channel,
    // version and server address filled in below are visible to the caller afterwards. Without
    // one, the local defaults take the changes and are dropped at the end.
    WrenfallConfig& c = config ? *config : defaults;

    const std::optional<std::string> plistAppId = infoText("WrenfallAppIDString");
    const std::optional<std::string> plistChannel = infoText("WrenfallAppChannelString");
    const std::optional<std::string> plistVersion = infoText("WrenfallAppVersionString");
    const bool plistDebug = WFValueParserSafeBool(WFBundle::valueFromInfoPlist("WrenfallDebugEnable"), false);

    auto sdk = std::make_shared<WFSDKConfig>();
    sdk->setIgnoreCallSigaltstackFunctionFailed(c.ignoreCallSigaltstackFunctionFailed());
    // Info.plist can turn debug mode on but not off: a caller's true stands whatever the plist
    // says. The log switch was already set from the caller's value, so it has to be raised again
    // here.
    if (!c.debugMode() && plistDebug) {
      c.setDebugMode(true);
      WFConstants::enableDebugLog(true);
      platform::NSLog("[Wrenfall][Info] App Info.plist debug mode is  YES");
    }
    sdk->setDebugMode(c.debugMode());
    // The plist channel fills in when the config has none, so a value from code wins. The change
    // is made on the config first and copied to the SDK config afterwards; swapping the two would
    // lose the fallback. The version below follows the same order.
    if (!c.channel() && plistChannel) {
      c.setChannel(plistChannel);
      platform::NSLog("[Wrenfall][Info] Info.plist channel:" + *plistChannel);
    }
    sdk->setChannel(c.channel());
    if (!c.version() && plistVersion) {
      c.setVersion(plistVersion);
      platform::NSLog("[Wrenfall][Info] Info.plist version:" + *plistVersion);
    }
    sdk->setUploadUserAttchmentFilePath(c.uploadUserAttchmentFilePath());
    sdk->setOomAttchmentFilePath(c.oomAttchmentFilePath());
    sdk->setVersion(c.version());
    sdk->setDeviceIdentifier(c.deviceIdentifier());
    sdk->setMonitorEnabled(c.blockMonitorEnable());
    sdk->setMonitorTimeout(c.blockMonitorTimeout());
    sdk->setDelegate(c.delegate());
    sdk->setViewControllerTrackingEnable(c.viewControllerTrackingEnable());
    sdk->setSymbolicateInProcessEnable(c.symbolicateInProcessEnable());
    sdk->setApplicationGroupIdentifier(c.applicationGroupIdentifier());
    // The public level is translated to the SDK's own scale before it is stored. Both numbers are
    // logged, so a surprising level can be traced to either the setting or the translation.
    const uint64_t level = convert(c.reportLogLevel());
    sdk->setCustomizedLogLevelReport(level);
    WFConstants::logEvent("reportLogLevel:" + std::to_string(c.reportLogLevel()) +
                          ", customizedLogLevelReport:" + std::to_string(level));
    sdk->setExcludeModuleFilter(c.excludeModuleFilter());
    sdk->setConsolelogEnable(c.consolelogEnable());
    // The completed address is written back to the config as well. Starting again with the same
    // config does not add the path twice, because the address then has a slash after its host and
    // is returned unchanged.
    c.setCrashServerUrl(completedServerUrl(c.crashServerUrl()));
    sdk->setCrashServerUrl(c.crashServerUrl());
    // Zero counts as "not set" and becomes a mask with the low 20 bits on, so passing 0 does not
    // turn callbacks off. The first log line of the start shows the caller's raw value, not this
    // one.
    sdk->setCallbackFlags(c.callbackFlags() == 0 ? 0xfffffu : c.callbackFlags());
    // Zero and negative timeouts are replaced by 20, while 1 is the smallest value kept.
    sdk->setCrashProcessTimeout(c.crashProcessTimeout() < 1 ? 20 : c.crashProcessTimeout());

    // The test is for a missing id, so an empty text from the caller is kept and hides the plist
    // id. When neither source has one, the manager receives nullopt.
    if (!id && plistAppId) {
      id = plistAppId;
      platform::NSLog("[Wrenfall][Info] Info.plist appid:" + *plistAppId);
    }
    // Ownership of the filled config moves to the manager here, so each setter has to run before
    // this line; sdk is empty afterwards.
    manager().startWithAppId(id, developmentDevice, std::move(sdk));
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" start failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" start failed");
  }
  // Set whether the manager accepted the start or not: report calls then
  // reach the manager, which applies its own checks.
  g_SdkManagerInitilized.store(1);
}

void Wrenfall::startWithAppId(const std::optional<std::string>& appId, WrenfallConfig* config) {
  startWithAppId(appId, false, config);
}

void Wrenfall::startWithAppId(const std::optional<std::string>& appId) { startWithAppId(appId, false, nullptr); }

void Wrenfall::startWithConfig(WrenfallConfig* config) {
  // No id of its own: the one Info.json holds, as for a missing id.
  startWithAppId(std::nullopt, false, config);
}

uint64_t Wrenfall::convert(uint64_t index) { return WrenfallLog::convert(index); }

// ---- user and session data --------------------------------------------------

void Wrenfall::setUserIdentifier(const std::optional<std::string>& userId) {
  // There is no started test, so an id set before the start still reaches the manager. The scene
  // tag and user value setters work the same way.
  guarded([&] { manager().setUserInfo(userId); });
}

std::string Wrenfall::wrenfallUserIdentifier() {
  try {
    return manager().getUserInfo();
  } catch (...) {
    // A failure looks the same to the caller as an empty user id.
    return std::string();
  }
}

void Wrenfall::updateAppVersion(const std::optional<std::string>& version) {
  // Before a start the new version is dropped, not remembered. The version to begin with comes
  // from the config or Info.plist.
  if (!started()) return;
  guarded([&] { manager().updateAppVersion(version); });
}

void Wrenfall::setUserSceneTag(const std::optional<std::string>& tag, bool isUpload) {
  guarded([&] { manager().setUserSceneTag(tag, isUpload); });
}

std::string Wrenfall::currentUserSceneTag() {
  try {
    return manager().currentUserSceneTag();
  } catch (...) {
    return std::string();
  }
}

void Wrenfall::setUserValue(const std::optional<std::string>& value, const std::optional<std::string>& key) {
  // The value comes before the key, in the public call and in the manager's alike. Both are texts,
  // so a swapped pair would compile without complaint.
  guarded([&] { manager().setUserValue(value, key); });
}

std::map<std::string, std::string> Wrenfall::allUserValues() {
  try {
    return manager().allUserValues();
  } catch (...) {
    return {};
  }
}

// ---- reports ----------------------------------------------------------------

void Wrenfall::reportExceptionWithCategory(uint64_t category, const std::optional<std::string>& name,
                                           const std::optional<std::string>& reason,
                                           const std::optional<std::vector<std::string>>& callStack,
                                           const std::optional<WFValue>& extraInfo, bool terminateApp,
                                           int32_t dumpDataType,
                                           const std::optional<std::string>& errorAttachmentPath) {
  // This overload takes no option, so it sends 0 with the use flag false, telling the manager that
  // the 0 is not a choice of the caller.
  reportDictionaryForm(category, name, reason, callStack, extraInfo, terminateApp, dumpDataType, errorAttachmentPath,
                       0, false);
}

void Wrenfall::reportExceptionWithCategory(uint64_t category, const std::optional<std::string>& name,
                                           const std::optional<std::string>& reason,
                                           const std::optional<std::vector<std::string>>& callStack,
                                           const std::optional<WFValue>& extraInfo, bool terminateApp,
                                           int32_t dumpDataType,
                                           const std::optional<std::string>& errorAttachmentPath, uint32_t option) {
  // Giving an option at all turns its use on, so an explicit 0 here differs from the overload
  // without one. The longest overload leaves that decision to the caller.
  reportDictionaryForm(category, name, reason, callStack, extraInfo, terminateApp, dumpDataType, errorAttachmentPath,
                       option, true);
}

void Wrenfall::reportExceptionWithCategory(uint64_t category, const std::optional<std::string>& name,
                                           const std::optional<std::string>& reason,
                                           const std::optional<std::vector<std::string>>& callStack,
                                           const std::optional<WFValue>& extraInfo, bool terminateApp,
                                           int32_t dumpDataType,
                                           const std::optional<std::string>& errorAttachmentPath, uint32_t option,
                                           bool useReportOption) {
  reportDictionaryForm(category, name, reason, callStack, extraInfo, terminateApp, dumpDataType, errorAttachmentPath,
                       option, useReportOption);
}

void Wrenfall::reportExceptionWithCategoryExtraInfoJSONString(
    uint64_t category, const std::optional<std::string>& name, const std::optional<std::string>& reason,
    const std::optional<std::vector<std::string>>& callStack, const std::optional<std::string>& extraInfoJSONString,
    bool terminateApp, int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath) {
  // The JSON overloads treat the option as the dictionary overloads do: 0 and unused here, used in
  // the next one, and up to the caller in the last.
  reportJSONForm(category, name, reason, callStack, extraInfoJSONString, terminateApp, dumpDataType,
                 errorAttachmentPath, 0, false);
}

void Wrenfall::reportExceptionWithCategoryExtraInfoJSONString(
    uint64_t category, const std::optional<std::string>& name, const std::optional<std::string>& reason,
    const std::optional<std::vector<std::string>>& callStack, const std::optional<std::string>& extraInfoJSONString,
    bool terminateApp, int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath, uint32_t option) {
  reportJSONForm(category, name, reason, callStack, extraInfoJSONString, terminateApp, dumpDataType,
                 errorAttachmentPath, option, true);
}

void Wrenfall::reportExceptionWithCategoryExtraInfoJSONString(
    uint64_t category, const std::optional<std::string>& name, const std::optional<std::string>& reason,
    const std::optional<std::vector<std::string>>& callStack, const std::optional<std::string>& extraInfoJSONString,
    bool terminateApp, int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath, uint32_t option,
    bool useReportOption) {
  reportJSONForm(category, name, reason, callStack, extraInfoJSONString, terminateApp, dumpDataType,
                 errorAttachmentPath, option, useReportOption);
}

void Wrenfall::reportLogInfo(const std::optional<std::string>& name, const std::optional<std::string>& message) {
  guarded([&] {
    const std::shared_ptr<WFSDKConfig> config = manager().config();
    // The switch is read from the manager's current config on each call, so a changed setting
    // takes effect at the next message. Without a config the message is dropped.
    if (!config || !config->reportUserLogInterfaceEnable()) return;
    // The message travels as the reason, with an empty stack and an empty dictionary rather than
    // absent ones. Going through the dictionary form means the started flag and the category's
    // allowance still apply.
    reportDictionaryForm(static_cast<uint64_t>(kWFExceptionCategoryReportLog), name, message,
                         std::vector<std::string>{}, WFValue::object(), false, 0, std::string(), 0, false);
  });
}

void Wrenfall::reportJankWithName(const std::optional<std::string>& name, const std::optional<std::string>& message,
                                  const std::optional<std::vector<std::string>>& stack,
                                  const std::optional<WFValue>& extraInfo, uint32_t option,
                                  const std::optional<std::string>& attachmentPath) {
  guarded([&] {
    const std::shared_ptr<WFSDKConfig> config = manager().config();
    if (!config || !config->reportJankInterfaceEnable()) return;
    // Goes straight to the manager, so the config switch is the gate here rather than the started
    // flag and the upload allowance. The name is passed as given, without the default that
    // reportFull puts in. A missing stack or dictionary becomes an empty one.
    manager().reportCustomizedException(static_cast<uint64_t>(kWFExceptionCategoryReportJank), name, message,
                                        stack ? *stack : std::vector<std::string>{},
                                        extraInfo ? *extraInfo : WFValue::object(), std::nullopt, false, false, 0,
                                        option, true, attachmentPath, std::nullopt, std::nullopt);
  });
}

void Wrenfall::reportException(const platform::Exception* exception) {
  // Both tests come before the allowance is touched, so a null exception does not cost a real one
  // its turn.
  if (!started() || exception == nullptr) return;
  guarded([&] {
    if (!manager().consumeErrorUploadFrequencyAllowanceForCategory(
            static_cast<uint64_t>(kWFExceptionCategoryCocoa))) {
      return;
    }
    manager().reportException(exception, std::nullopt, WFValue());
  });
}

void Wrenfall::reportError(const platform::Error* error) {
  if (!started() || error == nullptr) return;
  guarded([&] {
    // Errors draw on the same Cocoa category as reportException, so a burst of one kind can use up
    // the allowance of the other.
    if (!manager().consumeErrorUploadFrequencyAllowanceForCategory(
            static_cast<uint64_t>(kWFExceptionCategoryCocoa))) {
      return;
    }
    manager().reportError(error, std::nullopt, WFValue());
  });
}

void Wrenfall::reportStuckWithThreadIndex(int32_t threadIndex, int32_t maxChecks, double checkInterval,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& message,
                                          const std::optional<WFValue>& extraInfo, int32_t dumpNativeType,
                                          const std::optional<std::string>& attachPath) {
  if (!started()) return;
  guarded([&] {
    // The monitor is looked up by name at each call and may be absent, in which case the request
    // is dropped, with a note when debug logging is on.
    auto monitor = WFServiceNamed<WFStuckThreadWatch>("WFThreadStuckMonitor");
    if (!monitor) {
      if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] no stuck monitor in this build");
      return;
    }
    // The public call gives seconds and a dictionary; the monitor works in
    // milliseconds and keeps the extra information as JSON text.
    std::optional<std::string> json;
    // The text is compact, and bytes that are not valid UTF-8 are replaced instead of making dump
    // throw, which would lose the whole request inside guarded. A JSON null is treated as no extra
    // information, so the monitor gets nullopt and not the text "null".
    if (extraInfo && !extraInfo->is_null()) json = extraInfo->dump(-1, ' ', false, WFValue::error_handler_t::replace);
    // Converts seconds to milliseconds: an interval of 0.5 is passed on as 500.0.
    monitor->reportStuckWithThreadId(threadIndex, maxChecks, checkInterval * 1000.0, name, message, json,
                                     dumpNativeType, attachPath);
  });
}

// ---- SDK and device ---------------------------------------------------------

std::string Wrenfall::sdkVersion() { return WFWrenfallManager::userFriendlyVersion(); }

std::string Wrenfall::appVersion() {
  try {
    return WFBundle::sharedInstance().fullVersion();
  } catch (...) {
    return std::string();
  }
}

std::string Wrenfall::wrenfallDeviceId() {
  try {
    return manager().deviceIdentify();
  } catch (...) {
    return std::string();
  }
}

bool Wrenfall::isAppCrashedOnStartUpExceedTheLimit() { return manager().isAppCrashedOnStartUpExceedTheLimit(); }

void Wrenfall::setComponentIdentifier(const std::optional<std::string>&, const std::optional<std::string>&) {
  guarded([] {
    // The stored record is updated once per process. If the body throws, call_once leaves the flag
    // unset and guarded swallows the exception, so a later call tries again.
    std::call_once(componentOnce(), [] {
      platform::UserDefaults& defaults = platform::UserDefaults::standard();
      WFValue infos = defaults.objectForKey("WrenfallSDKInfos");
      // A missing entry or one of another type is replaced by a fresh object; an existing object
      // keeps its other keys, since it is read, changed and written back whole.
      if (!infos.is_object()) infos = WFValue::object();
      infos[""] = "";
      defaults.setObject(infos, "WrenfallSDKInfos");
    });
  });
}

void Wrenfall::closeCrashReport() {
  guarded([] { manager().closeCrashReport(); });
}

void Wrenfall::reregisterCrashHandler() {
  if (!started()) {
    WFConstants::logError(" Wrenfall is not initilized, can not call reregisterCrashHandler");
    return;
  }
  guarded([] { manager().reregisterCrashHandler(); });
}

void Wrenfall::setServerUrl(const std::optional<std::string>& url) {
  guarded([&] {
    // A missing or empty address is refused with an error, so this call cannot be used to clear an
    // address set earlier.
    if (!url || url->empty()) {
      WFConstants::logError(" Invalid param of setServerUrl method, url: " + url.value_or("(null)"));
      return;
    }
    // The address is handed over as given; the path that a start adds to a bare host is not added
    // here. The flag tells the manager whether the SDK has already been started.
    manager().setCrashRequestURL(url, started());
  });
}

void Wrenfall::setAttachmentPath(const std::optional<std::string>& path) {
  guarded([&] { manager().setAttachmentPath(path); });
}

int32_t Wrenfall::getCrashThreadId() {
  return static_cast<int32_t>(WFGlobalVar::sharedManager().crashThreadId());
}

std::optional<std::string> Wrenfall::getCrashUUID() {
  // Before a start the result is nullopt along with an error line, which sets "asked too early"
  // apart in the log. getCrashThreadId has no such test and just returns the stored number.
  if (!started()) {
    WFConstants::logError(" Wrenfall is not initilized, can not call getCrashUUID");
    return std::nullopt;
  }
  return WFGlobalVar::sharedManager().crashUuid();
}

std::optional<std::string> Wrenfall::wrenfallSessionId() {
  if (!started()) {
    WFConstants::logError(" Wrenfall is not initilized, can not call wrenfallSessionId");
    return std::nullopt;
  }
  return WFGlobalVar::sharedManager().sessionId();
}

bool Wrenfall::isLastSessionCrash() { return manager().crashedLastSession(); }

std::optional<std::string> Wrenfall::getLastSessionUserId() { return manager().lastSessionUserId(); }

WFValue Wrenfall::ccConifg() {
  // Begins as an object, so a missing strategy gives an empty dictionary and not null. If copying
  // fails part way, the entries copied so far are still returned.
  WFValue map = WFValue::object();
  try {
    // The shared pointer keeps this strategy alive during the loop, even if the manager switches
    // to another one meanwhile.
    if (std::shared_ptr<const WFPBMvtStrategy> strategy = manager().strategy()) {
      for (const auto& [key, value] : strategy->valuemap()) map[key] = value;
    }
  } catch (...) {
  }
  return map;
}

int32_t Wrenfall::getExceptionType(const std::optional<std::string>& name) {
  return static_cast<int32_t>(WFWrenfallManager::getExceptionCategory(name));
}

void Wrenfall::setServerEnv(const std::optional<std::string>& env) {
  guarded([&] { manager().setServerEnv(env); });
}

void Wrenfall::setEngineInfo(const std::optional<std::string>& version, const std::optional<std::string>& buildConfig,
                             const std::optional<std::string>& language, const std::optional<std::string>& locale) {
  guarded([&] { manager().setEngineInfo(version, buildConfig, language, locale); });
}

void Wrenfall::enableDetailedPageTracing(bool) {}

void Wrenfall::useSavedUserId(bool use) { manager().useSavedUserId(use); }

// ---- engine support ---------------------------------------------------------

bool Wrenfall::getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length) {
  try {
    return getStackTrace(tid, buffer, length);
  } catch (...) {
    return false;
  }
}

void Wrenfall::setMemoryNearLimitCallback(std::function<void(uint64_t, uint64_t)> callback,
                                          uint64_t memoryThresholdBytes, int64_t memoryLimitBytes,
                                          double timeIntervalSeconds) {
  // The monitor keeps the callback itself, so one set before the start is
  // there when a strategy later switches the sampling on.
  guarded([&] {
    auto monitor = WFServiceNamed<WFMemoryNearLimit>("WFMemoryVirtualMonitorManager");
    if (!monitor) {
      if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] no memory monitor in this build");
      return;
    }
    monitor->setMemoryNearLimitCallback(std::move(callback), memoryThresholdBytes, memoryLimitBytes,
                                        timeIntervalSeconds);
  });
}

void Wrenfall::setLuaState(lua_State* state) {
  g_wf_lua_state_.store(state);
  // Records the calling thread beside the state, so this has to be called on the thread that runs
  // Lua and again if the state moves to another.
  g_wf_lua_thread.store(wf_mach_thread_self());
}

void Wrenfall::setLuaFuncGetglobal(int (*getglobal)(lua_State*, const char*),
                                   int (*getfield)(lua_State*, int, const char*),
                                   const char* (*pushstring)(lua_State*, const char*),
                                   void (*pushinteger)(lua_State*, long long),
                                   int (*pcallk)(lua_State*, int, int, int, intptr_t, int (*)(lua_State*, int, intptr_t)),
                                   const char* (*tolstring)(lua_State*, int, size_t*), void (*settop)(lua_State*, int)) {
  // The pointers are stored one by one, so another thread may briefly see some set and others not.
  // Null pointers are stored as they come, which also lets a caller clear them.
  g_wf_lua_getglobal.store(getglobal);
  g_wf_lua_getfield.store(getfield);
  g_wf_lua_pushstring.store(pushstring);
  g_wf_lua_pushinteger.store(pushinteger);
  g_wf_lua_pcallk.store(pcallk);
  g_wf_lua_tolstring.store(tolstring);
  g_wf_lua_settop.store(settop);
}

void Wrenfall::setEngineMainThread() {
  guarded([] {
    if (auto monitor = WFServiceNamed<WFEngineMainThread>("WFThreadStuckMonitor")) {
      // Marks whichever thread makes the call, so the engine has to call this from its own main
      // thread. The monitor is found under the same service name as in reportStuckWithThreadIndex
      // but through another interface.
      monitor->setEngineMainThread(static_cast<int32_t>(platform::currentThreadId()));
    }
  });
}

void Wrenfall::enableMallocLogger(bool enable, bool withNormalException) {
  // A request made before the start is not kept for later, so the caller has to repeat it
  // afterwards. The warning does not depend on debug mode.
  if (!started()) {
    platform::NSLog("[Wrenfall] Warning: enableMallocLogger called before SDK initialization, ignored.");
    return;
  }
  guarded([&] { manager().setMallocLoggerEnable(enable, withNormalException); });
}
