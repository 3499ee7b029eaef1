// The shared vocabulary of the SDK and its process-wide debug switch.
//
// Constants: error domain and codes, request command numbers, report type
// codes, exception categories, settings keys, report value-map keys. The
// notification names and the version constants are exported and live in
// include/wrenfall/WrenfallConstants.h, included here.
//
// WFConstants: the debug-log flag and the two one-line loggers that every part
// prints events and errors through, and the report server address.
//
//   if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] ...");
//   WFConstants::logError(" will not start sdk this time!");
//   std::string url = WFConstants::defaultTLSRequestUrl();
//   store.setString(value, WFTemporaryValueUserId);
#pragma once

#include <cstdint>
#include <string>

#include "wrenfall/WrenfallConstants.h"

// ---- error domain and codes -------------------------------------------------

inline constexpr const char WrenfallErrorDomain[] = "com.wrenfall.wrenfall.error";
// On-disk and mapped stores.
inline constexpr int64_t WrenfallErrorDataManager = 100;
// Keychain access.
inline constexpr int64_t WrenfallErrorKeychainUtils = 104;
// Report operations.
inline constexpr int64_t WrenfallErrorMessage = 105;

// ---- request command numbers ------------------------------------------------

// Crash, error and merged-error packages.
inline constexpr int32_t WFCrashRequestCMD = 631;
// Session records.
inline constexpr int32_t WFAnalyticRequestCMD = 641;
// A raw crash-record file.
inline constexpr int32_t WFMmapRequestCMD = 651;
// Metric data.
inline constexpr int32_t WFMetricRequestCMD = 861;
inline constexpr int32_t WFInvalidRequestCMD = -1;
// An answer that carries a strategy.
inline constexpr int64_t WFStrategyResponseCMD = 510;

// ---- report type codes ------------------------------------------------------

inline constexpr const char WFCrashTypeNormal[] = "100";
inline constexpr const char WFCrashTypeMerged[] = "200";
inline constexpr const char WFCrashTypeCSharpNormal[] = "104";
inline constexpr const char WFCrashTypeCSharpMerged[] = "204";
inline constexpr const char WFCrashTypeCatchedNormal[] = "102";
inline constexpr const char WFCrashTypeBlockNormal[] = "103";
inline constexpr const char WFCrashTypeLuaNormal[] = "106";
inline constexpr const char WFCrashTypeJavaScriptNormal[] = "107";
inline constexpr const char WFCrashTypeUnexpectedExit[] = "109";
inline constexpr const char WFCrashTypeReportLog[] = "10";
inline constexpr const char WFCrashTypeReportJank[] = "140";
inline constexpr const char WFCrashTypeReportStuck[] = "143";
inline constexpr const char WFCrashTypeReportMmap[] = "144";
inline constexpr const char WFCrashTypeSetCustomAppid[] = "1000";
// Custom error category c is reported as type c + 90: the first custom
// category (kWFExceptionCategoryCustomErrorBase, 21) gives 111.
inline constexpr int32_t WFCrashTypeCustomErrorNormalBase = 111;

// ---- exception categories ---------------------------------------------------

inline constexpr int64_t kWFExceptionCategoryCocoa = 3;
inline constexpr int64_t kWFExceptionCategoryCSharp = 4;
inline constexpr int64_t kWFExceptionCategoryJS = 5;
inline constexpr int64_t kWFExceptionCategoryLua = 6;
inline constexpr int64_t kWFExceptionCategoryReportLog = 10;
inline constexpr int64_t kWFExceptionCategoryReportStuck = 14;
inline constexpr int64_t kWFExceptionCategoryCustomErrorBase = 21;
inline constexpr int64_t kWFExceptionCategoryReportJank = 140;
inline constexpr int64_t kWFExceptionCategoryCustomAppid = 1000;

// ---- settings keys ----------------------------------------------------------

inline constexpr const char WFTemporaryValueAppId[] = "com.wrenfall.wrenfall.appid";
inline constexpr const char WFTemporaryValueUserId[] = "com.wrenfall.wrenfall.userid";
inline constexpr const char WFTemporaryValueUserSceneTag[] = "com.wrenfall.wrenfall.UserSceneTag";
// Set when a new device id was generated.
inline constexpr const char WFTemporaryValueIsFirstTimeInstallation[] =
    "com.wrenfall.wrenfall.firstInstallation";
// Key of the user key-value dictionary in the mapped user key-value store.
inline constexpr const char WFTemporaryValueUserKeyValue[] = "com.wrenfall.wrenfall.userKV";
// Memory only.
inline constexpr const char WFTemporaryValueSessionID[] = "com.wrenfall.wrenfall.sessionid";
inline constexpr const char WFTemporaryValueApplicationGroupIdentifier[] =
    "com.wrenfall.wrenfall.applicationGroupIdentifier";
inline constexpr const char WFTemporaryValueLastSessionUseInfo[] =
    "com.wrenfall.wrenfall.lastSessionUseInfo";
// Milliseconds since 1970, as text.
inline constexpr const char WFTemporaryValueSDKStartTime[] = "com.wrenfall.wrenfall.sdkstarttime";
inline constexpr const char WFPersistentDeviceId[] = "com.wrenfall.wrenfall.deviceid";
inline constexpr const char WFPersistentAppVersion[] = "com.wrenfall.wrenfall.appversion";
inline constexpr const char WFPersistentGatewayIP[] = "com.wrenfall.wrenfall.gateway";
// Its subscribers are told of every change.
inline constexpr const char WFPersistentStrategy[] = "com.wrenfall.wrenfall.strategy";
// Server-minus-local time offset in seconds, an integer (WFUtility::fixedTs).
inline constexpr const char WFPersistentTimeDelta[] = "com.wrenfall.wrenfall.timedelta";
inline constexpr const char WFPersistentExceptionUploadFileName[] =
    "com.wrenfall.wrenfall.exceptions";
inline constexpr const char WFPersistentUserId[] = "com.wrenfall.wrenfall.persistent.userid";
inline constexpr const char WFPersistentCrashUuid[] = "com.wrenfall.wrenfall.persistent.crashuuid";
inline constexpr const char WFPersistentUnexpectedExitUuid[] =
    "com.wrenfall.wrenfall.persistent.unexpectedexituuid";
inline constexpr const char WFPersistentHVTSessionUUID[] =
    "com.wrenfall.wrenfall.persistent.hvt.sessionuuid";
inline constexpr const char WFPersistentHVTTraceUUID[] =
    "com.wrenfall.wrenfall.persistent.hvt.traceuuid";
inline constexpr const char WFPersistentHVTMatchUUID[] =
    "com.wrenfall.wrenfall.persistent.hvt.matchuuid";
inline constexpr const char WFPersistentApplicationCrashedLastSession[] =
    "com.wrenfall.wrenfall.crashedLastSession";
inline constexpr const char WFPersistentApplicationCrashedLastSessionForInterface[] =
    "com.wrenfall.wrenfall.crashedLastSession.foreinterface";
inline constexpr const char WFPersistentLoggerDataMmapKey[] =
    "com.wrenfall.wrenfall.loggerDataMmapKey";
// A user-defaults integer: the start-up crash counter.
inline constexpr const char WFPersistentExitedOnStartUpLimitKey[] =
    "com.wrenfall.wrenfall.exitedonstartUplimitkey";
inline constexpr const char WrenfallLaunchTimeArchiveKey[] = "com.wrenfall.wrenfall.launchtimeKey";

// Keys that only the report pipeline and the monitors use.
inline constexpr const char WFTemporaryValueServerTimeKey[] = "com.wrenfall.wrenfall.serverTime";
inline constexpr const char WFTemporaryValueLocalTimeKey[] = "com.wrenfall.wrenfall.localTime";
inline constexpr const char WFPersistentResponseMessage[] = "com.wrenfall.wrenfall.responseMsg";
inline constexpr const char WFPersistentStrategyUpdateTime[] = "com.wrenfall.wrenfall.strategyTime";
inline constexpr const char WFPersistentTLSURL[] = "com.wrenfall.wrenfall.tlsurl";
inline constexpr const char WFPersistentHTTPURL[] = "com.wrenfall.wrenfall.httpurl";
inline constexpr const char WFPersistentCrashTLSURL[] = "com.wrenfall.wrenfall.crashtlsurl";
inline constexpr const char WFPersistentCrashHTTPURL[] = "com.wrenfall.wrenfall.crashhttpurl";
inline constexpr const char WFPersistentUserInfoFileName[] = "com.wrenfall.wrenfall.userinfo";
inline constexpr const char WFPersistentUserInfoLiteFileName[] =
    "com.wrenfall.wrenfall.userinfolite";
inline constexpr const char WFPersistentBlockExceptionUploadFileName[] =
    "com.wrenfall.wrenfall.blocks";
inline constexpr const char WFPersistentEventRecordCount[] =
    "com.wrenfall.wrenfall.eventRecordCount";
inline constexpr const char WFPersistentEventTimeInterval[] =
    "com.wrenfall.wrenfall.eventTimeInterval";
inline constexpr const char WFPersistentAppMemoryInfo[] = "com.wrenfall.wrenfall.memoryinfo";
inline constexpr const char WFPersistentOomHasAttachment[] =
    "com.wrenfall.wrenfall.oomHasAttachment";
inline constexpr const char WFPersistentOomHasLog[] = "com.wrenfall.wrenfall.oomHasLog";
inline constexpr const char WFPersistentSystemLogMmapKey[] =
    "com.wrenfall.wrenfall.systemLogDataMmapKey";

// ---- other keys (no common prefix) ------------------------------------------

// Prefix of the game's user key-values in every report's user map and in the
// user key-value cache.
inline constexpr const char WFUserKeyValuePrefix[] = "C03_";
// Settings key of the report server address (defaultTLSRequestUrl).
inline constexpr const char WFCrashRequestURL[] = "WFCrashRequestURL";
inline constexpr const char WFStrategyRequestURL[] = "WFStrategyRequestURL";
// Settings keys of values the game sets through the public interface.
inline constexpr const char WFServerEnv[] = "WFServerEnv";
inline constexpr const char WFEngineVersion[] = "WFEngineVersion";
inline constexpr const char WFEngineBuildConfig[] = "WFEngineBuildConfig";
inline constexpr const char WFEngineLanguage[] = "WFEngineLanguage";
inline constexpr const char WFEngineLocale[] = "WFEngineLocale";

// ---- report value-map keys --------------------------------------------------

inline constexpr const char WFPropertyMemorySize[] = "A1";
inline constexpr const char WFPropertyDiskSize[] = "A2";
inline constexpr const char WFPropertyCpuType[] = "A5";
inline constexpr const char WFPropertyCPUNAME[] = "A6";
inline constexpr const char WFPropertyFREEMEM[] = "A9";
inline constexpr const char WFPropertyFREESTORE[] = "A11";
inline constexpr const char WFPropertyISROOT[] = "A13";
inline constexpr const char WFPropertyCOUNTRY[] = "A17";
inline constexpr const char WFPropertySTARTTIME[] = "A18";
inline constexpr const char WFPropertyUSERID[] = "A21";
inline constexpr const char WFPropertyPRODVER[] = "A23";
inline constexpr const char WFPropertyOSVER[] = "A24";
inline constexpr const char WFPropertyFromFile[] = "A29";
inline constexpr const char WFPropertyTHREAD_STATES[] = "A35";
inline constexpr const char WFPropertyAppBackGround[] = "A36";
inline constexpr const char WFPropertyAPN[] = "A37";
inline constexpr const char WFPropertyAppInfoEndAddr[] = "A39";
inline constexpr const char WFPropertyHardwareFingerPrint[] = "A56";
inline constexpr const char WFPropertyIsSimulator[] = "A62";
inline constexpr const char WFPropertyAVAILABLESTORE[] = "A68";
inline constexpr const char WFPropertyApplicationName[] = "D3";
// The scene tag travels under one key with two names.
inline constexpr const char WFPropertyUserTag[] = "C06";
inline constexpr const char WFPropertySceneTag[] = "C06";
inline constexpr const char WFPropertyIsAppStore[] = "F01";
inline constexpr const char WFPropertyPrevStartTime[] = "F02";
inline constexpr const char WFPropertyPrevEndTime[] = "F03";
inline constexpr const char WFPropertyPrevSessionId[] = "F04";
inline constexpr const char WFPropertyPrevUsedTime[] = "F05";
inline constexpr const char WFPropertyCrashedLastSession[] = "F07";
inline constexpr const char WFPropertyAppBuildNumber[] = "F09";
inline constexpr const char WFPropertyIsFirstInstallation[] = "F11";
inline constexpr const char WFPropertyIsDevelopmentDevice[] = "F12";
inline constexpr const char WFPropertyLaunchTime[] = "F13";
inline constexpr const char WFPropertyErrorNo[] = "G02";
inline constexpr const char WFPropertyStrategy[] = "G05";
inline constexpr const char WFPropertyServerTime[] = "G06";
inline constexpr const char WFPropertyLocalTime[] = "G07";
inline constexpr const char WFPropertyTimeZoneAbbreviation[] = "G08";
inline constexpr const char WFPropertyTimeZoneName[] = "G09";
inline constexpr const char WFPropertyTimeZoneSeconds[] = "G10";
inline constexpr const char WFPropertyServerEnv[] = "G11";
inline constexpr const char WFPropertyIsDebug[] = "G12";
inline constexpr const char WFPropertySystemLogMaxSize[] = "G13";
inline constexpr const char WFPropertyAttachmentMaxSize[] = "G14";
inline constexpr const char WFPropertyAttachmentZipMaxSize[] = "G15";
inline constexpr const char WFPropertyProcessAvailableMemory[] = "WFPropertyProcessAvailableMemory";
inline constexpr const char WFPropertyFootprintMemory[] = "WFPropertyFootprintMemory";
inline constexpr const char WFPropertyAttachData[] = "attachDatas";
inline constexpr const char WFPropertyCIUUID[] = "productIdentify";
inline constexpr const char WFPropertyLatestStrategyGetSuccessfully[] =
    "latestStrategyGetSuccessfully";
inline constexpr const char WFPropertyComponentInfos[] = "WF_SDK_INFO";
inline constexpr const char WFPropertySessionUUID[] = "sessionUUID";
inline constexpr const char WFPropertyTraceUUID[] = "traceUUID";
inline constexpr const char WFPropertyMatchUUID[] = "matchUUID";
inline constexpr const char WFPropertyStrategyInfos[] = "STRATEGY_INFOS";
inline constexpr const char WFPropertyCheckedChannel[] = "CheckedChannel";
inline constexpr const char WFPropertyNetworkClass[] = "NetworkClass";
inline constexpr const char WFPropertyEngineVersion[] = "engine_version";
inline constexpr const char WFPropertyEngineBuildConfig[] = "engine_build_config";
inline constexpr const char WFPropertyEngineLanguage[] = "engine_language";
inline constexpr const char WFPropertyEngineLocale[] = "engine_locale";
inline constexpr const char WFPropertyIsVpn[] = "vpn";
inline constexpr const char WFPropertySdkBucket[] = "sdk_bucket";

// ---- built-in report server -------------------------------------------------

// The report server address used when none is stored under WFCrashRequestURL.
// Empty unless the build sets one (CMake cache setting WF_DEFAULT_REPORT_URL);
// defined out of line so that the whole program agrees on one value.
extern const char WrenfallTLSRequestUrl[];

// ---- WFConstants ------------------------------------------------------------

class WFConstants {
 public:
  // The process-wide debug-log flag, initially off. A plain flag: set at start,
  // read everywhere without a lock. Safe to read in a signal handler.
  static void enableDebugLog(bool enabled);
  static bool isDebugLogEnabled();

  // Prints "[Wrenfall][Event] <text>" on the console, always. The text does not
  // reach the SDK's own log. Not for signal handlers.
  static void logEvent(const std::string& text);
  // Prints "[Wrenfall][Error] <text>" on the console and passes the text to the
  // SDK's log at the SDK level (32), so that errors are kept even in urgent
  // mode. Callers begin the text with a blank. Not for signal handlers.
  static void logError(const std::string& text);

  // The report server address: the stored one when non-empty, else the
  // built-in one; when both are empty, logs " Report Server ULR Is NULL,
  // please set it!" (on every such call) and returns "". Never fails.
  static std::string defaultTLSRequestUrl();
};
