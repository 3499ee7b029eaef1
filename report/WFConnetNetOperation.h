// WFConnetNetOperation and WFConnetNetLiteOperation: the session reports.
// Each operation reads the stored package (or lite list), adds its new record,
// lets the upload life cycle persist it whole and, when the batching rule
// allows, send it; the stored file is deleted only after the server accepted
// it. The session package also carries the device values and the waiting
// attachment-upload statistics; its answer is where a server strategy arrives.
//
//   WFPBSummaryInfo record;  record.set_starttype(1);  record.set_coldstart(true);
//   WFOperationManager::sharedManager().addLogic(std::make_shared<WFConnetNetOperation>(record));
//
// Both run on the ordinary queue, one at a time, so reads and writes of the
// stored package never overlap. Not async-signal-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attachment/WFZMOStatistics.h"
#include "report/WFUploadOperation.h"
#include "report/schema/WFPBVessaPkg.h"

// Records kept from a stored package or list; the new record makes one more.
inline constexpr size_t WFConnetNetMaxStoredRecords = 50;

class WFConnetNetOperation : public WFUploadOperation {
 public:
  explicit WFConnetNetOperation(std::optional<WFPBSummaryInfo> summaryInfo);

  // Built once: the stored package, the new record, the device values and the
  // waiting upload statistics (taken out of the user defaults here).
  WFStoreObject model() override;
  // The stored package, sorted by start time and cut to the newest 50; a new
  // one (type 1, empty list) when none is stored or it cannot be read.
  WFPBUserInfoPackage userInfoPackage() const;
  int64_t persistType() const override { return 5; }
  std::string persistKey() const override;
  std::string cmdStr() const override { return "641"; }
  bool shouldPersist() const override { return true; }
  void persistentSuccessed(bool success) override;
  void reportSuccessed(bool success) override;
  // The batching rule: cold starts and packages that reached the stored
  // record count or interval are sent; others wait in the stored package.
  bool shouldUpload() const override;
  WFUploadReportKind reportKind() const override { return WFUploadReportKind::ConnetNet; }

  const std::optional<WFPBSummaryInfo>& summaryInfo() const { return summaryInfo_; }

  // The 29 device and environment values of a session package.
  static std::map<std::string, std::string> deviceValueMap();

 private:
  std::optional<WFPBSummaryInfo> summaryInfo_;
  mutable std::mutex modelMutex_;
  std::shared_ptr<WFPBUserInfoPackage> package_;
  // The upload statistics this package took out of the user defaults.
  std::vector<WFZMOStatistics> takenStatistics_;
};

class WFConnetNetLiteOperation : public WFUploadOperation {
 public:
  explicit WFConnetNetLiteOperation(std::optional<WFPBUserInfoPackageLite> record);

  // Built once: the stored list followed by the new record.
  WFStoreObject model() override;
  WFPBUserInfoLiteList userInfoLiteList() const;
  int64_t persistType() const override { return 13; }
  std::string persistKey() const override;
  std::string cmdStr() const override { return "641"; }
  bool shouldPersist() const override { return true; }
  void persistentSuccessed(bool success) override;
  void reportSuccessed(bool success) override;
  bool shouldUpload() const override { return true; }
  std::string requestUrl() const override { return requestUrlString(); }
  WFUploadReportKind reportKind() const override { return WFUploadReportKind::ConnetNetLite; }

  // The base report address followed by "/userInfoLite".
  static std::string requestUrlString();

 private:
  std::optional<WFPBUserInfoPackageLite> record_;
  mutable std::mutex modelMutex_;
  std::shared_ptr<WFPBUserInfoLiteList> list_;
};
