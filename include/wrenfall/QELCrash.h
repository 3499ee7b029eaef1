// QEL::QELCrash: the engine wrapper of the plug-in. Static operations that
// take the wrapper's value types and forward every call, with the channel
// "Wrenfall", to the plug-in object; and the observer registry through
// which the report pipeline asks the engine for data (attachment text, log
// file path) and tells it the attachment upload's result.
//
//   QEL::QELCrash::ConfigDebugModeBeforeInit(true);
//   QEL::QELCrash::ConfigCrashServerUrlBeforeInit("https://collector.example.com");
//   QEL::QELCrash::InitWithAppId("1234567890");
//   QEL::QELCrash::SetCrashObserver(&myObserver);   // not owned; keep it alive
//   QEL::QELCrash::ReportException(6, "LuaError", "[string \"main\"]:3: boom", "stack...", 0);
//
// Replacing an observer (SetCrashObserver / SetCrashLogObserver) waits until
// no observer invocation is running on any thread, so the old observer is out
// of use when it returns; called from inside an observer callback it does not
// wait (it would wait for itself), and other threads may then still be using
// the old observer.
//
// QEL::WFLogger (wrenfall/QELLogger.h) prints the wrapper layer's lines:
// nothing until debug mode is switched on (ConfigDebugModeBeforeInit(true)).
//
// No function here throws; none is for signal handlers.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "wrenfall/QELLogger.h"
#include "wrenfall/QELTypes.h"
#include "wrenfall/WrenfallExport.h"

namespace QEL {

class WF_EXPORT QELCrash {
 public:
  QELCrash() = delete;

  // ---- before the start ----
  static void ConfigCallbackTypeBeforeInit(int callbackType);
  static void ConfigCrashHandleTimeout(int seconds);
  // True also sets the wrapper logger to level 0 (debug).
  static void ConfigDebugModeBeforeInit(bool debugMode);
  static void ConfigCrashServerUrlBeforeInit(const QELString& serverUrl);
  static void ConfigDefaultBeforeInit(const QELString& appChannel, const QELString& appVersion,
                                      const QELString& userId, long delay);
  static void ConfigCrashReporterLogLevelBeforeInit(int level);

  // ---- start ----
  // Debug mode, then the server URL, then the start.
  static void Init(const QELString& appId, bool unexpectedTerminatingDetectionEnable, bool debugMode,
                   const QELString& serverUrl);
  static void InitWithAppId(const QELString& appId);

  // ---- user data and logs ----
  // Level 0..5; any other level sends nothing.
  static void LogInfo(int level, const QELString& tag, const QELString& log);
  static void SetUserValue(const QELString& key, const QELString& value);
  static void SetUserId(const QELString& userId);
  static void SetAppId(const QELString& appId);
  static void SetUserSceneTag(const QELString& sceneTag, bool upload);
  static void SetCurrentScene(int scene);
  static void SetIsAppForeground(bool foreground);
  static void SetAppVersion(const QELString& version);
  static void SetDeviceId(const QELString& deviceId);
  static void SetCustomizedDeviceID(const QELString& deviceId);
  static void SetCustomizedMatchID(const QELString& matchId);
  static void SetDeviceModel(const QELString& model);
  static void SetLogPath(const QELString& path);
  static void LogRecord(int level, const QELString& message);

  // ---- reports ----
  // Without an option a Lua or JavaScript error goes through the plug-in's
  // script-error parsing (name from the reason, stack filtering, repeat
  // filter); with one it does not.
  static void ReportExceptionPRV(int type, const QELString& name, const QELString& reason, const QELString& stack,
                                 const QELVector<QELKVPair, 16>& extras, const QELString& extraInfoJson, bool quit,
                                 int dumpType);
  static void ReportExceptionPRV(int type, const QELString& name, const QELString& reason, const QELString& stack,
                                 const QELVector<QELKVPair, 16>& extras, const QELString& extraInfoJson, bool quit,
                                 int dumpType, int reportOption);
  static void ReportException(int type, const QELString& name, const QELString& reason, const QELString& stack,
                              int dumpType);
  // A report of type 1000: sets a custom application id (the text).
  static void EntrySubMap(const QELString& text);

  // ---- observer registry ----
  // Stores the message for the next extra-message callback on the calling
  // thread whose observer answers no text; an earlier unconsumed message of
  // this thread wins.
  static void SetCallBackMsg(const QELString& message);
  // Null empties the slot (and logs a line).
  static void SetCrashObserver(QELCrashObserver* observer);
  static void SetCrashLogObserver(QELCrashLogObserver* observer);

  // The caller tag appears only in the "observer is null" lines.
  static void DispatchCrashExtraData(const QELInnerCrashRet& record, const char* callerTag);
  static void DispatchCrashExtraMessage(const QELInnerCrashRet& record, const char* callerTag);
  static void DispatchCrashSetLogPath(const QELInnerCrashRet& record, const char* callerTag);
  static void DispatchCrashLogUploadResult(const QELInnerCrashRet& record, const char* callerTag);

  static void CrashDataObserver(const QELInnerCrashRet& record, const char* callerTag);
  static void CrashMessageObserver(const QELInnerCrashRet& record, const char* callerTag);
  static void CrashSetLogPathObserver(const QELInnerCrashRet& record, const char* callerTag);
  static void CrashLogUploadResultObserver(const QELInnerCrashRet& record, const char* callerTag);
};

}  // namespace QEL
