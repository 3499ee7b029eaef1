// WFAttachmentPolicy: what happens to a report's attachment files once the
// report's own request has ended. The upload operation hands over here at the
// end of every request (after success and after failure), after a user-error
// record was stored, and on strategy answers for the re-upload of left-over
// zips and the server-ordered single upload.
//
//   WFAttachmentReport report;
//   report.kind = WFAttachmentReportKind::Exception;
//   report.isCrashed = true;
//   report.expuid = record.expuid();
//   WFAttachmentPolicy::uploadAttchmentFile(report, [op] { op->finish(); });
//
// For now nothing is zipped or uploaded: every entry ends at once, and the
// completion of `uploadAttchmentFile` is called exactly once, on the caller's
// thread, so every report operation still finishes. Nothing here throws;
// nothing is async-signal-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "report/schema/WFPBVessaPkg.h"

// Which report the attachment belongs to.
enum class WFAttachmentReportKind {
  Other,
  // A crash or stall report (its record may name attachment files).
  Exception,
  // A stored user-error record.
  UserError,
};

// What the policy needs to know of the report whose request has ended.
struct WFAttachmentReport {
  WFAttachmentReportKind kind = WFAttachmentReportKind::Other;
  // The report carries a record produced by this process.
  bool isCrashed = false;
  // The report id (`expuid` of the record); "" when there is none.
  std::string expuid;
  // User-error records: the attachment path given with the error.
  std::string attachmentPath;
};

class WFAttachmentPolicy {
 public:
  WFAttachmentPolicy() = delete;

  // Crash attachment of a report whose request has ended; `completion` runs
  // exactly once (at once while nothing is uploaded).
  static void uploadAttchmentFile(const WFAttachmentReport& report, std::function<void()> completion);
  // The attachment of an unexpected-exit report: the screenshot (JPEG bytes,
  // may be absent; its capture time in ms and memory cost in bytes, 0 when
  // not measured), then the files of `attachPath` ("|"-separated, may be
  // empty), under the report id `expuid`; `completion` runs exactly once (at
  // once while nothing is uploaded).
  static void uploadAttchmentFile(std::function<void()> completion, const std::string& expuid,
                                  const std::string& attachPath, const std::optional<std::string>& screenshot,
                                  int64_t screenshotTime, int64_t screenshotMem);
  // Attachment of a stored user-error record; no completion.
  static void uploadAttchmentFileForError(const WFAttachmentReport& report);
  // Re-upload of at most `count` left-over zips.
  static void processZMOReuplad(int32_t count);
  // The single upload that a strategy can order.
  static void processZMOSingleUploadWithStrategy(const WFPBMvtStrategy& strategy);
  // Tells the game's delegate an attachment upload's result (exception type
  // 2), when it answers for it.
  static void callbackUserAttchmentResult(int64_t result);
};
