// Wrenfall: what a game calls to start the SDK and to report its own errors.
// Class functions only. Start once, early, on any thread; then report
// platform exceptions and errors, script errors (C#, Lua, JavaScript), custom
// error types, log records, jank and stuck reports. Reports are checked on
// the calling thread (rate limit, switches, filters, sampling, queue limit)
// and finished elsewhere: a game that reports thousands of errors neither
// floods the server nor stalls its frame.
//
//   WrenfallConfig config;
//   config.setCrashServerUrl(std::string("https://collector.example.com"));
//   Wrenfall::startWithAppId(std::string("1234567890"), &config);
//   Wrenfall::setUserIdentifier(std::string("player-42"));
//
//   Wrenfall::reportExceptionWithCategory(4, "NullReferenceException", "Object reference not set",
//                                         std::vector<std::string>{"Player.Update () (at Player.cs:12)"},
//                                         WFValue{{"scene", "boss"}}, /*terminateApp=*/false,
//                                         /*dumpDataType=*/0, std::nullopt);
//   Wrenfall::reportError(&error);       // a platform::Error
//
// Categories: 3 platform exception or error, 4 C#, 5 JavaScript, 6 Lua, 10
// log record, 14 stuck, 140 jank, 21 and above custom types (as many as the
// server allows), 1000 report under another application id (the name is
// that id).
//
// Every function may be called from any thread, before or after the start
// (before it, reports are ignored); none throws. None is for signal handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wrenfall/WrenfallConfig.h"
#include "wrenfall/WrenfallExport.h"
#include "wrenfall/platform/exception.h"
#include "wrenfall/platform/value.h"

struct lua_State;

class WF_EXPORT Wrenfall {
 public:
  Wrenfall() = delete;

  // ---- start ----

  // Starts the SDK with the application id (Info.json's "WrenfallAppIDString"
  // when nullopt) and the configuration (defaults when null). Fields of
  // `config` that Info.json completes are written back into it. The manager
  // refuses an id shorter than 2 characters, a second start, and a start
  // within a day of one that never finished.
  static void startWithAppId(const std::optional<std::string>& appId, bool developmentDevice, WrenfallConfig* config);
  static void startWithAppId(const std::optional<std::string>& appId, WrenfallConfig* config);
  static void startWithAppId(const std::optional<std::string>& appId);
  // The start with the application id of Info.json.
  static void startWithConfig(WrenfallConfig* config);
  // Level index to level bit: 0, 1, 2, 4, 8, 16 for 0..5; larger gives 16.
  static uint64_t convert(uint64_t index);

  // ---- user and session data ----

  static void setUserIdentifier(const std::optional<std::string>& userId);
  static std::string wrenfallUserIdentifier();
  static void updateAppVersion(const std::optional<std::string>& version);
  static void setUserSceneTag(const std::optional<std::string>& tag, bool isUpload);
  static std::string currentUserSceneTag();
  static void setUserValue(const std::optional<std::string>& value, const std::optional<std::string>& key);
  static std::map<std::string, std::string> allUserValues();

  // ---- reports ----

  // The report family, with the extra information as a dictionary (anything
  // else counts as an empty one). A name that is nullopt or empty becomes
  // "CustomException". Without `option` the option is 0 and not sent; with
  // it, it is sent unless `useReportOption` says otherwise. Option bits 0x10
  // and 0x20 (and dumpDataType 1) also capture every thread's stack, on the
  // calling thread.
  static void reportExceptionWithCategory(uint64_t category, const std::optional<std::string>& name,
                                          const std::optional<std::string>& reason,
                                          const std::optional<std::vector<std::string>>& callStack,
                                          const std::optional<WFValue>& extraInfo, bool terminateApp,
                                          int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath);
  static void reportExceptionWithCategory(uint64_t category, const std::optional<std::string>& name,
                                          const std::optional<std::string>& reason,
                                          const std::optional<std::vector<std::string>>& callStack,
                                          const std::optional<WFValue>& extraInfo, bool terminateApp,
                                          int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath,
                                          uint32_t option);
  static void reportExceptionWithCategory(uint64_t category, const std::optional<std::string>& name,
                                          const std::optional<std::string>& reason,
                                          const std::optional<std::vector<std::string>>& callStack,
                                          const std::optional<WFValue>& extraInfo, bool terminateApp,
                                          int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath,
                                          uint32_t option, bool useReportOption);
  // The same with the extra information as a JSON object text (at most
  // 1048576 characters, else "{}" and an error line).
  static void reportExceptionWithCategoryExtraInfoJSONString(
      uint64_t category, const std::optional<std::string>& name, const std::optional<std::string>& reason,
      const std::optional<std::vector<std::string>>& callStack, const std::optional<std::string>& extraInfoJSONString,
      bool terminateApp, int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath);
  static void reportExceptionWithCategoryExtraInfoJSONString(
      uint64_t category, const std::optional<std::string>& name, const std::optional<std::string>& reason,
      const std::optional<std::vector<std::string>>& callStack, const std::optional<std::string>& extraInfoJSONString,
      bool terminateApp, int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath, uint32_t option);
  static void reportExceptionWithCategoryExtraInfoJSONString(
      uint64_t category, const std::optional<std::string>& name, const std::optional<std::string>& reason,
      const std::optional<std::vector<std::string>>& callStack, const std::optional<std::string>& extraInfoJSONString,
      bool terminateApp, int32_t dumpDataType, const std::optional<std::string>& errorAttachmentPath, uint32_t option,
      bool useReportOption);
  // A log record (category 10), when the server allows them.
  static void reportLogInfo(const std::optional<std::string>& name, const std::optional<std::string>& message);
  // A jank report (category 140), when the server allows them; no rate limit.
  static void reportJankWithName(const std::optional<std::string>& name, const std::optional<std::string>& message,
                                 const std::optional<std::vector<std::string>>& stack,
                                 const std::optional<WFValue>& extraInfo, uint32_t option,
                                 const std::optional<std::string>& attachmentPath);
  // A platform exception or error (category 3); null is ignored.
  static void reportException(const platform::Exception* exception);
  static void reportError(const platform::Error* error);
  // A stuck thread (category 14): forwarded to the stuck monitor.
  static void reportStuckWithThreadIndex(int32_t threadIndex, int32_t maxChecks, double checkInterval,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& message,
                                         const std::optional<WFValue>& extraInfo, int32_t dumpNativeType,
                                         const std::optional<std::string>& attachPath);

  // ---- SDK and device ----

  static std::string sdkVersion();
  static std::string appVersion();
  static std::string wrenfallDeviceId();
  static bool isAppCrashedOnStartUpExceedTheLimit();
  // Records, once per process, an (empty) component entry in the user
  // defaults' "WrenfallSDKInfos"; the arguments are not used.
  static void setComponentIdentifier(const std::optional<std::string>& identifier,
                                     const std::optional<std::string>& version);
  static void closeCrashReport();
  static void reregisterCrashHandler();
  static void setServerUrl(const std::optional<std::string>& url);
  static void setAttachmentPath(const std::optional<std::string>& path);
  static int32_t getCrashThreadId();
  // nullopt before the start.
  static std::optional<std::string> getCrashUUID();
  static std::optional<std::string> wrenfallSessionId();
  static bool isLastSessionCrash();
  static std::optional<std::string> getLastSessionUserId();
  // The strategy's value map (an object; empty before a strategy).
  static WFValue ccConifg();
  static int32_t getExceptionType(const std::optional<std::string>& name);
  static void setServerEnv(const std::optional<std::string>& env);
  static void setEngineInfo(const std::optional<std::string>& version, const std::optional<std::string>& buildConfig,
                            const std::optional<std::string>& language, const std::optional<std::string>& locale);
  // Does nothing.
  static void enableDetailedPageTracing(bool enable);
  static void useSavedUserId(bool use);

  // ---- engine support ----

  // One thread's stack (a system thread id, -1 for the caller) as text.
  static bool getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length);
  // Called with (footprint, limit) in bytes when memory use nears the limit
  // (by the memory monitor).
  static void setMemoryNearLimitCallback(std::function<void(uint64_t footprint, uint64_t limit)> callback,
                                         uint64_t memoryThresholdBytes, int64_t memoryLimitBytes,
                                         double timeIntervalSeconds);
  // The game's Lua state and the calling thread, for the Lua traceback of a
  // crash.
  static void setLuaState(lua_State* state);
  static void setLuaFuncGetglobal(int (*getglobal)(lua_State*, const char*),
                                  int (*getfield)(lua_State*, int, const char*),
                                  const char* (*pushstring)(lua_State*, const char*),
                                  void (*pushinteger)(lua_State*, long long),
                                  int (*pcallk)(lua_State*, int, int, int, intptr_t,
                                                int (*)(lua_State*, int, intptr_t)),
                                  const char* (*tolstring)(lua_State*, int, size_t*),
                                  void (*settop)(lua_State*, int));
  // The calling thread is the engine's main thread.
  static void setEngineMainThread();
  static void enableMallocLogger(bool enable, bool withNormalException);
};
