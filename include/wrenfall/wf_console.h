/* The console module's C interface (libwf.so): the functions a console game
   calls, and the module's start and stop entry points. The game initialises
   once with its app id, may set its version, user id and values, keeps log
   lines, and reports the exceptions it catches; each report carries the
   recent kept log lines and the key/values, and is sent by the module's own
   worker thread. No call waits for the network.

     _WrenfallInit("my-app-id", false, 0);
     WF_SetUserValue("level", "3");
     WF_PrintLog(1, "net", "socket closed");
     WF_ReportException(4, "NullReferenceException", "reason", "stack", NULL, false);

   Every function is thread-safe and never throws; none is async-signal-safe. */
#ifndef WRENFALL_CONSOLE_WF_CONSOLE_H
#define WRENFALL_CONSOLE_WF_CONSOLE_H

#include <stdbool.h>
#include <stddef.h>

#define WF_CONSOLE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

WF_CONSOLE_EXPORT int module_start(size_t args, const void* argp);
WF_CONSOLE_EXPORT int module_stop(size_t args, const void* argp);

/* 1, or -1 for a null app id. */
WF_CONSOLE_EXPORT int _WrenfallInit(const char* appId, bool debug, int unused);
WF_CONSOLE_EXPORT int WF_InitWithAppId(const char* appId);
WF_CONSOLE_EXPORT void WF_InitContext(const char* appId, const char* appVersion);
WF_CONSOLE_EXPORT void _WrenfallReportException(int type, const char* name, const char* reason,
                                                const char* stackTrace, const char* extra, bool flag);
WF_CONSOLE_EXPORT void WF_ReportException(int type, const char* name, const char* reason, const char* stackTrace,
                                          const char* extra, bool flag);
WF_CONSOLE_EXPORT void _WrenfallDefaultConfig(const char* unused, const char* appVersion, const char* userId);
WF_CONSOLE_EXPORT void _WrenfallSetUserId(const char* userId);
WF_CONSOLE_EXPORT void WF_SetUserId(const char* userId);
WF_CONSOLE_EXPORT void _WrenfallSetAppVersion(const char* appVersion);
WF_CONSOLE_EXPORT void WF_SetAppVersion(const char* appVersion);
WF_CONSOLE_EXPORT void _WrenfallEnableDebugMode(bool enable);
WF_CONSOLE_EXPORT void WF_EnableDebugMode(bool enable);
WF_CONSOLE_EXPORT void _WrenfallsetErrorUploadInterval(int seconds);
WF_CONSOLE_EXPORT void WF_SetErrorUploadInterval(int seconds);
WF_CONSOLE_EXPORT void _WrenfallsetErrorUploadEnable(bool enable);
WF_CONSOLE_EXPORT void WF_SetErrorUploadEnable(bool enable);
WF_CONSOLE_EXPORT void _WrenfallsetHbxSrcId(int id);
WF_CONSOLE_EXPORT void WF_SetUserValue(const char* key, const char* value);
/* An https URL; a plain http one is sent over https; a null one changes nothing.
   Takes effect at the next initialisation. */
WF_CONSOLE_EXPORT void WF_SetCrashServerUrl(const char* url);
/* Levels 1 (error) to 5 (verbose); kept when at most the configured level (2). */
WF_CONSOLE_EXPORT void WF_PrintLog(int level, const char* tag, const char* message);
/* The game's own log file, whose last 1 MiB each report carries; null changes nothing. */
WF_CONSOLE_EXPORT void WF_SetLogPath(const char* path);
WF_CONSOLE_EXPORT void WF_SetDeviceId(const char* deviceId);
WF_CONSOLE_EXPORT void WF_ConfigCrashReporter(int level);
/* Does not return: a native fault. */
WF_CONSOLE_EXPORT void WF_TestNativeCrash(void);

#ifdef __cplusplus
}
#endif

#endif
