// WFAttachmentPolicy: what happens to a report's attachment files once the
// report's own request has ended. The upload operation hands over here at the
// end of every request (after success and after failure), after a user-error
// record was stored, and on strategy answers for the re-upload of left-over
// zips and the server-ordered single upload; the unexpected-exit report calls
// the upload chain directly.
//
//   WFAttachmentReport report;
//   report.kind = WFAttachmentReportKind::Exception;
//   report.isCrashed = true;
//   report.expuid = record.expuid();
//   WFAttachmentPolicy::uploadAttchmentFile(report, [op] { op->finish(); });
//
// Only a crash of this process uploads a crash attachment: the process-wide
// crash flag must be set and the report must carry this run's record. The
// files go as one zip per report (a screenshot as a zip of its own, first)
// into the object-storage folder and from there to object storage with the
// credential map of this run's answers; a zip that is not accepted with HTTP
// 200 stays for the re-upload at a later launch. The game hears each file
// upload's result through its delegate (exception type 2): 0, an HTTP status,
// an error code, -1, or 40 when the network rule ("upload only on wifi")
// refused it.
//
// The completion of a crash attachment and of the upload chain is called
// exactly once on every path, failures and exceptions included, on the
// thread where the outcome arises: at once, or on the upload's own thread.
// During a crash the zipping and the upload run inside the crashing thread's
// bounded wait for the report operation, which does not wait longer for them.
//
// The single upload the server may order names a file by path; only regular
// files (links and ".." resolved) inside the application's data folder (the
// SDK's folders are in it) or named by the game as an attachment are
// uploaded, every other path is refused with a log line.
//
// Nothing here throws; nothing is async-signal-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The user-defaults key of the report ids whose single upload succeeded.
inline constexpr const char WFZMOSingleExpUidArrayKey[] = "WRENFALL_ZMO_SINGLE_EXP_UID_ARRAY_KEY";

class WFAttachmentPolicy {
 public:
  WFAttachmentPolicy() = delete;

  // Crash attachment of a report whose request has ended; `completion` runs
  // exactly once.
  static void uploadAttchmentFile(const WFAttachmentReport& report, std::function<void()> completion);
  // Attachment of a stored user-error record, at most once per
  // `errorUploadAttachmentInterval` seconds (not limited in debug mode); no
  // completion.
  static void uploadAttchmentFileForError(const WFAttachmentReport& report);
  // The upload chain: the screenshot (JPEG bytes, may be absent; its capture
  // time in ms and memory cost in bytes, 0 when not measured), then the
  // files of `attachPath` ("|"-separated, may be empty), under the report id
  // `expuid`; `completion` runs exactly once, after the last.
  static void uploadAttchmentFile(std::function<void()> completion, const std::string& expuid,
                                  const std::string& attachPath, const std::optional<std::string>& screenshot,
                                  int64_t screenshotTime, int64_t screenshotMem);
  // The screenshot's own zip and upload; `completion` gets whether it was
  // accepted. No result goes to the game.
  static void uploadScreenshotFile(const std::optional<std::string>& screenshot, const std::string& expuid,
                                   int64_t screenshotTime, int64_t screenshotMem,
                                   std::function<void(bool)> completion);
  // The attachment files' zip and upload; the game hears the result, then
  // `completion` runs.
  static void uploadUserAttachmentFile(std::function<void()> completion, const std::string& expuid,
                                       const std::string& attachPath);
  // Re-upload of at most `count` left-over zips, the newest first; the folder
  // keeps those and the 20 next newest. Nothing during a crash.
  static void processZMOReuplad(int32_t count);
  // The single upload that a strategy can order (at most one per process).
  static void processZMOSingleUploadWithStrategy(const WFPBMvtStrategy& strategy);
  // Tells the game's delegate an attachment upload's result (exception type
  // 2), when it answers for it.
  static void callbackUserAttchmentResult(int64_t result);

  // The paths of a "|"-separated list that a strategy may have uploaded,
  // each resolved (links, "..", relative to the home folder); every refused
  // one is logged. Exposed for tests.
  static std::vector<std::string> allowedSingleUploadPaths(const std::string& paths);
  // The done list's trimming: more than 19 ids keep the 15 newest (the last).
  static std::vector<std::string> trimmedSingleUploadDoneList(std::vector<std::string> ids);

  // Forgets this process's single upload and error-upload time (tests).
  static void resetForTesting();
};
