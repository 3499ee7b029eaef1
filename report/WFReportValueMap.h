// WFReportValueMap: the fields that every crash and error record gets when
// its report is built — the value-map rows shared by the crash report, the
// stall report and the user-error record, the user, device and gateway ids,
// the session and the application's own image, and the inline text
// attachments. Built in one place so the record kinds cannot drift apart.
//
//   WFReportValueEntries rows = WFReportValueMap::commonEntries(/*includeErrno=*/true);
//   WFReportValueMap::apply(*record.mutable_valuemap(), rows);
//   WFReportValueMap::fillIdentity(record);
//   WFReportValueMap::fillSessionAndAppInfo(record);
//
// The entries come as an ordered list (the wire map has no order): a later
// entry of the same key replaces an earlier one when applied. Reads the
// store, the manager's configuration, device and bundle information; not for
// signal handlers. Never throws.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/WFMMAPKVStorage.h"
#include "foundation/WFStoreObject.h"
#include "report/schema/WFPBVessaPkg.h"

using WFReportValueEntries = std::vector<std::pair<std::string, std::string>>;

class WFReportValueMap {
 public:
  // What a row whose source gives nothing becomes. Some rows are "" in every
  // record; of the others the crash, stall and user-error records leave them
  // out, the unexpected-exit record sends them as "". "A18" (start time) is
  // left out in every record when none is stored.
  enum class EmptyRows { kLeftOut, kEmptyText };
  // Rows 1 ("G02", only with includeErrno) to 36 of the report value map, in
  // their order.
  static WFReportValueEntries commonEntries(bool includeErrno, EmptyRows emptyRows = EmptyRows::kLeftOut);
  // The two entries a log record keeps: "A5" and "A6".
  static WFReportValueEntries logRecordEntries();
  // The stored scene tag as "C06", when one is stored.
  static std::optional<std::string> sceneTag();

  static void apply(google::protobuf::Map<std::string, std::string>& map, const WFReportValueEntries& entries);
  static void apply(google::protobuf::Map<std::string, std::string>& map,
                    const std::map<std::string, std::string>& entries);

  // A record of the previous run (type "109") carries the user key-values
  // that run left in the mapped store; this run's values take their place
  // there, and mirroring to the store is switched on.
  static void applyPreviousRunUserKeyValues(google::protobuf::Map<std::string, std::string>& map);
  // The second half of that: this run's user key-values into the mapped
  // store (`completion` after the write), and mirroring switched on.
  static void flushUserKeyValueCacheToMmap(WFMMAPKVStorage::Completion completion = nullptr);

  // userid ("Unknown" when none is stored), deviceId, gatewayIp.
  static void fillIdentity(WFPBExceptionUpload& record);
  // A session with the stored session id and no events; the application's
  // own image as appInfo.
  static void fillSessionAndAppInfo(WFPBExceptionUpload& record);

  // An inline attachment: type 11, the name, the text's bytes.
  static WFPBAttachment textAttachment(const std::string& fileName, const std::string& text);

  // The system time zone: abbreviation, name, offset from GMT in seconds.
  // The name is the one every report of this device carries (envelope,
  // crash and error records, session package).
  static std::string timeZoneAbbreviation();
  static std::string timeZoneName();
  static int64_t timeZoneSeconds();
  // A size as the reports render it: "%d" of its low 32 bits.
  static std::string int32Text(int64_t v);
};

// The package of a crash or error report operation, built on first use and
// kept, so that the store and the request see the same bytes however often
// the life cycle asks. Thread-safe.
//
//   std::shared_ptr<WFPBExceptionUploadPackage> p =
//       slot_.get([this] { return buildPackage(); }, " build exception package: ");
class WFRecordPackageSlot {
 public:
  using Builder = std::function<std::shared_ptr<WFPBExceptionUploadPackage>()>;

  // Builds with `build` on the first call. A builder that throws (or answers
  // null) leaves an empty package; a throw is logged as `errorPrefix` and
  // its text.
  std::shared_ptr<WFPBExceptionUploadPackage> get(const Builder& build, const char* errorPrefix);
  void set(std::shared_ptr<WFPBExceptionUploadPackage> package);

  // The package as the record the upload life cycle stores; nil for none.
  static WFStoreObject storeObject(const std::shared_ptr<WFPBExceptionUploadPackage>& package);

 private:
  std::mutex mutex_;
  std::shared_ptr<WFPBExceptionUploadPackage> package_;
};
