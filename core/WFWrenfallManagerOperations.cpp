// The manager's operations on the game's own data and switches: user id,
// scene tag, user key-values, server addresses, engine description, the
// crash handlers and the allocation logger. Each validates its arguments and
// logs instead of failing.

#include <exception>

#include "core/WFStrategyHandler.h"
#include "core/WFStrategyValues.h"
#include "core/WFUserKeyValues.h"
#include "core/WFWrenfallManager.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFGuarded.h"
#include "foundation/WFServices.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/system_info.h"

namespace {

// This one name feeds two lookups: WFServiceNamed when only the session events are needed, and
// moduleNamed when the module's enabled state matters too.
constexpr char kSessionModule[] = "WFConnectNetManager";
constexpr char kCrashModule[] = "WFExcptionhManager";

// The debug switch is tested here, so callers pass their text without checking it themselves.
void debugLine(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

std::string flag(bool b) { return b ? "1" : "0"; }

// A memory-only save whose completion prints a debug line.
void saveTemporary(const std::string& key, const std::string& value, std::string debugText) {
  // The completion owns its copy of the text, so it does not depend on the caller's strings if it
  // runs after this function has returned.
  WFStorager::sharedInstance().saveValue(value, key, false,
                                         [debugText = std::move(debugText)](const std::optional<WFError>& error) {
                                           // An empty optional means the save succeeded; a failed
                                           // save prints nothing.
                                           if (!error) debugLine(debugText);
                                         });
}

// Resolves the class by name and asks a temporary descriptor for the instance. The result may be
// null, so callers test it before use.
std::shared_ptr<WFCommonModule> moduleNamed(const std::string& className) {
  WFModule descriptor;
  descriptor.setClassName(platform::objc::classNamed(className));
  return descriptor.moduleInstance();
}

// Runs an operation body; no exception leaves a public operation.
template <class F>
void guarded(const char* operation, F&& body) {
  // The operation name goes along so that a failure in the SDK log can be traced to its call. The
  // getters below use their own try blocks instead, because they need a fallback value to return.
  wfGuarded(operation, wfReportGuardFailureToSDKLog, std::forward<F>(body));
}

}  // namespace

// Checking the pair is left to WFUserKeyValues, and its result is dropped, so the caller gets no
// sign of a refused pair.
void WFWrenfallManager::setUserValue(const std::optional<std::string>& value, const std::optional<std::string>& key) {
  guarded("setUserValue", [&] {
    // The mutex is recursive, so a thread that already holds monitor_ can enter here without
    // blocking itself.
    std::lock_guard<std::recursive_mutex> lock(monitor_);
    (void)WFUserKeyValues::setUserValue(value, key);
  });
}

std::map<std::string, std::string> WFWrenfallManager::allUserValues() const {
  try {
    return WFGlobalVar::sharedManager().copyCacheUserKV();
  } catch (...) {
    // An empty map can therefore mean either no values or a failed read.
    return {};
  }
}

std::string WFWrenfallManager::deviceIdentify() {
  try {
    return WFDevice::sharedInstance().identifier();
  } catch (...) {
    return std::string();
  }
}

// Sets the version on the bundle first, then persists it under its own key. A nil or empty version
// leaves both untouched and logs nothing.
void WFWrenfallManager::updateAppVersion(const std::optional<std::string>& version) {
  guarded("updateAppVersion", [&] {
    if (WFUtility::isEmptyStr(version)) return;
    WFBundle::sharedInstance().setCustomVersion(version);
    WFStorager::sharedInstance().persistValue(*version, WFPersistentAppVersion);
  });
}

// Only nil is refused. An empty tag is stored like any other, which lets the game blank an earlier
// one.
void WFWrenfallManager::setUserSceneTag(const std::optional<std::string>& tag, bool isUpload) {
  guarded("setUserSceneTag", [&] {
    if (!tag) return;
    saveTemporary(WFTemporaryValueUserSceneTag, *tag, "Set userSceneTag: " + *tag);
    const std::shared_ptr<WFSDKConfig> cfg = config();
    // The tag is already saved by now; these conditions decide only about the event. Without a
    // configuration, or with enableUserInfoLite off, the upload request is ignored.
    if (isUpload && cfg && cfg->enableUserInfoLite()) {
      if (auto session = WFServiceNamed<WFSessionEvents>(kSessionModule)) session->recordSetSceneIdEvent();
    }
  });
}

std::string WFWrenfallManager::currentUserSceneTag() {
  try {
    return WFStorager::sharedInstance().fetchStringForKey(WFTemporaryValueUserSceneTag);
  } catch (...) {
    return std::string();
  }
}

// Keeps the id twice: the temporary value is what getUserInfo reads in this run, and the
// persistent one is what a later start finds as the last session's user.
void WFWrenfallManager::setUserInfo(const std::optional<std::string>& userId) {
  guarded("setUserInfo", [&] {
    // An empty id passes this check and replaces the former one in both places.
    if (!userId) {
      WFConstants::logError(" userid can't be nil");
      return;
    }
    saveTemporary(WFTemporaryValueUserId, *userId, "Set userid: " + *userId);
    WFStorager::sharedInstance().persistValue(*userId, WFPersistentUserId);
    // Both services are optional. If either lookup finds nothing, the id is still stored and the
    // other service is still told.
    if (auto session = WFServiceNamed<WFSessionEvents>(kSessionModule)) session->recordSetUserInfoEvent();
    if (auto backtrace = WFServiceNamed<WFTextBacktraceService>("WFNoneMallocBacktraceManager")) {
      backtrace->setMallocBlockUserId(*userId);
    }
  });
}

std::string WFWrenfallManager::getUserInfo() {
  try {
    return WFStorager::sharedInstance().fetchStringForKey(WFTemporaryValueUserId);
  } catch (...) {
    return std::string();
  }
}

void WFWrenfallManager::setCrashRequestURL(const std::optional<std::string>& url, bool reportSummaryInfo) {
  guarded("setCrashRequestURL", [&] {
    if (WFUtility::isEmptyStr(url)) {
      WFConstants::logError(" setCrashRequestURL can't be nil");
      return;
    }
    // The report is sent from the completion, so it follows the save of the address. The
    // completion ignores its error argument, so the report is attempted after a failed save as
    // well. The address is captured by value to outlive the caller's argument.
    WFStorager::sharedInstance().saveValue(
        *url, WFCrashRequestURL, false, [url = *url, reportSummaryInfo](const std::optional<WFError>&) {
          debugLine("Set setCrashRequestURL: " + url);
          if (!reportSummaryInfo) return;
          debugLine("setCrashRequestURL after start wrenfall, to report sumaryInfo");
          // Fetched as a module, not as a service, because isEnabled belongs to the module and
          // reportConnectNetInfo to the events interface. The cast gives a second view of the same
          // object.
          std::shared_ptr<WFCommonModule> session = moduleNamed(kSessionModule);
          auto events = std::dynamic_pointer_cast<WFSessionEvents>(session);
          if (session && events && session->isEnabled()) {
            events->reportConnectNetInfo();
          } else {
            WFConstants::logError(" Faild to report sumaryInfo, WFAnalyticsManager is not enabled.");
          }
        });
  });
}

void WFWrenfallManager::closeCrashReport() {
  guarded("closeCrashReport", [&] {
    if (auto crashModule = moduleNamed(kCrashModule)) crashModule->disableModule();
  });
}

void WFWrenfallManager::reregisterCrashHandler() {
  guarded("reregisterCrashHandler", [&] {
    // Without the crash module among those the manager finds, the call does nothing, not even log.
    if (!findModuleWithClass(platform::objc::classNamed(kCrashModule))) return;
    std::shared_ptr<WFCommonModule> crashModule = moduleNamed(kCrashModule);
    if (!crashModule) return;
    // The module is enabled before protectHandler is called, and an instance that lacks the
    // control interface is just enabled.
    crashModule->enableModule();
    if (auto control = std::dynamic_pointer_cast<WFCrashModuleControl>(crashModule)) control->protectHandler();
  });
}

void WFWrenfallManager::setAttachmentPath(const std::optional<std::string>& path) {
  guarded("setAttachmentPath", [&] {
    // The path lives only in the configuration, so a call made while there is none is dropped and
    // not remembered for a later start.
    if (auto cfg = config()) cfg->setUploadUserAttchmentFilePath(path);
  });
}

void WFWrenfallManager::setServerEnv(const std::optional<std::string>& env) {
  guarded("setServerEnv", [&] {
    if (WFUtility::isEmptyStr(env)) {
      WFConstants::logError(" setServerEnv can't be nil");
      return;
    }
    saveTemporary(WFServerEnv, *env, "Set setServerEnv: " + *env);
  });
}

// All four values are stored or none is. For example, version "2022.3" with an empty buildConfig
// logs the buildConfig error and stores no version either.
void WFWrenfallManager::setEngineInfo(const std::optional<std::string>& version,
                                      const std::optional<std::string>& buildConfig,
                                      const std::optional<std::string>& language,
                                      const std::optional<std::string>& locale) {
  guarded("setEngineInfo", [&] {
    struct Field {
      // A reference to the caller's argument, valid because the array does not outlive this call.
      const std::optional<std::string>& value;
      const char* key;
      const char* name;
    };
    const Field fields[] = {{version, WFEngineVersion, "version"},
                            {buildConfig, WFEngineBuildConfig, "buildConfig"},
                            {language, WFEngineLanguage, "language"},
                            {locale, WFEngineLocale, "locale"}};
    // This pass only checks, and it stops at the first empty value, so one error is logged even if
    // several are missing. Saving in the same loop would leave a partial set behind.
    for (const Field& f : fields) {
      if (WFUtility::isEmptyStr(f.value)) {
        WFConstants::logError(std::string(" setEngineInfo ") + f.name + " can't be nil");
        return;
      }
    }
    for (const Field& f : fields) {
      saveTemporary(f.key, *f.value, std::string("Set setEngineInfo ") + f.name + ": " + *f.value);
    }
  });
}

// Works in two stages: the choice is recorded in the configuration whenever there is one, but the
// logger module and the memory monitor are switched only once a strategy exists.
void WFWrenfallManager::setMallocLoggerEnable(bool enable, bool normalExceptionEnable) {
  guarded("setMallocLoggerEnable", [&] {
    WFConstants::logEvent("[MallocLogger] API: setMallocLoggerEnable:" + flag(enable) +
                          " normalExceptionEnable:" + flag(normalExceptionEnable));
    const std::shared_ptr<WFSDKConfig> cfg = config();
    if (cfg) {
      // Marks the two values below as the game's own choice, which a strategy arriving later must
      // not replace.
      cfg->setAllocLoggerApiOverride(true);
      cfg->setAllocLoggerEnableByApi(enable);
      cfg->setAllocLoggerNormalExceptionByApi(normalExceptionEnable);
    }
    if (auto allocLogger = WFServiceNamed<WFVMTraceSetting>("WFAllocLoggerManager")) {
      // This groups as (enable && cfg) ? value : false, so a null configuration is never
      // dereferenced and turns tracing off.
      allocLogger->setVMTraceEnabled(enable && cfg ? cfg->allocLoggerVMTraceEnabled() : false);
    }

    const std::shared_ptr<const WFPBMvtStrategy> current = strategy();
    if (!current) return;
    if (cfg) cfg->setAlllocLoggerWithNormalExceptionEnable(normalExceptionEnable);

    const bool crashEnable = current->enable();
    // The game can turn the logger on only while the strategy has crash reporting enabled. The
    // threshold is filled in before the module is switched on, so it is there when the module
    // starts.
    if (crashEnable && enable) {
      setupAllocLoggerThresholdsIfNeeded();
      WFConstants::logEvent("[MallocLogger] API: enabling WFAllocLoggerManager");
      WFSwitchModuleNamed("WFAllocLoggerManager", true);
    } else {
      WFConstants::logEvent("[MallocLogger] API: disabling WFAllocLoggerManager (crashEnable=" + flag(crashEnable) +
                            ", enable=" + flag(enable) + ")");
      WFSwitchModuleNamed("WFAllocLoggerManager", false);
    }
    // The monitor also serves unexpected-exit detection. With crashEnable true, enable false and
    // detection on, the result is true && (false || true), so it stays on; with crashEnable false
    // it is off in any case.
    WFStrategyHandler::switchMemoryMonitor(
        *current, crashEnable && (enable || g_wf_unexpectedTerminatingDetectionEnable.load()));
  });
}

void WFWrenfallManager::setupAllocLoggerThresholdsIfNeeded() {
  guarded("setupAllocLoggerThresholdsIfNeeded", [&] {
    const std::shared_ptr<WFSDKConfig> cfg = config();
    const std::shared_ptr<const WFPBMvtStrategy> current = strategy();
    if (!cfg) return;
    // Only a value below 1 counts as unset, so a threshold already chosen survives repeated calls.
    if (cfg->allocLoggerFootPrintThresholdValue() < 1) {
      // Dividing by 2 * 1048576 halves the byte count and converts it to megabytes in one step:
      // 4294967296 bytes give 2048.
      const int64_t halfMemoryMB = static_cast<int64_t>(platform::physicalMemory() / 2097152);
      cfg->setAllocLoggerFootPrintThresholdValue(
          current ? WFStrategyValues(*current).integerValue("IOS_KEY_ALLOC_LOGGER_FOOTPRINT_THRESHOLD_VALUE_MB",
                                                            halfMemoryMB)
                  : halfMemoryMB);
    }
    WFConstants::logEvent("[MallocLogger] API: setupAllocLoggerThresholdsIfNeeded, footPrintThreshold=" +
                          std::to_string(cfg->allocLoggerFootPrintThresholdValue()));
  });
}
