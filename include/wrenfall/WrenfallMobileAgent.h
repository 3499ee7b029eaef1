// Altocum::Wrenfall::WrenfallMobileAgent: the C++ agent an engine calls
// instead of the exported C functions. Static methods only; zero-terminated
// texts in (null allowed: it counts as "" unless a method says otherwise),
// forwarded to the plug-in object of the channel "Wrenfall".
//
//   using Altocum::Wrenfall::WrenfallMobileAgent;
//   WrenfallMobileAgent::ConfigDebugMode(true);
//   WrenfallMobileAgent::ConfigCrashServerUrl("https://collector.example.com");
//   WrenfallMobileAgent::InitWithAppId("1234567890", false);   // once per process
//   WrenfallMobileAgent::SetUserId("player-42");
//   WrenfallMobileAgent::ReportException(4, "NullReferenceException", "boom", "at Player.Update()",
//                                        nullptr, false, 0, nullptr);
//   char uuid[64];
//   WrenfallMobileAgent::GetCrashUuid(uuid, sizeof uuid);
//
// The before-init settings (Config..., SetLogPath, SetOomLogPath) reach the
// start configuration only when they come before InitWithAppId. No method
// throws; none is for signal handlers. TestNativeCrash and TestOcCrash end
// the process on purpose.
#pragma once

#include <cstdint>

#include "wrenfall/WrenfallExport.h"

namespace Altocum::Wrenfall {

// Log levels as the plug-in reads them: 0..5.
using LogSeverity = int;

class WF_EXPORT WrenfallMobileAgent {
 public:
  WrenfallMobileAgent() = delete;

  // ---- before the start ----
  // True also switches the wrapper's log lines on.
  static void ConfigDebugMode(bool debugMode);
  static void ConfigCallbackType(int32_t callbackType);
  static void ConfigCrashReporter(int32_t level);
  static void ConfigDefault(const char* appChannel, const char* appVersion, const char* userId, long delay);
  static void ConfigCrashServerUrl(const char* serverUrl);
  static void SetLogPath(const char* path);
  static void SetOomLogPath(const char* path);

  // ---- start ----
  // Once per process: a null id does nothing (and a later call may still
  // start); after the first call with an id, later calls do nothing.
  static void InitWithAppId(const char* appId, bool unused);

  // ---- user and session data ----
  static void SetUserId(const char* userId);
  static void SetScene(const char* scene, bool upload);
  // A null key or value is refused with a log line.
  static void AddSceneData(const char* key, const char* value);
  static void SetAppVersion(const char* version);
  static void SetCustomizedDeviceID(const char* deviceId);
  static void SetCustomizedMatchID(const char* matchId);
  static void setServerEnv(const char* env);
  static void setEngineInfo(const char* version, const char* buildConfig, const char* language, const char* locale);
  static void enableDetailedPageTracing(bool enable);
  static void useSavedUserId(bool use);
  static void setEngineMainThread();
  static void EnableMallocLogger(bool enable, bool withNormalException);
  static void SetMemoryNearLimitCallback(uint64_t memoryThresholdBytes, int64_t memoryLimitBytes,
                                         double timeIntervalSeconds, void (*callback)(uint64_t, uint64_t));

  // ---- reports ----
  // printf-style; the formatted text becomes a log record of that level.
  static void PrintLog(LogSeverity level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void ReportLogInfo(const char* messageType, const char* message);
  // `extras`, when not null, travels as the single pair "Extra" -> extras.
  // Without a report option the option is 47.
  static void ReportExceptionPRV(int type, const char* name, const char* reason, const char* stack,
                                 const char* extras, const char* extraInfoJson, bool quit, int dumpType,
                                 const char* attachmentPath, int reportOption);
  static void ReportExceptionPRV(int type, const char* name, const char* reason, const char* stack,
                                 const char* extras, const char* extraInfoJson, bool quit, int dumpType,
                                 const char* attachmentPath);
  static void ReportException(int type, const char* name, const char* reason, const char* stack, const char* extras,
                              bool quit, int dumpType, const char* attachmentPath);
  static void ReportException(int type, const char* name, const char* reason, const char* stack, const char* extras,
                              bool quit, int dumpType, const char* attachmentPath, int reportOption);
  static void ReportExceptionJson(int type, const char* name, const char* reason, const char* stack,
                                  const char* extraInfoJson, int dumpType, const char* attachmentPath);
  static void ReportExceptionJson(int type, const char* name, const char* reason, const char* stack,
                                  const char* extraInfoJson, int dumpType, const char* attachmentPath,
                                  int reportOption);
  static void ReportJank(int type, const char* name, const char* reason, const char* stack, const char* extraInfoJson,
                         int reportOption, const char* attachmentPath);
  static void ReportStuck(int threadIndex, int maxChecks, long checkInterval, const char* name, const char* message,
                          const char* extraInfo, int dumpType, const char* attachmentPath);

  // ---- crash handling ----
  static void CloseCrashReport();
  static void StartCrashReport();
  static void RestartCrashReport();
  static long GetCrashThreadId();
  static bool IsLastSessionCrash();
  static int getExceptionType(const char* name);
  // One thread's stack (a system thread id) as text into `buffer`.
  static bool GetStackTrace(int tid, char* buffer, unsigned long length);

  // ---- copy-out getters: at most length - 1 bytes and a terminator ----
  static void GetSDKDefinedDeviceID(char* buffer, int length);
  static void GetSDKSessionID(char* buffer, int length);
  static void GetCrashUuid(char* buffer, int length);
  static void GetLastSessionUserId(char* buffer, int length);

  // "ALTOCUM_VERSION_WRENFALL_4.3.14.1107"
  static const char* GetWfVersion();

  // ---- accepted for engines written for other platforms; they do nothing ----
  static void SetGameType(int gameType);
  static void SetDeviceId(const char* deviceId);
  static void SetDeviceModel(const char* model);
  static void setGpuInfo(const char* a, const char* b, const char* c);
  static void setIsOpengles(bool isOpengles);
  static void setEnableGetPackageInfo(bool enable);
  static void SetCatchMultiSignal(bool enable);
  static void SetUnwindExtraStack(bool enable);
  static void SetUploadThreadNum(int count);
  static void SetLogcatBufferSize(int size);
  static void startDumpRoutine(int a, int b, long c, long d, int e, bool f, const char* g);
  static void startMonitorFdCount(int a, int b, int c);
  // Always false.
  static bool checkFdCount(int a, int b, bool c);

  // ---- crash tests ----
  [[noreturn]] static void TestNativeCrash();
  [[noreturn]] static void TestOcCrash();
  // Starts a thread that logs 512 steps, 1.2 s apart, then ends by itself.
  static void TestOomCrash();
  static void TestJavaCrash();
  static void TestANR();
  static void testUseAfterFree();
};

}  // namespace Altocum::Wrenfall
