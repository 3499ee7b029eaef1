// WFUserErrorPersistentOperation: stores one error the game reported as a
// record file ("UserError-<microseconds>", persist type 10) holding the
// finished request body, and, for the first occurrence of an error that is
// merged, the record's own bytes in the merge folder. It sends nothing: once
// stored, the file is handed to the report queue (when the network is
// reachable), which posts it to ".../error".
//
//   auto op = std::make_shared<WFUserErrorPersistentOperation>(record);
//   op->setIsCrashed(true);
//   op->setMergeFileName("UserErrorMergeStackMessage_<hash>_<type>");   // optional
//   WFOperationManager::sharedManager().addLogic(op);
//
// Runs on the record queue's thread (WFOperationManager), never behind a
// request; the game's callback runs inline there without a time limit. Not for signal handlers; never throws.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "report/WFReportValueMap.h"
#include "report/WFUploadOperation.h"

// The settings key under which the name of the latest stored user-error file
// is recorded. Kept apart from the crash package's key, which the crash
// report reads back to find its stored package.
inline constexpr const char WFPersistentUserErrorUploadFileName[] = "com.wrenfall.wrenfall.usererror.lastfile";

class WFUserErrorPersistentOperation : public WFUploadOperation {
 public:
  explicit WFUserErrorPersistentOperation(std::shared_ptr<WFPBExceptionUpload> crashModel);
  ~WFUserErrorPersistentOperation() override;

  bool isCrashed() const { return isCrashed_; }
  void setIsCrashed(bool v) { isCrashed_ = v; }
  std::shared_ptr<WFPBExceptionUpload> crashModel() const { return crashModel_; }
  std::optional<std::string> mergeFileName() const { return mergeFileName_; }
  void setMergeFileName(std::optional<std::string> v) { mergeFileName_ = std::move(v); }
  std::optional<std::string> attachmentPath() const { return attachmentPath_; }
  void setAttachmentPath(std::optional<std::string> v) { attachmentPath_ = std::move(v); }

  WFStoreObject model() override;
  std::shared_ptr<WFPBExceptionUploadPackage> package();
  int64_t callbackTypeWithStrignType(const std::string& type) const;

  std::string persistKey() const override { return WFPersistentUserErrorUploadFileName; }
  int64_t persistType() const override { return 10; }
  std::string cmdStr() const override { return "631"; }
  bool shouldPersist() const override { return true; }
  bool shouldUpload() const override { return false; }
  bool storesWithoutSending() const override { return true; }
  void persistentSuccessed(bool success) override;
  void reportSuccessed(bool success) override;
  WFAttachmentReport attachmentReport() const override;
  WFUploadReportKind reportKind() const override { return WFUploadReportKind::UserErrorPersistent; }
  // Hands the stored file to the report queue (WFUserErrorReportOperation),
  // flagged with the configuration's userErrorReportHighPerformace.
  void queueStoredUserErrorReport(const std::string& fileName) override;
  // The record is lost to the disk (full, read-only): its envelope goes to
  // ".../error" as the stored file would, and the operation finishes with the
  // answer.
  bool sendWithoutStoredCopy(const WFStoreObject& report) override;

  // Starts writing the record at once, on a writer thread of its own, in a
  // first form: the record as reported with the identity, session and
  // application values, without what only the operation adds (the common
  // value-map rows, which cost system calls, the game's callback, the scene
  // tag, the key-values, the inline attachments). The operation later
  // replaces that file with the whole record; a process killed before then
  // still leaves the error for the next launch. Call once, before the
  // operation is queued. The writes of several records run side by side: a
  // writer that the scheduler leaves waiting holds up its own record only.
  void writeEarlyRecord();
  // The first form's file, once its write has ended (waited for here, at
  // most a few seconds); nullopt when none was written.
  std::optional<std::string> persistFileName() const override;
  // Whether this process wrote the record file of that name and has not yet
  // handed it to the report queue: the next-launch rescan leaves it to the
  // operation that wrote it, which would otherwise write it again after the
  // rescan's send removed it.
  static bool isPendingRecordOfThisProcess(const std::string& fileName);

  // ".../error" and the headers with "error": "type"; used by the report
  // queue that sends the stored file.
  static std::string requestUrlStringWithSuffix() { return requestUrlString() + "/error"; }
  static WFHeaderFields httpHeaderFieldWithCDM(const std::optional<std::string>& cmd, const WFUploadOperation* logic);


 private:
  std::shared_ptr<WFPBExceptionUploadPackage> buildPackage();
  void writeMergeFile(const WFPBExceptionUpload& record);

  bool isCrashed_ = false;
  std::shared_ptr<WFPBExceptionUpload> crashModel_;
  std::optional<std::string> mergeFileName_;
  std::optional<std::string> attachmentPath_;
  struct EarlyWrite;
  std::shared_ptr<EarlyWrite> early_;
  WFRecordPackageSlot package_;
};
