// The exports of libwf.so. Each _Wrenfall function and its WF_ twin run the
// same steps; nothing thrown inside leaves through them.
#include <cstdint>

#include "console/WrenfallAgent.h"
#include "console/console_debug.h"
#include "wrenfall/wf_console.h"

using Altocum::Wrenfall::debugLog;
using Altocum::Wrenfall::WrenfallAgent;

namespace {

// Runs f at once and swallows whatever it throws. The lambdas passed in capture by reference,
// which works only because f has finished before guarded returns. They call agent() inside f, so a
// throw from getInstance is caught as well.
template <typename F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    // Out of memory inside the module: the game goes on without this call.
  }
}

WrenfallAgent* agent() { return WrenfallAgent::getInstance(); }

// Null for %s is undefined in printf-style formatting, so a null string is shown as text instead.
const char* shown(const char* text) { return text ? text : "(null)"; }

// Shared by the two report exports. The name, reason and stack are logged, extra and flag are not,
// and null pointers go on to the agent unchanged.
void reportException(int type, const char* name, const char* reason, const char* stack, const char* extra,
                     bool flag) {
  WF_CONSOLE_DEBUG("error info: name is %s\n", shown(name));
  WF_CONSOLE_DEBUG("error info: reason is %s\n", shown(reason));
  WF_CONSOLE_DEBUG("error info: stackTrace is %s\n", shown(stack));
  guarded([&] { agent()->reportException(type, name, reason, stack, extra, flag); });
}

// An empty id is passed on, while null stops here after the debug line. The debug text is the same
// whichever of the two exports was called.
void setUserId(const char* userId) {
  WF_CONSOLE_DEBUG("_WrenfallSetUserId id is %s\n", shown(userId));
  if (userId) guarded([&] { agent()->setUserId(userId); });
}

// An empty version is dropped like a null one. WF_InitContext passes false where this passes true,
// so the two calls are not interchangeable.
void setAppVersion(const char* appVersion) {
  WF_CONSOLE_DEBUG("_WrenfallSetAppVersion appVer is %s\n", shown(appVersion));
  if (appVersion && *appVersion) guarded([&] { agent()->setAppVersion(appVersion, true); });
}

// The number is only widened to 64 bits: zero and negative values reach the agent as they are.
void setErrorUploadInterval(int seconds) {
  WF_CONSOLE_DEBUG("_WrenfallsetErrorUploadInterval setErrorUploadInterval is %d\n", seconds);
  guarded([&] { agent()->setErrorUploadInterval(static_cast<int64_t>(seconds)); });
}

void setErrorUploadEnable(bool enable) {
  WF_CONSOLE_DEBUG("_WrenfallsetErrorUploadEnable \n");
  guarded([&] { agent()->setErrorUploadEnable(enable); });
}

}  // namespace

extern "C" {

// Loading and unloading do no work here; both report 0 and ignore their arguments.
int module_start(size_t, const void*) { return 0; }
int module_stop(size_t, const void*) { return 0; }

// debug can switch the debug lines on but not off: false leaves an earlier setting as it is. It is
// stored first so that it already applies to the lines of this call. The third argument is
// ignored.
int _WrenfallInit(const char* appId, bool debug, int) {
  if (debug) debugLog.store(true);
  if (!appId) {
    WF_CONSOLE_DEBUG("Init Wrenfall failed, because of empty appid.\n");
    return -1;
  }
  guarded([&] { agent()->InitContext(appId); });
  WF_CONSOLE_DEBUG("Init Wrenfall finished\n");
  return 1;
}

int WF_InitWithAppId(const char* appId) { return _WrenfallInit(appId, false, 0); }

void WF_InitContext(const char* appId, const char* appVersion) {
  // The result is not looked at: a null appId skips InitContext, but a non-empty version is still
  // passed on.
  _WrenfallInit(appId, false, 0);
  if (appVersion && *appVersion) guarded([&] { agent()->setAppVersion(appVersion, false); });
}

void _WrenfallReportException(int type, const char* name, const char* reason, const char* stackTrace,
                              const char* extra, bool flag) {
  reportException(type, name, reason, stackTrace, extra, flag);
}

void WF_ReportException(int type, const char* name, const char* reason, const char* stackTrace, const char* extra,
                        bool flag) {
  reportException(type, name, reason, stackTrace, extra, flag);
}

// The first argument is ignored. Version and user id are needed together: if one is null, neither
// is passed on, while an empty text counts as given.
void _WrenfallDefaultConfig(const char*, const char* appVersion, const char* userId) {
  WF_CONSOLE_DEBUG("_WrenfallDefaultConfig\n");
  if (appVersion && userId) {
    guarded([&] { agent()->DefaultConfig(appVersion, userId); });
    WF_CONSOLE_DEBUG("_WrenfallDefaultConfig success.\n");
  } else {
    WF_CONSOLE_DEBUG("_WrenfallDefaultConfig failed.\n");
  }
}

void _WrenfallSetUserId(const char* userId) { setUserId(userId); }
void WF_SetUserId(const char* userId) { setUserId(userId); }
void _WrenfallSetAppVersion(const char* appVersion) { setAppVersion(appVersion); }
void WF_SetAppVersion(const char* appVersion) { setAppVersion(appVersion); }
// Stores the value as given, so unlike _WrenfallInit this can also turn the debug lines off.
void _WrenfallEnableDebugMode(bool enable) { debugLog.store(enable); }
void WF_EnableDebugMode(bool enable) { debugLog.store(enable); }
void _WrenfallsetErrorUploadInterval(int seconds) { setErrorUploadInterval(seconds); }
void WF_SetErrorUploadInterval(int seconds) { setErrorUploadInterval(seconds); }
void _WrenfallsetErrorUploadEnable(bool enable) { setErrorUploadEnable(enable); }
void WF_SetErrorUploadEnable(bool enable) { setErrorUploadEnable(enable); }

void _WrenfallsetHbxSrcId(int id) {
  guarded([&] { agent()->setHbxSrcId(id); });
}

void WF_SetUserValue(const char* key, const char* value) {
  guarded([&] { agent()->setUserValue(key, value); });
}

void WF_SetCrashServerUrl(const char* url) {
  WF_CONSOLE_DEBUG("_WrenfallSetCrashServerUrl \n");
  guarded([&] { agent()->setServerUrl(url); });
}

void WF_PrintLog(int level, const char* tag, const char* message) {
  WF_CONSOLE_DEBUG("WF_PrintLog \n");
  guarded([&] { agent()->printLog(level, tag, message); });
}

void WF_SetLogPath(const char* path) {
  WF_CONSOLE_DEBUG("WF_SetLogPath \n");
  guarded([&] { agent()->setLogPath(path); });
}

void WF_SetDeviceId(const char* deviceId) {
  guarded([&] { agent()->setDeviceId(deviceId); });
}

void WF_ConfigCrashReporter(int level) { agent()->configCrashReporter(level); }

void WF_TestNativeCrash(void) {
  // A store to an address that is never mapped (below the kernel's lowest
  // mappable page); volatile, so that no optimiser drops or moves it.
  *reinterpret_cast<volatile int32_t*>(static_cast<uintptr_t>(40000)) = 5;
  // __builtin_trap does not return, so the function ends here even if the store had no effect.
  __builtin_trap();
}

}  // extern "C"
