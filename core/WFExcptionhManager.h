// WFExcptionhManager: the crash module's entries for records that are built
// outside crash time. For now it carries the hand-off of errors the game
// reported: the user-exception handler gives each finished record to this
// module, which queues the operation that stores it (user-error path) or
// the one that sends it at once (log records, and every record when the new
// user-error path is off).
//
//   WFExcptionhManager::sharedManager()->installRecordSink();   // at start
//   // ... WFCrashUserExceptionHandler::sharedHandler().reportUserException(...)
//
// Both entries may be called from any thread; they only create and queue
// operations. Not for signal handlers; never throws.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crash/WFCrashUserExceptionHandler.h"

class WFExcptionhManager : public WFUserExceptionRecordSink {
 public:
  // Created on first use, never destroyed.
  static std::shared_ptr<WFExcptionhManager> sharedManager();

  // Makes this module the user-exception handler's record sink.
  void installRecordSink();

  // A crash-report operation for the record (null: re-send stored reports
  // only); isCrashed when a record is given. Queued on the ordinary queue.
  void reportCrashReport(const std::shared_ptr<WFPBExceptionUpload>& record) override;
  // A persist-only user-error operation for the record.
  void reportUserException(const std::shared_ptr<WFPBExceptionUpload>& record,
                           const std::optional<std::string>& mergeFileName,
                           const std::optional<std::string>& errorAttachmentPath) override;
};
