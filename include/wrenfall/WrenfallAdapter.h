// The exported C functions that a game engine binds by name after it has
// opened the plug-in (dlopen + dlsym). Almost all forward to the agent
// (wrenfall/WrenfallMobileAgent.h). Every text may be null; no function
// reports an error to the caller (refused arguments only log), and none
// throws.
//
//   void* plugin = dlopen("libWrenfallMac.so", RTLD_NOW);
//   auto init = reinterpret_cast<void (*)(const char*, bool)>(dlsym(plugin, "wf_initWithAppIdAdapter"));
//   wf_setUnityCallback(&engineCallback);   // answers ids 1011..1014
//   wf_unityCrashCallback();                // registers the observers
//   wf_unityCrashLogCallback();
//   init("1234567890", false);
//
// Engine callback ids: 1011 extra data (first argument the report type),
// 1012 attachment text for a report (the callback type), 1013 log file to
// attach (the report type), 1014 attachment upload result (report type,
// result). The callback answers a zero-terminated text that stays the
// engine's, or null; it runs on the SDK's report threads, also while a crash
// is being handled. Instead of answering 1012 it may call
// wf_setCallbackMsgAdapter with the text, on the same thread.
//
// wf_unityForceCrash, wf_testcase_abort, wf_testNativeCrashAdapter and
// wf_testOcCrashAdapter end the process on purpose.
#pragma once

#include <cstdint>

#include "wrenfall/WrenfallExport.h"

extern "C" {

typedef char* (*WFEngineCallback)(int id, int first, int second);

// ---- before the start ----
WF_EXPORT void wf_configDebugModeAdapter(bool debugMode);
WF_EXPORT void wf_configCallbackTypeAdapter(int callbackType);
WF_EXPORT void wf_configGameTypeAdapter(int gameType);
WF_EXPORT void wf_configAutoReportLogLevelAdapter(int level);
WF_EXPORT void wf_configDefaultAdapter(const char* appChannel, const char* appVersion, const char* userId,
                                       long delay);
WF_EXPORT void wf_configCrashServerUrlAdapter(const char* serverUrl);
WF_EXPORT void wf_setLogPathAdapter(const char* path);
WF_EXPORT void wf_setOomLogPath(const char* path);

// ---- start ----
WF_EXPORT void wf_initWithAppIdAdapter(const char* appId, bool unused);

// ---- user and session data ----
WF_EXPORT void wf_setUserIdAdapter(const char* userId);
WF_EXPORT void wf_setSceneAdapter(const char* scene, bool upload);
WF_EXPORT void wf_addSceneDataAdapter(const char* key, const char* value);
WF_EXPORT void wf_setAppVersionAdapter(const char* version);
WF_EXPORT void wf_setDeviceIdAdapter(const char* deviceId);
WF_EXPORT void wf_setCustomizedDeviceIDAdapter(const char* deviceId);
WF_EXPORT void wf_setCustomizedMatchIDAdapter(const char* matchId);
WF_EXPORT void wf_setDeviceModelAdapter(const char* model);
WF_EXPORT void wf_setServerEnv(const char* env);
WF_EXPORT void wf_setEngineInfo(const char* version, const char* buildConfig, const char* language,
                                const char* locale);
WF_EXPORT void wf_setGpuInfo(const char* a, const char* b, const char* c);
WF_EXPORT void wf_enableDetailedPageTracing(bool enable);
WF_EXPORT void wf_useSavedUserId(bool use);
WF_EXPORT void wf_setEngineMainThread(void);

// ---- reports ----
// The message is recorded as it stands (never used as a format).
WF_EXPORT void wf_logRecordAdapter(int level, const char* message);
WF_EXPORT void wf_reportLogInfo(const char* messageType, const char* message);
// Report option 47; `extras`, when not null, travels as "Extra" -> extras.
WF_EXPORT void wf_reportExceptionAdapter(int type, const char* name, const char* reason, const char* stack,
                                         const char* extras, const char* extraInfoJson, bool quit, int dumpType,
                                         const char* attachmentPath);
WF_EXPORT void wf_reportExceptionWithOptionAdapter(int type, const char* name, const char* reason, const char* stack,
                                                   const char* extras, const char* extraInfoJson, bool quit,
                                                   int dumpType, const char* attachmentPath, int reportOption);
WF_EXPORT void wf_reportJank(int type, const char* name, const char* reason, const char* stack,
                             const char* extraInfoJson, int reportOption, const char* attachmentPath);
WF_EXPORT void wf_reportStuck(int threadIndex, int maxChecks, int checkInterval, const char* name,
                              const char* message, const char* extraInfo, int dumpType, const char* attachmentPath);

// ---- crash handling ----
WF_EXPORT void wf_closeAllMonitorsAdapter(void);
WF_EXPORT void wf_reRegistAllMonitorsAdapter(void);
// A new 64-byte buffer from malloc (at most 63 bytes of text); the caller
// frees it. Null when it cannot be allocated.
WF_EXPORT char* wf_getSDKDefinedDeviceIDAdapter(void);
WF_EXPORT char* wf_getSDKSessionIDAdapter(void);
WF_EXPORT char* wf_getCrashUuidAdapter(void);
WF_EXPORT char* wf_getLastSessionUserId(void);
WF_EXPORT long wf_getCrashThreadId(void);
WF_EXPORT bool wf_isLastSessionCrash(void);
WF_EXPORT int wf_getExceptionType(const char* name);
WF_EXPORT bool wf_getStackTrace(int tid, char* buffer, unsigned long length);
WF_EXPORT bool wf_checkFdCount(int a, int b, bool c);
WF_EXPORT void wf_setMemoryNearLimitCallback(uint64_t memoryThresholdBytes, int64_t memoryLimitBytes,
                                             double timeIntervalSeconds, void (*callback)(uint64_t, uint64_t));
WF_EXPORT void wf_setCatchMultiSignal(bool enable);
WF_EXPORT void wf_setUnwindExtraStack(bool enable);
WF_EXPORT void wf_setEnableGetPackageInfo(bool enable);
WF_EXPORT void wf_setLogcatBufferSize(int size);
WF_EXPORT void wf_startDumpRoutine(int a, int b, long c, long d, int e, bool f, const char* g);
WF_EXPORT void wf_startMonitorFdCount(int a, int b, int c);

// ---- engine callback and observers ----
WF_EXPORT void wf_setUnityCallback(WFEngineCallback callback);
WF_EXPORT void wf_crashObserverAdapter(void);
WF_EXPORT void wf_unregisterCrashObserverAdapter(void);
WF_EXPORT void wf_crashLogObserverAdapter(void);
WF_EXPORT int wf_unityCrashCallback(void);
WF_EXPORT int wf_unityCrashLogCallback(void);
// Removes the crash observer only; the crash-log observer stays.
WF_EXPORT int wf_unregisterUnityCrashCallback(void);
WF_EXPORT void wf_setCallbackMsgAdapter(const char* message);

// ---- nothing to do on this platform ----
WF_EXPORT bool wf_showRatingAlertAdapter(void);
WF_EXPORT void wf_showAppStoreProductViewAdapter(void);
// Prints the plug-in's classes and the addresses of its main exports.
WF_EXPORT void wf_sdkload(void);

// ---- crash tests ----
WF_EXPORT void wf_testNativeCrashAdapter(void);
WF_EXPORT void wf_testOcCrashAdapter(void);
WF_EXPORT void wf_testOomCrashAdapter(void);
WF_EXPORT void wf_testJavaCrashAdapter(void);
WF_EXPORT void wf_testANRAdapter(void);
WF_EXPORT void wf_testUseAfterFreeAdapter(void);
[[noreturn]] WF_EXPORT void wf_unityForceCrash(void);
[[noreturn]] WF_EXPORT void wf_testcase_abort(void);

}  // extern "C"
