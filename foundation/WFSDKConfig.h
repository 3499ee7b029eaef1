// The SDK's internal configuration: one record of values that every other part
// consults. The public start call builds it from the game's configuration; the
// manager keeps the one of the first accepted start as its `config`; strategy
// application, a few manager operations and the report pipeline rewrite single
// fields later. It neither validates, persists nor announces anything: all
// policy (defaults that replace zero, units, when to re-read) belongs to the
// writers and readers.
//
//   auto config = std::make_shared<WFSDKConfig>();
//   config->setCrashServerUrl(std::string("https://collector.example/pb/sync"));
//   config->setCallbackFlags(0xfffff);
//   if (config->mmapEnabled()) ...
//
// Concurrency: the fields from `debugMode` to `delegate` are plain, written at
// start before other threads look at them. Every later field is atomic: a
// scalar getter is one lock-free load and may be called from a signal handler
// (the crash handler reads them on the crashing thread); an object getter
// returns a snapshot copy and never sees a half-replaced value (not for signal
// handlers). No lock spans two fields: a reader that needs two fields
// consistent must tolerate a write in between or serialise elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WFAtomicObject.h"

// Only a pointer to the delegate is stored, so this declaration is enough and users of the header
// don't pull in its definition.
class WrenfallDelegate;

// To add a field, give it an initialiser in the private part and pick its group by who writes it:
// a field that can change once other threads are reading must be atomic or a WFAtomicObject.
// Accessors only load and store, so no setter touches a second field.
class WFSDKConfig {
 public:
  // All initial values come from the member initialisers below; there is no other place that sets
  // them.
  WFSDKConfig() = default;
  // Atomic members can't be copied, and a copy would also stop seeing later writes. Share one
  // instance through a shared_ptr instead.
  WFSDKConfig(const WFSDKConfig&) = delete;
  WFSDKConfig& operator=(const WFSDKConfig&) = delete;

  // ---- plain fields ----
  bool debugMode() const { return debugMode_; }
  // Unsynchronised: a write that overlaps a read on another thread is a data race. Finish writing
  // before starting the threads that read, or before handing them the record.
  void setDebugMode(bool v) { debugMode_ = v; }
  std::optional<std::string> channel() const { return channel_; }
  // Takes its argument by value and moves it in, so a temporary string is never copied. The object
  // setters of the atomic group take a const reference instead.
  void setChannel(std::optional<std::string> v) { channel_ = std::move(v); }
  std::optional<std::string> version() const { return version_; }
  void setVersion(std::optional<std::string> v) { version_ = std::move(v); }
  std::optional<std::string> deviceIdentifier() const { return deviceIdentifier_; }
  // Passing nullopt unsets the value; an empty string counts as set. The same holds for the other
  // optional fields.
  void setDeviceIdentifier(std::optional<std::string> v) { deviceIdentifier_ = std::move(v); }
  bool monitorEnabled() const { return monitorEnabled_; }
  void setMonitorEnabled(bool v) { monitorEnabled_ = v; }
  // seconds
  double monitorTimeout() const { return monitorTimeout_; }
  // A double, so fractions of a second are kept: 0.5 comes back as 0.5.
  void setMonitorTimeout(double v) { monitorTimeout_ = v; }
  // Not owned: the game keeps it alive.
  WrenfallDelegate* delegate() const { return delegate_; }
  // Replacing or clearing the pointer doesn't delete the old delegate. Clear it before the object
  // goes away, at a time when no other thread is reading it.
  void setDelegate(WrenfallDelegate* v) { delegate_ = v; }

  // ---- atomic fields ----
  bool symbolicateInProcessEnable() const { return symbolicateInProcessEnable_.load(); }
  // Uses the default, sequentially consistent order, like every scalar setter below. The write is
  // visible to other threads without a lock, but it is not grouped with any neighbouring write.
  void setSymbolicateInProcessEnable(bool v) { symbolicateInProcessEnable_.store(v); }
  bool unexpectedTerminatingDetectionEnable() const {
    return unexpectedTerminatingDetectionEnable_.load();
  }
  void setUnexpectedTerminatingDetectionEnable(bool v) {
    unexpectedTerminatingDetectionEnable_.store(v);
  }
  bool viewControllerTrackingEnable() const { return viewControllerTrackingEnable_.load(); }
  void setViewControllerTrackingEnable(bool v) { viewControllerTrackingEnable_.store(v); }
  // Builds a new string on each call, so two calls can return different values. Take the result
  // once and work on that copy.
  std::optional<std::string> applicationGroupIdentifier() const {
    return applicationGroupIdentifier_.get();
  }
  void setApplicationGroupIdentifier(const std::optional<std::string>& v) {
    applicationGroupIdentifier_.set(v);
  }
  uint64_t customizedLogLevelReport() const { return customizedLogLevelReport_.load(); }
  // Replaces the whole 64-bit value and doesn't merge with the old one.
  void setCustomizedLogLevelReport(uint64_t v) { customizedLogLevelReport_.store(v); }
  // Store the result in a local before iterating. Looping directly over the dereferenced return
  // value can leave the loop reading a temporary vector that is already destroyed.
  std::optional<std::vector<std::string>> excludeModuleFilter() const {
    return excludeModuleFilter_.get();
  }
  // Replaces the complete list. Adding one name means reading, appending and setting, and two
  // threads doing so at once can lose one of the additions.
  void setExcludeModuleFilter(const std::optional<std::vector<std::string>>& v) {
    excludeModuleFilter_.set(v);
  }
  bool consolelogEnable() const { return consolelogEnable_.load(); }
  void setConsolelogEnable(bool v) { consolelogEnable_.store(v); }
  std::optional<std::string> crashServerUrl() const { return crashServerUrl_.get(); }
  // The text is stored without parsing, so a malformed URL comes back exactly as it was given.
  void setCrashServerUrl(const std::optional<std::string>& v) { crashServerUrl_.set(v); }
  uint32_t callbackFlags() const { return callbackFlags_.load(); }
  // Stores the full mask and doesn't OR it in: after setting 0x1, the other 15 bits of the default
  // 0xffff are gone. To add a bit, read the mask first and make sure no other thread writes in
  // between.
  void setCallbackFlags(uint32_t v) { callbackFlags_.store(v); }
  bool mmapEnabled() const { return mmapEnabled_.load(); }
  void setMmapEnabled(bool v) { mmapEnabled_.store(v); }
  bool mmapKetValuePersistenceEnabled() const { return mmapKetValuePersistenceEnabled_.load(); }
  void setMmapKetValuePersistenceEnabled(bool v) { mmapKetValuePersistenceEnabled_.store(v); }
  bool mmapKetValuePersistenceV2Enabled() const { return mmapKetValuePersistenceV2Enabled_.load(); }
  // Independent of the flag without V2: setting one neither sets nor clears the other, so both may
  // be true at once.
  void setMmapKetValuePersistenceV2Enabled(bool v) { mmapKetValuePersistenceV2Enabled_.store(v); }
  // MiB
  int64_t allocLoggerFootPrintThresholdValue() const {
    return allocLoggerFootPrintThresholdValue_.load();
  }
  // The number is kept in MiB, not scaled to bytes. Passing a byte count would make the threshold
  // about a million times too large.
  void setAllocLoggerFootPrintThresholdValue(int64_t v) {
    allocLoggerFootPrintThresholdValue_.store(v);
  }
  // seconds
  int32_t crashProcessTimeout() const { return crashProcessTimeout_.load(); }
  // Zero and negative numbers are stored as they are.
  void setCrashProcessTimeout(int32_t v) { crashProcessTimeout_.store(v); }
  bool uploadUserAttchmeentFileEnabled() const { return uploadUserAttchmeentFileEnabled_.load(); }
  // Separate from the path below: setting a path doesn't turn this on, and turning it off keeps
  // the path.
  void setUploadUserAttchmeentFileEnabled(bool v) { uploadUserAttchmeentFileEnabled_.store(v); }
  std::optional<std::string> uploadUserAttchmentFilePath() const {
    return uploadUserAttchmentFilePath_.get();
  }
  void setUploadUserAttchmentFilePath(const std::optional<std::string>& v) {
    uploadUserAttchmentFilePath_.set(v);
  }
  std::optional<std::string> oomAttchmentFilePath() const { return oomAttchmentFilePath_.get(); }
  // Kept apart from uploadUserAttchmentFilePath, so changing one path has no effect on the other.
  void setOomAttchmentFilePath(const std::optional<std::string>& v) {
    oomAttchmentFilePath_.set(v);
  }
  // Kept as given, not copied; null when unset.
  std::shared_ptr<const std::map<std::string, std::string>> zmoConfig() const {
    return zmoConfig_.load();
  }
  // Only the pointer changes hands. A caller that kept a non-const pointer to the same map could
  // still alter it under a reader, so publish a new map for each change. A reader holding the
  // earlier pointer keeps that map alive after the swap.
  void setZmoConfig(std::shared_ptr<const std::map<std::string, std::string>> v) {
    zmoConfig_.store(std::move(v));
  }
  // seconds
  int32_t zmoUploadTimeout() const { return zmoUploadTimeout_.load(); }
  void setZmoUploadTimeout(int32_t v) { zmoUploadTimeout_.store(v); }
  int32_t zmoUploadNetworkType() const { return zmoUploadNetworkType_.load(); }
  void setZmoUploadNetworkType(int32_t v) { zmoUploadNetworkType_.store(v); }
  // MB
  int32_t zmoUploadMaxSize() const { return zmoUploadMaxSize_.load(); }
  // Not compared with zmoUploadMaxOrigineSize; either may be the larger, and both start at 20.
  void setZmoUploadMaxSize(int32_t v) { zmoUploadMaxSize_.store(v); }
  // MB
  int32_t zmoUploadMaxOrigineSize() const { return zmoUploadMaxOrigineSize_.load(); }
  void setZmoUploadMaxOrigineSize(int32_t v) { zmoUploadMaxOrigineSize_.store(v); }
  // MiB
  int32_t zmoUploadBlockSize() const { return zmoUploadBlockSize_.load(); }
  // Widen to 64 bits before converting to bytes: 2047 MiB still fits in an int32_t as bytes, but
  // 2048 times 1048576 is 2147483648, one more than its maximum.
  void setZmoUploadBlockSize(int32_t v) { zmoUploadBlockSize_.store(v); }
  bool zmoTruncateUserSrcSubData() const { return zmoTruncateUserSrcSubData_.load(); }
  void setZmoTruncateUserSrcSubData(bool v) { zmoTruncateUserSrcSubData_.store(v); }
  bool reportUserLogInterfaceEnable() const { return reportUserLogInterfaceEnable_.load(); }
  // Starts as true, unlike most switches here, so a record nobody has configured already answers
  // yes.
  void setReportUserLogInterfaceEnable(bool v) { reportUserLogInterfaceEnable_.store(v); }
  bool userErrorReportNewStrategy() const { return userErrorReportNewStrategy_.load(); }
  void setUserErrorReportNewStrategy(bool v) { userErrorReportNewStrategy_.store(v); }
  bool userErrorReportHighPerformace() const { return userErrorReportHighPerformace_.load(); }
  void setUserErrorReportHighPerformace(bool v) { userErrorReportHighPerformace_.store(v); }
  bool dumpExceptionThreadStack() const { return dumpExceptionThreadStack_.load(); }
  void setDumpExceptionThreadStack(bool v) { dumpExceptionThreadStack_.store(v); }
  bool serverSymbolicate() const { return serverSymbolicate_.load(); }
  void setServerSymbolicate(bool v) { serverSymbolicate_.store(v); }
  bool stuckReportRegisterEnable() const { return stuckReportRegisterEnable_.load(); }
  void setStuckReportRegisterEnable(bool v) { stuckReportRegisterEnable_.store(v); }
  // seconds
  double delta() const { return delta_.load(); }
  // Seconds, while localTime is in milliseconds: a delta of 1.5 corresponds to 1500 there. Either
  // sign can be stored.
  void setDelta(double v) { delta_.store(v); }
  int64_t serverTime() const { return serverTime_.load(); }
  // This, delta and localTime are three separate stores. A reader between them can pair a new
  // server time with an old delta.
  void setServerTime(int64_t v) { serverTime_.store(v); }
  // ms since 1970
  int64_t localTime() const { return localTime_.load(); }
  // Needs 64 bits: a count of milliseconds outgrows an int32_t after about 25 days.
  void setLocalTime(int64_t v) { localTime_.store(v); }
  bool reportJankInterfaceEnable() const { return reportJankInterfaceEnable_.load(); }
  void setReportJankInterfaceEnable(bool v) { reportJankInterfaceEnable_.store(v); }
  std::optional<std::string> userErrorReportFilterKey() const {
    return userErrorReportFilterKey_.get();
  }
  // Set independently of the regular key below; both, one or neither may be present.
  void setUserErrorReportFilterKey(const std::optional<std::string>& v) {
    userErrorReportFilterKey_.set(v);
  }
  std::optional<std::string> userErrorReportFilterRegularKey() const {
    return userErrorReportFilterRegularKey_.get();
  }
  // The pattern is stored as plain text and not compiled here, so a bad one doesn't show up at
  // this call.
  void setUserErrorReportFilterRegularKey(const std::optional<std::string>& v) {
    userErrorReportFilterRegularKey_.set(v);
  }
  bool persistExceptionDataBeforeCallback() const {
    return persistExceptionDataBeforeCallback_.load();
  }
  void setPersistExceptionDataBeforeCallback(bool v) {
    persistExceptionDataBeforeCallback_.store(v);
  }
  // ms
  int64_t exceptionCallbackTimeout() const { return exceptionCallbackTimeout_.load(); }
  // Milliseconds, while crashProcessTimeout takes seconds: five seconds is 5000 here and 5 there.
  void setExceptionCallbackTimeout(int64_t v) { exceptionCallbackTimeout_.store(v); }
  bool ignoreCallSigaltstackFunctionFailed() const {
    return ignoreCallSigaltstackFunctionFailed_.load();
  }
  void setIgnoreCallSigaltstackFunctionFailed(bool v) {
    ignoreCallSigaltstackFunctionFailed_.store(v);
  }
  bool enableReprotSystemLog() const { return enableReprotSystemLog_.load(); }
  void setEnableReprotSystemLog(bool v) { enableReprotSystemLog_.store(v); }
  bool reportLibsOnError() const { return reportLibsOnError_.load(); }
  void setReportLibsOnError(bool v) { reportLibsOnError_.store(v); }
  bool reportUnityFrameworkOnError() const { return reportUnityFrameworkOnError_.load(); }
  void setReportUnityFrameworkOnError(bool v) { reportUnityFrameworkOnError_.store(v); }
  std::optional<std::string> reprotSystemLogFilterKey() const {
    return reprotSystemLogFilterKey_.get();
  }
  // Setting a key doesn't switch on enableReprotSystemLog, and clearing it doesn't switch that
  // off.
  void setReprotSystemLogFilterKey(const std::optional<std::string>& v) {
    reprotSystemLogFilterKey_.set(v);
  }
  // characters
  int32_t reportSystemLogMaxSize() const { return reportSystemLogMaxSize_.load(); }
  // Counts characters, not bytes, so text with multi-byte characters can take more storage than
  // this number suggests.
  void setReportSystemLogMaxSize(int32_t v) { reportSystemLogMaxSize_.store(v); }
  int32_t maxCustomErrorTypes() const { return maxCustomErrorTypes_.load(); }
  void setMaxCustomErrorTypes(int32_t v) { maxCustomErrorTypes_.store(v); }
  bool enableErrorUploadAttachment() const { return enableErrorUploadAttachment_.load(); }
  // The error and OOM switches are separate fields; setting one leaves the other as it was.
  void setEnableErrorUploadAttachment(bool v) { enableErrorUploadAttachment_.store(v); }
  bool enableOomUploadAttachment() const { return enableOomUploadAttachment_.load(); }
  void setEnableOomUploadAttachment(bool v) { enableOomUploadAttachment_.store(v); }
  // seconds
  int32_t errorUploadAttachmentInterval() const { return errorUploadAttachmentInterval_.load(); }
  void setErrorUploadAttachmentInterval(int32_t v) { errorUploadAttachmentInterval_.store(v); }
  // seconds since 1970
  int32_t lastErrorUploadAttachmentTime() const { return lastErrorUploadAttachmentTime_.load(); }
  // The initial 0 lies in 1970, so the time elapsed since then is decades, longer than any usual
  // interval. Reading this, comparing and storing a new time are separate steps, so two threads
  // can both see the old time unless the caller serialises them.
  void setLastErrorUploadAttachmentTime(int32_t v) { lastErrorUploadAttachmentTime_.store(v); }
  // seconds
  int32_t errorUploadFrequencyControlInterval() const {
    return errorUploadFrequencyControlInterval_.load();
  }
  // This interval and its time below form a second pair, apart from the attachment pair above.
  // Updating one pair doesn't restart the other.
  void setErrorUploadFrequencyControlInterval(int32_t v) {
    errorUploadFrequencyControlInterval_.store(v);
  }
  // seconds since 1970
  int32_t lastErrorUploadFrequencyControlTime() const {
    return lastErrorUploadFrequencyControlTime_.load();
  }
  void setLastErrorUploadFrequencyControlTime(int32_t v) {
    lastErrorUploadFrequencyControlTime_.store(v);
  }
  bool enableUserInfoLite() const { return enableUserInfoLite_.load(); }
  void setEnableUserInfoLite(bool v) { enableUserInfoLite_.store(v); }
  bool oomLogDataEnable() const { return oomLogDataEnable_.load(); }
  void setOomLogDataEnable(bool v) { oomLogDataEnable_.store(v); }
  bool screenshotEnable() const { return screenshotEnable_.load(); }
  void setScreenshotEnable(bool v) { screenshotEnable_.store(v); }
  // percent
  int32_t screenshotQuality() const { return screenshotQuality_.load(); }
  // Not clamped: 150 is stored and returned as 150, so keep the value between 0 and 100 before
  // calling.
  void setScreenshotQuality(int32_t v) { screenshotQuality_.store(v); }
  bool alllocLoggerWithNormalExceptionEnable() const {
    return alllocLoggerWithNormalExceptionEnable_.load();
  }
  void setAlllocLoggerWithNormalExceptionEnable(bool v) {
    alllocLoggerWithNormalExceptionEnable_.store(v);
  }
  bool allocLoggerVMTraceEnabled() const { return allocLoggerVMTraceEnabled_.load(); }
  void setAllocLoggerVMTraceEnabled(bool v) { allocLoggerVMTraceEnabled_.store(v); }
  bool allocLoggerApiOverride() const { return allocLoggerApiOverride_.load(); }
  // Only records the flag. It changes neither of the ByApi values nor the other alloc logger
  // switches; how they combine is up to the code that reads them.
  void setAllocLoggerApiOverride(bool v) { allocLoggerApiOverride_.store(v); }
  bool allocLoggerEnableByApi() const { return allocLoggerEnableByApi_.load(); }
  void setAllocLoggerEnableByApi(bool v) { allocLoggerEnableByApi_.store(v); }
  bool allocLoggerNormalExceptionByApi() const { return allocLoggerNormalExceptionByApi_.load(); }
  void setAllocLoggerNormalExceptionByApi(bool v) { allocLoggerNormalExceptionByApi_.store(v); }
  bool vmMaxIntersapceEnable() const { return vmMaxIntersapceEnable_.load(); }
  void setVmMaxIntersapceEnable(bool v) { vmMaxIntersapceEnable_.store(v); }
  int32_t tidType() const { return tidType_.load(); }
  void setTidType(int32_t v) { tidType_.store(v); }
  bool mergeReportExceptionExtraInfoIntoUserKVEnable() const {
    return mergeReportExceptionExtraInfoIntoUserKVEnable_.load();
  }
  // Affects readers from their next load on; a reader that has already taken the value keeps what
  // it saw.
  void setMergeReportExceptionExtraInfoIntoUserKVEnable(bool v) {
    mergeReportExceptionExtraInfoIntoUserKVEnable_.store(v);
  }

 private:
  // Plain members up to delegate_, without atomics or locks. Moving one into the atomic group
  // means changing its accessors too.
  bool debugMode_ = false;
  std::optional<std::string> channel_;
  std::optional<std::string> version_;
  std::optional<std::string> deviceIdentifier_;
  bool monitorEnabled_ = false;
  double monitorTimeout_ = 0;
  // A raw pointer, so destroying the record leaves the delegate alone.
  WrenfallDelegate* delegate_ = nullptr;

  // Each atomic gets an explicit initial value, and the test of the defaults checks a sample of
  // them. A scalar of a new type should join the lock-free assertion at the end of the class.
  std::atomic<bool> symbolicateInProcessEnable_{false};
  std::atomic<bool> unexpectedTerminatingDetectionEnable_{false};
  std::atomic<bool> viewControllerTrackingEnable_{false};
  // Starts unset, so the getter returns nullopt until the first set.
  WFAtomicObject<std::string> applicationGroupIdentifier_;
  // 64-bit atomics are covered by the assertion below: on a target where they would need a lock,
  // the build fails instead of putting one in the signal path.
  std::atomic<uint64_t> customizedLogLevelReport_{0};
  WFAtomicObject<std::vector<std::string>> excludeModuleFilter_;
  std::atomic<bool> consolelogEnable_{false};
  WFAtomicObject<std::string> crashServerUrl_;
  // Starts with the low 16 bits set; bits above them are off until a writer stores a wider mask.
  std::atomic<uint32_t> callbackFlags_{0xffff};
  std::atomic<bool> mmapEnabled_{false};
  std::atomic<bool> mmapKetValuePersistenceEnabled_{false};
  std::atomic<bool> mmapKetValuePersistenceV2Enabled_{false};
  std::atomic<int64_t> allocLoggerFootPrintThresholdValue_{0};
  std::atomic<int32_t> crashProcessTimeout_{0};
  std::atomic<bool> uploadUserAttchmeentFileEnabled_{false};
  WFAtomicObject<std::string> uploadUserAttchmentFilePath_;
  WFAtomicObject<std::string> oomAttchmentFilePath_;
  // Accessed with load and store, which pass the shared pointer itself, where the other object
  // fields use get and set and deal in copies.
  WFAtomicObject<std::map<std::string, std::string>> zmoConfig_;
  std::atomic<int32_t> zmoUploadTimeout_{15};
  std::atomic<int32_t> zmoUploadNetworkType_{0};
  std::atomic<int32_t> zmoUploadMaxSize_{20};
  std::atomic<int32_t> zmoUploadMaxOrigineSize_{20};
  std::atomic<int32_t> zmoUploadBlockSize_{1};
  std::atomic<bool> zmoTruncateUserSrcSubData_{false};
  // This field, the next one and reportJankInterfaceEnable_ are the switches that start as true.
  std::atomic<bool> reportUserLogInterfaceEnable_{true};
  std::atomic<bool> userErrorReportNewStrategy_{true};
  std::atomic<bool> userErrorReportHighPerformace_{false};
  std::atomic<bool> dumpExceptionThreadStack_{false};
  std::atomic<bool> serverSymbolicate_{false};
  std::atomic<bool> stuckReportRegisterEnable_{false};
  std::atomic<double> delta_{0};
  std::atomic<int64_t> serverTime_{0};
  std::atomic<int64_t> localTime_{0};
  std::atomic<bool> reportJankInterfaceEnable_{true};
  WFAtomicObject<std::string> userErrorReportFilterKey_;
  WFAtomicObject<std::string> userErrorReportFilterRegularKey_;
  std::atomic<bool> persistExceptionDataBeforeCallback_{false};
  std::atomic<int64_t> exceptionCallbackTimeout_{0};
  std::atomic<bool> ignoreCallSigaltstackFunctionFailed_{false};
  std::atomic<bool> enableReprotSystemLog_{false};
  std::atomic<bool> reportLibsOnError_{false};
  std::atomic<bool> reportUnityFrameworkOnError_{false};
  WFAtomicObject<std::string> reprotSystemLogFilterKey_;
  std::atomic<int32_t> reportSystemLogMaxSize_{0};
  std::atomic<int32_t> maxCustomErrorTypes_{0};
  std::atomic<bool> enableErrorUploadAttachment_{false};
  std::atomic<bool> enableOomUploadAttachment_{false};
  std::atomic<int32_t> errorUploadAttachmentInterval_{0};
  std::atomic<int32_t> lastErrorUploadAttachmentTime_{0};
  std::atomic<int32_t> errorUploadFrequencyControlInterval_{0};
  std::atomic<int32_t> lastErrorUploadFrequencyControlTime_{0};
  std::atomic<bool> enableUserInfoLite_{false};
  std::atomic<bool> oomLogDataEnable_{false};
  std::atomic<bool> screenshotEnable_{false};
  // Starts at 100 percent, not zero, even though screenshotEnable_ starts as false.
  std::atomic<int32_t> screenshotQuality_{100};
  std::atomic<bool> alllocLoggerWithNormalExceptionEnable_{false};
  std::atomic<bool> allocLoggerVMTraceEnabled_{false};
  std::atomic<bool> allocLoggerApiOverride_{false};
  std::atomic<bool> allocLoggerEnableByApi_{false};
  std::atomic<bool> allocLoggerNormalExceptionByApi_{false};
  std::atomic<bool> vmMaxIntersapceEnable_{false};
  std::atomic<int32_t> tidType_{0};
  std::atomic<bool> mergeReportExceptionExtraInfoIntoUserKVEnable_{false};

  // The crash handler reads the scalars on the crashing thread: they must
  // never hide a lock.
  static_assert(std::atomic<bool>::is_always_lock_free &&
                std::atomic<double>::is_always_lock_free &&
                std::atomic<int64_t>::is_always_lock_free &&
                std::atomic<uint64_t>::is_always_lock_free);
};
