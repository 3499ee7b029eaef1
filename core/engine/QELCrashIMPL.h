// QEL::QELCrashIMPL: the channel-routed layer under the engine wrapper
// (QEL::QELCrash) and the agent (Altocum::Wrenfall::WrenfallMobileAgent).
// Every operation takes a channel name, finds the class "<channel>Plugin" in
// the object runtime, checks that its object is a QELCrashDelegate that
// responds to the operation's selector, converts the arguments and calls the
// method. Nothing links against the plug-in class: without it every
// operation does nothing and answers its default ("" texts, false, 0, -1).
//
//   QEL::QELCrashIMPL::SetUserId("Wrenfall", "player-42");
//   std::string uuid = QEL::QELCrashIMPL::GetCrashUuid("Wrenfall");
//
// Text arguments that are not valid UTF-8 reach the plug-in as nullopt.
// Stateless and lock-free; exceptions thrown by the plug-in object reach the
// caller (the exported functions catch them). Not for signal handlers.
//
// QELUtilsIOS converts the wrapper's pair vector to a dictionary and a
// dictionary to JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/engine/QELCrashDelegate.h"
#include "wrenfall/platform/value.h"
#include "wrenfall/QELTypes.h"

namespace QEL {

class QELCrashIMPL {
 public:
  QELCrashIMPL() = delete;

  // The plug-in object of the channel, or null when no class "<channel>Plugin"
  // exists (or it makes no object). Looked up on every call, never cached.
  static std::shared_ptr<platform::objc::Object> getCrashObj(const std::string& channel);

  static void ConfigCallbackTypeBeforeInit(const std::string& channel, int callbackType);
  static void ConfigCrashHandleTimeout(const std::string& channel, int seconds);
  static bool Init(const std::string& channel, const std::string& appId,
                   bool unexpectedTerminatingDetectionEnable, bool debugMode,
                   const std::string& serverUrl);
  // True when the start was sent to the plug-in.
  static bool InitWithAppId(const std::string& channel, const std::string& appId, bool unused);
  static void SetUserId(const std::string& channel, const std::string& userId);
  static void SetUserSceneTag(const std::string& channel, const std::string& sceneTag, bool upload);
  static void SetAppId(const std::string& channel, const std::string& appId);
  static void LogInfo(const std::string& channel, int level, const std::string& tag, const std::string& log);
  static void SetUserValue(const std::string& channel, const std::string& key, const std::string& value);
  static void ReportException(const std::string& channel, int type, const std::string& name,
                              const std::string& reason, const std::string& stack,
                              const QELVector<QELKVPair, 16>& extras, const std::string& extraInfoJson, bool quit,
                              int dumpType, const std::string& attachmentPath);
  // Falls back to the form without option (the option dropped) when the
  // plug-in lacks the optioned method.
  static void ReportException(const std::string& channel, int type, const std::string& name,
                              const std::string& reason, const std::string& stack,
                              const QELVector<QELKVPair, 16>& extras, const std::string& extraInfoJson, bool quit,
                              int dumpType, const std::string& attachmentPath, int reportOption);
  // Always to the channel "Wrenfall".
  static void ReportLogInfo(const std::string& messageType, const std::string& message);
  static void SetIsAppForeground(const std::string& channel, bool foreground);
  static void SetAppVersion(const std::string& channel, const std::string& version);
  static void ConfigDefaultBeforeInit(const std::string& channel, const std::string& appChannel,
                                      const std::string& appVersion, const std::string& userId, long delay);
  static void ConfigCrashServerUrlBeforeInit(const std::string& channel, const std::string& serverUrl);
  static void ConfigCrashReporterLogLevelBeforeInit(const std::string& channel, int level);
  static void ConfigDebugModeBeforeInit(const std::string& channel, bool debugMode);
  static void LogRecord(const std::string& channel, int level, const std::string& message);
  static void CloseCrashReport(const std::string& channel);
  static void StartCrashReport(const std::string& channel);
  static void SetLogPath(const std::string& channel, const std::string& path);
  static long GetCrashThreadId(const std::string& channel);
  static void SetAppDeviceId(const std::string& channel, const std::string& deviceId);
  static std::string GetBackendDeviceId(const std::string& channel);
  static void SetCustomizedMatchID(const std::string& channel, const std::string& matchId);
  static std::string GetSDKSessionID(const std::string& channel);
  static std::string GetCrashUuid(const std::string& channel);
  static bool IsLastSessionCrash(const std::string& channel);
  static std::string GetLastSessionUserId(const std::string& channel);
  static int getExceptionType(const std::string& channel, const std::string& name);
  static void setServerEnv(const std::string& channel, const std::string& env);
  static void setEngineInfo(const std::string& channel, const std::string& version, const std::string& buildConfig,
                            const std::string& language, const std::string& locale);
  static void enableDetailedPageTracing(const std::string& channel, bool enable);
  static void useSavedUserId(const std::string& channel, bool use);
  static void SetOomLogPath(const std::string& channel, const std::string& path);
  static void ReportJank(const std::string& channel, int type, const std::string& name, const std::string& reason,
                         const std::string& stack, const std::string& extraInfoJson, int reportOption,
                         const std::string& attachmentPath);
  static void setEngineMainThread(const std::string& channel);
  static void EnableMallocLogger(const std::string& channel, bool enable, bool withNormalException);
  static void ReportStuck(const std::string& channel, int threadIndex, int maxChecks, long checkInterval,
                          const std::string& name, const std::string& message, const std::string& extraInfo,
                          int dumpType, const std::string& attachmentPath);
  static bool GetStackTrace(const std::string& channel, int tid, char* buffer, unsigned long length);
  static void SetMemoryNearLimitCallback(const std::string& channel, uint64_t memoryThresholdBytes,
                                         int64_t memoryLimitBytes, double timeIntervalSeconds,
                                         void (*callback)(uint64_t, uint64_t));

  // Accepted for engines written for other platforms; they do nothing.
  static void SetDeviceId(const std::string& channel, const std::string& deviceId);
  static void SetDeviceModel(const std::string& channel, const std::string& model);
  static void SetGameType(const std::string& channel, int gameType);
  static void SetUploadThreadNum(const std::string& channel, int count);
  static void SetCatchMultiSignal(const std::string& channel, bool enable);
  static void SetUnwindExtraStack(const std::string& channel, bool enable);
  static void SetLogcatBufferSize(const std::string& channel, int size);
  static void startDumpRoutine(const std::string& channel, int a, int b, long c, long d, int e, bool f,
                               const std::string& g);
  static void startMonitorFdCount(const std::string& channel, int a, int b, int c);
  static void setEnableGetPackageInfo(const std::string& channel, bool enable);
  static void setGpuInfo(const std::string& channel, const std::string& a, const std::string& b,
                         const std::string& c);
  static void setIsOpengles(const std::string& channel, bool isOpengles);
  static void TestJavaCrash(const std::string& channel);
  static void TestANR(const std::string& channel);
  static void testUseAfterFree(const std::string& channel);
  static bool checkFdCount(const std::string& channel, int a, int b, bool c);

  // ---- crash tests ----
  // Aborts the process (SIGABRT).
  [[noreturn]] static void TestNativeCrash(std::string channel);
  // Raises a platform range exception that nothing catches.
  [[noreturn]] static void TestOcCrash(const std::string& channel);
  // Starts a detached thread that logs 512 steps, 1.2 s apart, then ends.
  static void TestOomCrash(const std::string& channel);
};

class QELUtilsIOS {
 public:
  // In index order: a later pair with the same key replaces an earlier one.
  // Bytes that are not valid UTF-8 become "[invalid-utf8]".
  static WFValue dictFromKVVector(const QELVector<QELKVPair, 16>* pairs);
  static WFValue dictFromKVMap(const std::map<std::string, std::string>* map);
  // "{}" for null, a non-object, or a value that cannot be serialised.
  static std::string jsonStringFromDict(const WFValue* dict, bool prettyPrint);
};

// One thread's text as the plug-in receives it: nullopt when not valid UTF-8.
std::optional<std::string> QELTextFromStdString(const std::string& text);

}  // namespace QEL
