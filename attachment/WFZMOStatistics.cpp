/*
 * Converts upload records to and from their dictionary form, stamps their log lines and keeps the
 * saved ones together in one dictionary in the user defaults. Each save goes through
 * mergeIntoStoredLocked, which reads the whole dictionary, sets entries in it and writes the whole
 * back, so the lock must be held from the read to the write. takeAllSaved empties that dictionary
 * under the same lock, and putBackTaken merges records back without overwriting newer ones.
 * Standard exceptions raised while storing or taking end in a log line and do not reach the
 * caller.
 */
#include "attachment/WFZMOStatistics.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>

#include "foundation/WFConstants.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/user_defaults.h"

namespace {

// One lock for every read-change-write of the stored dictionary and for the
// session package's take-and-remove.
std::mutex& statisticsMutex() {
  // Allocated once and never deleted, so a save that runs during static destruction still finds a
  // live mutex.
  static std::mutex* m = new std::mutex;
  return *m;
}

// A missing key and a value of another type both read as unset, but a stored "" comes back as a
// set, empty string.
std::optional<std::string> textOrUnset(const WFValue& dic, const char* key) {
  auto it = dic.find(key);
  if (it == dic.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Anything but a dictionary under the key counts as empty, so the next save replaces it.
WFValue storedDictionaryLocked() {
  WFValue stored = platform::UserDefaults::standard().objectForKey(WFZMOTimeStatisticsKey);
  return stored.is_object() ? stored : WFValue::object();
}

// The type is part of the key so that two uploads of one report keep separate entries: type 0 and
// type 1 of "r1" become "0-r1" and "1-r1".
std::string entryKey(const WFZMOStatistics& r) { return std::to_string(r.type()) + "-" + r.expUid().value_or(""); }

bool hasReportId(const WFZMOStatistics& r) { return r.expUid() && !r.expUid()->empty(); }

// Adds the records that carry a report id to the stored dictionary (an entry
// already there is replaced only when `replace`) and saves it if it changed.
// The caller holds statisticsMutex().
void mergeIntoStoredLocked(const std::vector<WFZMOStatistics>& records, bool replace) {
  WFValue stored = storedDictionaryLocked();
  bool changed = false;
  for (const auto& r : records) {
    // With `replace` false, the first of two records with the same key wins, because the second
    // finds the entry just added; with `replace` true the last one wins.
    if (!hasReportId(r) || (!replace && stored.contains(entryKey(r)))) continue;
    stored[entryKey(r)] = r.dic();
    changed = true;
  }
  // Nothing is written when every record was skipped.
  if (!changed) return;
  auto& defaults = platform::UserDefaults::standard();
  defaults.setObject(stored, WFZMOTimeStatisticsKey);
  defaults.synchronize();
}

std::string stamp(bool detail) {
  using namespace std::chrono;
  auto now = system_clock::now();
  // The seconds and the millisecond part come from one reading of the clock, so they cannot
  // disagree at a second's edge. A reading with seconds 9 and remainder 42 gives "[09:042]" in the
  // short form; the detailed form puts date, hour and minute before it.
  int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  if (detail) {
    std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S", &tm);
  } else {
    std::strftime(buf, sizeof buf, "[%S", &tm);
  }
  char msPart[16];
  std::snprintf(msPart, sizeof msPart, ":%03d]", static_cast<int>(ms % 1000));
  return std::string(buf) + msPart;
}

}  // namespace

WFZMOStatistics WFZMOStatistics::initWithDic(const WFValue& dic) {
  WFZMOStatistics r;
  // The flag is not part of the dictionary, so a restored record goes on with short stamps.
  r.detailTime_ = false;
  if (!dic.is_object()) return r;
  // An absent key is passed on as a null value with 0 as the fallback. Only type and step are read
  // as 32-bit; the codes, sizes and times need 64.
  auto num = [&](const char* key) { return WFValueParserSafeInteger(dic.contains(key) ? dic[key] : WFValue(), 0); };
  auto num32 = [&](const char* key) { return WFValueParserSafeInt(dic.contains(key) ? dic[key] : WFValue(), 0); };
  r.type_ = num32("type");
  r.step_ = num32("step");
  r.retCode_ = num("ret_code");
  r.retMsg_ = textOrUnset(dic, "ret_msg");
  r.attachSize_ = num("attach_size");
  r.zipAttachSize_ = num("zip_attach_size");
  r.networkType_ = textOrUnset(dic, "network_type");
  r.totalTime_ = num("total_time");
  r.copyTime_ = num("copy_time");
  r.zipTime_ = num("zip_time");
  r.uploadTime_ = num("upload_time");
  r.deleteTime_ = num("delete_time");
  r.expUid_ = textOrUnset(dic, "expuid");
  r.originalAttachSize_ = num("original_attach_size");
  r.log_ = textOrUnset(dic, "log").value_or("");
  r.screenshotTime_ = num("screenshotTime");
  r.screenshotMem_ = num("screenshotMem");
  return r;
}

// The keys must match those initWithDic reads. Unset texts are written as "", so a round trip
// turns an unset message into an empty one, while the dictionary form stays the same.
WFValue WFZMOStatistics::dic() const {
  return WFValue{{"type", type_},
                 {"ret_code", retCode_},
                 {"ret_msg", retMsg_.value_or("")},
                 {"attach_size", attachSize_},
                 {"zip_attach_size", zipAttachSize_},
                 {"network_type", networkType_.value_or("")},
                 {"total_time", totalTime_},
                 {"copy_time", copyTime_},
                 {"zip_time", zipTime_},
                 {"upload_time", uploadTime_},
                 {"delete_time", deleteTime_},
                 {"expuid", expUid_.value_or("")},
                 {"original_attach_size", originalAttachSize_},
                 {"step", step_},
                 {"log", log_},
                 {"screenshotTime", screenshotTime_},
                 {"screenshotMem", screenshotMem_}};
}

// The log is copied too, so the next line appended to the copy carries a full stamp in the middle
// of the text.
WFZMOStatistics WFZMOStatistics::copy() const {
  WFZMOStatistics r = *this;
  r.detailTime_ = true;
  return r;
}

void WFZMOStatistics::appendLog(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] [attach] appendLog: " + text);
  // The stamp has to be made before the flag is cleared; only the first line after construction or
  // copy() gets the full date. Without a report id the line stays in memory and reaches the store
  // with the first save after the id is set.
  log_ += stamp(detailTime_) + text + "\n";
  detailTime_ = false;
  saveZMOTimeStatistics(*this);
}

bool WFZMOStatistics::saveZMOTimeStatistics(const WFZMOStatistics& record) {
  if (!hasReportId(record)) return false;
  try {
    std::lock_guard<std::mutex> lock(statisticsMutex());
    mergeIntoStoredLocked({record}, /*replace=*/true);
    return true;
  } catch (const std::exception& e) {
    platform::NSLog(std::string("[Wrenfall][Error] [ZMO] save time statistics fiald: ") + e.what());
  }
  return false;
}

void WFZMOStatistics::saveZMOTimeStatisticsArray(const std::vector<WFZMOStatistics>& records) {
  if (records.empty()) return;
  try {
    // One lock and one write cover the whole batch, so a concurrent take sees either none of it or
    // all of it.
    std::lock_guard<std::mutex> lock(statisticsMutex());
    mergeIntoStoredLocked(records, /*replace=*/true);
  } catch (const std::exception& e) {
    platform::NSLog(std::string("[Wrenfall][Error] [ZMO] save time statistics fiald: ") + e.what());
  }
}

// The record itself is changed, even if it has no report id and so is not saved. beginTimeMs must
// come from the same clock as WFUtility::currentTs(): a start of 1000 and a present of 4500 give a
// total of 3500.
void WFZMOStatistics::saveStatistics(WFZMOStatistics& record, int64_t beginTimeMs, const WFError& error) {
  record.setTotalTime(WFUtility::currentTs() - beginTimeMs);
  record.setRetCode(static_cast<int32_t>(error.code));
  record.setRetMsg(error.message);
  saveZMOTimeStatistics(record);
}

std::vector<WFZMOStatistics> WFZMOStatistics::takeAllSaved() {
  std::vector<WFZMOStatistics> out;
  try {
    std::lock_guard<std::mutex> lock(statisticsMutex());
    auto& defaults = platform::UserDefaults::standard();
    WFValue stored = defaults.objectForKey(WFZMOTimeStatisticsKey);
    if (stored.is_object()) {
      for (const auto& [key, value] : stored.items()) {
        if (value.is_object()) out.push_back(initWithDic(value));
      }
    }
    // Removed within the same locked section as the read: a save that waited for the lock starts a
    // new dictionary and is left for the next take. Values that were not dictionaries go with the
    // key.
    defaults.removeObjectForKey(WFZMOTimeStatisticsKey);
    defaults.synchronize();
  } catch (const std::exception& e) {
    platform::NSLog(std::string("[Wrenfall][Error] [ZMO] take time statistics failed: ") + e.what());
  }
  return out;
}

void WFZMOStatistics::putBackTaken(const std::vector<WFZMOStatistics>& records) {
  if (records.empty()) return;
  try {
    std::lock_guard<std::mutex> lock(statisticsMutex());
    // A record saved again meanwhile is newer than the one taken.
    mergeIntoStoredLocked(records, /*replace=*/false);
  } catch (const std::exception& e) {
    platform::NSLog(std::string("[Wrenfall][Error] [ZMO] put back time statistics failed: ") + e.what());
  }
}
