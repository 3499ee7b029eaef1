// WFReportSettings: what the report pipeline and the attachment upload read
// of the SDK's centre (and the one transport hint they write back) without
// including it. The manager sits above them; it installs its own settings
// at static initialisation, so every read after that is the manager's, and
// the manager is still created only on the first read, as before.
//
//   std::shared_ptr<WFSDKConfig> config = WFReportSettings::current().config();
//   package.set_sdkver(WFReportSettings::current().sdkVersion());
//
// With nothing installed (the pipeline's unit tests without the manager) the
// reads give what the manager gives before its start: no configuration, no
// strategy text, no previous-run values, no companion identifiers, and the
// merge folder in the data folder. The transport hint is then kept here.
//
// Every member may be called from any thread and never throws; nothing here
// is async-signal-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class WFSDKConfig;

// The SDK version text every request carries.
inline constexpr char WFSdkVersionText[] = "ALTOCUM_VERSION_WRENFALL_4.3.14.1107.zlrel";

class WFReportSettings {
 public:
  // The installed settings, or the pre-start defaults.
  static WFReportSettings& current();
  // Makes `settings` the current ones; it must live for the rest of the
  // process. Null goes back to the defaults.
  static void install(WFReportSettings* settings);

  WFReportSettings() = default;
  WFReportSettings(const WFReportSettings&) = delete;
  WFReportSettings& operator=(const WFReportSettings&) = delete;
  virtual ~WFReportSettings() = default;

  // Null before the first accepted start.
  virtual std::shared_ptr<WFSDKConfig> config() { return nullptr; }
  virtual std::string sdkVersion() { return WFSdkVersionText; }
  // The current strategy's value map as JSON text; "" without one.
  virtual std::string strategyValueMapJSONString() { return std::string(); }
  // The merge folder of the user-error merge files, created when missing.
  virtual std::string userErrorMergeRootDir();
  // Whether a type number is one of the configured custom error types.
  virtual bool isCustomErrorType(uint64_t) { return false; }

  // Transport hint kept by the upload operation: true means "do not try TCP".
  virtual bool lastAvoidUseTcp() { return lastAvoidUseTcp_.load(); }
  virtual void setLastAvoidUseTcp(bool v) { lastAvoidUseTcp_.store(v); }

  // The previous run's values, read at the start (nullopt when none or before).
  virtual std::optional<std::string> lastSessionUserId() { return std::nullopt; }
  virtual std::optional<std::string> lastCrashUuid() { return std::nullopt; }
  virtual std::optional<std::string> lastUnexpectedExitUuid() { return std::nullopt; }

  // The identifiers a companion performance SDK shares: this process's and
  // the previous process's.
  virtual std::optional<std::string> sessionUUID() { return std::nullopt; }
  virtual std::optional<std::string> traceUUID() { return std::nullopt; }
  virtual std::optional<std::string> matchUUID() { return std::nullopt; }
  virtual std::optional<std::string> lastSessionUUID() { return std::nullopt; }
  virtual std::optional<std::string> lastTraceUUID() { return std::nullopt; }
  virtual std::optional<std::string> lastMatchUUID() { return std::nullopt; }

 private:
  std::atomic<bool> lastAvoidUseTcp_{false};
};

// The merge folder in the data folder; "" when there is no data folder.
std::string WFUserErrorMergeDefaultRootDir();
// Creates the folder when missing; a failure is logged and the path still
// returned. "" is returned as it is.
std::string WFUserErrorMergeDirCreated(const std::string& path);
