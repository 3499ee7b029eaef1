// WFMmapUploadOperation: sends one crash-record file (the memory-mapped file
// the crash-time routine fills field by field) to the collection server as
// raw bytes under command 651, and removes the file once the server took it.
// A failed send leaves the file where it is, so the next launch lists it and
// sends it again.
//
//   for (const std::string& p : WFTesselLiteUtlity::paths().value_or({}))
//     WFOperationManager::sharedManager().addLogic(std::make_shared<WFMmapUploadOperation>(p));
//
// The file is read afresh each time the model is asked for; nothing is
// persisted. Runs on the ordinary queue; never throws; not for signal
// handlers.
#pragma once

#include <optional>
#include <string>

#include "report/WFUploadOperation.h"

class WFMmapUploadOperation : public WFUploadOperation {
 public:
  explicit WFMmapUploadOperation(std::optional<std::string> path);

  const std::optional<std::string>& path() const { return path_; }
  void setPath(std::optional<std::string> path) { path_ = std::move(path); }

  // The file's bytes as raw data; nil when there is no path or no file.
  WFStoreObject model() override;
  bool shouldPersist() const override { return false; }
  bool shouldUpload() const override { return true; }
  std::string cmdStr() const override { return "651"; }
  WFUploadReportKind reportKind() const override { return WFUploadReportKind::MmapUpload; }
  std::optional<std::string> uploadedCrashRecordFilePath() const override { return path_; }

 private:
  std::optional<std::string> path_;
};
