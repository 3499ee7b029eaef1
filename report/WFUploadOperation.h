// WFUploadOperation: the persist-then-upload life cycle that every report of
// the ordinary and crash queues goes through. It takes the report from its
// subclass, stores it, sends it to the collection server (a session report
// tries TCP first where allowed), judges the answer and takes in what it
// carries (WFResponseHandler), deletes the stored report only after the
// server accepted it, hands over to the attachment policy and finishes.
//
// A report kind is a subclass that overrides the hooks:
//
//   class WFBlockOperaton : public WFExceptionOperation { ... };   // later
//   class PingReport : public WFUploadOperation {
//    public:
//     WFStoreObject model() override { return WFStoreObject(package_); }
//     int64_t persistType() const override { return 4; }
//     std::string persistKey() const override { return WFPersistentBlockExceptionUploadFileName; }
//     std::string cmdStr() const override { return "631"; }
//     std::string requestUrl() const override { return requestUrlString() + "/crash"; }
//     WFHeaderFields requestHeaderFields() const override {
//       WFHeaderFields h = WFUploadOperation::requestHeaderFields();
//       h["crash"] = "type";
//       return h;
//     }
//     WFUploadReportKind reportKind() const override { return WFUploadReportKind::Block; }
//   };
//   WFOperationManager::sharedManager().addLogic(std::make_shared<PingReport>());
//
// Stored ahead of the send: a report of the fixed-name kinds (crash, stall,
// session, lite list) queued outside crash handling is split in two. Its
// record step (model, then the write of its package) runs on the record
// queue, one at a time with the other writes of those packages, and never
// waits for the network; the operation itself waits on the ordinary queue
// and, when its turn comes, sends the package as it is stored by then. An
// accepted send removes from the stored package exactly the records it
// carried, on the record queue, so that a record written meanwhile stays,
// and a later send finds nothing of what was already delivered.
//
// Threads: main() runs on the queue's thread, the persist completion on the
// store's file queue, the HTTP completion on the request's own thread, the
// TCP exchange and its completion on a global queue (it blocks for up to the
// TCP time-out). Every path ends with exactly one finish(). Nothing throws
// out of here; nothing is async-signal-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "attachment/WFAttachmentPolicy.h"
#include "foundation/WFStoreObject.h"
#include "report/VessaSerializer.h"
#include "report/WFAbstractOperation.h"
#include "report/WFNetworkAPI.h"
#include "report/schema/WFPBVessaPkg.h"

// The report kinds whose class the life cycle tells apart.
enum class WFUploadReportKind {
  Other,
  // WFExceptionOperation: crash and error packages.
  Exception,
  // WFBlockOperaton: stall packages (a kind of Exception).
  Block,
  // WFMmapUploadOperation: a raw crash-record file.
  MmapUpload,
  // WFUserErrorPersistentOperation: stored, sent later by the report queue.
  UserErrorPersistent,
  // WFConnetNetOperation: the session report (TCP first, strategy answers).
  ConnetNet,
  // WFConnetNetLiteOperation: the lite session list.
  ConnetNetLite,
};

class WFUploadOperation : public WFAbstractOperation {
 public:
  WFUploadOperation();
  ~WFUploadOperation() override;

  // ---- hooks, in the order the life cycle consults them -------------------

  // The report: a wire message or raw data (WFStoreObject::data); nil for
  // none. Base: the stored model.
  virtual WFStoreObject model();
  virtual bool shouldPersist() const { return true; }
  // persistType(), persistKey(): WFAbstractOperation.
  // The record file that the report replaces (a first form of it written
  // earlier); nullopt: a new file.
  virtual std::optional<std::string> persistFileName() const { return std::nullopt; }
  // Called once after the persist attempt.
  virtual void persistentSuccessed(bool success) {}
  virtual bool shouldUpload() const { return true; }
  // Extra reserved request entries; used only when the report is not stored.
  virtual std::optional<VessaReserveInfo> requestReservedInfo() { return std::nullopt; }
  // cmdStr(): WFAbstractOperation.
  // The URL of this report kind (base: requestUrlString()).
  virtual std::string requestUrl() const;
  // The headers of this report kind (base: httpHeaderFieldWithCDM(nullopt, this)).
  virtual WFHeaderFields requestHeaderFields() const;
  // Called once the answer has been judged.
  virtual void reportSuccessed(bool success) {}
  virtual WFUploadReportKind reportKind() const { return WFUploadReportKind::Other; }
  // A stored user-error record whose file is `fileName` is to be sent by the
  // report queue (WFUserErrorPersistentOperation).
  virtual void queueStoredUserErrorReport(const std::string& fileName) {}
  // A report whose persisting failed and that has no stored copy for a later
  // send: true when it was handed to the transport directly, in which case
  // the operation finishes once the answer is in (WFUserErrorPersistentOperation).
  virtual bool sendWithoutStoredCopy(const WFStoreObject& report) { return false; }
  // The crash-record file that this report uploaded (WFMmapUploadOperation).
  virtual std::optional<std::string> uploadedCrashRecordFilePath() const { return std::nullopt; }
  // What the attachment policy needs to know of this report.
  virtual WFAttachmentReport attachmentReport() const;

  // ---- class functions shared with other report senders --------------------

  // The base report address (the stored one), without suffix; "" with an
  // error line when none is stored.
  static std::string requestUrlString();
  // The ten identifying headers: platformId, prodId, cmd (the operation's
  // cmdStr() when one is given, else `cmd`), appVer, bundleId, sdkVer, model,
  // os, A22, strategylastUpdateTime. Missing values are "".
  static WFHeaderFields httpHeaderFieldWithCDM(const std::optional<std::string>& cmd,
                                               const WFUploadOperation* logic);

  // ---- the life cycle --------------------------------------------------------

  void main() override;
  // Marks a waiting operation cancelled with the error "Canceled before
  // execution"; no effect on one that runs.
  void cancel() override;

  void sendHttpRequest();
  void sendTcpRequest();
  WFNetworkCompletion compeletionHandler();
  WFTcpCompletion compeletionHandlerTcp();
  // Judges and takes in an answer body; ends the operation on every path.
  void handleResponseData(const std::optional<std::string>& data, bool useTcp);

  // The session flag: reads "latestStrategyGetSuccessfully"; for a session
  // report whose model is a UserInfoPackage it stores false and writes the
  // flag into the report's value map (the report is replaced by a changed
  // copy). Returns the flag read.
  bool updateUserInfoIfNeed(WFStoreObject& report);
  void restoreLatestStrategyGetSuccessfully(bool value);

  // The attachment policy's entries.
  void tryUploadAttchmentFile(std::function<void()> completion);
  void tryUploadAttchmentFileForError();
  void processZMOReuplad(int32_t count);
  void processZMOSingleUploadWithStrategy(const WFPBMvtStrategy& strategy);

  // The ends of a request: the success epilogue deletes the stored report;
  // both hand over to the attachment policy, which finishes the operation.
  void successEpilogue();
  void failureEpilogue();

  // ---- fields ------------------------------------------------------------------

  void setModel(WFStoreObject model);
  WFStoreObject storedModel() const;
  // The serialized request body, kept from serialization until it is sent.
  std::optional<std::string> requestData() const;
  void setRequestData(std::optional<std::string> data);

  // True for a report whose record is written ahead of its send (see above):
  // a stored report of a fixed-name kind outside crash handling.
  bool recordsAheadOfSending() const;
  // The record step to run on `recordQueue`; from here on this operation is
  // not ready until the step has ended. The accepted send's removal of its
  // records runs on the same queue.
  std::shared_ptr<platform::Operation> makeRecordStep(const std::shared_ptr<platform::OperationQueue>& recordQueue);
  // The record step's work: builds the report and writes it to its package,
  // then calls `done` (on the store's file queue, or here).
  void runRecordStep(std::function<void()> done);

  // True for the persistence types whose file has a fixed name (crash,
  // stall, session, lite list): each package replaces the stored one and the
  // next package of its kind carries what was stored.
  static bool isFixedNamePersistType(int64_t type);

 protected:
  bool isExceptionFamily() const {
    return reportKind() == WFUploadReportKind::Exception || reportKind() == WFUploadReportKind::Block;
  }

 private:
  // The steps of main(). Those that return false have ended the operation.
  bool startExecuting(const std::shared_ptr<WFUploadOperation>& self);
  void watchCrashProcessTimeout(const std::shared_ptr<WFUploadOperation>& self);
  bool checkReport(const WFStoreObject& report);
  void persistReport(const std::shared_ptr<WFUploadOperation>& self, const WFStoreObject& report);
  void uploadUnstoredReport(const WFStoreObject& report);
  // The persist attempt's outcome, logged; a failure is kept as the error
  // and told to the subclass.
  bool persisted(const std::optional<std::string>& fileName, bool success);
  void persistCompletion(const WFStoreObject& report, const std::optional<std::string>& fileName, bool success);
  void uploadStoredReportOffFileQueue(const WFStoreObject& report);
  void uploadStoredReport(WFStoreObject report);
  // The attachment policy finishes the operation.
  void handOverToAttachments();
  void finishWithError(const std::optional<std::string>& text);
  std::shared_ptr<WFUploadOperation> sharedSelf();
  void recordStepPersisted(const WFStoreObject& report, const std::optional<std::string>& fileName, bool success);
  // main() of an operation whose record step has run: sends the package.
  void sendRecordedPackage();
  // Queues the removal of the records of `sent` from the stored package;
  // `then` runs once it has ended.
  void removeSentRecords(const WFStoreObject& sent, std::function<void()> then);

  // What the send step does after the record step.
  enum class SendStep { None, NoModel, EmptyPackage, StoredPackage, WithoutStoredCopy };

  mutable std::mutex fieldsMutex_;
  WFStoreObject model_;
  std::optional<std::string> requestData_;
  // Set by the record step, read by main() after it (the queue orders them).
  std::atomic<bool> recordedAhead_{false};
  SendStep sendStep_ = SendStep::None;
  WFStoreObject recordedReport_;
  std::string recordedKey_;
  std::weak_ptr<platform::OperationQueue> recordQueue_;
  // What the send step sent, for the removal after an accepted answer.
  WFStoreObject sentReport_;
};
