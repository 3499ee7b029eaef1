// The console module's agent: the few switches of the console edition
// (on/off, report interval, game-log level), the process-wide info record
// `common_info` from which every packet takes its identifying values, and
// the identifier and clock helpers. The exports of include/wrenfall/wf_console.h call
// it; it hands records to the uploader (console/UploadHelper.h) and never
// waits for the network.
//
//   auto* agent = Altocum::Wrenfall::WrenfallAgent::getInstance();
//   agent->InitContext("app-id");                      // start record queued
//   agent->reportException(4, "E", "reason", "stack", nullptr, false);
//   common_info info = snapshotCommonInfo();           // what the worker reads
//
// Thread-safe: the switches are atomics; every write of the info record and
// every copy of it holds one mutex, so the worker reads only values that a
// setter stored whole. Not async-signal-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Altocum::Wrenfall {

inline constexpr char SDK_VERSION[] = "1.0.2";
inline constexpr char SERVER_NAME[] = "WFServer";
inline constexpr char FUN_NAME[] = "sync";

// A text field is this many bytes: at most one character fewer and a
// terminating zero. A setter takes a text of up to kInfoTextSize characters
// (the last one then does not fit) and refuses a longer one.
inline constexpr size_t kInfoTextSize = 64;
using InfoText = char[kInfoTextSize];

struct common_info {
  InfoText sessionId;
  int64_t launchTime;  // milliseconds since the epoch
  int32_t platformId;
  InfoText headerBundleId;
  InfoText model;
  InfoText processName;
  InfoText sdkVer;
  InfoText deviceId;
  InfoText userId;
  InfoText appVersion;
  InfoText appId;
  InfoText bundleId;
  int32_t hbxSrcId;
  std::string serverUrl;
  std::string logPath;
};

// The record, initialised once on first use. Read or write it only while
// holding commonInfoMutex(); the worker takes snapshotCommonInfo().
common_info& getCommonInfoRef();
std::mutex& commonInfoMutex();
common_info snapshotCommonInfo();

// The collection endpoint until the game sets one: "https://<host>/pb/async",
// the host a build setting.
std::string defaultServerUrl();

int64_t getCurTimeSec();
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of a new UUID; "" when
// the platform's UUID call fails.
std::string GetUUid();
// The six node bytes of a new UUID as "%02x:%02x:%02x:%02x:%02x:%02x"; "" on failure.
std::string GetDeviceId();

class WrenfallAgent {
 public:
  static WrenfallAgent* getInstance();

  // Always 1. Sets the identifiers, starts the uploader and queues a start record.
  int InitContext(const char* appId, bool unused = false);
  // Always -1, whether or not the report was accepted.
  int reportException(int type, const char* name, const char* reason, const char* stack, const char* extra,
                      bool flag);
  // Always 1.
  int DefaultConfig(const char* appVersion, const char* userId);
  bool setAppVersion(const char* version, bool upload);
  bool setUserId(const char* userId);
  void setDeviceId(const char* deviceId);
  bool setErrorUploadInterval(int64_t seconds);
  void setErrorUploadEnable(bool enable);
  bool setHbxSrcId(int id);
  void setServerUrl(const char* url);
  void setUserValue(const char* key, const char* value);
  void printLog(int level, const char* tag, const char* message);
  void setLogPath(const char* path);
  void configCrashReporter(int level);

  std::atomic<int64_t> lastReportTime{0};
  std::atomic<bool> uploadEnabled{true};
  std::atomic<int64_t> errorUploadInterval{30};
  std::atomic<int32_t> logLevel{2};

 private:
  WrenfallAgent() = default;
  bool setText(char* field, const char* text, const char* what);
};

}  // namespace Altocum::Wrenfall
