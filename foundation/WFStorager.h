// WFStorager: the process-wide on-disk store. Every report waits here until the
// server has it. It holds
//   - record files: one object per file (a report package, a message, a
//     dictionary, or raw bytes written unchanged), in one folder per
//     persistence type under Application Support/com.wrenfall.wrenfall/v1/WFStorager/,
//     written atomically (temporary file, rename; no fsync: what is in the
//     page cache survives a killed process) one at a time on the
//     file queue "com.wrenfall.wrenfall.persistenceQueue";
//   - settings: a flat map from text keys to values in two layers, memory
//     only (this process) and persisted (the settings file, type 3), with
//     change subscriptions per key;
//   - four mapped key-value stores (WFMMAPKVStorage) for values that must be
//     on disk when the process dies without warning: memory samples (type 8),
//     the game's user key-values (9), the latest log text (14) and the latest
//     captured system log (16). A change reaches the file with the next
//     flushPendingMmapKVStoragesIfNeeded().
//
//   auto& store = WFStorager::sharedInstance();
//   store.persistValue(int64_t{1500}, WFPersistentTimeDelta);          // survives restarts
//   store.saveValue("scene-3", WFTemporaryValueUserSceneTag);          // this process only
//   int64_t delta = WFValueParserSafeLongLong(store.fetchValueForKey(WFPersistentTimeDelta).value(), 0);
//   store.persistObj(package, 2, false, [&](const std::optional<std::string>& name, bool ok) {
//     if (ok && name) store.persistValue(*name, WFPersistentExceptionUploadFileName);
//   });
//   WFStoreObject back = store.fetchObjWithKey(WFPersistentExceptionUploadFileName, 2);
//   store.useUserKVMmapPersistValue(WFValue{{"level", "3"}}, WFTemporaryValueUserKeyValue);
//   store.flushPendingMmapKVStoragesIfNeeded();                        // now it survives a kill
//   WFStoreObject kv = store.fetchValueInUserKVMmapForKey(WFTemporaryValueUserKeyValue);
//
// Queues: the key-value queue "com.wrenfall.wrenfall.keyValueQueue" (saves are
// barrier blocks, fetches ordinary blocks; a fetch made on it runs inline),
// the subscription queue "com.wrenfall.wrenfall.keyValueSubscriptionQueue"
// (subscribers are called there) and the file queue. Settings work never
// waits for the file queue. The calls that wait for file work (persistObj,
// the synchronous reads, the waits) run inline when made from the file queue
// itself instead of waiting for themselves.
//
// Errors: record writes report through their completion and the error log;
// saves through their completion; reads answer nil. No call throws. Nothing
// here is async-signal-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/WFDataManagerKVOModel.h"
#include "foundation/WFError.h"
#include "foundation/WFMMAPKVStorage.h"
#include "foundation/WFStoragerKVOProtocol.h"
#include "foundation/WFStoreObject.h"
#include "platform/dispatch.h"
#include "platform/operation_queue.h"

// Record kind 0 to 16; each has a folder and a file-name pattern.
using WFPersistenceType = int64_t;

// File name (nullopt when none was chosen) and whether the file is on disk.
using WFPersistCompletion = std::function<void(const std::optional<std::string>& fileName, bool success)>;
// The object read (nil when none) and whether there is one.
using WFFetchCompletion = std::function<void(const WFStoreObject& object, bool success)>;
// nullopt when the save was accepted (for a persisted save: the write is
// queued, not yet on disk).
using WFSaveCompletion = std::function<void(const std::optional<WFError>& error)>;
using WFValueCompletion = std::function<void(const WFStoreObject& value, const std::optional<WFError>& error)>;

class WFStorager {
 public:
  using Subscriber = WFDataManagerKVOModel::Subscriber;

  // The shared store, created once on first use and never destroyed.
  static WFStorager& sharedInstance();

  // A store of its own (tests): its root is computed from the Application
  // Support folder of the moment it first needs one. Destroying it waits for
  // the work it has queued; nothing may call it meanwhile.
  WFStorager();
  ~WFStorager();
  WFStorager(const WFStorager&) = delete;
  WFStorager& operator=(const WFStorager&) = delete;

  // ---- record files --------------------------------------------------------

  // Writes the object as a new record file of the type: raw data unchanged,
  // anything else as its keyed archive. Waits for the archive step (queued on
  // the file queue behind earlier file work), not for the write; the
  // completion runs on the file queue after the write. An object that cannot
  // be archived (nil, opaque) gets (nullopt, false) at once.
  // With `fileName`, the record replaces the file of that plain name in the
  // type's folder (a record written before in a first, smaller form).
  void persistObj(const WFStoreObject& object, WFPersistenceType type, bool enableNotifications,
                  WFPersistCompletion completion, const std::optional<std::string>& fileName = std::nullopt);
  // Queues the write of bytes as a new record file of the type; nullopt data
  // reports " Unable to write data" and completes with ("", false).
  void persistData(std::optional<std::string> data, WFPersistenceType type, bool enableNotifications,
                   WFPersistCompletion completion, const std::optional<std::string>& fileName = std::nullopt);
  // A name for a new record file of a time-stamped type (10, 11) that no
  // file of the folder has yet; "" for other types.
  std::string newRecordFileName(WFPersistenceType type);
  // Writes bytes as the record file of that plain name of a time-stamped type
  // on the caller's thread, not behind the file queue: for a record that must
  // be on disk before the queued work of the moment is done. False (logged)
  // when it could not be written.
  bool writeRecordNow(const std::string& data, WFPersistenceType type, const std::string& fileName);
  // Blocks until the file queue is empty. From the file queue itself it
  // returns at once (logged): it cannot wait for itself.
  void waitUntilFileQueueAllOperationsAreFinished();

  // Synchronous read of the record whose file name is the settings value of
  // the key (WFPersistentExceptionUploadFileName without a value reads
  // "wrenfall-data-CrashData"). Nil when there is no name or no readable file.
  WFStoreObject fetchObjWithKey(const std::string& key, WFPersistenceType type);
  // Synchronous read of a named record of the type. Types 10 and 11 hold raw
  // bytes and come back as data; the others are unarchived. Only plain names
  // (no "/", no "..") are read.
  WFStoreObject fetchObjFromFileWithFileName(const std::string& fileName, WFPersistenceType type);
  // The same, asynchronously: the completion runs on the file queue, or at
  // once with (nil, false) when the key has no name or the name is not plain.
  void fetchObjWithKey(const std::string& key, WFPersistenceType type, bool enableNotifications,
                       WFFetchCompletion completion);
  void fetchObjFromFileWithFileName(const std::string& fileName, WFPersistenceType type,
                                    bool enableNotifications, WFFetchCompletion completion);

  // Queues the deletion of the record named by the key's settings value. A
  // key without a name (or with a name that is not plain) gets (nullopt,
  // false) at once; otherwise the completion is not called. The settings
  // entry stays.
  void deleteFileWithKey(const std::string& key, WFPersistenceType type, bool enableNotifications,
                         WFPersistCompletion completion);
  // Queues the deletion of one file. Only a file inside this store's root
  // whose name contains "wrenfall-data-" is deleted.
  void deleteFileAtPath(const std::string& path);
  // Deletes the record named by the key's settings value on the caller's
  // thread, not behind the file queue: for a process about to end (crash
  // handling), which would not live to see a queued deletion. The settings
  // entry stays. False when the key names no file or it could not be
  // removed; true when it is gone (or was already).
  bool deleteFileWithKeyNow(const std::string& key, WFPersistenceType type);
  // Reads a file on the caller's thread, under the same guard as deletion.
  std::optional<std::string> dataAtPath(const std::string& path);

  // The type's folder (with a trailing "/"), created when missing; the root
  // itself for type 7 and values outside 0 to 16.
  std::string folderPathForPersistenceType(WFPersistenceType type);
  // A new file name for the type. Time-stamped names (types 10 and 11) never
  // repeat within the process.
  std::string fileNameForPersitenceType(WFPersistenceType type);
  // Application Support/com.wrenfall.wrenfall/v1/WFStorager/ (computed on
  // each call, not created).
  std::string wrenfallRootFilePath() const;
  // Creates the folder and its parents when missing; "" is ignored. Returns
  // whether the folder exists afterwards.
  static bool createFolderAtPathIfNeeded(const std::string& path);
  void createApplicationSupportDirectoryIfNeeded();

  // Posts WrenfallPersistenceSuccessNotification or ...FailNotification on the
  // main thread (at once when called there).
  void sendDataSavedNotificationSuccess(bool success);

  // Paths of the type's files, hidden files skipped; nullopt when the folder
  // cannot be listed or is empty.
  std::optional<std::vector<std::string>> allFileURLWithPriority(WFPersistenceType type);
  std::optional<std::vector<std::string>> allCrashFileURL() { return allFileURLWithPriority(2); }
  std::optional<std::vector<std::string>> allFilesExceptCrash() { return allFileURLWithPriority(0); }
  std::string crashLogDirectoryPath() { return folderPathForPersistenceType(2); }
  // Remove the folder "CrashData" / "Data" of the root at once.
  void deleteAllCrashFiles();
  void deleteAllFilesExceptCrash();

  // ---- writes a killed process left unfinished (start-up) --------------------
  // Removes the temporary files of atomic writes that an earlier process did
  // not finish, in the SDK's folders: settings, defaults and merge files are
  // never taken back (an old copy would roll them back). One warning line
  // each; a file another live process is still writing is left alone. The
  // record folders of time-stamped records (types 10 and 11) are left to
  // recoverInterruptedRecordWrites, which knows what a whole record is.
  void removeInterruptedWrites();
  // In the record folder of `type`: a temporary file that `isComplete`
  // accepts becomes the record it was written to be (one info line), any
  // other is removed (one warning line). Returns how many were recovered.
  size_t recoverInterruptedRecordWrites(WFPersistenceType type,
                                        const std::function<bool(const std::string& bytes)>& isComplete);

  // ---- settings ------------------------------------------------------------

  // Sets (or, for nil, removes) the key in the persisted layer (persistence
  // true) or the memory layer. Argument errors reach the completion at once
  // on the caller's thread: a key that is not UTF-8 text ("key must be type of
  // NSString"), a persisted value that cannot be archived ("value must
  // conforms to NSCoding Protocol if persistence required"). A persisted value
  // that fails to encode (a text that is not UTF-8, a message that would not
  // read back) changes nothing and completes with an error. Otherwise the
  // completion gets nullopt, on the key-value queue for memory saves and on a
  // global queue for persisted ones (the file write is then queued). Each
  // accepted save notifies the key's subscribers.
  void saveValue(WFStoreObject value, const std::string& key, bool persistence, WFSaveCompletion completion);
  // Memory only, no completion.
  void saveValue(WFStoreObject value, const std::string& key);
  // Persisted, no completion.
  void persistValue(WFStoreObject value, const std::string& key);

  // The key's value, memory layer first; nil when absent. Sees every save
  // made before it on the same thread.
  WFStoreObject fetchValueForKey(const std::string& key);
  // The lookup run on the key-value queue; the completion is called there.
  void fetchValueForKey(const std::string& key, WFValueCompletion completion);
  // The value when it is a text, else "".
  std::string fetchStringForKey(const std::string& key);

  // Blocks until every persisted save made before it is on disk (or failed).
  // Not from the key-value queue or the file queue.
  void waitUntilSettingsArePersisted();
  // The same wait, calling `eachStep` on the waiting thread each time
  // `stepSeconds` pass without the write done (a crash marks its progress
  // there). `writing` says where the wait stands: false while the saves are
  // still on their way through the key-value queue (short blocks; a queue
  // that does not get there is held), true once only the file write is left
  // (slow on a busy disk; the caller decides how long it may take).
  void waitUntilSettingsArePersisted(double stepSeconds, const std::function<void(bool writing)>& eachStep);

  // Empties the memory layer.
  void clearKeyValueCache();
  // Empties the persisted layer; the settings file is rewritten empty, in
  // order with the writes queued before.
  void clearKeyValueStorage();

  // Subscribes the object to changes of a non-empty key; true also when it was
  // subscribed already (it is still told once per change).
  bool addSubscriber(const Subscriber& subscriber, const std::string& key);
  // Unsubscribes it from the key (false when the key has no record), or from
  // every key when the key is nullopt (true).
  bool removeSubscriber(const Subscriber& subscriber, const std::optional<std::string>& key);
  // Tells the key's subscribers, asynchronously on the subscription queue.
  void notifySubscribersForValue(const WFStoreObject& value, const std::string& key);
  std::shared_ptr<WFDataManagerKVOModel> kvoModelForKey(const std::string& key);
  // isSubscriber:existForKey:
  bool isSubscriber(const Subscriber& subscriber, const std::string& key);
  bool isKeySubscriped(const std::string& key);

  static WFError errorWithDescription(const std::optional<std::string>& message);

  // ---- mapped key-value stores ------------------------------------------------

  // The four stores, each created on first use (its file is opened on its
  // first access) and owned by this store for its lifetime. Null only when
  // memory ran out; the wrappers below then fail like a file that cannot be
  // opened.
  WFMMAPKVStorage* memorySampleMMAPKVStorage();  // type 8
  WFMMAPKVStorage* userKVMMAPKVStorage();        // type 9
  WFMMAPKVStorage* loggerDataMMAPKVStorage();    // type 14
  WFMMAPKVStorage* systemLogMMAPKVStorage();     // type 16

  // Changes the value (nil removes) in the store of the type; the completion
  // runs after the next flush that writes it, or at once on the caller's
  // thread for a value that cannot be archived.
  void useMemorySampleMmapPersistValue(const WFStoreObject& value, const std::string& key,
                                       WFMMAPKVStorage::Completion completion = nullptr);
  void useUserKVMmapPersistValue(const WFStoreObject& value, const std::string& key,
                                 WFMMAPKVStorage::Completion completion = nullptr);
  void useLoggerDataKVMmapPersistValue(const WFStoreObject& value, const std::string& key,
                                       WFMMAPKVStorage::Completion completion = nullptr);
  void useSystemLogKVMmapPersistValue(const WFStoreObject& value, const std::string& key,
                                      WFMMAPKVStorage::Completion completion = nullptr);

  // The key's value, flushed or not; the first read of a launch sees what
  // the previous run flushed. Nil when absent or the file cannot be opened.
  WFStoreObject fetchValueInMemorySampleMmapForKey(const std::string& key);
  WFStoreObject fetchValueInUserKVMmapForKey(const std::string& key);
  WFStoreObject fetchValueInLoggerDataMmapForKey(const std::string& key);
  // Nil when the type-16 file does not exist, creating neither it nor its
  // folder.
  WFStoreObject fetchValueInSystemLogMmapForKey(const std::string& key);

  // Whether the file of type 16 / 14 exists; creates neither file nor folder.
  bool systemLogMmapFileExists();
  bool loggerDataMmapFileExists();

  // System-log text that earlier versions kept in the logger-data store: a
  // non-empty text under the key is removed there (on disk with the next
  // flush) and returned; otherwise nullopt. Concurrent callers never both
  // receive it. Creates neither file nor folder when the type-14 file does
  // not exist.
  std::optional<std::string> takeSystemLogLeftInLoggerMmapForKey(const std::string& key);

  // Queues a flush of each mapped store that exists already, in the order
  // 8, 9, 14, 16; creates none. Does not wait for the writes.
  void flushPendingMmapKVStoragesIfNeeded();

  const platform::DispatchQueuePtr& keyValueQueue() const { return keyValueQueue_; }
  const platform::DispatchQueuePtr& keyValueSubscriptionQueue() const { return keyValueSubscriptionQueue_; }
  const std::shared_ptr<platform::OperationQueue>& fileQueue() const { return fileQueue_; }

 private:
  using Layer = std::unordered_map<std::string, WFStoreObject>;

  // Runs `work` as one operation of the file queue; when `wait`, blocks until
  // it ran (inline when already on this store's file queue). Operations of a
  // higher priority start before queued ones of a lower.
  void runOnFileQueue(std::function<void()> work, bool wait,
                      platform::OperationQueuePriority priority = platform::OperationQueuePriority::Normal);
  // Queues `work` as one operation of the file queue and returns it to wait
  // on; null when it could not be queued and ran at once.
  std::shared_ptr<platform::Operation> addFileOperation(std::function<void()> work,
                                                        platform::OperationQueuePriority priority);
  bool isOnFileQueue() const;
  // The write step itself, on the file queue.
  void writeRecord(const std::string& data, WFPersistenceType type, bool enableNotifications,
                   const WFPersistCompletion& completion, const std::optional<std::string>& fileName = std::nullopt);
  WFStoreObject readRecord(const std::string& path, WFPersistenceType type);
  // A path inside the root whose file name holds "wrenfall-data-".
  bool isGuardedPath(const std::string& path);
  std::string rootPath();

  // The key-value queue's queue-specific key; its value is the store.
  static const void* keyValueQueueSpecificKey();

  // Settings internals; the layers are changed only in barrier blocks of the
  // key-value queue (under layersLock_) and read in its blocks, or by
  // fastLookup under layersLock_.
  WFStoreObject lookup(const std::string& key);
  // The memory layer's value, else the persisted layer's (as loaded).
  WFStoreObject layersValue(const std::string& key) const;
  WFStoreObject persistedValue(const std::string& key) const;
  // A fetch that need not wait for the queue: no queued clear and no queued
  // save of the key to the persisted layer can change its answer, so it
  // reads the layers (or the queued memory saves) at once.
  // A fetch on the queue waits for every barrier queued before it, each a
  // worker's wake-up away, and the start fetches some thirty settings, most
  // of them behind saves of other keys. False: fetch through the queue.
  bool fastLookup(const std::string& key, WFStoreObject* out);
  // A save's change, in its barrier block.
  void apply(const WFStoreObject& value, const std::string& key, bool persistence, const WFSaveCompletion& completion);
  // Counts a clear queued until its barrier has made it (saves are counted
  // in pendingSaves_ as they are queued).
  void notePendingClear();
  void settlePendingClear();
  void settlePendingSave(const std::string& key, bool persistence);
  void loadKeyValueStorageIfNeeded();
  // Takes a snapshot of the persisted layer (in a barrier block) and makes
  // sure a write of the latest snapshot is queued.
  void scheduleSettingsWrite();
  void writeSettingsSnapshot();
  // The snapshots taken up to `taken` are written (or given up): wakes the
  // waiters for them.
  void settleSettingsSnapshots(uint64_t taken);

  platform::DispatchQueuePtr keyValueQueue_;
  platform::DispatchQueuePtr keyValueSubscriptionQueue_;
  Layer keyValueCache_;
  Layer keyValueStorage_;
  // keyValueStorage_ entries, each already encoded: a save re-encodes only its
  // own value, and a snapshot is a concatenation.
  std::map<std::string, std::string> encodedKeyValueStorage_;
  std::vector<std::shared_ptr<WFDataManagerKVOModel>> kvoModels_;
  std::shared_ptr<platform::OperationQueue> fileQueue_;

  std::shared_mutex layersLock_;
  std::mutex pendingLock_;
  // The saves of a key queued and not yet applied.
  struct PendingSaves {
    uint32_t count = 0;
    uint32_t persisted = 0;  // of them, saves to the persisted layer
    // The last queued save to the memory layer: while no save to the
    // persisted layer is queued, it is what the key will read.
    WFStoreObject lastMemoryValue;
  };
  std::unordered_map<std::string, PendingSaves> pendingSaves_;
  uint32_t pendingClears_ = 0;

  // Guards the one-time load of the persisted layer against concurrent
  // readers of the key-value queue.
  std::mutex storageLoadLock_;
  bool storageLoaded_ = false;
  std::atomic<bool> storageLoadedFast_{false};

  // At most one settings write waits on the file queue; it writes the latest
  // snapshot when it runs, so the file always ends with the latest dictionary
  // and a burst of saves costs one write, not one per save.
  // The settings write goes before the record writes queued ahead of it
  // (each a flush to the disk): a wait for the settings waits for the
  // settings alone.
  std::mutex settingsWriteLock_;
  bool settingsWriteQueued_ = false;
  std::optional<std::string> pendingSettingsSnapshot_;
  // Snapshots taken, and how many of them are written (or failed); a
  // waiter waits for the count it found.
  uint64_t settingsSnapshotsTaken_ = 0;
  uint64_t settingsSnapshotsDone_ = 0;
  std::condition_variable settingsWritten_;

  std::once_flag rootOnce_;
  std::string root_;

  // The mapped stores (indexed as kMmapTypes in WFStoragerMmap.cpp); created
  // under mmapStoragesLock_, never replaced, so a pointer handed out stays
  // valid as long as this store.
  WFMMAPKVStorage* mmapStorage(size_t index);
  // The file of the mapped store at the index, computed without creating
  // the type's folder.
  std::string mmapFilePath(size_t index);
  bool mmapFileExists(size_t index);
  // Waits for the work queued on the mapped stores (destruction).
  void waitForMmapKVStorages();
  std::mutex mmapStoragesLock_;
  std::unique_ptr<WFMMAPKVStorage> mmapStorages_[4];
  // Makes takeSystemLogLeftInLoggerMmapForKey a read-and-remove.
  std::mutex takeSystemLogLock_;
};
