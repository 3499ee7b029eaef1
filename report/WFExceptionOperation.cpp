#include "report/WFExceptionOperation.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <ctime>

#include "crash/WFCrashReportModel.h"
#include "crash/WFTextBacktraceWriter.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFLogger.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/exception.h"
#include "report/WFInlineAttachments.h"
#include "wrenfall/WrenfallDelegate.h"

namespace {

std::string nowText() {
  time_t t = time(nullptr);
  char buf[64] = {0};
  struct tm tm {};
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

platform::DispatchQueuePtr exceptionCallbackQueue() {
  static platform::DispatchQueuePtr* q =
      new platform::DispatchQueuePtr(platform::DispatchQueue::create("com.wrenfall.exceptionCallbackQueue"));
  return *q;
}

// Shared by the waiting operation and the callback task. The mutex makes the
// task's check-and-write exclusive with the waiter's giving up, so a result
// that arrives after the time-out never reaches the report.
struct CallbackWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool gaveUp = false;
  std::optional<std::string> result;
};

// One generation counter per persist type of the fixed-name packages. Every
// operation that builds a package to be stored over the fixed file takes the
// next generation; the ordinary and the crash queue both do, independently.
std::atomic<uint64_t>& storedPackageGeneration(int64_t persistType) {
  static auto* counters = new std::atomic<uint64_t>[16];
  return counters[static_cast<size_t>(persistType) & 15];
}

// The full report of this run's crash is on disk: the plain-text backtrace
// file would only send it a second time at the next launch. Any other
// record stored after the crash does not stand for it.
void deleteTextBacktraceOfThisCrash(const WFExceptionOperation& operation) {
  if (!operation.isThisRunsCrashReport() || !wf_crashed.load()) return;
  wf_textBacktraceCrashReportStored();
  if (g_wf_malloc_block_mmap_dump_enable.load()) wf_deleteCurrentMallocBlockBacktraceMmapFile();
}

using ValueMap = google::protobuf::Map<std::string, std::string>;

// The record as it stands goes to disk before the game's callback runs, so
// that a callback that never returns still leaves the report stored.
void persistBeforeCallback(const WFExceptionOperation& operation, WFPBExceptionUpload& record, const ValueMap& map,
                           WFPBExceptionUploadPackage& package) {
  platform::NSLogf("[Wrenfall][Info] persist exception data before call callback delegate");
  record.mutable_valuemap()->clear();
  WFReportValueMap::apply(*record.mutable_valuemap(), std::map<std::string, std::string>(map.begin(), map.end()));
  *package.add_list() = record;
  auto copy = std::make_shared<WFPBExceptionUploadPackage>(package);
  auto& store = WFStorager::sharedInstance();
  std::string key = operation.persistKey();
  auto persisted = std::make_shared<std::atomic<bool>>(false);
  store.persistObj(WFStoreObject(copy), operation.persistType(), false,
                   [key, &store, persisted](const std::optional<std::string>& name, bool ok) {
                     if (ok && name && !key.empty()) store.persistValue(*name, key);
                     persisted->store(ok && name.has_value());
                     platform::NSLogf("[Wrenfall][Info] persist exception data finshed with retult:%d, before call "
                                     "callback delegate", ok ? 1 : 0);
                   });
  platform::NSLogf("[Wrenfall][Info] waiting for persisting exception data");
  store.waitUntilFileQueueAllOperationsAreFinished();
  platform::NSLogf("[Wrenfall][Info] waiting for persisting exception data finshed");
  // Only a report that reached the disk may replace the text backtrace.
  if (persisted->load()) deleteTextBacktraceOfThisCrash(operation);
}

// The game's callback on its own queue, waited for at most `timeout` ms.
void callGameWithTimeout(const WFPBExceptionUpload& record, int64_t callbackType, int64_t timeout, ValueMap& map) {
  auto wait = std::make_shared<CallbackWait>();
  auto recordCopy = std::make_shared<WFPBExceptionUpload>(record);
  exceptionCallbackQueue()->async([wait, recordCopy, callbackType, timeout] {
    platform::NSLogf("[Wrenfall][Info] Call calllback delegate. (now: %s)", nowText().c_str());
    auto result = WFExceptionOperation::callDelegate(*recordCopy, callbackType);
    std::lock_guard<std::mutex> lock(wait->mutex);
    if (wait->gaveUp) {
      platform::NSLogf("[Wrenfall][Info] exception callback has timeout, the return data will ignore. (now: %s, "
                      "timeout limit: %lldms)", nowText().c_str(), static_cast<long long>(timeout));
      return;
    }
    platform::NSLogf("[Wrenfall][Info] Call calllback delegate finsih with return string len: %zu",
                    result ? result->size() : 0);
    wait->result = std::move(result);
    wait->done = true;
    wait->cv.notify_all();
  });
  // Polls in 100 ms steps, as the crashing thread's own wait is bounded; a
  // finished callback wakes the waiter at once.
  std::unique_lock<std::mutex> lock(wait->mutex);
  int64_t waited = 0;
  while (!wait->done) {
    wait->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (wait->done) break;
    waited += 100;
    if (waited >= timeout) {
      wait->gaveUp = true;
      platform::NSLogf("[Wrenfall][Info] exception callback timeout");
      break;
    }
  }
  if (wait->done) WFExceptionOperation::takeCallbackResult(wait->result, map, true);
}

// User key-values (row 38): the previous run's for a record of type 109,
// else the game's current ones, which a crash then empties.
void applyUserKeyValues(const WFPBExceptionUpload& record, ValueMap& map, const WFSDKConfig* config) {
  auto& global = WFGlobalVar::sharedManager();
  if (record.type() == "109") {
    WFReportValueMap::applyPreviousRunUserKeyValues(map);
    return;
  }
  auto snapshot = global.copyCacheUserKV();
  if (wf_crashed.load()) {
    // Emptied so that what the game sets inside its callback can be told
    // apart and collected afterwards.
    global.setCrashedCallbackHandleKV(true);
    global.clearCacheUserKV();
    if (config && config->unexpectedTerminatingDetectionEnable()) {
      WFStorager::sharedInstance().useUserKVMmapPersistValue(WFStoreObject(WFValue::object()),
                                                             WFTemporaryValueUserKeyValue);
    }
  }
  WFReportValueMap::apply(map, snapshot);
}

// The SDK log may have grown while the callback ran: one, newest copy.
void refreshSdkLog(WFPBExceptionUpload& record, const std::optional<std::string>& sdkLog) {
  std::optional<std::string> fresh = WFLogger::logs();
  if (fresh && (!sdkLog || *fresh != *sdkLog)) {
    auto* list = record.mutable_attaches();
    for (int i = list->size() - 1; i >= 0; --i) {
      if (list->Get(i).filename() == "wrenfalllog.txt") list->DeleteSubrange(i, 1);
    }
    *record.add_attaches() = WFReportValueMap::textAttachment("wrenfalllog.txt", *fresh);
  }
}

// The record goes into the package unless an equal one is there already.
void addRecordOnce(WFPBExceptionUploadPackage& package, const WFPBExceptionUpload& record) {
  bool contained = false;
  for (const auto& r : package.list()) {
    if (r.SerializeAsString() == record.SerializeAsString()) contained = true;
  }
  if (contained) {
    platform::NSLogf("[Wrenfall][Info] contains current crashModel");
  } else {
    *package.add_list() = record;
  }
}

}  // namespace

WFExceptionOperation::WFExceptionOperation(std::shared_ptr<WFPBExceptionUpload> crashModel)
    : crashModel_(std::move(crashModel)) {}

bool WFExceptionOperation::isLogRecord() const { return crashModel_ && crashModel_->type() == "10"; }

std::string WFExceptionOperation::persistKey() const {
  if (isLogRecord() || keepStoredPackage_.load()) return std::string();
  return std::string(WFPersistentExceptionUploadFileName);
}

bool WFExceptionOperation::shouldPersist() const { return !isLogRecord(); }

void WFExceptionOperation::persistentSuccessed(bool success) {
  if (success) {
    platform::NSLogf("[Wrenfall][Info] Persistent exception info successed");
    deleteTextBacktraceOfThisCrash(*this);
  } else {
    WFConstants::logError(" Persistent exception info failed");
  }
}

void WFExceptionOperation::reportSuccessed(bool success) {
  // After an accepted upload the base class deletes the stored package under
  // persistKey(). When another operation (the other queue) has built a newer
  // package since this one, the stored file is that newer package, which
  // holds a record not sent yet: it stays, and persistKey() answers none.
  // No lock is held across the upload, so the crash-time send never waits.
  if (success && packageGeneration_ != 0 &&
      storedPackageGeneration(persistType()).load() != packageGeneration_) {
    keepStoredPackage_.store(true);
    platform::NSLogf("[Wrenfall][Info] stored crash package was replaced meanwhile, kept");
  }
  if (success) {
    platform::NSLogf("[Wrenfall][Info] Report exception info successed");
  } else {
    WFConstants::logError(" Report exception info failed");
  }
}

std::string WFExceptionOperation::requestUrl() const { return requestUrlStringWithSuffix(); }

WFHeaderFields WFExceptionOperation::httpHeaderFieldWithCDM(const std::optional<std::string>& cmd,
                                                          const WFUploadOperation* logic) {
  WFHeaderFields h = WFUploadOperation::httpHeaderFieldWithCDM(cmd, logic);
  h["crash"] = "type";
  return h;
}

WFHeaderFields WFExceptionOperation::requestHeaderFields() const {
  return httpHeaderFieldWithCDM(std::nullopt, this);
}

int64_t WFExceptionOperation::callbackTypeWithStrignType(const std::string& type) const {
  auto config = WFReportSettings::current().config();
  uint32_t flags = config ? (config->callbackFlags() & 0xFF) : 0;
  if ((type == "100" || type == "200") && (flags & 0x10)) return 2;
  if ((type == "104" || type == "204") && (flags & 0x04)) return 3;
  if (type == "106" && (flags & 0x01)) return 6;
  if (type == "107" && (flags & 0x02)) return 5;
  if (flags & 0x20) {
    char* end = nullptr;
    unsigned long long n = strtoull(type.c_str(), &end, 10);
    if (!type.empty() && end && *end == '\0' && WFReportSettings::current().isCustomErrorType(n)) return 8;
  }
  return 0;
}

std::shared_ptr<WFPBExceptionUploadPackage> WFExceptionOperation::exceptionUploadPackage() {
  auto package = std::make_shared<WFPBExceptionUploadPackage>();
  WFStoreObject stored = WFStorager::sharedInstance().fetchObjWithKey(persistKey(), persistType());
  if (auto m = stored.messageAs<WFPBExceptionUploadPackage>()) {
    package->CopyFrom(*m);
  } else if (const std::string* bytes = stored.dataBytes()) {
    if (!package->ParseFromString(*bytes)) package->Clear();
  }
  auto* list = package->mutable_list();
  std::stable_sort(list->begin(), list->end(),
                   [](const WFPBExceptionUpload& a, const WFPBExceptionUpload& b) { return a.crashtime() < b.crashtime(); });
  int count = list->size();
  if (count > kMaxStoredReports) {
    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLogf("[Wrenfall][Debug] ExceptionUploadPackage crash count : %d is %d more than max : %d\nstart delete",
                      count, count - kMaxStoredReports, kMaxStoredReports);
    }
    list->DeleteSubrange(0, count - kMaxStoredReports);
  }
  return package;
}

WFStoreObject WFExceptionOperation::model() { return WFRecordPackageSlot::storeObject(package()); }

std::shared_ptr<WFPBExceptionUploadPackage> WFExceptionOperation::package() {
  return package_.get([this] { return buildPackage(); }, " build exception package: ");
}

void WFExceptionOperation::setPackage(std::shared_ptr<WFPBExceptionUploadPackage> package) {
  package_.set(std::move(package));
}

bool WFExceptionOperation::takeCallbackResult(const std::optional<std::string>& result,
                                              google::protobuf::Map<std::string, std::string>& map, bool prepend) {
  if (!result || result->empty()) return false;
  // Lengths in UTF-16 units, as the game's text counts them: a text of
  // non-Latin characters is not refused at a third of its limit.
  const size_t length = WFUtility::utf16Length(*result);
  if (length > kMaxCallbackTextLength) {
    WFConstants::logError(" Invalide attachment string out of limit length: 128*1024, " + std::to_string(length));
    return false;
  }
  platform::NSLogf("[Wrenfall][Info] Attachment lenth: %zu", length);
  auto it = map.find("attachDatas");
  if (prepend && it != map.end()) {
    it->second = *result + "\n" + it->second;
  } else {
    map["attachDatas"] = *result;
  }
  return true;
}

std::optional<std::string> WFExceptionOperation::callDelegate(const WFPBExceptionUpload& record, int64_t callbackType) {
  auto config = WFReportSettings::current().config();
  WrenfallDelegate* delegate = config ? config->delegate() : nullptr;
  if (!delegate) return std::nullopt;
  try {
    if (!delegate->respondsToAttachmentForException()) return std::nullopt;
    WFValue allStacks = WFValue::object();
    for (const auto& [k, v] : record.allstacks()) allStacks[k] = v;
    platform::Exception exception(record.expname(), record.expmessage(),
                                  WFValue{{"callStack", record.callstack()}, {"allCallStack", allStacks}});
    return delegate->attachmentForException(&exception, callbackType);
  } catch (...) {
    WFConstants::logError(" exception callback threw");
    return std::nullopt;
  }
}

void WFExceptionOperation::runGameCallback(WFPBExceptionUpload& record,
                                           google::protobuf::Map<std::string, std::string>& map,
                                           WFPBExceptionUploadPackage& package) {
  auto config = WFReportSettings::current().config();
  uint32_t flags = config ? config->callbackFlags() : 0;
  int64_t callbackType = callbackTypeWithStrignType(record.type());
  platform::NSLogf("[Wrenfall][Info] callbackType:%lld, crashModelTpye:%s, flags:0X%X",
                  static_cast<long long>(callbackType), record.type().c_str(), flags);
  WFGlobalVar::sharedManager().setCrashUuid(record.expuid());
  if (WFCrashReportModel::sharedReport().isCrashedDuringCrashHandling()) {
    platform::NSLogf("[Wrenfall][Info] Secondary crash detected, skipping user callback to avoid recursive crash");
    platform::NSLogf("[Wrenfall][Info] callbackFlags:0X%X,  not call callback delegate", flags);
    return;
  }
  if (callbackType == 0) {
    platform::NSLogf("[Wrenfall][Info] callbackFlags:0X%X,  not call callback delegate", flags);
    return;
  }
  platform::NSLogf("[Wrenfall][Info] Try to call calllback delegate");
  WrenfallDelegate* delegate = config ? config->delegate() : nullptr;
  if (!delegate || !delegate->respondsToAttachmentForException()) return;

  bool persistFirst = config && config->persistExceptionDataBeforeCallback();
  platform::NSLogf("[Wrenfall][Info] persist exception data before call callback delegate switch value: %d",
                  persistFirst ? 1 : 0);
  if (persistFirst) persistBeforeCallback(*this, record, map, package);

  int64_t timeout = config ? config->exceptionCallbackTimeout() : 0;
  if (timeout <= 0) {
    platform::NSLogf("[Wrenfall][Info] Call calllback delegate. (now: %s)", nowText().c_str());
    auto result = callDelegate(record, callbackType);
    platform::NSLogf("[Wrenfall][Info] Call calllback delegate finsih with return string len: %zu. (now: %s)",
                    result ? result->size() : 0, nowText().c_str());
    takeCallbackResult(result, map, true);
    return;
  }
  callGameWithTimeout(record, callbackType, timeout, map);
}

std::shared_ptr<WFPBExceptionUploadPackage> WFExceptionOperation::buildPackage() {
  // Once this process has crashed, the crash report's package takes the
  // stored reports along with the crash: sending them here as well would
  // deliver the crash twice when this package is built after it was stored.
  if (!crashModel_ && !isCrashed_ && wf_crashed.load()) {
    platform::NSLogf("[Wrenfall][Info] stored reports go with the crash report");
    return std::make_shared<WFPBExceptionUploadPackage>();
  }
  if (!isLogRecord()) packageGeneration_ = ++storedPackageGeneration(persistType());
  auto package = isLogRecord() ? std::make_shared<WFPBExceptionUploadPackage>() : exceptionUploadPackage();
  if (!crashModel_) return package;
  WFPBExceptionUpload& record = *crashModel_;
  platform::NSLogf("[Wrenfall][Info] expuid: %s", record.expuid().c_str());
  WFReportValueMap::fillIdentity(record);

  if (isLogRecord()) {
    record.mutable_valuemap()->clear();
    WFReportValueMap::apply(*record.mutable_valuemap(), WFReportValueMap::logRecordEntries());
    package->clear_list();
    *package->add_list() = record;
    return package;
  }

  google::protobuf::Map<std::string, std::string> map(record.valuemap());
  WFReportValueMap::apply(map, WFReportValueMap::commonEntries(/*includeErrno=*/true));
  WFReportValueMap::fillSessionAndAppInfo(record);
  auto config = WFReportSettings::current().config();

  if (isCrashed_) {
    if (auto tag = WFReportValueMap::sceneTag()) map["C06"] = *tag;
    applyUserKeyValues(record, map, config.get());

    std::optional<std::string> sdkLog;
    std::vector<WFPBAttachment> attaches = WFInlineAttachments::forCrashReport(&sdkLog);
    for (const auto& own : record.attaches()) attaches.push_back(own);
    record.clear_attaches();
    for (auto& a : attaches) *record.add_attaches() = std::move(a);

    size_t listBefore = static_cast<size_t>(package->list_size());
    runGameCallback(record, map, *package);
    WFReportValueMap::apply(map, WFGlobalVar::sharedManager().copyCacheUserKV());
    refreshSdkLog(record, sdkLog);
    // The record persisted before the callback is the earlier state of this
    // one: the final record replaces it below.
    if (static_cast<size_t>(package->list_size()) > listBefore) {
      package->mutable_list()->DeleteSubrange(static_cast<int>(listBefore),
                                              package->list_size() - static_cast<int>(listBefore));
    }
  }

  if (config && config->mergeReportExceptionExtraInfoIntoUserKVEnable() && !record.usermap().empty()) {
    WFValue extra = WFValue::object();
    for (const auto& [k, v] : record.usermap()) extra[k] = v;
    WFReportValueMap::apply(map, WFUtility::userKVEntriesFromExceptionExtraInfo(extra));
  }

  *record.mutable_valuemap() = map;
  addRecordOnce(*package, record);
  return package;
}

WFAttachmentReport WFExceptionOperation::attachmentReport() const {
  WFAttachmentReport r = WFUploadOperation::attachmentReport();
  r.isCrashed = isCrashed_;
  if (crashModel_) r.expuid = crashModel_->expuid();
  return r;
}
