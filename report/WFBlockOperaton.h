// WFBlockOperaton: stall reports of the main run loop. The crash report
// operation with its own store: an operation with a record adds the stall to
// the stored stall package (persist type 4, the newest 20 plus the new one)
// and ends without a request; an operation without a record sends the stored
// stalls together under command 631 to ".../crash" and, once the server took
// them, the store is emptied. A failed send keeps them for the next time.
//
//   // each stall, as the run-loop monitor sees it:
//   WFOperationManager::sharedManager().addLogic(std::make_shared<WFBlockOperaton>(stallRecord));
//   // 4 s after the monitor is enabled:
//   WFOperationManager::sharedManager().addLogic(std::make_shared<WFBlockOperaton>(nullptr));
//
// Stalls are built with isCrashed NO: no scene tag, user key-values, inline
// attachments or game callback. Runs on the ordinary queue; never throws; not
// for signal handlers.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "report/WFExceptionOperation.h"

class WFBlockOperaton : public WFExceptionOperation {
 public:
  explicit WFBlockOperaton(std::shared_ptr<WFPBExceptionUpload> crashModel);

  std::string persistKey() const override;
  bool shouldPersist() const override { return true; }
  bool shouldUpload() const override;
  int64_t persistType() const override { return 4; }
  void persistentSuccessed(bool success) override;
  void reportSuccessed(bool success) override;
  WFUploadReportKind reportKind() const override { return WFUploadReportKind::Block; }

  // YES: an operation with a record sends its package at once. Nothing in
  // the SDK sets it.
  bool manualUploadTag() const { return manualUploadTag_.load(); }
  void setManualUploadTag(bool v) { manualUploadTag_.store(v); }

 private:
  std::atomic<bool> manualUploadTag_{false};
};
