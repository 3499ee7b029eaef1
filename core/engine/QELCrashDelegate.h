// QELCrashDelegate: what a channel's plug-in object answers. The
// channel-routed layer (QELCrashIMPL) finds the object by class name
// ("<channel>Plugin") in the object runtime, checks that it is a
// QELCrashDelegate and that it responds to the operation's selector, and only
// then calls the method.
//
// Three methods are required; the other 39 are optional: their bodies here do
// nothing, and a class says which ones it implements through
// respondsToSelector (call the base for the rest, which answers the required
// ones):
//
//   class MyPlugin : public QELCrashDelegate {
//    public:
//     void configCallbackTypeBeforeInit(int32_t t) override { ... }
//     void configCrashHandleTimeout(int32_t s) override { ... }
//     void initCrashReport(const std::optional<std::string>& appId, bool, bool debug,
//                          const std::optional<std::string>& url) override { ... }
//     void setUserId(const std::optional<std::string>& id) override { ... }
//     bool respondsToSelector(const std::string& sel) const override {
//       return sel == QELSelector::setUserId || QELCrashDelegate::respondsToSelector(sel);
//     }
//   };
//   WF_REGISTER_CLASS(MyPlugin, [] { return std::make_shared<MyPlugin>(); });
//
// Texts are std::optional: the routing layer passes nullopt for a text that
// is not valid UTF-8, as the plug-in may tell nil from empty. None of these
// is for signal handlers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/object_runtime.h"
#include "wrenfall/platform/value.h"

// The selectors, by their full names (what respondsToSelector is asked).
namespace QELSelector {
// required
inline constexpr const char* configCallbackTypeBeforeInit = "configCallbackTypeBeforeInit:";
inline constexpr const char* configCrashHandleTimeout = "configCrashHandleTimeout:";
inline constexpr const char* initCrashReport =
    "initCrashReport:unexpectedTerminatingDetectionEnable:debugMode:serverUrl:";
// optional, in declaration order
inline constexpr const char* reportLog = "reportLog:tag:log:";
inline constexpr const char* setUserData = "setUserData:value:";
inline constexpr const char* setUserId = "setUserId:";
inline constexpr const char* setAppId = "setAppId:";
inline constexpr const char* setUserSceneTag = "setUserSceneTag:isUpload:";
inline constexpr const char* reportException =
    "reportException:exceptionName:exceptionMsg:exceptionStack:extInfo:extInfoJsonStr:quit:dumpNativeType:"
    "errorAttachmentPath:";
inline constexpr const char* reportExceptionWithOption =
    "reportException:exceptionName:exceptionMsg:exceptionStack:extInfo:extInfoJsonStr:quit:dumpNativeType:"
    "errorAttachmentPath:reportInfoOption:";
inline constexpr const char* reportLogInfo = "reportLogInfo:msg:";
inline constexpr const char* setIsAppForeground = "setIsAppForeground:";
inline constexpr const char* setAppVersion = "setAppVersion:";
inline constexpr const char* initWithAppId = "initWithAppId:";
inline constexpr const char* configCrashServerUrlBeforeInit = "configCrashServerUrlBeforeInit:";
inline constexpr const char* configDefaultBeforeInit = "configDefaultBeforeInit:version:user:delay:";
inline constexpr const char* configCrashReporterLogLevelBeforeInit = "configCrashReporterLogLevelBeforeInit:";
inline constexpr const char* configDebugModeBeforeInit = "configDebugModeBeforeInit:";
inline constexpr const char* logRecord = "logRecord:message:";
inline constexpr const char* setLogPath = "setLogPath:";
inline constexpr const char* closeCrashReport = "closeCrashReport";
inline constexpr const char* reregisterCrashHandler = "reregisterCrashHandler";
inline constexpr const char* getCrashThreadId = "getCrashThreadId";
inline constexpr const char* setAppDeviceId = "setAppDeviceId:";
inline constexpr const char* getBackendDeviceId = "getBackendDeviceId";
inline constexpr const char* setCustomizedMatchID = "setCustomizedMatchID:";
inline constexpr const char* getSDKSessionID = "getSDKSessionID";
inline constexpr const char* getCrashUUID = "getCrashUUID";
inline constexpr const char* getLastSessionUserId = "getLastSessionUserId";
inline constexpr const char* isLastSessionCrash = "isLastSessionCrash";
inline constexpr const char* getExceptionType = "getExceptionType:";
inline constexpr const char* setServerEnv = "setServerEnv:";
inline constexpr const char* setEngineInfo = "setEngineInfo:buildConfig:language:locale:";
inline constexpr const char* enableDetailedPageTracing = "enableDetailedPageTracing:";
inline constexpr const char* useSavedUserId = "useSavedUserId:";
inline constexpr const char* setOomLogPath = "setOomLogPath:";
inline constexpr const char* reportJank =
    "reportJank:exceptionName:exceptionMsg:exceptionStack:extInfoJsonStr:reportInfoOption:jankAttachmentPath:";
inline constexpr const char* reportStuckWithThreadIndex =
    "reportStuckWithThreadIndex:maxChecks:checkInterval:name:message:extraInfo:dumpNativeType:attachPath:";
inline constexpr const char* getStackTraceWithTid = "getStackTraceWithTid:buffer:length:";
inline constexpr const char* setEngineMainThread = "setEngineMainThread";
inline constexpr const char* enableMallocLogger = "enableMallocLogger:withNormalException:";
inline constexpr const char* setMemoryNearLimitCallback =
    "setMemoryNearLimitCallback:memoryThresholdBytes:memoryLimitBytes:timeIntervalSeconds:";

inline constexpr std::array<const char*, 3> kRequired = {configCallbackTypeBeforeInit, configCrashHandleTimeout,
                                                         initCrashReport};
inline constexpr std::array<const char*, 39> kOptional = {
    reportLog,
    setUserData,
    setUserId,
    setAppId,
    setUserSceneTag,
    reportException,
    reportExceptionWithOption,
    reportLogInfo,
    setIsAppForeground,
    setAppVersion,
    initWithAppId,
    configCrashServerUrlBeforeInit,
    configDefaultBeforeInit,
    configCrashReporterLogLevelBeforeInit,
    configDebugModeBeforeInit,
    logRecord,
    setLogPath,
    closeCrashReport,
    reregisterCrashHandler,
    getCrashThreadId,
    setAppDeviceId,
    getBackendDeviceId,
    setCustomizedMatchID,
    getSDKSessionID,
    getCrashUUID,
    getLastSessionUserId,
    isLastSessionCrash,
    getExceptionType,
    setServerEnv,
    setEngineInfo,
    enableDetailedPageTracing,
    useSavedUserId,
    setOomLogPath,
    reportJank,
    reportStuckWithThreadIndex,
    getStackTraceWithTid,
    setEngineMainThread,
    enableMallocLogger,
    setMemoryNearLimitCallback,
};

inline bool isRequired(std::string_view selector) {
  for (const char* s : kRequired)
    if (selector == s) return true;
  return false;
}
inline bool isOptional(std::string_view selector) {
  for (const char* s : kOptional)
    if (selector == s) return true;
  return false;
}
}  // namespace QELSelector

class QELCrashDelegate : public platform::objc::Object {
 public:
  using Text = std::optional<std::string>;

  // Answers the required selectors; a class adds the optional ones it
  // implements.
  bool respondsToSelector(const std::string& selector) const override { return QELSelector::isRequired(selector); }

  // ---- required ----
  virtual void configCallbackTypeBeforeInit(int32_t callbackType) = 0;
  virtual void configCrashHandleTimeout(int32_t seconds) = 0;
  virtual void initCrashReport(const Text& appId, bool unexpectedTerminatingDetectionEnable, bool debugMode,
                               const Text& serverUrl) = 0;

  // ---- optional (declaration order of the protocol) ----
  virtual void reportLog(int32_t level, const Text& tag, const Text& log) {}
  virtual void setUserData(const Text& key, const Text& value) {}
  virtual void setUserId(const Text& userId) {}
  virtual void setAppId(const Text& appId) {}
  virtual void setUserSceneTag(const Text& tag, bool isUpload) {}
  // extInfo: a dictionary (JSON object), or nullopt for nil.
  virtual void reportException(int32_t category, const Text& exceptionName, const Text& exceptionMsg,
                               const Text& exceptionStack, const std::optional<WFValue>& extInfo,
                               const Text& extInfoJsonStr, bool quit, int32_t dumpNativeType,
                               const Text& errorAttachmentPath) {}
  virtual void reportException(int32_t category, const Text& exceptionName, const Text& exceptionMsg,
                               const Text& exceptionStack, const std::optional<WFValue>& extInfo,
                               const Text& extInfoJsonStr, bool quit, int32_t dumpNativeType,
                               const Text& errorAttachmentPath, int32_t reportInfoOption) {}
  virtual void reportLogInfo(const Text& messageType, const Text& msg) {}
  virtual void setIsAppForeground(bool foreground) {}
  virtual void setAppVersion(const Text& version) {}
  virtual void initWithAppId(const Text& appId) {}
  virtual void configCrashServerUrlBeforeInit(const Text& url) {}
  virtual void configDefaultBeforeInit(const Text& channel, const Text& version, const Text& user, int64_t delay) {}
  virtual void configCrashReporterLogLevelBeforeInit(int32_t level) {}
  virtual void configDebugModeBeforeInit(bool debugMode) {}
  virtual void logRecord(int32_t level, const Text& message) {}
  virtual void setLogPath(const Text& path) {}
  virtual void closeCrashReport() {}
  virtual void reregisterCrashHandler() {}
  virtual int64_t getCrashThreadId() { return -1; }
  virtual void setAppDeviceId(const Text& deviceId) {}
  virtual Text getBackendDeviceId() { return std::nullopt; }
  virtual void setCustomizedMatchID(const Text& matchId) {}
  virtual Text getSDKSessionID() { return std::nullopt; }
  virtual Text getCrashUUID() { return std::nullopt; }
  virtual Text getLastSessionUserId() { return std::nullopt; }
  virtual bool isLastSessionCrash() { return false; }
  virtual int32_t getExceptionType(const Text& name) { return 0; }
  virtual void setServerEnv(const Text& env) {}
  virtual void setEngineInfo(const Text& version, const Text& buildConfig, const Text& language,
                             const Text& locale) {}
  virtual void enableDetailedPageTracing(bool enable) {}
  virtual void useSavedUserId(bool use) {}
  virtual void setOomLogPath(const Text& path) {}
  virtual void reportJank(int32_t category, const Text& exceptionName, const Text& exceptionMsg,
                          const Text& exceptionStack, const Text& extInfoJsonStr, int32_t reportInfoOption,
                          const Text& jankAttachmentPath) {}
  virtual void reportStuckWithThreadIndex(int32_t threadIndex, int32_t maxChecks, double checkInterval,
                                          const Text& name, const Text& message, const Text& extraInfo,
                                          int32_t dumpNativeType, const Text& attachPath) {}
  virtual bool getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length) { return false; }
  virtual void setEngineMainThread() {}
  virtual void enableMallocLogger(bool enable, bool withNormalException) {}
  // A null function is the nil block.
  virtual void setMemoryNearLimitCallback(std::function<void(uint64_t, uint64_t)> callback,
                                          uint64_t memoryThresholdBytes, int64_t memoryLimitBytes,
                                          double timeIntervalSeconds) {}
};
