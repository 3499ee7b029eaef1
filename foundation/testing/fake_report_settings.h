// Report settings whose values a test sets, for the report pipeline and the
// attachment upload without the manager. While a ScopedReportSettings lives,
// every WFReportSettings::current() read is the fake's; at its end the
// settings installed before come back (the manager's, where the program
// links it) and the fake forgets what the test set.
//
//   wf_testing::ScopedReportSettings settings_;   // a member of the fixture
//   settings_->setConfig(config_);
//   settings_->setStrategyValueMapJSONString(R"({"B1":"1"})");
//
// One scope at a time. The fake itself is never destroyed: an operation still
// running on a queue when the scope ends may have read current() just before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/WFReportSettings.h"

namespace wf_testing {

class FakeReportSettings final : public WFReportSettings {
 public:
  std::shared_ptr<WFSDKConfig> config() override { return read(&Values::config); }
  void setConfig(std::shared_ptr<WFSDKConfig> config) { write(&Values::config, std::move(config)); }

  std::string strategyValueMapJSONString() override { return read(&Values::strategyJSON); }
  // The text the manager makes of a strategy's value map (its JSON dump).
  void setStrategyValueMapJSONString(std::string json) { write(&Values::strategyJSON, std::move(json)); }

  // The data folder's merge folder unless set; created when missing, as the
  // manager's is.
  std::string userErrorMergeRootDir() override {
    const std::optional<std::string> dir = read(&Values::mergeRootDir);
    return WFUserErrorMergeDirCreated(dir ? *dir : WFUserErrorMergeDefaultRootDir());
  }
  void setUserErrorMergeRootDir(std::optional<std::string> dir) { write(&Values::mergeRootDir, std::move(dir)); }

  // None unless a rule is set; the manager's rule is the crash handler's
  // (WFCrashUserExceptionHandler::isCustomErrorType on its configuration).
  bool isCustomErrorType(uint64_t type) override {
    const std::function<bool(uint64_t)> rule = read(&Values::customErrorTypeRule);
    return rule && rule(type);
  }
  void setCustomErrorTypeRule(std::function<bool(uint64_t)> rule) {
    write(&Values::customErrorTypeRule, std::move(rule));
  }

  std::optional<std::string> lastSessionUserId() override { return read(&Values::lastSessionUserId); }
  void setLastSessionUserId(std::optional<std::string> v) { write(&Values::lastSessionUserId, std::move(v)); }
  std::optional<std::string> lastCrashUuid() override { return read(&Values::lastCrashUuid); }
  void setLastCrashUuid(std::optional<std::string> v) { write(&Values::lastCrashUuid, std::move(v)); }
  std::optional<std::string> lastUnexpectedExitUuid() override { return read(&Values::lastUnexpectedExitUuid); }
  void setLastUnexpectedExitUuid(std::optional<std::string> v) {
    write(&Values::lastUnexpectedExitUuid, std::move(v));
  }

  std::optional<std::string> sessionUUID() override { return read(&Values::sessionUUID); }
  void setSessionUUID(std::optional<std::string> v) { write(&Values::sessionUUID, std::move(v)); }
  std::optional<std::string> traceUUID() override { return read(&Values::traceUUID); }
  void setTraceUUID(std::optional<std::string> v) { write(&Values::traceUUID, std::move(v)); }
  std::optional<std::string> matchUUID() override { return read(&Values::matchUUID); }
  void setMatchUUID(std::optional<std::string> v) { write(&Values::matchUUID, std::move(v)); }
  std::optional<std::string> lastSessionUUID() override { return read(&Values::lastSessionUUID); }
  void setLastSessionUUID(std::optional<std::string> v) { write(&Values::lastSessionUUID, std::move(v)); }
  std::optional<std::string> lastTraceUUID() override { return read(&Values::lastTraceUUID); }
  void setLastTraceUUID(std::optional<std::string> v) { write(&Values::lastTraceUUID, std::move(v)); }
  std::optional<std::string> lastMatchUUID() override { return read(&Values::lastMatchUUID); }
  void setLastMatchUUID(std::optional<std::string> v) { write(&Values::lastMatchUUID, std::move(v)); }

  // Back to what the settings read before any start.
  void reset() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      values_ = Values();
    }
    setLastAvoidUseTcp(false);
  }

 private:
  struct Values {
    std::shared_ptr<WFSDKConfig> config;
    std::string strategyJSON;
    std::optional<std::string> mergeRootDir;
    std::function<bool(uint64_t)> customErrorTypeRule;
    std::optional<std::string> lastSessionUserId, lastCrashUuid, lastUnexpectedExitUuid;
    std::optional<std::string> sessionUUID, traceUUID, matchUUID;
    std::optional<std::string> lastSessionUUID, lastTraceUUID, lastMatchUUID;
  };

  template <typename T>
  T read(T Values::*field) {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.*field;
  }
  template <typename T>
  void write(T Values::*field, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.*field = std::move(value);
  }

  std::mutex mutex_;
  Values values_;
};

class ScopedReportSettings {
 public:
  ScopedReportSettings() : previous_(&WFReportSettings::current()) {
    fake().reset();
    WFReportSettings::install(&fake());
  }
  // Putting back what current() gave covers both cases: the installed
  // settings, or the never-destroyed defaults, which read the same as having
  // nothing installed.
  ~ScopedReportSettings() {
    WFReportSettings::install(previous_);
    fake().reset();
  }
  ScopedReportSettings(const ScopedReportSettings&) = delete;
  ScopedReportSettings& operator=(const ScopedReportSettings&) = delete;

  FakeReportSettings* operator->() { return &fake(); }
  FakeReportSettings& operator*() { return fake(); }

 private:
  static FakeReportSettings& fake() {
    static FakeReportSettings* settings = new FakeReportSettings;
    return *settings;
  }

  WFReportSettings* previous_;
};

}  // namespace wf_testing
