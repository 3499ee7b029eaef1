#include "report/WFUserErrorPersistentOperation.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/WFWrenfallManager.h"
#include "crash/WFCrashTimeSwitches.h"
#include "crash/WFTextBacktraceWriter.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFLogger.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "report/WFExceptionOperation.h"
#include "report/WFInlineAttachments.h"
#include "report/WFReprotQueueManager.h"
#include "report/WFUserErrorReportOperation.h"

namespace {

__attribute__((format(printf, 1, 2))) void wfLogf(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  platform::NSLog(buf);
}

constexpr uint32_t kOptionSystemLog = 0x1;
constexpr uint32_t kOptionSdkLog = 0x2;
constexpr uint32_t kOptionUserKV = 0x4;
constexpr uint32_t kOptionForceCallback = 0x8;

// Without report options every option counts as given except the forced
// callback.
uint32_t reportOptions(const google::protobuf::Map<std::string, std::string>& map) {
  auto text = [&](const char* key) -> WFValue {
    auto it = map.find(key);
    return it == map.end() ? WFValue() : WFValue(it->second);
  };
  if (!WFValueParserSafeBool(text("useOption"), false)) return ~kOptionForceCallback;
  return static_cast<uint32_t>(WFValueParserSafeInt(text("option"), 0));
}

}  // namespace

WFUserErrorPersistentOperation::WFUserErrorPersistentOperation(std::shared_ptr<WFPBExceptionUpload> crashModel)
    : crashModel_(std::move(crashModel)) {}

WFUserErrorPersistentOperation::~WFUserErrorPersistentOperation() {
  if (WFConstants::isDebugLogEnabled()) wfLogf("[Wrenfall][Debug] WFUserErrorPersistentOperation dealloc");
}

void WFUserErrorPersistentOperation::queueStoredUserErrorReport(const std::string& fileName) {
  try {
    auto config = WFWrenfallManager::sharedManager().config();
    WFReprotQueueManager::sharedInstance().addReportOperation(std::make_shared<WFUserErrorReportOperation>(
        fileName, config && config->userErrorReportHighPerformace()));
  } catch (...) {
    WFConstants::logError(" queue stored user error failed");
  }
}

bool WFUserErrorPersistentOperation::sendWithoutStoredCopy(const WFStoreObject& report) {
  std::shared_ptr<const WFPBExceptionUploadPackage> package = report.messageAs<WFPBExceptionUploadPackage>();
  std::optional<std::string> envelope =
      package ? VessaSerializer::dataWithPBObject(VessaObject(package.get()), WFInvalidRequestCMD) : std::nullopt;
  if (!envelope) return false;
  WFConstants::logError(" persist file error, report sent without a stored copy");
  std::weak_ptr<WFUserErrorPersistentOperation> weak =
      std::static_pointer_cast<WFUserErrorPersistentOperation>(weak_from_this().lock());
  WFUserErrorReportOperation::postRecord(std::move(*envelope), [weak](bool accepted) {
    if (auto op = weak.lock()) {
      op->reportSuccessed(accepted);
      op->finish();
    }
  });
  return true;
}

void WFUserErrorPersistentOperation::persistentSuccessed(bool success) {
  if (success) {
    wfLogf("[Wrenfall][Info] Persistent exception info successed");
    // A stored stuck report covers what this run's text backtrace file holds.
    std::shared_ptr<WFPBExceptionUploadPackage> stored = package();
    if (g_wf_malloc_block_mmap_dump_enable.load() && stored && stored->list_size() > 0 &&
        stored->list(0).type() == WFCrashTypeReportStuck) {
      wf_deleteCurrentMallocBlockBacktraceMmapFile();
    }
  } else {
    WFConstants::logError(" Persistent exception info failed");
  }
}

void WFUserErrorPersistentOperation::reportSuccessed(bool success) {
  if (success) {
    wfLogf("[Wrenfall][Info] Report exception info successed");
  } else {
    WFConstants::logError(" Report exception info failed");
  }
}

WFHeaderFields WFUserErrorPersistentOperation::httpHeaderFieldWithCDM(const std::optional<std::string>& cmd,
                                                                    const WFUploadOperation* logic) {
  WFHeaderFields h = WFUploadOperation::httpHeaderFieldWithCDM(cmd, logic);
  h["error"] = "type";
  return h;
}

int64_t WFUserErrorPersistentOperation::callbackTypeWithStrignType(const std::string& type) const {
  int64_t t = WFExceptionOperation(nullptr).callbackTypeWithStrignType(type);
  if (t != 0) return t;
  if (type == "140") return 9;
  if (type == "143") return 10;
  return 0;
}

WFStoreObject WFUserErrorPersistentOperation::model() { return WFRecordPackageSlot::storeObject(package()); }

std::shared_ptr<WFPBExceptionUploadPackage> WFUserErrorPersistentOperation::package() {
  return package_.get([this] { return buildPackage(); }, " build user error package: ");
}

std::shared_ptr<WFPBExceptionUploadPackage> WFUserErrorPersistentOperation::buildPackage() {
  auto package = std::make_shared<WFPBExceptionUploadPackage>();
  if (!crashModel_) return package;
  WFPBExceptionUpload& record = *crashModel_;
  wfLogf("[Wrenfall][Info] expuid: %s", record.expuid().c_str());
  uint32_t options = reportOptions(record.valuemap());
  WFReportValueMap::fillIdentity(record);

  google::protobuf::Map<std::string, std::string> map(record.valuemap());
  WFReportValueMap::apply(map, WFReportValueMap::commonEntries(/*includeErrno=*/false));
  WFReportValueMap::fillSessionAndAppInfo(record);
  auto config = WFWrenfallManager::sharedManager().config();
  auto& global = WFGlobalVar::sharedManager();

  if (isCrashed_) {
    if (auto tag = WFReportValueMap::sceneTag()) map["C06"] = *tag;

    int64_t callbackType = callbackTypeWithStrignType(record.type());
    uint32_t flags = config ? config->callbackFlags() : 0;
    wfLogf("[Wrenfall][Info] callbackType:%lld, crashModelTpye:%s, flags:0X%X",
                    static_cast<long long>(callbackType), record.type().c_str(), flags);
    global.setCrashUuid(record.expuid());
    if (callbackType == 0 && !(options & kOptionForceCallback)) {
      wfLogf("[Wrenfall][Info] callbackFlags:0X%X,  not call callback delegate", flags);
    } else {
      wfLogf("[Wrenfall][Info] Try to call calllback delegate");
      wfLogf("[Wrenfall][Info] Call calllback delegate");
      WFExceptionOperation::takeCallbackResult(WFExceptionOperation::callDelegate(record, callbackType), map,
                                               /*prepend=*/false);
    }

    if (record.type() == "109") {
      WFReportValueMap::applyPreviousRunUserKeyValues(map);
    } else {
      std::map<std::string, std::string> snapshot;
      if (options & kOptionUserKV) snapshot = global.copyCacheUserKV();
      if (wf_crashed.load() && config && config->unexpectedTerminatingDetectionEnable()) {
        WFStorager::sharedInstance().useUserKVMmapPersistValue(WFStoreObject(WFValue::object()),
                                                               WFTemporaryValueUserKeyValue);
      }
      WFReportValueMap::apply(map, snapshot);
    }

    if (config && config->mergeReportExceptionExtraInfoIntoUserKVEnable() && (options & kOptionUserKV) &&
        !record.usermap().empty()) {
      WFValue extra = WFValue::object();
      for (const auto& [k, v] : record.usermap()) extra[k] = v;
      WFReportValueMap::apply(map, WFUtility::userKVEntriesFromExceptionExtraInfo(extra));
    }

    std::vector<WFPBAttachment> attaches =
        WFInlineAttachments::forUserError((options & kOptionSdkLog) != 0, (options & kOptionSystemLog) != 0);
    for (const auto& own : record.attaches()) attaches.push_back(own);
    record.clear_attaches();
    for (auto& a : attaches) *record.add_attaches() = std::move(a);
  }

  *record.mutable_valuemap() = map;
  *package->add_list() = record;
  if (mergeFileName_ && !mergeFileName_->empty()) writeMergeFile(record);
  return package;
}

void WFUserErrorPersistentOperation::writeMergeFile(const WFPBExceptionUpload& record) {
  // A failed write is skipped: the record file itself still carries the error.
  try {
    namespace fs = std::filesystem;
    // Only a plain name: the merge folder must not be left.
    if (mergeFileName_->find('/') != std::string::npos || *mergeFileName_ == "." || *mergeFileName_ == "..") return;
    fs::path dir = WFWrenfallManager::sharedManager().userErrorMergeRootDir();
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    platform::writeFileAtomically((dir / *mergeFileName_).string(), record.SerializeAsString());
  } catch (...) {
  }
}

WFAttachmentReport WFUserErrorPersistentOperation::attachmentReport() const {
  WFAttachmentReport r = WFUploadOperation::attachmentReport();
  r.isCrashed = isCrashed_;
  if (crashModel_) r.expuid = crashModel_->expuid();
  r.attachmentPath = attachmentPath_.value_or("");
  return r;
}
