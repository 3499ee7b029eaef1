/*
 * Merges new session records into what earlier operations left in the store and decides whether
 * the result goes out now or waits. model() builds the package once under modelMutex_ and then
 * hands out the same shared object, so every caller works on identical content. shouldUpload()
 * takes its record count from that built package and counts zero records as long as none has been
 * built. After a failed persist, persistentSuccessed() asks shouldUpload() again to settle whether
 * the statistics taken in model() must go back. The lite operation follows the same path with a
 * plain list, without batching and without statistics.
 */
#include "report/WFConnetNetOperation.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "attachment/WFZMOStatistics.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "report/WFReportValueMap.h"

namespace {

void debugLine(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

// A stored record comes back as the message itself or, from an older store
// format, as its bytes.
template <typename M>
std::optional<M> storedMessage(const std::string& key, int64_t type) {
  WFStoreObject stored = WFStorager::sharedInstance().fetchObjWithKey(key, type);
  if (auto message = stored.messageAs<M>()) return *message;
  if (const std::string* bytes = stored.dataBytes()) {
    M parsed;
    // Bytes that do not parse give the same nullopt as a missing record, so both callers then
    // start from an empty package or list.
    if (parsed.ParseFromString(*bytes)) return parsed;
  }
  return std::nullopt;
}

// Keeps the newest `max` of a list sorted by start time; the log lines tell
// which were dropped.
template <typename List>
void sortAndCut(List* list, const char* what) {
  // The sort is stable, so records with equal start times keep their stored order, and among
  // equals the one stored first is dropped first.
  std::stable_sort(list->begin(), list->end(),
                   [](const auto& a, const auto& b) { return a.starttime() < b.starttime(); });
  const int count = list->size();
  const int max = static_cast<int>(WFConnetNetMaxStoredRecords);
  if (count <= max) return;
  // With 60 stored records excess is 10: indexes 0 to 9, the oldest after the ascending sort, are
  // deleted and 50 remain.
  const int excess = count - max;
  debugLine(std::string(what) + " count : " + std::to_string(count) + " is " + std::to_string(excess) +
            " more than max : " + std::to_string(max) + "\nstart delete");
  list->DeleteSubrange(0, excess);
  debugLine("Ignore Range : {0, " + std::to_string(excess) + "} \n Reportering Range : {" + std::to_string(excess) +
            ", " + std::to_string(max) + "}\n");
}

WFPBAttachUpTime attachUpTime(const WFZMOStatistics& s) {
  WFPBAttachUpTime e;
  e.set_type(s.type());
  e.set_expuid(s.expUid().value_or(""));
  e.set_retcode(static_cast<int32_t>(s.retCode()));
  // Message and log share one field with nothing between them: "ok" and "L\n" arrive as "okL\n".
  e.set_retmsg(s.retMsg().value_or("") + s.log());
  e.set_attachsize(s.attachSize());
  e.set_zipattachsize(s.zipAttachSize());
  e.set_networktype(s.networkType().value_or(""));
  e.set_totaltime(s.totalTime());
  e.set_copytime(s.copyTime());
  e.set_ziptime(s.zipTime());
  e.set_uploadtime(s.uploadTime());
  e.set_deletetime(s.deleteTime());
  auto& map = *e.mutable_valuemap();
  map["step"] = std::to_string(s.step());
  map["screenShotTime"] = std::to_string(s.screenshotTime());
  map["screenShotMem"] = std::to_string(s.screenshotMem());
  return e;
}

}  // namespace

// ---- session package -------------------------------------------------------------

WFConnetNetOperation::WFConnetNetOperation(std::optional<WFPBSummaryInfo> summaryInfo)
    : summaryInfo_(std::move(summaryInfo)) {
  // A refused package needs no second try here: it stays in the store, and the next session
  // operation loads its records and sends them along with its own.
  setShouldRetry(false);
}

// The entry under this key holds the name of the package file, not the package itself.
std::string WFConnetNetOperation::persistKey() const { return WFPersistentUserInfoFileName; }

// Sorting and cutting work on a loaded copy. The stored file keeps its old length until a package
// is persisted over it.
WFPBUserInfoPackage WFConnetNetOperation::userInfoPackage() const {
  std::optional<WFPBUserInfoPackage> stored = storedMessage<WFPBUserInfoPackage>(persistKey(), persistType());
  if (!stored) {
    WFPBUserInfoPackage fresh;
    // Only a default: model() replaces the type with the start type of the new record when there
    // is one.
    fresh.set_type(1);
    return fresh;
  }
  sortAndCut(stored->mutable_list(), "Summary infos");
  return *stored;
}

// Everything is read anew on each call. Without a config the two attachment limits are reported as
// 0.
std::map<std::string, std::string> WFConnetNetOperation::deviceValueMap() {
  WFDevice& device = WFDevice::sharedInstance();
  WFBundle& bundle = WFBundle::sharedInstance();
  WFStorager& store = WFStorager::sharedInstance();
  std::shared_ptr<WFSDKConfig> config = WFReportSettings::current().config();

  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, whereas localtime would share one static buffer
  // between threads.
  localtime_r(&now, &local);

  std::map<std::string, std::string> m;
  m[WFPropertyDiskSize] = WFDevice::totalDiskSpace();
  m[WFPropertyMemorySize] = WFDevice::totalMemeory();
  m[WFPropertyFREEMEM] = WFDevice::freeMemeory();
  m[WFPropertyFootprintMemory] = WFDevice::footprintMemoryString();
  m[WFPropertyProcessAvailableMemory] = WFDevice::appProcessFreeMemoryString();
  m[WFPropertyCpuType] = device.arch();
  m[WFPropertyCPUNAME] = device.cpuBrand().value_or("");
  m[WFPropertyISROOT] = WFDevice::isJailBreak() ? "true" : "false";
  m[WFPropertyOSVER] = device.fullSysVer();
  m[WFPropertyPRODVER] = bundle.fullVersion();
  m[WFPropertyIsAppStore] = WFUtility::isAppStore() ? "1" : "0";
  m[WFPropertyCOUNTRY] = WFDevice::countryCode();
  m[WFPropertyAPN] = WFRuntimeEnvironmentInfo::sharedInfo().networkAPN();
  m[WFPropertyComponentInfos] = WFUtility::otherSDKInfos();
  m[WFPropertyIsSimulator] = WFDevice::simulatorBuild() ? "true" : "false";
  m[WFPropertyCIUUID] = bundle.ciUUID();
  // Building a std::string from a null pointer is undefined, hence the check on tm_zone.
  m[WFPropertyTimeZoneAbbreviation] = local.tm_zone ? local.tm_zone : "";
  m[WFPropertyTimeZoneName] = WFReportValueMap::timeZoneName();
  // Seconds east of UTC, negative to the west: UTC+8 gives "28800" and UTC-5 gives "-18000".
  m[WFPropertyTimeZoneSeconds] = std::to_string(local.tm_gmtoff);
  m[WFPropertyServerEnv] = store.fetchStringForKey(WFServerEnv);
  m[WFPropertyIsDebug] = WFConstants::isDebugLogEnabled() ? "1" : "0";
  // Rendered as the crash and error records render them.
  m[WFPropertySystemLogMaxSize] =
      WFReportValueMap::int32Text(int64_t{WFGlobalVar::sharedManager().systenLogContentSizeMaxKB()} * 1024);
  // The product is formed in 64 bits because MiB times 1048576 soon exceeds an int. int32Text then
  // keeps 32 bits: 2048 MiB is 2147483648 bytes and is rendered as -2147483648.
  m[WFPropertyAttachmentMaxSize] = WFReportValueMap::int32Text(int64_t{config ? config->zmoUploadMaxSize() : 0} * 1048576);
  m[WFPropertyAttachmentZipMaxSize] =
      WFReportValueMap::int32Text(int64_t{config ? config->zmoUploadMaxOrigineSize() : 0} * 1048576);
  m[WFPropertyEngineVersion] = store.fetchStringForKey(WFEngineVersion);
  m[WFPropertyEngineBuildConfig] = store.fetchStringForKey(WFEngineBuildConfig);
  m[WFPropertyEngineLanguage] = store.fetchStringForKey(WFEngineLanguage);
  m[WFPropertyEngineLocale] = store.fetchStringForKey(WFEngineLocale);
  m[WFPropertyIsVpn] = WFRuntimeEnvironmentInfo::isVPNConnected() ? "true" : "false";
  return m;
}

WFStoreObject WFConnetNetOperation::model() {
  // Held for the whole build, so a second caller waits and receives the finished package instead
  // of appending the record again.
  std::lock_guard<std::mutex> lock(modelMutex_);
  if (package_) return WFStoreObject(package_);
  try {
    auto package = std::make_shared<WFPBUserInfoPackage>(userInfoPackage());
    // Without a record the stored type stays and nothing is appended. With one, the record is
    // added after the cut, so 50 stored records become 51.
    if (summaryInfo_) {
      package->set_type(summaryInfo_->starttype());
      *package->add_list() = *summaryInfo_;
    }
    package->set_deviceid(WFDevice::sharedInstance().identifier());
    package->set_procename(WFBundle::sharedInstance().name());
    auto& values = *package->mutable_valuemap();
    // A stored package brings along the values of the run that wrote it. Clearing removes any key
    // that the present map does not set.
    values.clear();
    for (auto& [k, v] : deviceValueMap()) values[k] = v;
    // Taken and removed as one step under the statistics lock: from here they
    // live only in this package, persisted with it.
    takenStatistics_ = WFZMOStatistics::takeAllSaved();
    // New entries go behind those already in the stored package, which are kept because the user
    // defaults no longer hold them. takenStatistics_ lists only this operation's share, so a
    // put-back never returns the older ones.
    for (const WFZMOStatistics& s : takenStatistics_) *package->add_uptimelist() = attachUpTime(s);
    // Assigned last, so an exception on the way leaves package_ empty and no half-built package is
    // handed out.
    package_ = std::move(package);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" session package could not be built: ") + e.what());
    return WFStoreObject();
  }
  return WFStoreObject(package_);
}

bool WFConnetNetOperation::shouldUpload() const {
  if (!summaryInfo_ || summaryInfo_->coldstart()) return true;
  WFStorager& store = WFStorager::sharedInstance();
  // A count of 0 makes the comparison below true for a package of any size, so hot starts wait
  // only when a larger count is stored.
  const uint64_t count = static_cast<uint64_t>(
      WFValueParserSafeInteger(store.fetchValueForKey(WFPersistentEventRecordCount).value(), 0));
  const uint64_t interval = static_cast<uint64_t>(
      WFValueParserSafeInteger(store.fetchValueForKey(WFPersistentEventTimeInterval).value(), 0));
  uint64_t records = 0;
  {
    // The mutex is not recursive: shouldUpload() must not be called by code that already holds it.
    std::lock_guard<std::mutex> lock(modelMutex_);
    if (package_) records = static_cast<uint64_t>(package_->list_size());
  }
  if (records >= count) {
    debugLine("perform Upload >= " + std::to_string(count) + " records");
    return true;
  }
  const WFValue launch = store.fetchValueForKey(WrenfallLaunchTimeArchiveKey).value();
  if (launch.is_number()) {
    // Both times are in milliseconds while the interval is in seconds: 600 becomes 600000. The
    // span runs from the stored launch time, not from the last upload, and without a numeric
    // launch time this rule is skipped.
    const uint64_t elapsed = static_cast<uint64_t>(WFUtility::currentTs() - WFValueParserSafeInteger(launch, 0));
    if (elapsed >= interval * 1000) {
      debugLine("perform Upload > " + std::to_string(interval) + " seconds");
      return true;
    }
  }
  return false;
}

void WFConnetNetOperation::persistentSuccessed(bool success) {
  if (success) return;
  WFConstants::logError(" Persistent analytics data failed");
  // A package that is neither kept nor sent would take the statistics with
  // it; one that is sent anyway carries them, so they are not put back then.
  if (!shouldUpload() || isCancelled()) {
    std::vector<WFZMOStatistics> taken;
    {
      std::lock_guard<std::mutex> lock(modelMutex_);
      // The swap empties the member, so a repeated call has nothing left to put back, and
      // modelMutex_ is released before the statistics are written.
      taken.swap(takenStatistics_);
    }
    WFZMOStatistics::putBackTaken(taken);
  }
}

// Only logs the outcome; deleting the accepted package is left to the base class.
void WFConnetNetOperation::reportSuccessed(bool success) {
  if (success) {
    platform::NSLog("[Wrenfall][Info] Report analytics data successed");
  } else {
    WFConstants::logError(" Report analytics data failed");
  }
}

// ---- lite list ---------------------------------------------------------------------

WFConnetNetLiteOperation::WFConnetNetLiteOperation(std::optional<WFPBUserInfoPackageLite> record)
    : record_(std::move(record)) {
  setShouldRetry(false);
}

// A key and persist type of its own keep the lite list apart from the session package, so neither
// overwrites the other.
std::string WFConnetNetLiteOperation::persistKey() const { return WFPersistentUserInfoLiteFileName; }

std::string WFConnetNetLiteOperation::requestUrlString() {
  // The base class must be named here, since the unqualified name would call this function again
  // without end.
  return WFUploadOperation::requestUrlString() + "/userInfoLite";
}

WFPBUserInfoLiteList WFConnetNetLiteOperation::userInfoLiteList() const {
  std::optional<WFPBUserInfoLiteList> stored = storedMessage<WFPBUserInfoLiteList>(persistKey(), persistType());
  if (!stored) return WFPBUserInfoLiteList();
  sortAndCut(stored->mutable_list(), "UserInfoPackageLite");
  return *stored;
}

WFStoreObject WFConnetNetLiteOperation::model() {
  std::lock_guard<std::mutex> lock(modelMutex_);
  if (!list_) {
    auto list = std::make_shared<WFPBUserInfoLiteList>(userInfoLiteList());
    // The record goes behind the cut list, so up to 51 entries are sent. Without a record the
    // stored list goes out as it is.
    if (record_) *list->add_list() = *record_;
    list_ = std::move(list);
  }
  return WFStoreObject(list_);
}

void WFConnetNetLiteOperation::persistentSuccessed(bool success) {
  // The list takes nothing out of the user defaults, so a failed persist leaves nothing to put
  // back.
  if (!success) WFConstants::logError(" Persistent analytics data lite failed");
}

void WFConnetNetLiteOperation::reportSuccessed(bool success) {
  if (success) {
    platform::NSLog("[Wrenfall][Info] Report analytics data lite successed");
  } else {
    WFConstants::logError(" Report analytics data lite failed");
  }
}
