/*
 * Turns stored settings, device and bundle facts into the text rows and protobuf fields of a
 * report. Rows are first gathered as an ordered list of pairs and then copied into a record's map
 * by apply, so their order decides which value survives when a key repeats. Identity, session and
 * image fields are written straight into the record instead. Nothing is cached between calls to
 * these builders, so two records built at different moments may differ. The package slot at the
 * end is the exception: it holds one built package under a mutex until another is set.
 */
#include "report/WFReportValueMap.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/system_info.h"

namespace {

// Empty text stays empty: the rows that are "left out" when their source
// gives nothing use this test.
void addIfNotEmpty(WFReportValueEntries& out, const char* key, const std::string& value) {
  if (!value.empty()) out.emplace_back(key, value);
}

std::string storedText(const std::string& key) { return WFStorager::sharedInstance().fetchStringForKey(key); }

// Strings come back without the quotes that dump() would add, while numbers and booleans become
// their JSON text, such as 12 or true. Null, arrays and objects give "", which callers treat as no
// value.
std::string valueAsText(const WFValue& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float() || v.is_boolean()) return v.dump();
  return "";
}

// "%d" of a product that may overflow 32 bits: the wrap of the original.
}  // namespace

std::string WFReportValueMap::timeZoneAbbreviation() {
  time_t now = time(nullptr);
  struct tm tm {};
  if (!localtime_r(&now, &tm) || !tm.tm_zone) return "";
  return tm.tm_zone;
}

// The offset is the one in force now, daylight saving included, and is positive east of Greenwich:
// two hours ahead gives 7200. A failed conversion gives 0, the same as GMT itself.
int64_t WFReportValueMap::timeZoneSeconds() {
  time_t now = time(nullptr);
  struct tm tm {};
  if (!localtime_r(&now, &tm)) return 0;
  return tm.tm_gmtoff;
}

std::string WFReportValueMap::timeZoneName() { return platform::systemTimeZoneName(); }

// Going through uint32_t keeps the low 32 bits before the sign is applied. 2048 * 1048576 =
// 2147483648 comes out as "-2147483648", and 4096 * 1048576 as "0".
std::string WFReportValueMap::int32Text(int64_t v) {
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

// Rows added through addRow obey emptyRows; those added with emplace_back appear even when empty.
// The list is declared outside the try block, so when a source throws a std::exception the rows
// gathered up to then are still returned.
WFReportValueEntries WFReportValueMap::commonEntries(bool includeErrno, EmptyRows emptyRows) {
  WFReportValueEntries out;
  auto addRow = [&out, emptyRows](const char* key, const std::string& value) {
    if (!value.empty() || emptyRows == EmptyRows::kEmptyText) out.emplace_back(key, value);
  };
  try {
    auto config = WFReportSettings::current().config();
    auto& store = WFStorager::sharedInstance();
    auto& device = WFDevice::sharedInstance();
    auto& bundle = WFBundle::sharedInstance();
    if (includeErrno) out.emplace_back("G02", std::to_string(wf_errorno.load()));
    addRow("G05", WFReportSettings::current().strategyValueMapJSONString());
    // Without a configuration the numeric rows that depend on it fall back to "0" rather than
    // disappearing.
    out.emplace_back("G06", std::to_string(config ? config->serverTime() : 0));
    out.emplace_back("G07", std::to_string(config ? config->localTime() : 0));
    out.emplace_back("G08", timeZoneAbbreviation());
    out.emplace_back("G09", timeZoneName());
    out.emplace_back("G10", std::to_string(timeZoneSeconds()));
    out.emplace_back("G11", storedText(WFServerEnv));
    out.emplace_back("G12", WFConstants::isDebugLogEnabled() ? "1" : "0");
    // Widening to int64_t comes before the multiplication, so the product is exact and only
    // int32Text cuts it down to 32 bits.
    out.emplace_back("G13", int32Text(int64_t{WFGlobalVar::sharedManager().systenLogContentSizeMaxKB()} * 1024));
    out.emplace_back("G14", int32Text(int64_t{config ? config->zmoUploadMaxSize() : 0} * 1048576));
    out.emplace_back("G15", int32Text(int64_t{config ? config->zmoUploadMaxOrigineSize() : 0} * 1048576));
    out.emplace_back("engine_version", storedText(WFEngineVersion));
    out.emplace_back("engine_build_config", storedText(WFEngineBuildConfig));
    out.emplace_back("engine_language", storedText(WFEngineLanguage));
    out.emplace_back("engine_locale", storedText(WFEngineLocale));
    out.emplace_back("vpn", WFRuntimeEnvironmentInfo::isVPNConnected() ? "true" : "false");
    addRow("A5", device.arch());
    out.emplace_back("A6", device.cpuBrand().value_or(""));
    addRow("A9", WFDevice::freeMemeory());
    addRow("A1", WFDevice::totalMemeory());
    addRow("A11", WFDevice::freeDiskSpace());
    addRow("A68", WFDevice::availableDiskSpace());
    addRow("A2", WFDevice::totalDiskSpace());
    out.emplace_back("WFPropertyProcessAvailableMemory", WFDevice::appProcessFreeMemoryString());
    out.emplace_back("WFPropertyFootprintMemory", WFDevice::footprintMemoryString());
    out.emplace_back("A13", WFDevice::isJailBreak() ? "true" : "false");
    out.emplace_back("F01", WFUtility::isAppStore() ? "1" : "0");
    addRow("A23", bundle.fullVersion());
    int64_t event = WFRuntimeEnvironmentInfo::sharedInfo().lastEvent();
    out.emplace_back("A36", (event == 1 || event == 5) ? "1" : "0");
    WFValue last = store.fetchValueForKey(WFTemporaryValueLastSessionUseInfo).value();
    if (last.is_object()) {
      // Stored keys become row keys unchanged. Once applied, one that matches a row above replaces
      // it, and one that matches a row added below is itself replaced. A nested value still yields
      // a row, with empty text.
      for (auto it = last.begin(); it != last.end(); ++it) out.emplace_back(it.key(), valueAsText(it.value()));
    }
    addIfNotEmpty(out, "A18", valueAsText(store.fetchValueForKey(WFTemporaryValueSDKStartTime).value()));
    addRow("A17", WFDevice::countryCode());
    addRow("A37", WFRuntimeEnvironmentInfo::sharedInfo().networkAPN());
    addRow("WF_SDK_INFO", WFUtility::otherSDKInfos());
    addRow("productIdentify", bundle.ciUUID());
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" report value map: ") + e.what());
  }
  return out;
}

// Both rows are present even when their text is empty, unlike "A5" in commonEntries, which may be
// left out.
WFReportValueEntries WFReportValueMap::logRecordEntries() {
  auto& device = WFDevice::sharedInstance();
  return {{"A5", device.arch()}, {"A6", device.cpuBrand().value_or("")}};
}

std::optional<std::string> WFReportValueMap::sceneTag() {
  // A stored number is accepted too, as its text. An empty string counts as no tag.
  std::string tag = valueAsText(WFStorager::sharedInstance().fetchValueForKey(WFTemporaryValueUserSceneTag).value());
  if (tag.empty()) return std::nullopt;
  return tag;
}

void WFReportValueMap::apply(google::protobuf::Map<std::string, std::string>& map,
                             const WFReportValueEntries& entries) {
  // Assignment, not insert: the pairs (k, 1) and (k, 2) leave 2. Keys already in the map that the
  // list doesn't name stay as they are.
  for (const auto& [k, v] : entries) map[k] = v;
}

void WFReportValueMap::apply(google::protobuf::Map<std::string, std::string>& map,
                             const std::map<std::string, std::string>& entries) {
  for (const auto& [k, v] : entries) map[k] = v;
}

void WFReportValueMap::flushUserKeyValueCacheToMmap(WFMMAPKVStorage::Completion completion) {
  auto& global = WFGlobalVar::sharedManager();
  // Starting from an object matters when there are no user key-values: an empty object is then
  // handed to the store, not null.
  WFValue cache = WFValue::object();
  for (const auto& [k, v] : global.copyCacheUserKV()) cache[k] = v;
  WFStorager::sharedInstance().useUserKVMmapPersistValue(WFStoreObject(cache), WFTemporaryValueUserKeyValue,
                                                         std::move(completion));
  global.setCanWriteUserKVToMMAP(true);
}

void WFReportValueMap::applyPreviousRunUserKeyValues(google::protobuf::Map<std::string, std::string>& map) {
  // Must be read before the flush, which writes this run's values under the same key. The flush
  // happens even if nothing usable was found here.
  WFValue last = WFStorager::sharedInstance().fetchValueInUserKVMmapForKey(WFTemporaryValueUserKeyValue).value();
  flushUserKeyValueCacheToMmap();
  if (last.is_object()) {
    for (auto it = last.begin(); it != last.end(); ++it) {
      // Values that aren't strings are skipped; the others overwrite equal keys already in the
      // map.
      if (it.value().is_string()) map[it.key()] = it.value().get<std::string>();
    }
  }
}

void WFReportValueMap::fillIdentity(WFPBExceptionUpload& record) {
  std::string user = storedText(WFTemporaryValueUserId);
  record.set_userid(user.empty() ? "Unknown" : user);
  record.set_deviceid(WFDevice::sharedInstance().identifier());
  record.set_gatewayip(storedText(WFPersistentGatewayIP));
}

void WFReportValueMap::fillSessionAndAppInfo(WFPBExceptionUpload& record) {
  // Clearing first means a record filled earlier keeps no old session events or image fields.
  record.mutable_session()->Clear();
  record.mutable_session()->set_sessionid(storedText(WFTemporaryValueSessionID));
  auto& bundle = WFBundle::sharedInstance();
  WFPBAppInfo* app = record.mutable_appinfo();
  app->Clear();
  app->set_arch(bundle.arch());
  app->set_baseaddr(bundle.baseAddress());
  app->set_name(bundle.name());
  app->set_uuid(bundle.UUID());
}

WFPBAttachment WFReportValueMap::textAttachment(const std::string& fileName, const std::string& text) {
  WFPBAttachment a;
  a.set_type(11);
  a.set_filename(fileName);
  a.set_data(text);
  return a;
}

// ---- WFRecordPackageSlot -------------------------------------------------------

std::shared_ptr<WFPBExceptionUploadPackage> WFRecordPackageSlot::get(const Builder& build, const char* errorPrefix) {
  // The lock is held while the builder runs, so a second thread waits and receives the same
  // package. The builder must not call get or set on this slot: the mutex isn't recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!package_) {
    try {
      package_ = build();
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(errorPrefix) + e.what());
    } catch (...) {
      WFConstants::logError(std::string(errorPrefix) + "unknown error");
    }
    if (!package_) package_ = std::make_shared<WFPBExceptionUploadPackage>();
  }
  return package_;
}

void WFRecordPackageSlot::set(std::shared_ptr<WFPBExceptionUploadPackage> package) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting null makes the next get build again. Callers holding the former package keep it alive
  // through their own pointers.
  package_ = std::move(package);
}

WFStoreObject WFRecordPackageSlot::storeObject(const std::shared_ptr<WFPBExceptionUploadPackage>& package) {
  // Only a null pointer gives the nil object; the empty package left by a failed build is still
  // wrapped as a message.
  if (!package) return WFStoreObject();
  return WFStoreObject(static_cast<const google::protobuf::Message&>(*package));
}
