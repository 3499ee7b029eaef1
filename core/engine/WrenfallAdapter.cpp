/*
 * Exports a flat C interface, bound by name from an engine, over the static methods of
 * WrenfallMobileAgent; most entries pass their arguments straight on. The copy-out getters differ:
 * they return a new buffer that the caller has to free. The callback entries store the engine's
 * function in QELUnityBridge and register process-wide observers with QELCrash. Those observers
 * look the function up at each request, so callback and observers may be set in either order, and
 * a request that comes before the callback finds none.
 */
#include "wrenfall/WrenfallAdapter.h"

#include <cstdlib>
#include <cstring>

#include "core/engine/QELUnityBridge.h"
#include "platform/console.h"
#include "platform/object_runtime.h"
#include "wrenfall/QELCrash.h"
#include "wrenfall/WrenfallMobileAgent.h"

using Altocum::Wrenfall::WrenfallMobileAgent;
using QEL::kQELLogTag;
using QEL::WFLogger;

namespace {

// A fresh buffer for a copy-out getter. Zero-filled, so that a refused or
// failed fetch hands the engine an empty text rather than stray bytes.
char* getterBuffer() { return static_cast<char*>(std::calloc(64, 1)); }

// The observers are stateless, so every registration hands over the same one
// of each kind. Never destroyed: after a replacement made from inside a
// callback, a report thread may still be using the old one; a new object per
// registration could then never be freed either, and would pile up.
CrashObserver& crashObserver() {
  // The static is a pointer, so no destructor runs at program exit, and C++ runs the initialiser
  // once even if two threads arrive here together.
  static auto* observer = new CrashObserver;
  return *observer;
}
CrashLogObserver& crashLogObserver() {
  // Follows the same pattern as crashObserver(), with an object of its own, because the registry
  // takes the two kinds through separate setters.
  static auto* observer = new CrashLogObserver;
  return *observer;
}

}  // namespace

extern "C" {

// C linkage keeps these names unmangled, which is what a lookup by name needs. An engine declares
// the signatures on its own side, so a changed parameter list here compiles cleanly and goes wrong
// only at the call.
void wf_configDebugModeAdapter(bool debugMode) { WrenfallMobileAgent::ConfigDebugMode(debugMode); }
void wf_configCallbackTypeAdapter(int callbackType) { WrenfallMobileAgent::ConfigCallbackType(callbackType); }
void wf_configGameTypeAdapter(int gameType) { WrenfallMobileAgent::SetGameType(gameType); }
void wf_configAutoReportLogLevelAdapter(int level) { WrenfallMobileAgent::ConfigCrashReporter(level); }
// The width of long depends on the platform: 64 bits on 64-bit Linux and macOS, 32 on Windows. A
// binding has to declare the delay to match.
void wf_configDefaultAdapter(const char* appChannel, const char* appVersion, const char* userId, long delay) {
  WrenfallMobileAgent::ConfigDefault(appChannel, appVersion, userId, delay);
}
void wf_configCrashServerUrlAdapter(const char* serverUrl) { WrenfallMobileAgent::ConfigCrashServerUrl(serverUrl); }
void wf_setLogPathAdapter(const char* path) { WrenfallMobileAgent::SetLogPath(path); }
void wf_setOomLogPath(const char* path) { WrenfallMobileAgent::SetOomLogPath(path); }

// The flag is handed to the agent whatever its name says, so the value a caller passes still
// matters to this call.
void wf_initWithAppIdAdapter(const char* appId, bool unused) { WrenfallMobileAgent::InitWithAppId(appId, unused); }

void wf_setUserIdAdapter(const char* userId) { WrenfallMobileAgent::SetUserId(userId); }
void wf_setSceneAdapter(const char* scene, bool upload) { WrenfallMobileAgent::SetScene(scene, upload); }
void wf_addSceneDataAdapter(const char* key, const char* value) { WrenfallMobileAgent::AddSceneData(key, value); }
void wf_setAppVersionAdapter(const char* version) { WrenfallMobileAgent::SetAppVersion(version); }
void wf_setDeviceIdAdapter(const char* deviceId) { WrenfallMobileAgent::SetDeviceId(deviceId); }
void wf_setCustomizedDeviceIDAdapter(const char* deviceId) { WrenfallMobileAgent::SetCustomizedDeviceID(deviceId); }
void wf_setCustomizedMatchIDAdapter(const char* matchId) { WrenfallMobileAgent::SetCustomizedMatchID(matchId); }
void wf_setDeviceModelAdapter(const char* model) { WrenfallMobileAgent::SetDeviceModel(model); }
void wf_setServerEnv(const char* env) { WrenfallMobileAgent::setServerEnv(env); }
void wf_setEngineInfo(const char* version, const char* buildConfig, const char* language, const char* locale) {
  WrenfallMobileAgent::setEngineInfo(version, buildConfig, language, locale);
}
void wf_setGpuInfo(const char* a, const char* b, const char* c) { WrenfallMobileAgent::setGpuInfo(a, b, c); }
void wf_enableDetailedPageTracing(bool enable) { WrenfallMobileAgent::enableDetailedPageTracing(enable); }
void wf_useSavedUserId(bool use) { WrenfallMobileAgent::useSavedUserId(use); }
void wf_setEngineMainThread(void) { WrenfallMobileAgent::setEngineMainThread(); }

void wf_logRecordAdapter(int level, const char* message) {
  // The message is an argument, never the format: "a%b" is recorded as is.
  // A null message would be undefined under "%s"; it counts as empty, which
  // records nothing.
  WrenfallMobileAgent::PrintLog(level, "%s", message != nullptr ? message : "");
}

void wf_reportLogInfo(const char* messageType, const char* message) {
  // The report is handed over first; the debug line after it names the entry and leaves both texts
  // out.
  WrenfallMobileAgent::ReportLogInfo(messageType, message);
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "wf_reportLogInfo");
}

void wf_reportExceptionAdapter(int type, const char* name, const char* reason, const char* stack, const char* extras,
                               const char* extraInfoJson, bool quit, int dumpType, const char* attachmentPath) {
  // No report option is passed here. The adapter test expects such a report to carry option 47,
  // recorded as 63: 47 is 0x2F, its bit 0x20 brings in 0x10, and 0x2F with 0x10 added is 0x3F.
  WrenfallMobileAgent::ReportExceptionPRV(type, name, reason, stack, extras, extraInfoJson, quit, dumpType,
                                          attachmentPath);
}

void wf_reportExceptionWithOptionAdapter(int type, const char* name, const char* reason, const char* stack,
                                         const char* extras, const char* extraInfoJson, bool quit, int dumpType,
                                         const char* attachmentPath, int reportOption) {
  // The same call as in wf_reportExceptionAdapter, except that the caller chooses the report
  // option.
  WrenfallMobileAgent::ReportExceptionPRV(type, name, reason, stack, extras, extraInfoJson, quit, dumpType,
                                          attachmentPath, reportOption);
}

void wf_reportJank(int type, const char* name, const char* reason, const char* stack, const char* extraInfoJson,
                   int reportOption, const char* attachmentPath) {
  WrenfallMobileAgent::ReportJank(type, name, reason, stack, extraInfoJson, reportOption, attachmentPath);
}

void wf_reportStuck(int threadIndex, int maxChecks, int checkInterval, const char* name, const char* message,
                    const char* extraInfo, int dumpType, const char* attachmentPath) {
  // The interval crosses the C boundary as an int and is widened here, so a binding for this entry
  // does not depend on the platform's long.
  WrenfallMobileAgent::ReportStuck(threadIndex, maxChecks, static_cast<long>(checkInterval), name, message,
                                   extraInfo, dumpType, attachmentPath);
}

void wf_closeAllMonitorsAdapter(void) { WrenfallMobileAgent::CloseCrashReport(); }
void wf_reRegistAllMonitorsAdapter(void) { WrenfallMobileAgent::RestartCrashReport(); }

char* wf_getSDKDefinedDeviceIDAdapter(void) {
  char* buffer = getterBuffer();
  // The 64 must stay equal to the size getterBuffer allocates. A larger number would let the
  // getter write past the end of the block; the same holds for the three getters below.
  WrenfallMobileAgent::GetSDKDefinedDeviceID(buffer, 64);
  // Ownership passes to the caller, who releases the buffer with free, as the export test does.
  // Each call allocates anew, so an engine that polls a getter without freeing loses 64 bytes a
  // time.
  return buffer;
}

char* wf_getSDKSessionIDAdapter(void) {
  char* buffer = getterBuffer();
  WrenfallMobileAgent::GetSDKSessionID(buffer, 64);
  return buffer;
}

char* wf_getCrashUuidAdapter(void) {
  char* buffer = getterBuffer();
  WrenfallMobileAgent::GetCrashUuid(buffer, 64);
  return buffer;
}

char* wf_getLastSessionUserId(void) {
  char* buffer = getterBuffer();
  WrenfallMobileAgent::GetLastSessionUserId(buffer, 64);
  return buffer;
}

long wf_getCrashThreadId(void) { return WrenfallMobileAgent::GetCrashThreadId(); }
bool wf_isLastSessionCrash(void) { return WrenfallMobileAgent::IsLastSessionCrash(); }
int wf_getExceptionType(const char* name) { return WrenfallMobileAgent::getExceptionType(name); }
// Unlike the getters above, this one fills a buffer the caller owns, and length is its capacity.
// The export test expects false for a null buffer, even when the length claims 4096 bytes.
bool wf_getStackTrace(int tid, char* buffer, unsigned long length) {
  return WrenfallMobileAgent::GetStackTrace(tid, buffer, length);
}
bool wf_checkFdCount(int a, int b, bool c) { return WrenfallMobileAgent::checkFdCount(a, b, c); }
void wf_setMemoryNearLimitCallback(uint64_t memoryThresholdBytes, int64_t memoryLimitBytes,
                                   double timeIntervalSeconds, void (*callback)(uint64_t, uint64_t)) {
  // The function pointer goes to the agent directly and not through QELUnityBridge, so clearing
  // the engine callback has no effect on it.
  WrenfallMobileAgent::SetMemoryNearLimitCallback(memoryThresholdBytes, memoryLimitBytes, timeIntervalSeconds,
                                                  callback);
}
void wf_setCatchMultiSignal(bool enable) { WrenfallMobileAgent::SetCatchMultiSignal(enable); }
void wf_setUnwindExtraStack(bool enable) { WrenfallMobileAgent::SetUnwindExtraStack(enable); }
void wf_setEnableGetPackageInfo(bool enable) { WrenfallMobileAgent::setEnableGetPackageInfo(enable); }
void wf_setLogcatBufferSize(int size) { WrenfallMobileAgent::SetLogcatBufferSize(size); }
void wf_startDumpRoutine(int a, int b, long c, long d, int e, bool f, const char* g) {
  WrenfallMobileAgent::startDumpRoutine(a, b, c, d, e, f, g);
}
void wf_startMonitorFdCount(int a, int b, int c) { WrenfallMobileAgent::startMonitorFdCount(a, b, c); }

// ---- engine callback and observers ----

void wf_setUnityCallback(WFEngineCallback callback) {
  // Stores the function and nothing more: the observers are registered by wf_crashObserverAdapter
  // and wf_crashLogObserverAdapter. Storing null leaves registered observers in place; their next
  // request then finds no callback, which gives empty extra data, a null message and an empty log
  // path.
  QELUnityBridge::SetBridge(callback);
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "setUnityCallback, set all module observers");
}

void wf_crashObserverAdapter(void) {
  // Repeated calls register the same object again, so they allocate nothing after the first.
  QEL::QELCrash::SetCrashObserver(&crashObserver());
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "wf_crashObserverAdapter");
}

void wf_unregisterCrashObserverAdapter(void) {
  // Registers null in place of the crash observer. The log observer and the stored engine callback
  // are not touched by this entry.
  QEL::QELCrash::SetCrashObserver(nullptr);
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "unregisterCrashObserverAdapter");
}

void wf_crashLogObserverAdapter(void) {
  QEL::QELCrash::SetCrashLogObserver(&crashLogObserver());
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "wf_crashLogObserverAdapter");
}

int wf_unityCrashCallback(void) {
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "wf_unityCrashCallback");
  // The work is done by the plain entry, so the log shows this name first and then the adapter's
  // own line. The 0 returned is a constant and tells the engine nothing about the registration.
  wf_crashObserverAdapter();
  return 0;
}

int wf_unityCrashLogCallback(void) {
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "wf_unityCrashLogCallback");
  // Forwards in the same way as wf_unityCrashCallback, for the log observer.
  wf_crashLogObserverAdapter();
  return 0;
}

int wf_unregisterUnityCrashCallback(void) {
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "unregisterUnityCrashCallback 2");
  // Undoes wf_unityCrashCallback only; wf_unityCrashLogCallback has no counterpart among these
  // entries.
  wf_unregisterCrashObserverAdapter();
  return 0;
}

// A null message reaches the QELString constructor unchecked, and the export test makes exactly
// that call. The QELString is a temporary that ends with this statement.
void wf_setCallbackMsgAdapter(const char* message) { QEL::QELCrash::SetCallBackMsg(QEL::QELString(message)); }

// Shows nothing and answers true at once, a result the export test checks.
bool wf_showRatingAlertAdapter(void) { return true; }
// Does no work, but a lookup by name still succeeds and the call returns.
void wf_showAppStoreProductViewAdapter(void) {}

void wf_sdkload(void) {
  for (const char* name : {"WrenfallPlugin", "WrenfallConfig", "Wrenfall", "WrenfallLog"}) {
    // The class name is printed if the object runtime finds it and "(null)" if not, so a missing
    // class shows up in the log as a line without its name.
    platform::NSLogf("[Wrenfall] %s", platform::objc::classNamed(name) != nullptr ? name : "(null)");
  }
  // Each address taken is a reference from this function to that entry, which a linker counts when
  // it drops unreferenced code. The list is kept by hand, and wf_reportJank, for one, is not in
  // it. The casts are there because %p takes a void pointer; converting a function pointer to one
  // is conditionally supported in C++ and works where dlsym does.
  const void* const addresses[] = {
      reinterpret_cast<const void*>(&wf_configAutoReportLogLevelAdapter),
      reinterpret_cast<const void*>(&wf_configGameTypeAdapter),
      reinterpret_cast<const void*>(&wf_configCallbackTypeAdapter),
      reinterpret_cast<const void*>(&wf_configDefaultAdapter),
      reinterpret_cast<const void*>(&wf_configCrashServerUrlAdapter),
      reinterpret_cast<const void*>(&wf_configDebugModeAdapter),
      reinterpret_cast<const void*>(&wf_initWithAppIdAdapter),
      reinterpret_cast<const void*>(&wf_logRecordAdapter),
      reinterpret_cast<const void*>(&wf_addSceneDataAdapter),
      reinterpret_cast<const void*>(&wf_reportExceptionAdapter),
      reinterpret_cast<const void*>(&wf_setUserIdAdapter),
      reinterpret_cast<const void*>(&wf_setSceneAdapter),
      reinterpret_cast<const void*>(&wf_unityCrashCallback),
      reinterpret_cast<const void*>(&wf_unregisterUnityCrashCallback),
      reinterpret_cast<const void*>(&wf_unityCrashLogCallback),
      reinterpret_cast<const void*>(&wf_reRegistAllMonitorsAdapter),
      reinterpret_cast<const void*>(&wf_closeAllMonitorsAdapter),
      reinterpret_cast<const void*>(&wf_reportLogInfo),
      reinterpret_cast<const void*>(&wf_setAppVersionAdapter),
      reinterpret_cast<const void*>(&wf_setDeviceIdAdapter),
      reinterpret_cast<const void*>(&wf_setCustomizedDeviceIDAdapter),
      reinterpret_cast<const void*>(&wf_getSDKDefinedDeviceIDAdapter),
      reinterpret_cast<const void*>(&wf_setCustomizedMatchIDAdapter),
      reinterpret_cast<const void*>(&wf_getSDKSessionIDAdapter),
      reinterpret_cast<const void*>(&wf_getCrashUuidAdapter),
      reinterpret_cast<const void*>(&wf_setDeviceModelAdapter),
      reinterpret_cast<const void*>(&wf_setLogPathAdapter),
      reinterpret_cast<const void*>(&wf_testOomCrashAdapter),
      reinterpret_cast<const void*>(&wf_testJavaCrashAdapter),
      reinterpret_cast<const void*>(&wf_testOcCrashAdapter),
      reinterpret_cast<const void*>(&wf_testNativeCrashAdapter),
      reinterpret_cast<const void*>(&wf_testANRAdapter),
      reinterpret_cast<const void*>(&wf_getCrashThreadId),
      reinterpret_cast<const void*>(&wf_setLogcatBufferSize),
      reinterpret_cast<const void*>(&wf_setCallbackMsgAdapter),
      reinterpret_cast<const void*>(&wf_startDumpRoutine),
      reinterpret_cast<const void*>(&wf_startMonitorFdCount),
      reinterpret_cast<const void*>(&wf_getExceptionType),
      reinterpret_cast<const void*>(&wf_testUseAfterFreeAdapter),
      reinterpret_cast<const void*>(&wf_setEnableGetPackageInfo),
      reinterpret_cast<const void*>(&wf_setServerEnv),
      reinterpret_cast<const void*>(&wf_setEngineInfo),
      reinterpret_cast<const void*>(&wf_setGpuInfo),
      reinterpret_cast<const void*>(&wf_setCatchMultiSignal),
      reinterpret_cast<const void*>(&wf_enableDetailedPageTracing),
  };
  for (const void* address : addresses) platform::NSLogf("[Wrenfall] %p", address);
}

// ---- crash tests ----

void wf_testNativeCrashAdapter(void) { WrenfallMobileAgent::TestNativeCrash(); }
// The export test leaves this entry out of its table, together with the native and out-of-memory
// ones, because they may end the process or start a long-running thread. The other three test
// entries below are called there and have to return.
void wf_testOcCrashAdapter(void) { WrenfallMobileAgent::TestOcCrash(); }
void wf_testOomCrashAdapter(void) { WrenfallMobileAgent::TestOomCrash(); }
void wf_testJavaCrashAdapter(void) { WrenfallMobileAgent::TestJavaCrash(); }
void wf_testANRAdapter(void) { WrenfallMobileAgent::TestANR(); }
void wf_testUseAfterFreeAdapter(void) { WrenfallMobileAgent::testUseAfterFree(); }

void wf_testcase_abort(void) {
  // Logged before the abort, because std::abort raises SIGABRT and does not return; it also skips
  // atexit handlers and static destructors.
  platform::NSLog("[Wrenfall] wf_testcase_abort");
  std::abort();
}

}  // extern "C"
