// WFZMOStatistics: the timing and outcome record of one attachment upload
// (zip into the object store). Every stage changes it and saves it into the
// standard user defaults, so it survives a crash during the upload; the next
// session package takes all saved records (takeAllSaved) and sends them.
//
//   WFZMOStatistics st;
//   st.setType(0);
//   st.setExpUid(reportId);
//   st.appendLog("zip success");          // stamps, appends and saves
//   ...
//   WFZMOStatistics::saveStatistics(st, beginMs, WFError{"net", 28, "timeout"});
//
// Saving and taking share one process-wide lock: a record saved while a
// session package takes the stored ones is either in that package or still
// stored afterwards, never lost and never sent twice. Not async-signal-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WFError.h"
#include "wrenfall/platform/value.h"

// The user-defaults key under which saved records wait for the next session
// package: a dictionary from "<type>-<report id>" to a record's dictionary.
inline constexpr const char WFZMOTimeStatisticsKey[] = "WRENFALL_USERDEFAULT_ZMO_TIME_STATISTICS_KEY";

class WFZMOStatistics {
 public:
  WFZMOStatistics() = default;
  // From the dictionary form; missing or mistyped values read as 0 / unset.
  static WFZMOStatistics initWithDic(const WFValue& dic);
  WFValue dic() const;
  // A fresh record (detailTime true) holding every other field of this one.
  WFZMOStatistics copy() const;

  // Adds one stamped line to the log and saves the record.
  void appendLog(const std::string& text);

  // ---- saving (all under one lock; none throws) ---------------------------
  // A record without report id is not saved. Returns whether it was.
  static bool saveZMOTimeStatistics(const WFZMOStatistics& record);
  static void saveZMOTimeStatisticsArray(const std::vector<WFZMOStatistics>& records);
  // totalTime = now - beginTimeMs, retCode/retMsg from the error, then saves.
  static void saveStatistics(WFZMOStatistics& record, int64_t beginTimeMs, const WFError& error);
  // The saved records (only the values that are dictionaries), after which the
  // key is removed and the defaults are synchronised, whether or not any was
  // there.
  static std::vector<WFZMOStatistics> takeAllSaved();
  // Returns taken records to the saved ones (a package that took them could
  // not be kept). An entry saved again since is newer and stays as it is.
  static void putBackTaken(const std::vector<WFZMOStatistics>& records);

  // ---- fields -----------------------------------------------------------------
  bool detailTime() const { return detailTime_; }
  void setDetailTime(bool v) { detailTime_ = v; }
  int32_t type() const { return type_; }
  void setType(int32_t v) { type_ = v; }
  int32_t step() const { return step_; }
  void setStep(int32_t v) { step_ = v; }
  int64_t retCode() const { return retCode_; }
  void setRetCode(int64_t v) { retCode_ = v; }
  const std::optional<std::string>& retMsg() const { return retMsg_; }
  void setRetMsg(std::optional<std::string> v) { retMsg_ = std::move(v); }
  int64_t originalAttachSize() const { return originalAttachSize_; }
  void setOriginalAttachSize(int64_t v) { originalAttachSize_ = v; }
  int64_t attachSize() const { return attachSize_; }
  void setAttachSize(int64_t v) { attachSize_ = v; }
  int64_t zipAttachSize() const { return zipAttachSize_; }
  void setZipAttachSize(int64_t v) { zipAttachSize_ = v; }
  const std::optional<std::string>& networkType() const { return networkType_; }
  void setNetworkType(std::optional<std::string> v) { networkType_ = std::move(v); }
  int64_t totalTime() const { return totalTime_; }
  void setTotalTime(int64_t v) { totalTime_ = v; }
  int64_t copyTime() const { return copyTime_; }
  void setCopyTime(int64_t v) { copyTime_ = v; }
  int64_t zipTime() const { return zipTime_; }
  void setZipTime(int64_t v) { zipTime_ = v; }
  int64_t uploadTime() const { return uploadTime_; }
  void setUploadTime(int64_t v) { uploadTime_ = v; }
  int64_t deleteTime() const { return deleteTime_; }
  void setDeleteTime(int64_t v) { deleteTime_ = v; }
  const std::optional<std::string>& expUid() const { return expUid_; }
  void setExpUid(std::optional<std::string> v) { expUid_ = std::move(v); }
  const std::string& log() const { return log_; }
  void setLog(std::string v) { log_ = std::move(v); }
  int64_t screenshotTime() const { return screenshotTime_; }
  void setScreenshotTime(int64_t v) { screenshotTime_ = v; }
  int64_t screenshotMem() const { return screenshotMem_; }
  void setScreenshotMem(int64_t v) { screenshotMem_ = v; }

 private:
  bool detailTime_ = true;
  int32_t type_ = 0;
  int32_t step_ = 0;
  int64_t retCode_ = 0;
  std::optional<std::string> retMsg_;
  int64_t originalAttachSize_ = 0;
  int64_t attachSize_ = 0;
  int64_t zipAttachSize_ = 0;
  std::optional<std::string> networkType_;
  int64_t totalTime_ = 0;
  int64_t copyTime_ = 0;
  int64_t zipTime_ = 0;
  int64_t uploadTime_ = 0;
  int64_t deleteTime_ = 0;
  std::optional<std::string> expUid_;
  std::string log_;
  int64_t screenshotTime_ = 0;
  int64_t screenshotMem_ = 0;
};
