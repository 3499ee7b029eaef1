// WFUserErrorReportOperation: sends one stored user-error record file (the
// finished request body, written by WFUserErrorPersistentOperation) unchanged
// to ".../error" under command 631, and removes the file only when the server
// has accepted it: status 200 and a body of at least 5 bytes that parses as a
// response package (its result is not looked at). Anything else leaves the
// file for the next launch's rescan.
//
//   WFReprotQueueManager::sharedInstance().addReportOperation(
//       std::make_shared<WFUserErrorReportOperation>("UserError-1700000000000000", false));
//
// Runs on the report queue; the outcome on the transport's thread. Not for
// signal handlers; never throws.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "report/WFOperationBase.h"

class WFUserErrorReportOperation : public WFFileReportOperationBase {
 public:
  // A text beginning with "/" is the path; anything else is a name (or a
  // path relative to) the record folder (persistence type 10).
  WFUserErrorReportOperation(const std::string& userErrorFileName, bool highPerformence);

  std::optional<std::string> contentFilePath() override { return path_; }
  int32_t CMD() override { return 631; }
  void completion(const std::optional<std::string>& data, const std::optional<WFURLResponse>& response,
                  const std::optional<WFError>& error) override;
  // ".../error"; "" when no report address is stored.
  std::string requestUrlString() override;
  // The common report headers and "error": "type".
  WFHeaderFields httpHeaderFieldWithCDM(const std::optional<std::string>& cmd, const WFUploadOperation* logic) override;

  // The same request for record bytes held in memory (a record the disk
  // refused): `done` gets whether the server accepted it, once, on the
  // transport's thread.
  static void postRecord(std::string envelope, std::function<void(bool accepted)> done);
  // The acceptance test of a stored record's answer.
  static bool isAccepted(const std::optional<std::string>& data, const std::optional<WFURLResponse>& response,
                         const std::optional<WFError>& error);

  const std::string& path() const { return path_; }
  // Kept as given; the operation does not read it.
  bool highPerformence() const { return highPerformence_; }

 private:
  std::string path_;
  bool highPerformence_;
};
