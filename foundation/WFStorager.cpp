// Store layout, record files and the file queue. The settings side of the
// store is in WFStoragerKeyValue.cpp.
#include "foundation/WFStorager.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/WFConstants.h"
#include "foundation/WFFileOperation.h"
#include "foundation/WFKeyedArchiver.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/notification_center.h"
#include "platform/operation_queue.h"
#include "platform/paths.h"
#include "platform/runloop.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kFilePrefix[] = "wrenfall-data-";
constexpr const char kRootComponent[] = "com.wrenfall.wrenfall/v1/";
constexpr const char kClassName[] = "WFStorager";

// The store whose file-queue operation the calling thread runs, so that the
// waiting calls can tell they would wait for themselves.
thread_local const WFStorager* tlsRunningFileQueueOf = nullptr;

// Time-stamped names (types 10 and 11) of one process never repeat: two
// writes in the same microsecond would otherwise share a name, and the second
// would replace the first record.
std::atomic<uint64_t> g_lastNameTimestamp{0};

// Returns the clock's microseconds, or one more than the last value handed out when the clock has
// not passed it. With a last value of 500, a clock reading of 500 or 480 gives 501, so the names
// keep rising even when the clock is set back.
uint64_t uniqueMicroseconds() {
  uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  uint64_t prev = g_lastNameTimestamp.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!g_lastNameTimestamp.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

// Several types share a folder: 1, 3, 8 and 9 use SettingData, 14 and 16 use LoggerData. Within
// such a folder only the file name keeps them apart, so fileNameForPersitenceType must give them
// different names.
const char* folderNameForType(WFPersistenceType type) {
  switch (type) {
    case 0: return "Data";
    case 1: return "SettingData";
    case 2: return "CrashData";
    case 3: return "SettingData";
    case 4: return "BlockData";
    case 5: return "AnalyticsData";
    case 6: return "HotfixData";
    case 8: return "SettingData";
    case 9: return "SettingData";
    case 10: return "UserError";
    case 11: return "Metric";
    case 12: return "UnexpectedExit";
    case 13: return "AnalyticsDataLite";
    case 14: return "LoggerData";
    case 15: return "MallocBlockCrash";
    case 16: return "LoggerData";
    default: return nullptr;  // 7 and unknown values: the root itself
  }
}

// These types get names checked against the folder in newRecordFileName, are the ones
// writeRecordNow accepts, and are read back as raw bytes without unarchiving.
bool isTimeStampedType(WFPersistenceType type) { return type == 10 || type == 11; }

// A name that stays inside its folder.
bool isPlainFileName(const std::string& name) {
  // A NUL byte would cut the name short once it reaches a C call. The test for ".." is broad: it
  // also turns down a harmless name such as "a..b".
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.find("..") == std::string::npos;
}

void debugLog(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

// Keeps a caller's exception from reaching the store, so the steps that follow a callback, such as
// the saved notification, still run. An empty function is skipped.
template <class F, class... A>
void callSafely(const F& fn, A&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<A>(args)...);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string("store callback threw: ") + e.what());
  } catch (...) {
    WFConstants::logError("store callback threw");
  }
}

}  // namespace

// Never deleted, so the queues stay usable while the process exits. The draining in the destructor
// therefore does not happen for this instance.
WFStorager& WFStorager::sharedInstance() {
  static WFStorager* shared = new WFStorager();
  return *shared;
}

WFStorager::WFStorager() {
  createApplicationSupportDirectoryIfNeeded();
  keyValueQueue_ =
      platform::DispatchQueue::create("com.wrenfall.wrenfall.keyValueQueue", platform::QueueKind::Concurrent);
  // Non-null and particular to this store: a fetch made from one of its
  // blocks runs inline instead of waiting on the queue.
  keyValueQueue_->setSpecific(keyValueQueueSpecificKey(), this);
  keyValueSubscriptionQueue_ = platform::DispatchQueue::create(
      "com.wrenfall.wrenfall.keyValueSubscriptionQueue", platform::QueueKind::Concurrent);
  fileQueue_ = std::make_shared<platform::OperationQueue>();
  fileQueue_->setName("com.wrenfall.wrenfall.persistenceQueue");
  // With one operation at a time, queued reads, writes and deletes never overlap. dataAtPath,
  // writeRecordNow and deleteFileWithKeyNow do their file work outside this queue and get no such
  // ordering.
  fileQueue_->setMaxConcurrentOperationCount(1);
  fileQueue_->setQualityOfService(platform::QualityOfService::Utility);
}

WFStorager::~WFStorager() {
  // The mapped stores' completions may save settings: let them run first.
  waitForMmapKVStorages();
  // Work queued on one queue queues more on the next (a save queues its
  // notification and its file write; a write's completion may save again):
  // drain them in that order, a few rounds for completions that save again.
  for (int round = 0; round < 3; ++round) {
    // Both key-value queues are concurrent, so an empty barrier is what waits for the blocks
    // queued ahead of it.
    keyValueQueue_->barrierSync([] {});
    keyValueSubscriptionQueue_->barrierSync([] {});
    fileQueue_->waitUntilAllOperationsAreFinished();
  }
}

// ---- layout -----------------------------------------------------------------

void WFStorager::createApplicationSupportDirectoryIfNeeded() {
  // A failure is logged and the store is built all the same. Folder creation is tried again when
  // rootPath is first asked for.
  try {
    std::string dir = platform::applicationSupportDirectory();
    std::error_code ec;
    if (dir.empty()) {
      WFConstants::logError(" no Application Support folder");
      return;
    }
    if (!fs::exists(dir, ec) && !platform::createDirectories(dir)) {
      WFConstants::logError(std::string(" ") + std::strerror(errno));
    }
    // The platform has no backup flag for a folder; nothing to exclude.
  } catch (...) {
    WFConstants::logError(" Application Support folder could not be created");
  }
}

// The result ends in a slash so that folder names can be appended directly: "/x/Support" gives
// "/x/Support/com.wrenfall.wrenfall/v1/WFStorager/".
std::string WFStorager::wrenfallRootFilePath() const {
  std::string path = platform::applicationSupportDirectory();
  if (!path.empty() && path.back() != '/') path += '/';
  path += kRootComponent;
  path += kClassName;
  path += '/';
  debugLog("Wrenfall RootFilePath " + path);
  return path;
}

std::string WFStorager::rootPath() {
  // call_once makes root_ visible to each thread that returns from it, so the read below needs no
  // lock. If the block throws, the next caller runs it again.
  std::call_once(rootOnce_, [this] {
    root_ = wrenfallRootFilePath();
    createFolderAtPathIfNeeded(root_);
  });
  return root_;
}

bool WFStorager::createFolderAtPathIfNeeded(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // With the error_code form a failed check does not throw; it counts as "not a folder" and
  // creation is attempted.
  if (fs::is_directory(path, ec)) return true;
  if (platform::createDirectories(path)) return true;
  debugLog("Error while creating folder at: " + path + ", with error: " + std::strerror(errno));
  return false;
}

// Gives the root, the folder name and a closing slash, creating the folder on the way. A folder
// that cannot be created still yields its path, so the failure shows up at the write. An exception
// yields an empty string, which the writing methods test for before they build on it.
std::string WFStorager::folderPathForPersistenceType(WFPersistenceType type) {
  try {
    std::string root = rootPath();
    const char* folder = folderNameForType(type);
    // Types without a folder of their own keep their files directly in the root.
    if (!folder) return root;
    std::string path = root + folder + "/";
    createFolderAtPathIfNeeded(path);
    return path;
  } catch (...) {
    return std::string();
  }
}

// A fixed name means one file that each write replaces: type 2 is always
// "wrenfall-data-CrashData". Types 6, 7, 10 and 11 and the values that fall to the default, 0
// among them, get a new name on each call, so the result has to be kept if the file is to be found
// again.
std::string WFStorager::fileNameForPersitenceType(WFPersistenceType type) {
  switch (type) {
    case 1: return std::string(kFilePrefix) + "settings";
    case 2: return std::string(kFilePrefix) + "CrashData";
    case 3: return std::string(kFilePrefix) + "keyValueStorage";
    case 4: return std::string(kFilePrefix) + "BlockData";
    case 5: return std::string(kFilePrefix) + "AnalyticsData";
    case 6: return std::string(kFilePrefix) + "Hotfix-" + WFUtility::generateUUID();
    case 7: return std::string(kFilePrefix) + "Gray-" + WFUtility::generateUUID();
    case 8: return std::string(kFilePrefix) + "keyValueMmapStorage";
    case 9: return std::string(kFilePrefix) + "keyValueMmapStorageForUserKV";
    case 10: return "UserError-" + std::to_string(uniqueMicroseconds());
    case 11: return "Metric-" + std::to_string(uniqueMicroseconds());
    case 12: return std::string(kFilePrefix) + "unexpected-exit";
    case 13: return std::string(kFilePrefix) + "AnalyticsDataLite";
    case 14: return std::string(kFilePrefix) + "keyValueMmapStorageForLoggerData";
    case 15: return std::string(kFilePrefix) + "mallock-block-crash";
    case 16: return std::string(kFilePrefix) + "keyValueMmapStorageForSystemLog";
    default: return std::string(kFilePrefix) + "default-" + WFUtility::generateUUID();
  }
}

bool WFStorager::isGuardedPath(const std::string& path) {
  try {
    fs::path p(path);
    // The prefix may stand anywhere in the name, but it must be there. Names of types 10 and 11,
    // such as "Metric-17", do not carry it and are refused here.
    if (p.filename().string().find(kFilePrefix) == std::string::npos) return false;
    std::error_code ec;
    // Resolved as far as it exists, so neither ".." nor a symbolic link can
    // lead out of the root.
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) return false;
    // The root is resolved as well, since it may itself lie behind a symbolic link; compared as
    // plain text, the store's own files would then seem to be outside.
    fs::path root = fs::weakly_canonical(fs::path(rootPath()), ec);
    if (ec) return false;
    std::string r = root.string();
    std::string s = resolved.string();
    // The closing slash keeps out siblings: without it a root of "/r/WFStorager" would also match
    // "/r/WFStoragerOld/f". The length test below refuses the root itself.
    if (!r.empty() && r.back() != '/') r += '/';
    return s.size() > r.size() && s.compare(0, r.size(), r) == 0;
  } catch (...) {
    return false;
  }
}

// ---- the file queue ---------------------------------------------------------

namespace {

// A file operation's failure is logged, never thrown at the queue.
void runFileWork(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" file operation failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" file operation failed");
  }
}

}  // namespace

// The mark names a particular store, so a thread inside one store's operation may still wait for
// another store's queue.
bool WFStorager::isOnFileQueue() const { return tlsRunningFileQueueOf == this; }

void WFStorager::runOnFileQueue(std::function<void()> work, bool wait, platform::OperationQueuePriority priority) {
  // Waiting from inside an operation would deadlock: the queue runs one at a time, so the new
  // operation could not start before the current one ended. The work runs at once instead, ahead
  // of whatever is queued, and its exceptions go straight to the caller.
  if (wait && isOnFileQueue()) {
    work();
    return;
  }
  std::shared_ptr<platform::Operation> op = addFileOperation(std::move(work), priority);
  // A null operation means the work has already run inside addFileOperation, leaving nothing to
  // wait for.
  if (wait && op) op->waitUntilFinished();
}

std::shared_ptr<platform::Operation> WFStorager::addFileOperation(std::function<void()> work,
                                                                  platform::OperationQueuePriority priority) {
  // The operation holds a bare pointer to the store, so the store must outlive it; the
  // destructor's wait for the queue provides that.
  auto op = std::make_shared<WFFileOperation>([this, work = std::move(work)] {
    // The old mark is put back rather than cleared, because start() below can run this on a thread
    // that is already inside another store operation.
    const WFStorager* outer = tlsRunningFileQueueOf;
    tlsRunningFileQueueOf = this;
    runFileWork(work);
    tlsRunningFileQueueOf = outer;
  });
  op->setQueuePriority(priority);
  if (!fileQueue_->addOperation(op)) {
    // Cannot happen for a new operation; if it did, the work still runs.
    op->start();
    return nullptr;
  }
  return op;
}

void WFStorager::waitUntilFileQueueAllOperationsAreFinished() {
  // The running operation would be waiting for its own end, so the call returns with the queue
  // still busy.
  if (isOnFileQueue()) {
    WFConstants::logError(" waitUntilFileQueueAllOperationsAreFinished called on the file queue; not waiting");
    return;
  }
  fileQueue_->waitUntilAllOperationsAreFinished();
}

// ---- writing ----------------------------------------------------------------

void WFStorager::persistObj(const WFStoreObject& object, WFPersistenceType type, bool enableNotifications,
                            WFPersistCompletion completion, const std::optional<std::string>& fileName) {
  // Nothing has been queued yet. The completion runs on the calling thread with no name at all,
  // where later failures pass an empty or real name, and no notification is posted.
  if (!object.isArchivable()) {
    callSafely(completion, std::nullopt, false);
    return;
  }
  // The caller waits until the file queue has done what was queued before
  // (a barrier), and for the archive. The archive is made on the caller's
  // thread meanwhile, not as an operation of the queue: a crash report's
  // archive took the queue for half a millisecond, and the settings write
  // that came in meanwhile then went ahead of the report's write.
  std::shared_ptr<platform::Operation> barrier =
      isOnFileQueue() ? nullptr : addFileOperation([] {}, platform::OperationQueuePriority::Normal);
  std::optional<std::string> data;
  // An exception while archiving is logged here and leaves data empty, which persistData then
  // reports as a failed write.
  runFileWork([&] {
    // Objects that already hold bytes are stored as they are, with no archive around them.
    if (const std::string* bytes = object.dataBytes()) {
      data = *bytes;
      return;
    }
    std::string why;
    data = WFKeyedArchiver::archivedDataWithRootObject(object, &why);
    if (!data) WFConstants::logError(" archiving " + object.description().substr(0, 200) + " failed: " + why);
  });
  // On return the earlier work is done, but this record's own write is only queued. A caller that
  // needs the outcome has to use the completion.
  if (barrier) barrier->waitUntilFinished();
  persistData(std::move(data), type, enableNotifications, std::move(completion), fileName);
}

void WFStorager::persistData(std::optional<std::string> data, WFPersistenceType type, bool enableNotifications,
                             WFPersistCompletion completion, const std::optional<std::string>& fileName) {
  if (!data) {
    // Logged with or without a completion: a record that never reaches the
    // disk must leave a trace.
    WFConstants::logError(" Unable to write data");
    callSafely(completion, std::string(), false);
    // Type 2 posts neither notification, whatever the flag says; writeRecord keeps the same rule.
    if (enableNotifications && type != 2) sendDataSavedNotificationSuccess(false);
    return;
  }
  // The operation's function has to be copyable. Copies share this one buffer, so a large record
  // is not duplicated with them.
  auto bytes = std::make_shared<std::string>(std::move(*data));
  runOnFileQueue(
      [this, bytes, type, enableNotifications, completion = std::move(completion), fileName] {
        writeRecord(*bytes, type, enableNotifications, completion, fileName);
      },
      /*wait=*/false);
}

void WFStorager::writeRecord(const std::string& data, WFPersistenceType type, bool enableNotifications,
                             const WFPersistCompletion& completion, const std::optional<std::string>& fileName) {
  // A refused name is reported through the log and the completion only; no failure notification
  // follows.
  if (fileName && !isPlainFileName(*fileName)) {
    WFConstants::logError(" record name refused: " + *fileName);
    callSafely(completion, std::string(), false);
    return;
  }
  std::string folder = folderPathForPersistenceType(type);
  // The caller's name comes first. Types 10 and 11 otherwise get a name not yet present in the
  // folder, and the rest take the type's own name, which for a fixed one replaces the earlier
  // record.
  std::string name = fileName                  ? *fileName
                     : isTimeStampedType(type) ? newRecordFileName(type)
                                               : fileNameForPersitenceType(type);
  std::string path = folder + name;
  // Records and settings alike need to survive a killed process, and the
  // page cache does that; a disk flush would not make a record safer against
  // a power cut anyway (the settings entry that names a package is not
  // flushed either), but it held every record queued behind it for as long
  // as a busy disk took, up to tens of milliseconds each: time in which a
  // kill lost reports whose calls had long returned.
  bool ok = !folder.empty() && platform::writeFileAtomically(path, data, 0600, platform::Durability::PageCache);
  if (!ok) {
    // Taken before the message is built, since the calls made for that may change errno.
    int err = errno;
    WFConstants::logError(" error while writing data : " + std::string(std::strerror(err)) +
                          ", fileURL:file://" + path);
  }
  // Runs on the file queue, before the notification. The name is passed on failure too, so ok is
  // what tells whether the file exists. A waiting store call made from the completion runs inline
  // through the isOnFileQueue check.
  callSafely(completion, name, ok);
  if (enableNotifications && type != 2) sendDataSavedNotificationSuccess(ok);
}

// Picks a name without creating the file, so it can be handed to writeRecordNow later. Types other
// than 10 and 11 get an empty string. The search gives up after 1000 tries and also ends when the
// existence check itself fails, since that reads as "not there".
std::string WFStorager::newRecordFileName(WFPersistenceType type) {
  if (!isTimeStampedType(type)) return std::string();
  const std::string folder = folderPathForPersistenceType(type);
  std::string name = fileNameForPersitenceType(type);
  std::error_code ec;
  // Another process of the application may have taken the name.
  for (int i = 0; i < 1000 && fs::exists(folder + name, ec); ++i) name = fileNameForPersitenceType(type);
  return name;
}

// Writes on the calling thread, past the file queue, so the result is known on return and queued
// work does not delay it. It is limited to types 10 and 11, where a name from newRecordFileName is
// not one a queued write of this process will be given.
bool WFStorager::writeRecordNow(const std::string& data, WFPersistenceType type, const std::string& fileName) {
  try {
    if (!isTimeStampedType(type) || !isPlainFileName(fileName)) return false;
    const std::string folder = folderPathForPersistenceType(type);
    if (!folder.empty() &&
        platform::writeFileAtomically(folder + fileName, data, 0600, platform::Durability::PageCache)) {
      return true;
    }
    const int err = errno;
    WFConstants::logError(" error while writing data : " + std::string(std::strerror(err)) + ", fileURL:file://" +
                          folder + fileName);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" record write failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" record write failed");
  }
  return false;
}

// ---- writes a killed process left unfinished -----------------------------------

namespace {

constexpr char kSdkFolder[] = "com.wrenfall.wrenfall";
constexpr char kStandardDefaultsFile[] = "standard-user-defaults.json";

void removeLeftOver(const fs::path& path, const char* why) {
  std::error_code ec;
  // remove returns false without an error when the file is already gone, and that passes as
  // removed. Only a real error returns early, leaving the file where it is.
  if (!fs::remove(path, ec) && ec) return;
  platform::NSLog("[Wrenfall][Warning] removed " + std::string(why) + " an interrupted write left: " + path.string());
}

}  // namespace

// Works in two passes: the top level of the support folder for the defaults file, then the SDK's
// folder at every depth. Types 10 and 11 are left to recoverInterruptedRecordWrites, which can
// still turn a complete temporary file into a record; deleting it here would lose that record.
void WFStorager::removeInterruptedWrites() {
  try {
    const std::string support = platform::applicationSupportDirectory();
    if (support.empty()) return;
    std::error_code ec;
    // The standard defaults file sits beside the SDK's folder.
    for (auto it = fs::directory_iterator(support, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::optional<std::string> target = platform::atomicWriteTarget(it->path().string());
      // This folder is not the SDK's own, so a temporary file for any other target is left alone.
      if (!target || fs::path(*target).filename() != kStandardDefaultsFile) continue;
      if (!it->is_regular_file(ec) || platform::atomicWriteInProgress(it->path().string())) continue;
      removeLeftOver(it->path(), "the temporary defaults file");
    }
    // parent_path takes off the closing slash, turning "/r/UserError/" into "/r/UserError". Only
    // in that form can it equal the parent path of a file in the comparison below.
    const fs::path keep10 = fs::path(folderPathForPersistenceType(10)).parent_path();
    const fs::path keep11 = fs::path(folderPathForPersistenceType(11)).parent_path();
    const fs::path sdk = fs::path(support) / kSdkFolder;
    // Without the skip option one unreadable sub-folder would end the whole walk. If the SDK's
    // folder does not exist, ec is set and the loop body never runs.
    for (auto it = fs::recursive_directory_iterator(sdk, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_regular_file follows links, so links are ruled out first and stay in place whatever
      // they point to.
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      // Merge files of earlier versions were written through "<name>.tmp".
      const bool oldMergeTemporary = name.size() > 4 && name.ends_with(".tmp") &&
                                     path.parent_path().filename() == "UserErrorMerge";
      if (!oldMergeTemporary && !platform::atomicWriteTarget(path.string())) continue;
      if (path.parent_path() == keep10 || path.parent_path() == keep11) continue;
      // The file still belongs to a running write, which would lose its data if the file were
      // removed.
      if (platform::atomicWriteInProgress(path.string())) continue;
      removeLeftOver(path, "a temporary file");
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" clean-up of interrupted writes failed: ") + e.what());
  }
}

// Goes through one type's folder, renames each complete temporary file to its final name and
// deletes the others, then returns the number renamed. Files of writes still in progress are left
// alone. isComplete decides from the bytes alone, so it must be strict: a cut-off record it
// accepts becomes a real one.
size_t WFStorager::recoverInterruptedRecordWrites(WFPersistenceType type,
                                                  const std::function<bool(const std::string&)>& isComplete) {
  size_t recovered = 0;
  try {
    const std::string folder = folderPathForPersistenceType(type);
    if (folder.empty()) return 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      const std::optional<std::string> target = platform::atomicWriteTarget(path);
      if (!target || it->is_symlink(ec) || !it->is_regular_file(ec) || platform::atomicWriteInProgress(path)) continue;
      std::string bytes;
      bool complete = false;
      if (platform::readFile(path, &bytes)) {
        try {
          // An empty or throwing isComplete counts as incomplete, as does a file that cannot be
          // read, and the temporary file is then removed.
          complete = isComplete && isComplete(bytes);
        } catch (...) {
          complete = false;
        }
      }
      // Kept apart from ec, which steers the loop: trouble with this one target must not end the
      // scan of the folder.
      std::error_code exists;
      // A record already in place under that name is never replaced.
      if (complete && !fs::exists(*target, exists) && !exists) {
        std::error_code renamed;
        // The rename puts the whole record in place at once, with no second copy of the bytes that
        // a kill could cut short again.
        fs::rename(path, *target, renamed);
        if (!renamed) {
          ++recovered;
          platform::NSLog("[Wrenfall][Info] recovered a record an interrupted write left: " + *target);
          // Skips the removal below, which is for files that did not become a record.
          continue;
        }
      }
      removeLeftOver(it->path(), complete ? "a duplicate record" : "an incomplete record");
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" recovery of interrupted record writes failed: ") + e.what());
  }
  return recovered;
}

void WFStorager::sendDataSavedNotificationSuccess(bool success) {
  const char* name = success ? WrenfallPersistenceSuccessNotification : WrenfallPersistenceFailNotification;
  auto post = [name] {
    // The catch belongs inside the block, because the block may run later on the main queue, where
    // no handler of the caller is active.
    try {
      platform::NotificationCenter::defaultCenter().post(name);
    } catch (...) {
      WFConstants::logError(std::string(" observer of ") + name + " threw");
    }
  };
  // Observers are called on the main thread. A save finishing on the file queue only hands the
  // block over and does not wait for them.
  if (platform::isMainThread()) {
    post();
  } else {
    platform::DispatchQueue::main()->async(post);
  }
}

// ---- reading ----------------------------------------------------------------

WFStoreObject WFStorager::readRecord(const std::string& path, WFPersistenceType type) {
  std::error_code ec;
  // A missing file is an ordinary answer and is not logged, unlike one that cannot be read or
  // unarchived. In each of these cases the caller gets a nil object.
  if (!fs::exists(path, ec)) return WFStoreObject();
  std::string bytes;
  if (!platform::readFile(path, &bytes)) {
    WFConstants::logError(" record file unreadable: " + std::string(std::strerror(errno)) + ", path:" + path);
    return WFStoreObject();
  }
  // Types 10 and 11 come back as the file's bytes, so whoever reads them has to know their format.
  if (isTimeStampedType(type)) return WFStoreObject::data(std::move(bytes));
  std::string why;
  WFStoreObject obj = WFKeyedArchiver::unarchiveObjectWithData(bytes, &why);
  if (obj.isNil()) WFConstants::logError("unarchiveObjectWithData exception: " + why + ", path:" + path);
  return obj;
}

WFStoreObject WFStorager::fetchObjFromFileWithFileName(const std::string& fileName, WFPersistenceType type) {
  if (!isPlainFileName(fileName)) {
    // An empty name is treated as "no record" and passes silently; only a name with forbidden
    // parts is worth a log line.
    if (!fileName.empty()) WFConstants::logError(" refusing to read record named \"" + fileName + "\"");
    return WFStoreObject();
  }
  std::string path = folderPathForPersistenceType(type) + fileName;
  WFStoreObject result;
  // The block borrows the locals by reference, which holds only because this call waits for it.
  // Called from inside a file operation, it runs at once on the same thread.
  runOnFileQueue([&] { result = readRecord(path, type); }, /*wait=*/true);
  return result;
}

namespace {

// The record name a key stands for; nullopt when it has none.
std::optional<std::string> recordNameForKey(WFStorager& store, const std::string& key) {
  WFStoreObject v = store.fetchValueForKey(key);
  if (v.isString()) return v.stringValue();
  // Reads of the crash record work even when no setting names it: the fallback is the same name
  // fileNameForPersitenceType gives type 2. A stored value that is not text gets no fallback.
  if (v.isNil() && key == WFPersistentExceptionUploadFileName) return std::string(kFilePrefix) + "CrashData";
  return std::nullopt;
}

}  // namespace

// The key leads to a setting whose text is the file name, so a fetch takes two steps: the settings
// first, then the record file.
WFStoreObject WFStorager::fetchObjWithKey(const std::string& key, WFPersistenceType type) {
  std::optional<std::string> name = recordNameForKey(*this, key);
  if (!name) return WFStoreObject();
  return fetchObjFromFileWithFileName(*name, type);
}

void WFStorager::fetchObjFromFileWithFileName(const std::string& fileName, WFPersistenceType type,
                                              bool /*enableNotifications*/, WFFetchCompletion completion) {
  if (!isPlainFileName(fileName)) {
    // Answered on the calling thread, so the completion can run before this call returns;
    // otherwise it runs on the file queue.
    callSafely(completion, WFStoreObject(), false);
    return;
  }
  std::string path = folderPathForPersistenceType(type) + fileName;
  runOnFileQueue(
      [this, path, type, completion = std::move(completion)] {
        WFStoreObject obj = readRecord(path, type);
        // A missing record and one that cannot be decoded look the same here: a nil object and
        // false.
        callSafely(completion, obj, !obj.isNil());
      },
      /*wait=*/false);
}

void WFStorager::fetchObjWithKey(const std::string& key, WFPersistenceType type, bool enableNotifications,
                                 WFFetchCompletion completion) {
  std::optional<std::string> name = recordNameForKey(*this, key);
  if (!name) {
    callSafely(completion, WFStoreObject(), false);
    return;
  }
  fetchObjFromFileWithFileName(*name, type, enableNotifications, std::move(completion));
}

std::optional<std::string> WFStorager::dataAtPath(const std::string& path) {
  // The path comes whole from the caller, so it has to prove that it lies in the store. The read
  // itself runs on the calling thread, not on the file queue.
  if (!isGuardedPath(path)) {
    WFConstants::logError(" refusing to read " + path + ": not a store file");
    return std::nullopt;
  }
  std::string bytes;
  if (!platform::readFile(path, &bytes)) return std::nullopt;
  return bytes;
}

// ---- deleting ---------------------------------------------------------------

void WFStorager::deleteFileWithKey(const std::string& key, WFPersistenceType type, bool /*enableNotifications*/,
                                   WFPersistCompletion completion) {
  WFStoreObject v = fetchValueForKey(key);
  // Only a stored text names a file to delete; the CrashData fallback used for reads does not
  // apply.
  if (!v.isString()) {
    callSafely(completion, std::nullopt, false);
    return;
  }
  std::string name = v.stringValue();
  if (!isPlainFileName(name)) {
    WFConstants::logError(" refusing to delete record named \"" + name + "\"");
    callSafely(completion, std::nullopt, false);
    return;
  }
  deleteFileAtPath(folderPathForPersistenceType(type) + name);
}

void WFStorager::deleteFileAtPath(const std::string& path) {
  runOnFileQueue(
      [this, path] {
        // Checked inside the operation, against the file system as it is when the delete runs,
        // since links may have changed while it was queued.
        if (!isGuardedPath(path)) {
          debugLog("Empty path, so nothing can be deleted");
          return;
        }
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link counts as present and is
        // removed. A file that is already gone counts as deleted, because remove then reports no
        // error.
        if (fs::exists(fs::symlink_status(path, ec)) && !fs::remove(path, ec) && ec) {
          debugLog("Error when deleting file at path " + path + " " + ec.message());
          return;
        }
        debugLog("Successfully deleted file at path " + path);
      },
      /*wait=*/false);
}

// Deletes on the calling thread, ahead of anything still on the file queue. A write of the same
// name that is queued but not yet run will therefore put the file back. True means the file is
// gone, whether or not it was there before.
bool WFStorager::deleteFileWithKeyNow(const std::string& key, WFPersistenceType type) {
  WFStoreObject v = fetchValueForKey(key);
  if (!v.isString()) return false;
  const std::string name = v.stringValue();
  if (!isPlainFileName(name)) {
    WFConstants::logError(" refusing to delete record named \"" + name + "\"");
    return false;
  }
  const std::string path = folderPathForPersistenceType(type) + name;
  if (!isGuardedPath(path)) return false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec)) && !fs::remove(path, ec) && ec) {
    WFConstants::logError(" deleting " + path + " failed: " + ec.message());
    return false;
  }
  debugLog("Successfully deleted file at path " + path);
  return true;
}

// Gives full paths in the order the directory yields them, with no sorting. Names that begin with
// a dot are left out, while sub-folders are listed like files.
std::optional<std::vector<std::string>> WFStorager::allFileURLWithPriority(WFPersistenceType type) {
  try {
    std::string folder = folderPathForPersistenceType(type);
    std::error_code ec;
    std::vector<std::string> out;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      out.push_back(it->path().string());
    }
    // An error part-way discards the paths found so far, so the caller never gets a partial list.
    // An empty folder and a failed listing both give nullopt.
    if (ec || out.empty()) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// Removes the folder together with its contents, on the calling thread, and ignores errors.
// folderPathForPersistenceType creates the folder again when type 2 is next used.
void WFStorager::deleteAllCrashFiles() {
  std::error_code ec;
  fs::remove_all(rootPath() + "CrashData", ec);
}

// Covers the Data folder alone, the one type 0 uses; the folders of the other types stay as they
// are.
void WFStorager::deleteAllFilesExceptCrash() {
  std::error_code ec;
  fs::remove_all(rootPath() + "Data", ec);
}
