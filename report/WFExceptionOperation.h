// WFExceptionOperation: the crash and error report. It turns one record (an
// ExceptionUpload) into the package that is stored and then sent under
// command 631 to ".../crash": the stored reports that were not yet delivered
// (the newest 20) travel with the new record, and the record gets the report
// value map, the session and application fields, the inline attachments and
// the game's extra text from its callback. A log record (type "10") is sent
// alone and never stored.
//
//   auto op = std::make_shared<WFExceptionOperation>(record);   // record may be null
//   op->setIsCrashed(record != nullptr);
//   WFOperationManager::sharedManager().addLogic(op);
//
// model() runs on the operation's queue thread (the ordinary or, at crash
// time, the crash queue). The game's callback runs on the process-wide
// serial queue "com.wrenfall.exceptionCallbackQueue" when the configuration
// sets exceptionCallbackTimeout above 0, inline otherwise. Not for signal
// handlers; never throws.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "report/WFReportValueMap.h"
#include "report/WFUploadOperation.h"

class WFExceptionOperation : public WFUploadOperation {
 public:
  static constexpr int kMaxStoredReports = 20;
  static constexpr size_t kMaxCallbackTextLength = 128 * 1024;

  explicit WFExceptionOperation(std::shared_ptr<WFPBExceptionUpload> crashModel);

  bool isCrashed() const { return isCrashed_; }
  void setIsCrashed(bool v) { isCrashed_ = v; }
  // The report that the crash routine built of this run's crash. Once it is
  // stored, this run's plain-text backtrace would only repeat it and is
  // removed; any other record stored meanwhile (an error the game reports
  // while the crash's handling is stuck, say) leaves the backtrace alone.
  bool isThisRunsCrashReport() const { return isThisRunsCrashReport_; }
  void setIsThisRunsCrashReport(bool v) { isThisRunsCrashReport_ = v; }
  std::shared_ptr<WFPBExceptionUpload> crashModel() const { return crashModel_; }

  // The package, built on the first call and kept.
  WFStoreObject model() override;
  std::shared_ptr<WFPBExceptionUploadPackage> package();
  void setPackage(std::shared_ptr<WFPBExceptionUploadPackage> package);

  // The stored reports: sorted by crash time, oldest first, the newest 20.
  std::shared_ptr<WFPBExceptionUploadPackage> exceptionUploadPackage();
  // The number the game's callback receives for a record type; 0 for none.
  virtual int64_t callbackTypeWithStrignType(const std::string& type) const;

  std::string persistKey() const override;
  int64_t persistType() const override { return 2; }
  std::string cmdStr() const override { return "631"; }
  bool shouldPersist() const override;
  bool shouldUpload() const override { return true; }
  void persistentSuccessed(bool success) override;
  void reportSuccessed(bool success) override;
  std::string requestUrl() const override;
  WFHeaderFields requestHeaderFields() const override;
  WFAttachmentReport attachmentReport() const override;
  WFUploadReportKind reportKind() const override { return WFUploadReportKind::Exception; }

  static std::string requestUrlStringWithSuffix() { return requestUrlString() + "/crash"; }
  static WFHeaderFields httpHeaderFieldWithCDM(const std::optional<std::string>& cmd, const WFUploadOperation* logic);

  // Takes a callback result into the map (row 39): at most 128 KiB, put in
  // front of an existing "attachDatas" with a line feed between. Returns
  // whether it was taken.
  static bool takeCallbackResult(const std::optional<std::string>& result,
                                 google::protobuf::Map<std::string, std::string>& map, bool prepend);
  // Calls the configuration's delegate for the record; nullopt when there is
  // no delegate or it does not answer.
  static std::optional<std::string> callDelegate(const WFPBExceptionUpload& record, int64_t callbackType);

 protected:
  bool isLogRecord() const;
  std::shared_ptr<WFPBExceptionUploadPackage> buildPackage();
  // Step 9.4: the callback, with the time-out when one is configured.
  void runGameCallback(WFPBExceptionUpload& record, google::protobuf::Map<std::string, std::string>& map,
                       WFPBExceptionUploadPackage& package);

 private:
  bool isCrashed_ = false;
  bool isThisRunsCrashReport_ = false;
  std::shared_ptr<WFPBExceptionUpload> crashModel_;
  WFRecordPackageSlot package_;
  // The generation of the stored package that this operation's package
  // replaces; see reportSuccessed().
  uint64_t packageGeneration_ = 0;
  std::atomic<bool> keepStoredPackage_{false};
};
