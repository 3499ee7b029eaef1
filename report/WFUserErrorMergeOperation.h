// WFUserErrorMergeOperation: one request of merged user errors of earlier
// runs. Each entry names the stored record of an error's first occurrence
// ("mergeFilePath") and how often the error occurred ("ecount"); the request
// carries those records with crashCount = ecount - 2 (the first occurrence
// went out on its own, and the server counts the merged report itself) in an
// ExceptionUploadPackage under command 631, posted to the base address.
// When the server has accepted it, the entries' stack files are removed, and
// an info file once every entry it carries has been accepted.
//
//   auto tally = std::make_shared<WFUserErrorMergeInfoTally>();
//   WFValue entry = {{"ecount", 7}, {"mergeFilePath", stackPath}, {"infoPath", infoPath}};
//   tally->expect(infoPath);
//   WFReprotQueueManager::sharedInstance().addReportOperation(
//       std::make_shared<WFUserErrorMergeOperation>(WFValue::array({entry}), tally));
//
// Runs on the report queue; the outcome on the transport's thread. Not for
// signal handlers; never throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wrenfall/platform/value.h"
#include "report/WFOperationBase.h"

// How many entries of each info file are still waiting for an accepted
// request. The merge scan spreads an info file's entries over several
// requests; the file may go only when all of them have been accepted, or the
// next scan would find the failed entries' stack files unnamed and delete
// them unsent. Thread-safe.
class WFUserErrorMergeInfoTally {
 public:
  // One more entry of that info file is on its way.
  void expect(const std::string& infoPath);
  // One entry of that info file was accepted; true when it was the last
  // one waiting (the file may be removed now).
  bool accepted(const std::string& infoPath);

 private:
  std::mutex mutex_;
  std::map<std::string, int64_t> waiting_;
};

class WFUserErrorMergeOperation : public WFDataReprotOpertaionBase {
 public:
  // `models`: an array of entries. Without a tally the operation counts the
  // entries it carries itself, so an info file goes with its request.
  explicit WFUserErrorMergeOperation(WFValue models, std::shared_ptr<WFUserErrorMergeInfoTally> tally = nullptr);

  // The serialized package of the entries' records; nullopt when none could
  // be taken.
  std::optional<std::string> contentData() override;
  int32_t CMD() override { return 631; }
  void completion(const std::optional<std::string>& data, const std::optional<WFURLResponse>& response,
                  const std::optional<WFError>& error) override;

  const WFValue& models() const { return models_; }

 private:
  const WFValue models_;
  std::shared_ptr<WFUserErrorMergeInfoTally> tally_;
};
