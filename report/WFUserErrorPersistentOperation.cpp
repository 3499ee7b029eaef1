/*
 * Turns one reported error into a stored record and passes the stored file on for sending.
 * writeEarlyRecord gives a reduced copy to a small set of writer threads, which list its file name
 * in a process-wide set of pending names. buildPackage later completes the record with the
 * callback's result, key-values and attachments, and persistentSuccessed takes the name off the
 * set. If storing fails, sendWithoutStoredCopy falls back to the first form on disk or else posts
 * the record directly. The operation and its writer thread share only the EarlyWrite state, so
 * either may outlive the other.
 */
#include "report/WFUserErrorPersistentOperation.h"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "crash/WFTextBacktraceWriter.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFLogger.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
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

// Bits of the "option" entry in the record's value map; buildPackage tests them.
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
  // With useOption set, an option of "5" (0x1 | 0x4) asks for the system log and the user
  // key-values, but neither for the SDK log nor for a forced callback.
  return static_cast<uint32_t>(WFValueParserSafeInt(text("option"), 0));
}

// Record files written early by this process that its operations have not
// yet replaced with the whole record.
std::mutex& pendingRecordsMutex() {
  // Never destroyed: detached writer threads can still lock it while the process runs its static
  // destructors.
  static auto* m = new std::mutex;
  return *m;
}

std::set<std::string>& pendingRecords() {
  static auto* names = new std::set<std::string>;
  return *names;
}

// Accepts nullopt because persistFileName returns that when there is no first form. Erasing a name
// that is not in the set does nothing, so a repeated call is harmless.
void forgetPendingRecord(const std::optional<std::string>& name) {
  if (!name) return;
  std::lock_guard<std::mutex> lock(pendingRecordsMutex());
  pendingRecords().erase(*name);
}

}  // namespace

// Matches the bare file name, without a folder, as newRecordFileName produced it.
bool WFUserErrorPersistentOperation::isPendingRecordOfThisProcess(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(pendingRecordsMutex());
  return pendingRecords().count(fileName) != 0;
}

// Shared by the operation and the writer's closure. fileName means something only once done is
// true; if it is still empty then, no first form was stored.
struct WFUserErrorPersistentOperation::EarlyWrite {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::optional<std::string> fileName;

  // Every way out of writeEarlyRecord and its closure has to end here, or persistFileName waits
  // for its full time limit.
  void finish(std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(mutex);
    fileName = std::move(name);
    done = true;
    ended.notify_all();
  }
};

namespace {

// Threads of their own write the first forms. Not the shared worker
// pool: its workers take blocks in the order they came, and behind a few
// record operations, sends and settings writes a first form waited for a
// hundred milliseconds and more on a busy machine. Several, so that a writer
// the scheduler leaves waiting does not hold up the records behind it.
class EarlyRecordWriters {
 public:
  static constexpr int kThreads = 4;

  // The instance is never deleted, because its detached threads loop on its members until the
  // process ends.
  static EarlyRecordWriters& shared() {
    static auto* writers = new EarlyRecordWriters;
    return *writers;
  }

  // False when no writer thread could be started.
  bool submit(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Threads start with the first submission, and the count rises only after a successful start.
    // If just two of four could be started, the work runs on those two and the next submission
    // tries again for the rest.
    while (threads_ < kThreads) {
      try {
        std::thread([this] { loop(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;
      }
    }
    // The closure is dropped here without having run, so the caller must settle whatever it was
    // meant to complete.
    if (threads_ == 0) return false;
    work_.push_back(std::move(work));
    wake_.notify_one();
    return true;
  }

 private:
  void loop() {
    // At most 15 characters, or the thread keeps its creator's name (a
    // queue's) in every report's thread list.
    pthread_setname_np(pthread_self(), "wf-rec-writer");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The condition is checked under the lock before sleeping, so work queued before this thread
      // got here is not missed.
      wake_.wait(lock, [this] { return !work_.empty(); });
      std::function<void()> work = std::move(work_.front());
      work_.pop_front();
      // The lock is released during the write; otherwise one slow write would block the other
      // writers and everyone calling submit.
      lock.unlock();
      // Work must not let an exception out, since that would end the process from this thread. The
      // closure in writeEarlyRecord catches its own.
      work();
      // Destroys the closure, and with it the captured package and state, before the lock is taken
      // again.
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  int threads_ = 0;
};

// The record's envelope in its first form; nullopt (logged) when none.
std::optional<std::string> earlyEnvelope(WFPBExceptionUploadPackage& package) {
  // The package must already hold a record at index 0. It is changed in place, so it has to be the
  // writer's own copy and not the operation's model.
  WFPBExceptionUpload& record = *package.mutable_list(0);
  WFReportValueMap::fillIdentity(record);
  WFReportValueMap::fillSessionAndAppInfo(record);
  std::optional<std::string> envelope = VessaSerializer::dataWithPBObject(VessaObject(&package), WFInvalidRequestCMD);
  if (!envelope) WFConstants::logError(" user error record could not be written early: no envelope");
  return envelope;
}

}  // namespace

void WFUserErrorPersistentOperation::writeEarlyRecord() {
  // A second call does nothing, so an operation has at most one first form.
  if (!crashModel_ || early_) return;
  auto state = std::make_shared<EarlyWrite>();
  // Set before the work is submitted, so persistFileName waits even for a write that has not
  // begun.
  early_ = state;
  try {
    // A copy, because buildPackage may change crashModel_ on the record queue while a writer is
    // still serializing.
    auto package = std::make_shared<WFPBExceptionUploadPackage>();
    *package->add_list() = *crashModel_;
    // Read here because the closure does not capture this: the operation may be gone when the
    // write runs.
    const int64_t type = persistType();
    const bool queued = EarlyRecordWriters::shared().submit([state, package, type] {
      std::optional<std::string> name;
      try {
        if (std::optional<std::string> envelope = earlyEnvelope(*package)) {
          WFStorager& store = WFStorager::sharedInstance();
          // Known as this process's own before the file appears: a rescan
          // that lists it must leave it alone.
          std::string chosen = store.newRecordFileName(type);
          {
            std::lock_guard<std::mutex> lock(pendingRecordsMutex());
            pendingRecords().insert(chosen);
          }
          if (store.writeRecordNow(*envelope, type, chosen)) {
            name = std::move(chosen);
          } else {
            // Without this the set would go on naming a file that was never stored. The name
            // handed to finish stays empty as well.
            forgetPendingRecord(chosen);
          }
        }
      } catch (const std::exception& e) {
        WFConstants::logError(std::string(" user error record could not be written early: ") + e.what());
      } catch (...) {
        WFConstants::logError(" user error record could not be written early");
      }
      // Reached after success and after either catch, so a waiting persistFileName is always
      // released.
      state->finish(std::move(name));
    });
    if (!queued) {
      WFConstants::logError(" user error record could not be written early: no writer thread");
      state->finish(std::nullopt);
    }
  } catch (...) {
    WFConstants::logError(" user error record could not be written early");
    state->finish(std::nullopt);
  }
}

std::optional<std::string> WFUserErrorPersistentOperation::persistFileName() const {
  // Without an early write there is nothing to wait for.
  if (!early_) return std::nullopt;
  std::unique_lock<std::mutex> lock(early_->mutex);
  // The write takes a millisecond; the bound only keeps a stuck disk from
  // holding the record queue for good (the whole record then gets a file of
  // its own).
  if (!early_->ended.wait_for(lock, std::chrono::seconds(5), [&] { return early_->done; })) return std::nullopt;
  return early_->fileName;
}

WFUserErrorPersistentOperation::WFUserErrorPersistentOperation(std::shared_ptr<WFPBExceptionUpload> crashModel)
    : crashModel_(std::move(crashModel)) {}

WFUserErrorPersistentOperation::~WFUserErrorPersistentOperation() {
  if (WFConstants::isDebugLogEnabled()) platform::NSLogf("[Wrenfall][Debug] WFUserErrorPersistentOperation dealloc");
}

void WFUserErrorPersistentOperation::queueStoredUserErrorReport(const std::string& fileName) {
  try {
    // Without a configuration the high-performance flag is false.
    auto config = WFReportSettings::current().config();
    WFReprotQueueManager::sharedInstance().addReportOperation(std::make_shared<WFUserErrorReportOperation>(
        fileName, config && config->userErrorReportHighPerformace()));
  } catch (...) {
    WFConstants::logError(" queue stored user error failed");
  }
}

// True means a post was started whose answer will call reportSuccessed and then finish. False
// means neither will be called from here, whether the first form is stored or no envelope could be
// made.
bool WFUserErrorPersistentOperation::sendWithoutStoredCopy(const WFStoreObject& report) {
  if (const std::optional<std::string> earlyName = persistFileName()) {
    std::error_code ec;
    const std::string early = WFStorager::sharedInstance().folderPathForPersistenceType(persistType()) + *earlyName;
    // The name alone does not prove that the file is still there, so the disk is asked before the
    // direct post is given up.
    if (std::filesystem::is_regular_file(early, ec)) {
      // The first form of the record is stored: it goes out as a stored
      // record does, and nothing is sent twice.
      WFConstants::logError(" persist file error, the record's first form stays stored");
      // While the network is unreachable the file is not queued and simply stays on disk.
      if (WFRuntimeEnvironmentInfo::sharedInfo().isNetworkReachable()) queueStoredUserErrorReport(*earlyName);
      return false;
    }
  }
  std::shared_ptr<const WFPBExceptionUploadPackage> package = report.messageAs<WFPBExceptionUploadPackage>();
  std::optional<std::string> envelope =
      package ? VessaSerializer::dataWithPBObject(VessaObject(package.get()), WFInvalidRequestCMD) : std::nullopt;
  if (!envelope) return false;
  WFConstants::logError(" persist file error, report sent without a stored copy");
  // The answer may arrive after the operation has been released. A weak pointer lets it be ignored
  // then, without the request keeping the operation alive.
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

// Success and failure both end the pending state, after which a rescan may take up the file.
// Asking for the name can block for a while if the writer has not finished.
void WFUserErrorPersistentOperation::persistentSuccessed(bool success) {
  // From here the file is the whole record (or the first form for good).
  forgetPendingRecord(persistFileName());
  if (success) {
    platform::NSLogf("[Wrenfall][Info] Persistent exception info successed");
    // A stored stuck report covers what this run's text backtrace file holds.
    std::shared_ptr<WFPBExceptionUploadPackage> stored = package();
    // The size check guards list(0): buildPackage returns an empty package when there is no crash
    // model.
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
    platform::NSLogf("[Wrenfall][Info] Report exception info successed");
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

// The mapping of WFExceptionOperation comes first, and only types it answers with 0 reach the two
// added here. A final 0 makes buildPackage skip the callback unless the record forces it.
int64_t WFUserErrorPersistentOperation::callbackTypeWithStrignType(const std::string& type) const {
  int64_t t = WFExceptionOperation(nullptr).callbackTypeWithStrignType(type);
  if (t != 0) return t;
  if (type == "140") return 9;
  if (type == "143") return 10;
  return 0;
}

WFStoreObject WFUserErrorPersistentOperation::model() { return WFRecordPackageSlot::storeObject(package()); }

std::shared_ptr<WFPBExceptionUploadPackage> WFUserErrorPersistentOperation::package() {
  // Building has side effects: it runs the callback and rewrites crashModel_. Callers therefore go
  // through this slot and do not call buildPackage themselves.
  return package_.get([this] { return buildPackage(); }, " build user error package: ");
}

std::shared_ptr<WFPBExceptionUploadPackage> WFUserErrorPersistentOperation::buildPackage() {
  auto package = std::make_shared<WFPBExceptionUploadPackage>();
  if (!crashModel_) return package;
  // A reference, so the changes below also show to whoever else holds the shared crash model.
  WFPBExceptionUpload& record = *crashModel_;
  platform::NSLogf("[Wrenfall][Info] expuid: %s", record.expuid().c_str());
  // Read before the value map is extended, so the options are those the record was reported with.
  uint32_t options = reportOptions(record.valuemap());
  WFReportValueMap::fillIdentity(record);

  // Rows are collected in this copy, which replaces the record's value map near the end. Anything
  // put directly into the record's own value map after this line would be lost, and the callback
  // sees a record without the collected rows.
  google::protobuf::Map<std::string, std::string> map(record.valuemap());
  WFReportValueMap::apply(map, WFReportValueMap::commonEntries(/*includeErrno=*/false));
  WFReportValueMap::fillSessionAndAppInfo(record);
  auto config = WFReportSettings::current().config();
  auto& global = WFGlobalVar::sharedManager();

  // A record not marked as crashed gets only identity, session and common values: no scene tag,
  // callback, user key-values or inline attachments.
  if (isCrashed_) {
    if (auto tag = WFReportValueMap::sceneTag()) map["C06"] = *tag;

    int64_t callbackType = callbackTypeWithStrignType(record.type());
    uint32_t flags = config ? config->callbackFlags() : 0;
    platform::NSLogf("[Wrenfall][Info] callbackType:%lld, crashModelTpye:%s, flags:0X%X",
                    static_cast<long long>(callbackType), record.type().c_str(), flags);
    // Set before the callback, so code running in it can already find this record's id.
    global.setCrashUuid(record.expuid());
    // Type "140" maps to 9 and goes to the delegate. A type that maps to 0 gets there only with
    // option bit 0x8, which is off when no options were given.
    if (callbackType == 0 && !(options & kOptionForceCallback)) {
      platform::NSLogf("[Wrenfall][Info] callbackFlags:0X%X,  not call callback delegate", flags);
    } else {
      platform::NSLogf("[Wrenfall][Info] Try to call calllback delegate");
      platform::NSLogf("[Wrenfall][Info] Call calllback delegate");
      WFExceptionOperation::takeCallbackResult(WFExceptionOperation::callDelegate(record, callbackType), map,
                                               /*prepend=*/false);
    }

    // Type "109" takes the previous run's user key-values in place of the current ones, and the
    // key-value option is not consulted for it.
    if (record.type() == "109") {
      WFReportValueMap::applyPreviousRunUserKeyValues(map);
    } else {
      std::map<std::string, std::string> snapshot;
      // Without the option the snapshot stays empty and no cached key-values are taken.
      if (options & kOptionUserKV) snapshot = global.copyCacheUserKV();
      if (wf_crashed.load() && config && config->unexpectedTerminatingDetectionEnable()) {
        WFStorager::sharedInstance().useUserKVMmapPersistValue(WFStoreObject(WFValue::object()),
                                                               WFTemporaryValueUserKeyValue);
      }
      WFReportValueMap::apply(map, snapshot);
    }

    // Needs the setting, the key-value option and a non-empty user map. The derived entries go to
    // the value map, while the user map itself stays in the record.
    if (config && config->mergeReportExceptionExtraInfoIntoUserKVEnable() && (options & kOptionUserKV) &&
        !record.usermap().empty()) {
      WFValue extra = WFValue::object();
      for (const auto& [k, v] : record.usermap()) extra[k] = v;
      WFReportValueMap::apply(map, WFUtility::userKVEntriesFromExceptionExtraInfo(extra));
    }

    // The list is rebuilt so that the inline attachments come before the record's own. The own
    // ones must be copied out before clear_attaches, which would discard them.
    std::vector<WFPBAttachment> attaches =
        WFInlineAttachments::forUserError((options & kOptionSdkLog) != 0, (options & kOptionSystemLog) != 0);
    for (const auto& own : record.attaches()) attaches.push_back(own);
    record.clear_attaches();
    for (auto& a : attaches) *record.add_attaches() = std::move(a);
  }

  *record.mutable_valuemap() = map;
  *package->add_list() = record;
  // Comes after the value map is assigned, so the merge file holds the same finished record as the
  // package.
  if (mergeFileName_ && !mergeFileName_->empty()) writeMergeFile(record);
  return package;
}

void WFUserErrorPersistentOperation::writeMergeFile(const WFPBExceptionUpload& record) {
  // A failed write is skipped: the record file itself still carries the error.
  try {
    namespace fs = std::filesystem;
    // Only a plain name: the merge folder must not be left.
    if (mergeFileName_->find('/') != std::string::npos || *mergeFileName_ == "." || *mergeFileName_ == "..") return;
    fs::path dir = WFReportSettings::current().userErrorMergeRootDir();
    // An empty root would turn the path into a relative one and put the file in the working
    // directory.
    if (dir.empty()) return;
    if (!platform::createDirectories(dir.string())) return;
    // Writes the bare record without an envelope, which is the form
    // WFUserErrorMergeOperation::contentData parses.
    platform::writeFileAtomically((dir / *mergeFileName_).string(), record.SerializeAsString());
  } catch (...) {
  }
}

WFAttachmentReport WFUserErrorPersistentOperation::attachmentReport() const {
  WFAttachmentReport r = WFUploadOperation::attachmentReport();
  r.isCrashed = isCrashed_;
  // Without a crash model the id stays as the base class set it.
  if (crashModel_) r.expuid = crashModel_->expuid();
  r.attachmentPath = attachmentPath_.value_or("");
  return r;
}
