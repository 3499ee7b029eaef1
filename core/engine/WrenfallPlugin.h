// WrenfallPlugin: the object through which an engine drives the SDK. The
// channel-routed layer (QEL::QELCrashIMPL) finds it by the class name
// "WrenfallPlugin" and calls its QELCrashDelegate methods; the plug-in keeps
// what the engine sets before the start in WrenfallBeforeInitConfig, starts
// the SDK with a WrenfallConfig built from it, turns the engine's report calls
// into the public report calls (Lua and JavaScript errors through a text
// parser with a repeat filter) and forwards the rest to the public interface.
// It is the configuration's WrenfallDelegate, so the report pipeline's
// attachment requests reach it; it answers them through the observer registry
// of QEL::QELCrash, which the engine bridge turns into engine callbacks 1012
// (attachment text), 1013 (log file path) and 1014 (upload result).
//
//   auto& plugin = WrenfallPlugin::sharedInstance();
//   plugin.configCallbackTypeBeforeInit(0x10);
//   plugin.configCrashServerUrlBeforeInit(std::string("http://127.0.0.1:8080"));
//   plugin.initWithAppId(std::string("1234567890"));
//   plugin.reportException(6, std::nullopt, std::string("[string \"main\"]:3: boom"),
//                          std::string("stack traceback:\n\tmain.lua:3"), std::nullopt,
//                          false, 0, std::nullopt);                  // script-error path
//
// Engine calls arrive on any engine thread; the delegate answers run on the
// report pipeline's threads (also while a crash is handled). Nothing here
// throws; nothing here is for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/QELCrashDelegate.h"
#include "wrenfall/platform/value.h"
#include "wrenfall/WrenfallDelegate.h"

// What the engine sets before the start; read by WrenfallPlugin::initWithAppId.
// One instance for the process. Every accessor is thread-safe.
class WrenfallBeforeInitConfig {
 public:
  static WrenfallBeforeInitConfig& sharedInstance();

  bool isRunInDebugMode() const;
  void setRunInDebugMode(bool v);
  uint64_t appReportLogLevel() const;
  void setAppReportLogLevel(uint64_t v);
  // -1 (all bits) until the engine sets one.
  int32_t callbackType() const;
  void setCallbackType(int32_t v);
  // Seconds; 2 until the engine sets one.
  int32_t crashHandleTimeout() const;
  void setCrashHandleTimeout(int32_t v);
  std::optional<std::string> appChannel() const;
  void setAppChannel(std::optional<std::string> v);
  std::optional<std::string> appVersion() const;
  void setAppVersion(std::optional<std::string> v);
  std::optional<std::string> crashServerUrl() const;
  void setCrashServerUrl(std::optional<std::string> v);
  std::optional<std::string> logPath() const;
  void setLogPath(std::optional<std::string> v);
  std::optional<std::string> oomLogPath() const;
  void setOomLogPath(std::optional<std::string> v);
  // The repeat filter's last stack text.
  std::optional<std::string> latestStackTrace() const;
  void setLatestStackTrace(std::optional<std::string> v);

  // Back to the initial values (tests).
  void resetForTesting();

 private:
  WrenfallBeforeInitConfig() = default;

  mutable std::mutex mutex_;
  bool runInDebugMode_ = false;
  uint64_t appReportLogLevel_ = 3;
  int32_t callbackType_ = -1;
  int32_t crashHandleTimeout_ = 2;
  std::optional<std::string> appChannel_;
  std::optional<std::string> appVersion_;
  std::optional<std::string> crashServerUrl_;
  std::optional<std::string> logPath_;
  std::optional<std::string> oomLogPath_;
  std::optional<std::string> latestStackTrace_;
};

class WrenfallPlugin final : public QELCrashDelegate, public WrenfallDelegate {
 public:
  // The one instance; created on first use and never destroyed, because the
  // SDK's configuration keeps it as its delegate for the life of the process.
  static WrenfallPlugin& sharedInstance();
  // The same instance as the object runtime hands it out (not owning).
  static std::shared_ptr<WrenfallPlugin> sharedObject();

  // Answers every selector of the protocol: the plug-in implements them all.
  bool respondsToSelector(const std::string& selector) const override;

  // ---- before the start ----
  void configCallbackTypeBeforeInit(int32_t callbackType) override;
  void configCrashHandleTimeout(int32_t seconds) override;
  // The unexpected-termination flag is not used.
  void initCrashReport(const Text& appId, bool unexpectedTerminatingDetectionEnable, bool debugMode,
                       const Text& serverUrl) override;
  void configCrashServerUrlBeforeInit(const Text& url) override;
  // The user and the delay have no effect.
  void configDefaultBeforeInit(const Text& channel, const Text& version, const Text& user, int64_t delay) override;
  void configCrashReporterLogLevelBeforeInit(int32_t level) override;
  void configDebugModeBeforeInit(bool debugMode) override;
  void setAppVersion(const Text& version) override;
  void setOomLogPath(const Text& path) override;
  // After the start also the public attachment path.
  void setLogPath(const Text& path) override;

  // ---- start ----
  // An id that is empty after trimming does nothing.
  void initWithAppId(const Text& appId) override;
  bool isInitialized() const;

  // ---- user data and logs ----
  void setUserId(const Text& userId) override;
  void setUserSceneTag(const Text& tag, bool isUpload) override;
  // Only logs: the application id takes effect through initWithAppId.
  void setAppId(const Text& appId) override;
  void setUserData(const Text& key, const Text& value) override;
  void setAppDeviceId(const Text& deviceId) override;
  void setCustomizedMatchID(const Text& matchId) override;
  // Level 0..5 passed on, any other as 0.
  void reportLog(int32_t level, const Text& tag, const Text& log) override;
  // A message that is empty after trimming is dropped.
  void logRecord(int32_t level, const Text& message) override;

  // ---- reports ----
  // Without option: an extInfo of the one entry "Extra" takes the
  // script-error path with that entry as its extras text.
  void reportException(int32_t category, const Text& exceptionName, const Text& exceptionMsg,
                       const Text& exceptionStack, const std::optional<WFValue>& extInfo,
                       const Text& extInfoJsonStr, bool quit, int32_t dumpNativeType,
                       const Text& errorAttachmentPath) override;
  // With option: never the script-error path; option bit 0x20 adds 0x10.
  void reportException(int32_t category, const Text& exceptionName, const Text& exceptionMsg,
                       const Text& exceptionStack, const std::optional<WFValue>& extInfo,
                       const Text& extInfoJsonStr, bool quit, int32_t dumpNativeType,
                       const Text& errorAttachmentPath, int32_t reportInfoOption) override;
  // The script-error path for Lua and JavaScript errors: extras text to
  // dictionary, repeat filter, name from the reason or the stack, stack lines
  // filtered.
  void reportException(int32_t category, const Text& name, const Text& reason, const Text& stackTrace,
                       const Text& extras, bool quit, int32_t dumpNativeType, const Text& errorAttachmentPath);
  void reportLogInfo(const Text& messageType, const Text& msg) override;
  // The category is not used.
  void reportJank(int32_t category, const Text& exceptionName, const Text& exceptionMsg,
                  const Text& exceptionStack, const Text& extInfoJsonStr, int32_t reportInfoOption,
                  const Text& jankAttachmentPath) override;

  // ---- forwarded to the public interface ----
  void reportStuckWithThreadIndex(int32_t threadIndex, int32_t maxChecks, double checkInterval, const Text& name,
                                  const Text& message, const Text& extraInfo, int32_t dumpNativeType,
                                  const Text& attachPath) override;
  bool getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length) override;
  void setEngineMainThread() override;
  void enableMallocLogger(bool enable, bool withNormalException) override;
  void setMemoryNearLimitCallback(std::function<void(uint64_t, uint64_t)> callback, uint64_t memoryThresholdBytes,
                                  int64_t memoryLimitBytes, double timeIntervalSeconds) override;
  void closeCrashReport() override;
  void reregisterCrashHandler() override;
  int64_t getCrashThreadId() override;
  bool isLastSessionCrash() override;
  Text getLastSessionUserId() override;
  int32_t getExceptionType(const Text& name) override;
  void setServerEnv(const Text& env) override;
  void setEngineInfo(const Text& version, const Text& buildConfig, const Text& language,
                     const Text& locale) override;
  void enableDetailedPageTracing(bool enable) override;
  Text getBackendDeviceId() override;
  Text getSDKSessionID() override;
  // The empty text when there is none.
  Text getCrashUUID() override;
  // These do nothing.
  void setIsAppForeground(bool foreground) override;
  void useSavedUserId(bool use) override;

  // ---- WrenfallDelegate: answered through the observer registry ----
  bool respondsToAttachmentForException() const override { return true; }
  // Engine callback 1012 (or the text the thread stored with SetCallBackMsg);
  // at most 131071 bytes.
  std::optional<std::string> attachmentForException(const platform::Exception* exception,
                                                    int64_t callbackType) override;
  bool respondsToAttachmentLogPathForExceptionType() const override { return true; }
  // Engine callback 1013; at most 1022 bytes.
  std::optional<std::string> attachmentLogPathForExceptionType(int64_t exceptionType) override;
  bool respondsToAttachmentLogUploadResultForExceptionType() const override { return true; }
  // Engine callback 1014.
  void attachmentLogUploadResultForExceptionType(int64_t exceptionType, int32_t result) override;

  // ---- utilities ----
  // True for nullopt and the empty text; with cleaning also for a text of
  // only white space and newlines.
  static bool stringIsEmpty(const Text& text, bool shouldCleanWhiteSpace);
  // The repeat filter: true when the same stack text arrived 6 times or more
  // in a row before this one. Shared by all callers; runs on the serial queue
  // "com.wrenfall.checkStacktraceQueue".
  bool checkShouldIgnore(const Text& stackTrace);
  // "" gives nullopt; a JSON object text gives that object; anything else
  // the dictionary {"Extra": text}.
  static std::optional<WFValue> dictionaryFromText(const Text& text);
  // Lines that are empty or hold "stack traceback:" or "cocos/init.lua" are
  // dropped, the rest trimmed and each followed by "\n"; the first kept line
  // is `firstKept`. nullopt when no line survives.
  static std::optional<std::string> filterStack(const std::string& stack, std::string* firstKept);

  // Forgets the initialized flag and the repeat count (tests).
  static void resetForTesting();

 private:
  WrenfallPlugin() = default;
};
