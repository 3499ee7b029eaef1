// A small persistent dictionary kept in a memory-mapped file, for values that
// must be on disk when the process ends without warning (memory samples, the
// game's user key-values, the latest log texts). Changes apply in memory at
// once; a flush archives the whole dictionary into the mapping in one batch,
// and whatever a flush completed survives a kill. The next launch reads what
// the last completed flush left.
//
//   WFMMAPKVStorage store(folder + "/wrenfall-data-keyValueMmapStorage");
//   store.persistValue(WFStoreObject("scene-3"), std::string("tag"),
//                      [](const std::optional<WFError>& e) { /* after the flush */ });
//   WFStoreObject v = store.fetchValueForKey(std::string("tag"));   // sees it already
//   store.flushPendingMmapToDisk();
//
// The file layout (two archive slots, so that a flush cut short by a crash
// leaves the previous archive readable) is described in WFMMAPKVFile.h. The
// archive is the keyed archive of the dictionary (WFKeyedArchiver).
//
// Queue: each instance has its own concurrent queue
// "com.wrenfall.wrenfall.mmap.keyValueQueue": changes and flushes are barrier
// blocks, reads ordinary blocks, so a write into the mapping never overlaps a
// read. Completions run on that queue (argument errors on the caller's
// thread), at most once each: with nil after the flush that wrote the
// change, or with an error. A fetch made from that queue (inside a
// completion) runs inline.
//
// Errors: WFError in WrenfallErrorDomain, code WrenfallErrorDataManager. The
// file is opened on the first access; a failure is counted, and after 11
// failures the instance refuses for the rest of the process. Reads answer
// nil on failure. No call throws. Not for signal handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WFError.h"
#include "foundation/WFMMAPKVFile.h"
#include "foundation/WFStoreObject.h"
#include "foundation/tessellite/TesselLiteMemoryFile.h"
#include "platform/dispatch.h"

class WFMMAPKVStorage {
 public:
  using Completion = std::function<void(const std::optional<WFError>& error)>;

  // Copies the path and creates the queue; opens nothing.
  explicit WFMMAPKVStorage(std::string path);
  // Waits for the work already queued. The store's four instances are never
  // destroyed; tests destroy theirs.
  ~WFMMAPKVStorage();
  WFMMAPKVStorage(const WFMMAPKVStorage&) = delete;
  WFMMAPKVStorage& operator=(const WFMMAPKVStorage&) = delete;

  // Sets the value for the key (a nil value removes it). Nil key: "invalid
  // arguments"; a key that is no UTF-8 text: "key must be type of NSString";
  // a value that cannot be archived: "value must conforms to NSCoding
  // Protocol if persistence required" — all at once on the caller's thread.
  // Otherwise the completion waits for the next flush.
  void persistValue(const WFStoreObject& value, const std::optional<std::string>& key,
                    Completion completion = nullptr);
  // The value for the key (nil when none or when the file cannot be opened);
  // sees every change queued before it, flushed or not.
  WFStoreObject fetchValueForKey(const std::optional<std::string>& key);
  // Queues the batched write, behind every change made before it.
  void flushPendingMmapToDisk();
  // The batched write itself; runs on the instance's queue.
  void performBatchedMmapWrite();
  // Grows the mapping until it is larger than `needed` (at most 4 MiB).
  bool ensureMemorySize(uint64_t needed);

  static WFError errorWithDescription(const std::optional<std::string>& message);

  const std::string& path() const { return path_; }
  // Waits until every block queued so far has run (tests, orderly shutdown).
  void waitUntilIdle();

 private:
  struct Entry {
    WFStoreObject value;
    std::string encoded;  // the value's archive text, made once per change
  };
  using Dictionary = std::map<std::string, Entry>;
  struct PendingChange {
    std::string key;
    WFStoreObject value;  // nil removes
    std::string encoded;
    Completion completion;
    bool flush = false;  // a flush request, in its place among the changes
  };

  // The dictionary, opening and loading the file on first access; null when
  // it cannot be had. Runs on the queue.
  Dictionary* keyValueMmapStorage();
  // Adds a change or flush request and schedules the block that applies
  // them; false (and `item` untouched) when it could not be added.
  bool enqueue(PendingChange&& item);
  // Applies the changes and flushes gathered since the last call, in order;
  // a barrier block.
  void applyPendingChanges();
  bool openLocked();
  void refreshMapping();

  std::mutex pendingLock_;
  std::vector<PendingChange> pendingChanges_;
  bool applyScheduled_ = false;

  std::mutex openLock_;
  std::unique_ptr<tessellite::TesselLiteMemoryFile> mmapFileHandler_;
  uint8_t* mmapPtr_ = nullptr;
  uint64_t mmapSize_ = 0;
  uint32_t mmapOperErrorCount_ = 0;
  // What the file holds: the slot of the last complete archive.
  WFMMAPKVFile::Loaded fileState_;
  bool pendingMmapDiskWrite_ = false;
  std::vector<Completion> batchedCompletions_;
  std::unique_ptr<Dictionary> keyValueMmapStorage_;
  platform::DispatchQueuePtr keyValueQueue_;
  std::string path_;
};
