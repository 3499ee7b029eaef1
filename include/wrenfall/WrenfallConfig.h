// WrenfallConfig: the game's configuration of the SDK, handed to
// Wrenfall::startWithAppId. Every field has a default, so a game sets only
// what it needs. The start completes the object the caller passed: fields the
// game left unset that Info.json supplies (channel, version, debug mode), and
// a report address without a path ("/pb/sync" added), can be read back
// afterwards.
//
//   WrenfallConfig config;
//   config.setChannel(std::string("steam"));
//   config.setCrashServerUrl(std::string("https://collector.example.com"));
//   config.setReportLogLevel(4);                 // debug
//   Wrenfall::startWithAppId(std::string("1234567890"), &config);
//   // config.crashServerUrl() == "https://collector.example.com/pb/sync"
//
// A plain value object: not thread-safe; the start reads it on the calling
// thread and keeps no reference to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wrenfall/WrenfallExport.h"

class WrenfallDelegate;

class WF_EXPORT WrenfallConfig {
 public:
  bool debugMode() const { return debugMode_; }
  void setDebugMode(bool v) { debugMode_ = v; }
  const std::optional<std::string>& channel() const { return channel_; }
  void setChannel(std::optional<std::string> v) { channel_ = std::move(v); }
  const std::optional<std::string>& version() const { return version_; }
  void setVersion(std::optional<std::string> v) { version_ = std::move(v); }
  const std::optional<std::string>& deviceIdentifier() const { return deviceIdentifier_; }
  void setDeviceIdentifier(std::optional<std::string> v) { deviceIdentifier_ = std::move(v); }
  bool blockMonitorEnable() const { return blockMonitorEnable_; }
  void setBlockMonitorEnable(bool v) { blockMonitorEnable_ = v; }
  // seconds
  double blockMonitorTimeout() const { return blockMonitorTimeout_; }
  void setBlockMonitorTimeout(double v) { blockMonitorTimeout_ = v; }
  const std::optional<std::string>& applicationGroupIdentifier() const { return applicationGroupIdentifier_; }
  void setApplicationGroupIdentifier(std::optional<std::string> v) { applicationGroupIdentifier_ = std::move(v); }
  bool symbolicateInProcessEnable() const { return symbolicateInProcessEnable_; }
  void setSymbolicateInProcessEnable(bool v) { symbolicateInProcessEnable_ = v; }
  // Kept for the game's reference; the start does not carry it over.
  bool unexpectedTerminatingDetectionEnable() const { return unexpectedTerminatingDetectionEnable_; }
  void setUnexpectedTerminatingDetectionEnable(bool v) { unexpectedTerminatingDetectionEnable_ = v; }
  bool viewControllerTrackingEnable() const { return viewControllerTrackingEnable_; }
  void setViewControllerTrackingEnable(bool v) { viewControllerTrackingEnable_ = v; }
  // Not owned: the game keeps it alive for the life of the process.
  WrenfallDelegate* delegate() const { return delegate_; }
  void setDelegate(WrenfallDelegate* v) { delegate_ = v; }
  // Level index 0 (off) to 5 (verbose); larger counts as 5.
  uint64_t reportLogLevel() const { return reportLogLevel_; }
  void setReportLogLevel(uint64_t v) { reportLogLevel_ = v; }
  const std::optional<std::vector<std::string>>& excludeModuleFilter() const { return excludeModuleFilter_; }
  void setExcludeModuleFilter(std::optional<std::vector<std::string>> v) { excludeModuleFilter_ = std::move(v); }
  bool consolelogEnable() const { return consolelogEnable_; }
  void setConsolelogEnable(bool v) { consolelogEnable_ = v; }
  // Kept for the game's reference; the start does not carry it over.
  uint64_t crashAbortTimeout() const { return crashAbortTimeout_; }
  void setCrashAbortTimeout(uint64_t v) { crashAbortTimeout_ = v; }
  const std::optional<std::string>& crashServerUrl() const { return crashServerUrl_; }
  void setCrashServerUrl(std::optional<std::string> v) { crashServerUrl_ = std::move(v); }
  // 0 means all: 0xfffff.
  uint32_t callbackFlags() const { return callbackFlags_; }
  void setCallbackFlags(uint32_t v) { callbackFlags_ = v; }
  // seconds; below 1 means 20.
  int32_t crashProcessTimeout() const { return crashProcessTimeout_; }
  void setCrashProcessTimeout(int32_t v) { crashProcessTimeout_ = v; }
  const std::optional<std::string>& uploadUserAttchmentFilePath() const { return uploadUserAttchmentFilePath_; }
  void setUploadUserAttchmentFilePath(std::optional<std::string> v) { uploadUserAttchmentFilePath_ = std::move(v); }
  const std::optional<std::string>& oomAttchmentFilePath() const { return oomAttchmentFilePath_; }
  void setOomAttchmentFilePath(std::optional<std::string> v) { oomAttchmentFilePath_ = std::move(v); }
  bool ignoreCallSigaltstackFunctionFailed() const { return ignoreCallSigaltstackFunctionFailed_; }
  void setIgnoreCallSigaltstackFunctionFailed(bool v) { ignoreCallSigaltstackFunctionFailed_ = v; }

 private:
  bool debugMode_ = false;
  std::optional<std::string> channel_;
  std::optional<std::string> version_;
  std::optional<std::string> deviceIdentifier_;
  bool blockMonitorEnable_ = false;
  double blockMonitorTimeout_ = 3.0;
  std::optional<std::string> applicationGroupIdentifier_;
  bool symbolicateInProcessEnable_ = true;
  bool unexpectedTerminatingDetectionEnable_ = false;
  bool viewControllerTrackingEnable_ = true;
  WrenfallDelegate* delegate_ = nullptr;
  uint64_t reportLogLevel_ = 3;
  std::optional<std::vector<std::string>> excludeModuleFilter_;
  bool consolelogEnable_ = true;
  uint64_t crashAbortTimeout_ = 0;
  std::optional<std::string> crashServerUrl_;
  uint32_t callbackFlags_ = 0;
  int32_t crashProcessTimeout_ = 20;
  std::optional<std::string> uploadUserAttchmentFilePath_;
  std::optional<std::string> oomAttchmentFilePath_;
  bool ignoreCallSigaltstackFunctionFailed_ = true;
};
