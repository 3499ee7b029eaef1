/*
 * Turns one strategy message into settings and running monitors. applyStrategy reads the value map
 * row by row through WFStrategyValues and writes to the configuration, the process-wide singletons
 * or the atomics. It also keeps some results in locals that later decide which monitors are
 * switched on or off. Two process-wide tokens limit the text backtrace and the unexpected-exit
 * detector to one attempt each, until resetForTesting frees them. The other functions build the
 * built-in strategy, mask one for logging, and repair the addresses of an incoming one;
 * applyStrategy does not check addresses itself, so that repair is a separate step for the caller.
 */
#include "core/WFStrategyHandler.h"

#include <set>
#include <vector>

#include "core/WFStartGuard.h"
#include "core/WFStrategyValues.h"
#include "core/WFUserErrorIntake.h"
#include "core/WFUserErrorSettings.h"
#include "core/WFWrenfallManager.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFSafeArrayLogger.h"
#include "foundation/WFServices.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/main_bundle.h"
#include "platform/system_info.h"
#include "platform/user_defaults.h"

// The build's strategy cipher key, generated from the same build setting as
// the report pipeline's cipher.
#include "WFBuildSettings.h"

// These 4 MiB hold only until the first applyStrategy, because each application stores a new
// value: the server's number, or 50 MiB when the key is absent.
std::atomic<uint64_t> wf_allocLoggerSizeThresholdValue{4194304};
std::atomic<int64_t> wf_allocLoggerElementCount{10};

namespace {

// The second security text of the built-in strategy. Nothing reads it back.
constexpr char kDefaultStrategyEncKey[] = "WFSecKey";
// sizeof counts the terminating zero, so 8 characters give 9. A key of another length stops the
// build here.
static_assert(sizeof(kDefaultStrategyEncKey) == 9 && sizeof(kWFStrategyDESKey) == 9,
              "the security texts are 8 characters");

// Deliberately separate from the initial value of wf_allocLoggerSizeThresholdValue: this one
// applies once a strategy has been read and does not carry the key.
constexpr int64_t kAbsentAllocSizeThreshold = 52428800;  // 50 MiB

// Once-per-process steps. Spent by the first caller whatever it then does,
// so a concurrent second application skips them rather than waiting.
std::atomic<bool> gTextBacktraceStepTaken{false};
std::atomic<bool> gUnexpectedExitStepTaken{false};

// The compare-and-exchange turns false into true in one atomic step, so of several threads racing
// here exactly one gets true. The others get false at once and must not assume that the step has
// already finished.
bool takeOnce(std::atomic<bool>& token) {
  bool expected = false;
  return token.compare_exchange_strong(expected, true);
}

bool debugLog() { return WFConstants::isDebugLogEnabled(); }

std::string flag(bool b) { return b ? "1" : "0"; }

// The physical memory in MiB, halved: the allocation logger's footprint
// threshold when the strategy gives none.
int64_t halfPhysicalMemoryMB() { return static_cast<int64_t>(platform::physicalMemory() >> 21); }

// By the time this runs the token is spent. If the service is missing, the early return therefore
// ends the matter for the whole process, and no later strategy tries again. The header values are
// handed over before the mmap is requested.
void enableTextBacktrace(bool localParse) {
  WFConstants::logEvent("enable  WFNoneMallocBacktraceManager");
  auto service = WFServiceNamed<WFTextBacktraceService>("WFNoneMallocBacktraceManager");
  if (!service) {
    if (debugLog()) platform::NSLog("[Wrenfall][Debug] WFNoneMallocBacktraceManager is not available in this build");
    return;
  }
  service->enable(localParse);
  service->setMallocBlockBaseInfo(WFStrategyHandler::textBacktraceBaseInfo());
  service->createCrashBacktraceMmap();
}

void enableUnexpectedExitDetector() {
  WFConstants::logEvent("enable  WFUnknowExitManagerNew");
  if (auto detector = WFServiceNamed<WFUnexpectedExitDetection>("WFUnknowExitManagerNew")) {
    detector->enable();
  } else if (debugLog()) {
    platform::NSLog("[Wrenfall][Debug] WFUnknowExitManagerNew is not available in this build");
  }
}

// Rows 1 to 14 of the table: report attachments and user-error reporting.
void applyAttachmentAndReportRows(const WFStrategyValues& v, WFSDKConfig& config) {
  // An absent key leaves the current flags alone. Inside the branch the fallback to the current
  // flags is not reached, since the key is there: a text such as "abc" gives 0 and clears the
  // flags.
  if (v.has("IOS_KEY_CALLBACK_TYPE")) {
    platform::NSLog("[Wrenfall][Info] cloud strategy callbackFlags: " + *v.text("IOS_KEY_CALLBACK_TYPE"));
    config.setCallbackFlags(
        static_cast<uint32_t>(v.intValue("IOS_KEY_CALLBACK_TYPE", static_cast<int32_t>(config.callbackFlags()))));
  }
  const auto orIfZero = [](int32_t value, int32_t replacement) { return value == 0 ? replacement : value; };
  // For the rows that use orIfZero, an absent key, "0" and a text that is no number all end as the
  // replacement, here 20. Only an exact 0 is replaced, so a negative number passes through
  // unchanged.
  config.setZmoUploadMaxSize(orIfZero(v.intValue("IOS_KEY_CRASH_UPLOAD_ATTACHMENT_SIZE", 0), 20));
  config.setZmoUploadMaxOrigineSize(orIfZero(v.intValue("IOS_KEY_CRASH_UPLOAD_ATTACHMENT_ORIGINE_SIZE", 0), 20));
  config.setZmoTruncateUserSrcSubData(v.boolValue("IOS_KEY_CRASH_UPLOAD_IS_TRUNCATE_ATTACHMENT", false));
  config.setZmoUploadBlockSize(orIfZero(v.intValue("IOS_KEY_CRASH_UPLOAD_ATTACHMENT_BLOCK_SIZE", 0), 1));
  config.setZmoUploadNetworkType(v.intValue("IOS_KEY_CRASH_UPLOAD_ATTACHMENT_NETWORK_TYPE", 0));
  config.setZmoUploadTimeout(orIfZero(v.intValue("IOS_KEY_CRASH_UPLOAD_ATTACHMENT_TIMEOUT", 0), 15));
  // Written only when the key is present, so a strategy that is silent about it keeps what the
  // configuration already holds.
  if (v.has("IOS_KEY_ENABLE_CRASH_UPLOAD_ATTACHMENT")) {
    config.setUploadUserAttchmeentFileEnabled(v.boolValue("IOS_KEY_ENABLE_CRASH_UPLOAD_ATTACHMENT", false));
  }
  // Present: a switch that defaults to off; absent: on.
  const auto presentOrOn = [&v](const char* key) { return v.has(key) ? v.boolValue(key, false) : true; };
  // This differs from boolValue with a default of true: a present but unreadable text such as
  // "abc" switches the feature off here, where a default of true would have left it on.
  config.setUserErrorReportHighPerformace(presentOrOn("IOS_KEY_EABLE_UESER_REPORT_NEW_STRATEGY_HIGH_PRERFORMANCE"));
  if (v.has("IOS_KEY_EABLE_UESER_REPORT_NEW_STRATEGY")) {
    config.setUserErrorReportNewStrategy(v.boolValue("IOS_KEY_EABLE_UESER_REPORT_NEW_STRATEGY", false));
  }
  config.setReportUserLogInterfaceEnable(presentOrOn("IOS_KEY_EABLE_UESER_REPORT_LOG_INTERFACE"));
  config.setDumpExceptionThreadStack(v.boolValue("IOS_KEY_ENABLE_DUMP_EXCEPTION_THREAD", false));
  config.setServerSymbolicate(v.boolValue("IOS_KEY_ENABLE_SERVER_SYMBOLICATE", false));
  config.setStuckReportRegisterEnable(v.boolValue("IOS_KEY_STUCK_REPORT_REGISTER_ENABLE", false));
}

}  // namespace

// Because the value map stays empty, applying this strategy takes the absent path of every row.
// B28 then reads as true, so the memory monitor runs at 1000 ms with 30 samples, while the
// allocation logger stays off unless the public switch turned it on.
WFPBMvtStrategy WFStrategyHandler::defaultStrategy() {
  WFPBMvtStrategy strategy;
  strategy.set_enable(true);
  strategy.set_enableuserinfo(true);
  strategy.set_enablequery(true);
  strategy.set_strategylastupdatetime(0);
  strategy.set_url(WFConstants::defaultTLSRequestUrl());
  strategy.set_expurl(WFConstants::defaultTLSRequestUrl());
  strategy.set_httpsurl(WFConstants::defaultTLSRequestUrl());
  strategy.set_httpsexpurl(WFConstants::defaultTLSRequestUrl());
  strategy.mutable_security()->set_enckey(kDefaultStrategyEncKey);
  strategy.mutable_security()->set_encpubkey(kWFStrategyDESKey);
  strategy.set_eventrecordcount(0);
  strategy.set_eventtimeinterval(60);
  return strategy;
}

// Takes a snapshot at the moment of the call: an app id saved later does not reach the returned
// info. Each call also makes a new expuid, so two calls never describe the same report.
WFMallocBlockBaseInfo WFStrategyHandler::textBacktraceBaseInfo() {
  WFStorager& store = WFStorager::sharedInstance();
  WFDevice& device = WFDevice::sharedInstance();
  WFBundle& bundle = WFBundle::sharedInstance();
  WFMallocBlockBaseInfo info;
  info.expuid = WFUtility::generateUUID();
  info.appId = store.fetchStringForKey(WFTemporaryValueAppId);
  info.deviceId = device.identifier();
  info.deviceModel = device.model();
  info.vendorId = WFDevice::vfdi();
  info.appVersion = bundle.fullVersion();
  info.sdkVersion = WFWrenfallManager::sdkVersion();
  info.osVersion = device.fullSysVer();
  info.bundleId = bundle.identifier();
  info.processName = bundle.name();
  info.resourcePath = platform::MainBundle::shared().resourceDirectory();
  info.launchTime =
      static_cast<uint64_t>(WFValueParserSafeLongLong(store.fetchValueForKey(WFTemporaryValueSDKStartTime).value(), 0));
  return info;
}

// The cut-off keeps sampling from running too often: 400 becomes 1000, while 401 stays 401. An
// absent key, a negative number and a text that is no number land below the limit too and give
// 1000.
int64_t WFStrategyHandler::memoryDumpInterval(const WFStrategyValues& values) {
  const int64_t interval = values.integerValue("IOS_KEY_DUMP_MEMPORY_INTERVAL_MS", 0);
  return interval < 401 ? 1000 : interval;
}

int64_t WFStrategyHandler::memoryDumpMaxCount(const WFStrategyValues& values) {
  const int64_t count = values.integerValue("IOS_KEY_DUMP_MEMORY_INFO_MAX_COUNT", 0);
  return count == 0 ? 30 : count;
}

// The settings go in before the module is switched on, so that the monitor does not start with
// older ones. Parsing is skipped when disabling, but the switch call is made in both cases, which
// lets a later strategy stop a monitor that an earlier one started.
void WFStrategyHandler::switchMemoryMonitor(const WFPBMvtStrategy& strategy, bool enable) {
  if (enable) {
    const WFStrategyValues values(strategy);
    if (auto monitor = WFServiceNamed<WFMemoryDumpSettings>("WFMemoryVirtualMonitorManager")) {
      monitor->setDumpMemoryInterval(static_cast<double>(memoryDumpInterval(values)));
      monitor->setMaxDoumMemoryCount(memoryDumpMaxCount(values));
    }
  }
  WFSwitchModuleNamed("WFMemoryVirtualMonitorManager", enable);
}

// The order of the steps matters. Rows are written first, and the module switches near the end use
// locals computed from them (E, A, U, M and S), so a new row that influences a monitor must be
// read before that block. May run many times in one process; apart from the two token-guarded
// steps, everything must bear being repeated.
void WFStrategyHandler::applyStrategy(const WFPBMvtStrategy& strategy, bool local,
                                      const std::shared_ptr<WFSDKConfig>& givenConfig) {
  // Without a configuration (a refused start) the configuration rows have
  // nothing to change: they write to a scratch one, so that every other row
  // still runs and reads what a missing configuration reads.
  const std::shared_ptr<WFSDKConfig> config = givenConfig ? givenConfig : std::make_shared<WFSDKConfig>();
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  WFUserErrorSettings& userErrors = WFUserErrorSettings::shared();
  // The readers treat bad text in two ways. A number reader gives 0 for a text that is no number,
  // whatever default is passed: "abc" for IOS_KEY_MAX_CUSTOM_ERROR_TYPES gives 0, not 10. The
  // switch reader falls back to its default: "abc" for IOS_KEY_ENABLE_USERINFO_LITE stays true.
  const WFStrategyValues v(strategy);

  applyAttachmentAndReportRows(v, *config);
  // In this function the enable flag gates just the unexpected-exit detector, the allocation
  // logger and the memory monitor. The configuration rows and the metric and system-log switches
  // are applied even when it is false.
  const bool E = strategy.enable();
  config->setMmapEnabled(v.boolValue("B29", false));
  config->setMmapKetValuePersistenceEnabled(v.boolValue("IOS_KEY_VALUE_PERSISTENCE_MMAP_IMP_ENABLE", false));
  config->setMmapKetValuePersistenceV2Enabled(v.boolValue("IOS_KEY_VALUE_PERSISTENCE_MMAP_IMP_V2_ENABLE", false));

  // The allocation logger: the public switch, once used, outranks the strategy.
  bool A = false;
  bool allocNormalException = false;
  // The override replaces both values as a pair. With it set, the strategy's two keys are not
  // consulted, so a server "1" cannot turn on a logger that was switched off by the API.
  if (config->allocLoggerApiOverride()) {
    A = config->allocLoggerEnableByApi();
    allocNormalException = config->allocLoggerNormalExceptionByApi();
    WFConstants::logEvent("[MallocLogger] Using API override: enable=" + flag(A) +
                          ", normalException=" + flag(allocNormalException));
  } else {
    A = v.boolValue("IOS_KEY_ALLOC_LOGGER_ENABLE", false);
    allocNormalException = v.boolValue("IOS_KEY_ALLOC_LOGGER_NORMAL_EXCEPTION_ENABLE", false);
  }
  config->setAlllocLoggerWithNormalExceptionEnable(allocNormalException);
  config->setAllocLoggerVMTraceEnabled(v.boolValue("IOS_KEY_ALLOC_LOGGER_VM_ENABLE", false));
  // The configuration keeps the VM trace wish as the strategy gave it, but the service receives
  // true only while the logger itself is on. Passing false otherwise also clears a trace left on
  // by an earlier strategy.
  if (auto allocLogger = WFServiceNamed<WFVMTraceSetting>("WFAllocLoggerManager")) {
    allocLogger->setVMTraceEnabled(A ? config->allocLoggerVMTraceEnabled() : false);
  }
  // With the logger off, the stored threshold stays untouched. With it on, "7" gives 7 MiB, and an
  // absent key or 0 gives half the physical memory: 4 GiB shifted right by 21 is 2048.
  if (A) {
    const int64_t footprint = v.integerValue("IOS_KEY_ALLOC_LOGGER_FOOTPRINT_THRESHOLD_VALUE_MB", 0);
    config->setAllocLoggerFootPrintThresholdValue(footprint == 0 ? halfPhysicalMemoryMB() : footprint);
  }
  // Converts KiB to bytes, so "100" stores 102400. Presence has to be asked separately, because a
  // present text that is no number gives 0 and must not be confused with an absent key, which
  // gives 50 MiB.
  if (v.has("IOS_KEY_ALLOC_LOGGER_SIZE_THRESHOLD_VALUE_KB")) {
    wf_allocLoggerSizeThresholdValue.store(
        static_cast<uint64_t>(v.integerValue("IOS_KEY_ALLOC_LOGGER_SIZE_THRESHOLD_VALUE_KB", 50)) * 1024);
  } else {
    wf_allocLoggerSizeThresholdValue.store(kAbsentAllocSizeThreshold);
  }
  wf_allocLoggerElementCount.store(v.intValue("IOS_KEY_ALLOC_LOGGER_BACKTRACE_ELEMENT_COUNT", 10));
  config->setVmMaxIntersapceEnable(v.boolValue("IOS_KEY_VM_MAX_INTERSPACE_ENABLE", false));

  // The key is in milliseconds and the timer takes seconds: 2500 becomes 2.5. Zero, negative and
  // absent values leave the timer alone rather than stopping it.
  const int64_t protectInterval = v.integerValue("IOS_KEY_PROTECT_TIMER_INTERVAL", 0);
  if (protectInterval > 0) {
    if (auto crashModule = WFServiceNamed<WFCrashModuleControl>("WFExcptionhManager")) {
      crashModule->startProtectTimer(static_cast<double>(protectInterval) / 1000.0);
    }
  }

  // These four rows pass the current setting as the default, so an absent key writes back what was
  // there and a value from an earlier strategy survives.
  userErrors.setReportEnable(v.boolValue("IOS_KEY_USER_ERROR_REPORT_ENABLE", userErrors.reportEnable()));
  userErrors.setDropThreshold(static_cast<uint64_t>(
      v.integerValue("IOS_KEY_UPLOAD_ERROR_DROP_THRESHOLD", static_cast<int64_t>(userErrors.dropThreshold()))));
  userErrors.setStackHashMapSize(v.integerValue("IOS_KEY_UPLOAD_ERROR_STACK_HASH_MAP_SIZE", userErrors.stackHashMapSize()));
  userErrors.setMaxWaitNum(v.integerValue("IOS_KEY_UPLOAD_ERROR_MAX_WAIT_NUM", userErrors.maxWaitNum()));

  config->setEnableReprotSystemLog(v.boolValue("IOS_KEY_ENABLE_REPORT_SYSTEM_LOG", false));
  // Passes the optional on as it is: a strategy without the key clears the filter set by an
  // earlier one.
  config->setReprotSystemLogFilterKey(v.text("IOS_KEY_SYSTEM_LOG_FILTER_KEY"));
  config->setReportSystemLogMaxSize(v.intValue("IOS_KEY_SYSTEM_LOG_MAX_SIZE", 4096));
  config->setMaxCustomErrorTypes(v.intValue("IOS_KEY_MAX_CUSTOM_ERROR_TYPES", 10));

  // Only 1 and 2 are written. Anything else leaves the stored user default as it is, including a
  // value saved in an earlier run.
  const int32_t useTcp = v.intValue("IOS_KEY_USE_TCP", 0);
  if (useTcp == 1 || useTcp == 2) platform::UserDefaults::standard().setObject(int64_t{useTcp}, WFAvoidUseTcpKey);

  config->setEnableErrorUploadAttachment(v.boolValue("IOS_KEY_IS_ENABLE_ERROR_UPLOAD_ATTACHMENT", false));
  config->setErrorUploadAttachmentInterval(v.intValue("IOS_KEY_ERROR_UPLOAD_ATTACHMENT_INTERVAL", 60));
  // A negative interval is clamped to 0, so "-3" is stored as 0.
  const int32_t frequencyControl = v.intValue("IOS_KEY_ENABLE_ERROR_UPLOAD_FREQUENCY_CONTROL", 0);
  config->setErrorUploadFrequencyControlInterval(frequencyControl < 0 ? 0 : frequencyControl);
  config->setReportLibsOnError(v.boolValue("IOS_KEY_REPORT_LIBS_ON_ERROR_ENABLE", false));
  config->setReportUnityFrameworkOnError(v.boolValue("IOS_KEY_REPORT_UNITY_FRAMEWORK_ON_ERROR_ENABLE", false));
  config->setEnableOomUploadAttachment(v.boolValue("IOS_KEY_IS_ENABLE_OOM_UPLOAD_ATTACHMENT", false));
  config->setEnableUserInfoLite(v.boolValue("IOS_KEY_ENABLE_USERINFO_LITE", true));

  // Receives the caller's configuration, not the scratch one, so the pointer is null when there is
  // none. The intake is notified only when the call reports that it took the settings; later
  // applications leave them as they are.
  if (userErrors.userErrorProcessInStart(strategy, givenConfig.get())) WFUserErrorIntake::shared().userErrorSettingsTaken();

  // System-log capture: the legacy switch is the default of both hooks.
  global.setSystenLogContentSizeMaxKB(v.intValue("IOS_KEY_SYSTEM_LOG_HOOK_MAX_SIZE_KB", 128));
  // With the legacy key at "0" and only the os_log key at "1", L is false, nslogHook follows it to
  // false, oslogHook is true, and S is true because one hook is enough.
  const bool L = v.boolValue("IOS_KEY_SYSTEM_LOG_HOOK_ENAVLE", true);
  const bool nslogHook = v.boolValue("IOS_KEY_SYSTEM_LOG_HOOK_NSLOG_ENABLE", L);
  const bool oslogHook = v.boolValue("IOS_KEY_SYSTEM_LOG_HOOK_OSLOG_ENABLE", L);
  global.setSystemLogNSLogHookEnable(nslogHook);
  global.setSystemLogOsLogHookEnable(oslogHook);
  const bool S = nslogHook || oslogHook;
  global.setSystemLogHookEnable(S);
  global.setSystemLogHookForErrorEnable(v.boolValue("IOS_KEY_SYSTEM_LOG_HOOK_FOR_ERROR_ENABLE", true));

  config->setReportJankInterfaceEnable(v.boolValue("IOS_KEY_JANK_REPORT_ENABLE", config->reportJankInterfaceEnable()));
  const bool M = v.boolValue("IOS_KEY_METRIC_KIT_EABLE", false);

  // Code and frame sizes are copied at crash time: a negative size from the
  // server would read as an enormous unsigned one, so it keeps the default.
  global.setDumpTextEnable(v.boolValue("IOS_KEY_DUMP_TEXT_ENABLE", false));
  // Only negative sizes fall back: "-5" gives 128, while 0 is accepted as it stands, and a text
  // that is no number also ends as 0.
  const int64_t codeSize = v.integerValue("IOS_KEY_DUMP_TEXT_CODE_SIZE", 128);
  global.setDumpTextCodeSize(static_cast<uint64_t>(codeSize < 0 ? 128 : codeSize));
  const int64_t frameSize = v.integerValue("IOS_KEY_DUMP_TEXT_FRAME_SIZE", 8);
  global.setDumpTextFrameSize(static_cast<uint64_t>(frameSize < 0 ? 8 : frameSize));

  // U feeds three places: the crash-time switch on the next line, the once-only detector, and the
  // memory monitor, which can still follow a change in later strategies.
  const bool U = v.boolValue("B28", true);
  g_wf_unexpectedTerminatingDetectionEnable.store(U);
  config->setOomLogDataEnable(v.boolValue("IOS_KEY_OOM_LOGGER_ENABLE", false));
  g_wf_lua_stack_enable.store(v.boolValue("IOS_KEY_LUA_BACKTRACE_ENABLE", false));
  g_wf_malloc_block_mmap_dump_enable.store(v.boolValue("IOS_KEY_MALLOC_BLOCK_MMAP_DUMP_ENABLE", false));
  const bool P = v.boolValue("IOS_KEY_MALLOC_BLOCK_MMAP_LOCAL_PARSE_ENABLE", false);
  global.setEnableProtectHandler(v.boolValue("IOS_KEY_ENABLE_PROTECT_HANDLER", true));

  // Once per process. The text backtrace file waits for a server strategy: a
  // run whose server never answers does not open it.
  if (g_wf_malloc_block_mmap_dump_enable.load() && !local && takeOnce(gTextBacktraceStepTaken)) {
    // The token is asked for last in the condition, so a local strategy, or a server one without
    // the dump switch, does not spend it. The detector below does the opposite and spends its
    // token before looking at E and U.
    enableTextBacktrace(P);
  }
  // The first application spends this token whatever it says: a later
  // strategy cannot switch the detector on.
  if (takeOnce(gUnexpectedExitStepTaken) && E && U) enableUnexpectedExitDetector();

  // Monitors, on every application.
  if (M) WFConstants::logEvent("enable  WFMetricManager");
  // The module switches are called with false as well as true, so that a strategy can turn off
  // what an earlier one turned on.
  WFSwitchModuleNamed("WFMetricManager", M);
  if (E && A) WFConstants::logEvent("enable  WFAllocLoggerManager");
  WFSwitchModuleNamed("WFAllocLoggerManager", E && A);
  // Either feature is reason enough to run the memory monitor: with B28 at "0" and the allocation
  // logger on, it still runs. It stops when both are off or the strategy is disabled.
  switchMemoryMonitor(strategy, E && (U || A));
  if (S) {
    WFConstants::logEvent("[SystemLog] hooks nslog=" + flag(nslogHook) + " oslog=" + flag(oslogHook) +
                          " (legacy ENAVLE=" + flag(L) + ")");
  } else {
    WFConstants::logEvent("[SystemLog] system log hooks disabled (nslog & oslog off)");
  }
  // The hook flags in WFGlobalVar were stored earlier in this function, so they already hold the
  // new values when the module is switched.
  WFSwitchModuleNamed("WFSystemLogManager", S);

  if (v.has("IOS_KEY_SCREENSHOT_ENABLE")) config->setScreenshotEnable(v.boolValue("IOS_KEY_SCREENSHOT_ENABLE", false));
  // Reads the configuration rather than the key, so a setting made before also counts when the
  // strategy is silent. The hook is requested again on each application while the setting is on.
  if (config->screenshotEnable()) {
    if (auto screenshots = WFServiceNamed<WFPresentHook>("WFScreenshotManager")) screenshots->hookPresentMethod();
  }
  if (v.has("IOS_KEY_SCREENSHOT_QUALITY")) config->setScreenshotQuality(v.intValue("IOS_KEY_SCREENSHOT_QUALITY", 0));
  // The crash-time switches in this group keep their value when the key is absent, but a present
  // text that is no switch stores false.
  if (v.has("IOS_KEY_BLOCK_OTHER_THREAD_CRASH_ENABLE")) {
    g_wf_block_other_thread_crash_enable.store(v.boolValue("IOS_KEY_BLOCK_OTHER_THREAD_CRASH_ENABLE", false));
  }
  if (v.has("IOS_KEY_ENABLE_SECONDARY_CRASH_REPORT")) {
    g_wf_enable_secondary_crash_report.store(v.boolValue("IOS_KEY_ENABLE_SECONDARY_CRASH_REPORT", false));
  }
  if (v.has("IOS_KEY_CUSTOM_LOG_BUFFER_SIZE")) {
    WFSafeArrayLogger::defaultLogger()->setLogSizeMax(v.intValue("IOS_KEY_CUSTOM_LOG_BUFFER_SIZE", 30000));
  }
  config->setPersistExceptionDataBeforeCallback(v.boolValue("IOS_KEY_IS_PERSIST_EXCEPTION_DATA_BEFORE_CALLBACK", false));
  // Empty or unreadable pieces become type 0: "21;;22" gives 0, 21 and 22. The names below drop
  // empty pieces instead. Without the key, the set from an earlier strategy stays in force.
  if (const std::optional<std::string> types = v.text("IOS_KEY_NO_MERGING_ERROR_TYPES")) {
    std::set<int64_t> set;
    for (const std::string& piece : WFStrategyValues::split(*types, ';')) {
      set.insert(WFValueParserSafeInt(WFValue(piece), 0));
    }
    global.setNoMergingErrorTypes(set);
  }
  if (const std::optional<std::string> names = v.text("IOS_KEY_NO_MERGING_ERROR_NAMES")) {
    std::vector<std::string> list;
    for (std::string& piece : WFStrategyValues::split(*names, ';')) {
      if (!piece.empty()) list.push_back(std::move(piece));
    }
    global.setNoMergingErrorNames(list);
  }
  if (v.has("IOS_KEY_TID_TYPE")) config->setTidType(v.intValue("IOS_KEY_TID_TYPE", 0));
  // The current value is the default here, so an unreadable text keeps it, unlike the rows above,
  // where such a text gives 0 or false.
  if (v.has("IOS_KEY_MERGE_REPORT_EXCEPTION_EXTRA_INTO_USER_KV")) {
    config->setMergeReportExceptionExtraInfoIntoUserKVEnable(v.boolValue(
        "IOS_KEY_MERGE_REPORT_EXCEPTION_EXTRA_INTO_USER_KV", config->mergeReportExceptionExtraInfoIntoUserKVEnable()));
  }
}

// Masks a copy, so the caller's message keeps its keys. An empty key stays empty, which lets the
// log show whether one was set. Any exception ends in the fixed text, so a log call cannot break
// its caller.
std::string WFStrategyHandler::redactedDescription(const WFPBMvtStrategy& strategy) {
  try {
    WFPBMvtStrategy copy = strategy;
    if (copy.has_security()) {
      WFPBMvtSecurity* security = copy.mutable_security();
      if (!security->enckey().empty()) security->set_enckey("<redacted>");
      if (!security->encpubkey().empty()) security->set_encpubkey("<redacted>");
    }
    return copy.ShortDebugString();
  } catch (...) {
    return "(strategy)";
  }
}

// The test looks at the prefix alone and is case-sensitive. "http" also matches "https" addresses,
// so a secure address is fine in the first two fields, while a plain one is refused in the last
// two. The fallback value is copied without being checked itself.
WFPBMvtStrategy WFStrategyHandler::strategyKeepingValidURLs(const WFPBMvtStrategy& incoming,
                                                            const WFPBMvtStrategy* current) {
  WFPBMvtStrategy result = incoming;
  static const WFPBMvtStrategy kNone;
  const WFPBMvtStrategy& base = current ? *current : kNone;
  if (!result.url().starts_with("http")) result.set_url(base.url());
  if (!result.expurl().starts_with("http")) result.set_expurl(base.expurl());
  if (!result.httpsurl().starts_with("https")) result.set_httpsurl(base.httpsurl());
  if (!result.httpsexpurl().starts_with("https")) result.set_httpsexpurl(base.httpsexpurl());
  return result;
}

// Frees the two tokens and nothing else: configuration, switches and monitors keep what earlier
// applications gave them.
void WFStrategyHandler::resetForTesting() {
  gTextBacktraceStepTaken.store(false);
  gUnexpectedExitStepTaken.store(false);
}
