/*
 * Keeps a key-value dictionary in memory and saves it as one archive in a memory-mapped file.
 * Changes and flush requests enter one pending list under a lock, and a barrier block on the
 * concurrent queue applies them in order, while reads run on the same queue and see the dictionary
 * between such blocks. The file is opened by the first read or change that needs it. A flush joins
 * the already encoded entries, grows the file if necessary and writes the slot that does not hold
 * the current archive. Completions of accepted changes wait for that flush, not for the change in
 * memory.
 */
#include "foundation/WFMMAPKVStorage.h"

#include "foundation/WFConstants.h"
#include "foundation/WFKeyedArchiver.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "platform/console.h"
#include "platform/utf8.h"

namespace {

constexpr uint32_t kMaxOpenFailures = 10;

void callAll(std::vector<WFMMAPKVStorage::Completion>& completions, const std::optional<WFError>& error) {
  for (auto& c : completions) {
    try {
      c(error);
    } catch (...) {
      // A completion that throws must not take the queue's worker with it.
    }
  }
}

}  // namespace

WFMMAPKVStorage::WFMMAPKVStorage(std::string path)
    : keyValueQueue_(platform::DispatchQueue::create("com.wrenfall.wrenfall.mmap.keyValueQueue",
                                                     platform::QueueKind::Concurrent)),
      path_(std::move(path)) {}

// Queued blocks capture `this`, so they must have run before the members go. No flush is queued
// here: changes not followed by one are not written to the file.
WFMMAPKVStorage::~WFMMAPKVStorage() { waitUntilIdle(); }

void WFMMAPKVStorage::waitUntilIdle() {
  // A barrier waited for from a block of the same queue would wait for itself and deadlock.
  if (keyValueQueue_->isCurrent()) return;
  keyValueQueue_->barrierSync([] {});
}

WFError WFMMAPKVStorage::errorWithDescription(const std::optional<std::string>& message) {
  return WFError{WrenfallErrorDomain, WrenfallErrorDataManager, message ? *message : "unknown error"};
}

// A nil value deletes the key. Rejected arguments are reported at once on the caller's thread; an
// accepted change reports from the queue, once a flush has handled it or the file could not be
// opened.
void WFMMAPKVStorage::persistValue(const WFStoreObject& value, const std::optional<std::string>& key,
                                   Completion completion) {
  auto fail = [&](const char* message) {
    if (!completion) return;
    try {
      completion(errorWithDescription(std::string(message)));
    } catch (...) {
    }
  };
  if (!key) return fail("invalid arguments");
  if (!platform::isValidUTF8(*key)) return fail("key must be type of NSString");
  // Encoding here, on the caller's thread, both refuses what cannot be
  // archived before it could poison every later flush, and makes the flush
  // a concatenation of ready texts.
  std::string encoded;
  if (!value.isNil()) {
    std::optional<std::string> enc = WFKeyedArchiver::encodedEntry(value);
    if (!value.isArchivable() || !enc) return fail("value must conforms to NSCoding Protocol if persistence required");
    encoded = std::move(*enc);
  }
  // Changes (and flushes) are gathered in order and applied by one barrier
  // block for however many arrived meanwhile: a queue hop per change would
  // cost more than the change. A read queued after this call still runs
  // after the block that applies it.
  PendingChange change{*key, value, std::move(encoded), std::move(completion), false};
  if (!enqueue(std::move(change))) {
    // The completion was moved into the change, so it has to come back before `fail`, which
    // captured `completion` by reference, can call it.
    completion = std::move(change.completion);
    fail("Key-Value storage with mmap init error");
  }
}

// Returns false only when the item was not added, and the caller then still owns it. For a burst,
// only the first item queues a block; the others find `applyScheduled_` set and rely on that block
// to take them along.
bool WFMMAPKVStorage::enqueue(PendingChange&& item) {
  bool schedule = false;
  try {
    std::lock_guard<std::mutex> g(pendingLock_);
    pendingChanges_.push_back(std::move(item));
    schedule = !applyScheduled_;
    applyScheduled_ = true;
  } catch (...) {
    return false;  // push_back left `item` as it was
  }
  if (!schedule) return true;
  try {
    keyValueQueue_->barrierAsync([this] { applyPendingChanges(); });
  } catch (...) {
    // Not queued: the next call schedules the block again.
    std::lock_guard<std::mutex> g(pendingLock_);
    applyScheduled_ = false;
  }
  return true;
}

void WFMMAPKVStorage::applyPendingChanges() {
  std::vector<PendingChange> changes;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    // The list is taken and the flag cleared under one lock, so an item added afterwards queues a
    // block of its own and cannot be left behind.
    changes.swap(pendingChanges_);
    applyScheduled_ = false;
  }
  if (changes.empty()) return;
  Dictionary* dict = nullptr;
  bool opened = false;
  for (auto& c : changes) {
    // A flush marker covers what stands before it: for set a, flush, set b, the file receives a,
    // while b stays marked as pending until the next flush.
    if (c.flush) {
      performBatchedMmapWrite();
      continue;
    }
    // The file is opened at the first real change, so a batch of flush markers alone does not open
    // it. One failed attempt decides for the whole batch, which keeps a long batch from using up
    // the open attempts.
    if (!opened) {
      dict = keyValueMmapStorage();
      opened = true;
    }
    if (dict == nullptr) {
      if (c.completion) {
        std::vector<Completion> one{std::move(c.completion)};
        callAll(one, errorWithDescription(std::string("Key-Value storage with mmap init error")));
      }
      continue;
    }
    if (c.value.isNil()) {
      dict->erase(c.key);
    } else {
      (*dict)[c.key] = Entry{std::move(c.value), std::move(c.encoded)};
    }
    pendingMmapDiskWrite_ = true;
    if (c.completion) batchedCompletions_.push_back(std::move(c.completion));
  }
}

// Waits on the queue, and so behind barrier blocks queued earlier. A missing key, a file that
// cannot be opened and an exception all give nil.
WFStoreObject WFMMAPKVStorage::fetchValueForKey(const std::optional<std::string>& key) {
  if (!key) return WFStoreObject();
  WFStoreObject out;
  auto read = [&] {
    Dictionary* dict = keyValueMmapStorage();
    if (dict == nullptr) return;
    auto it = dict->find(*key);
    if (it != dict->end()) out = it->second.value;
  };
  try {
    // Code already running on the queue, such as a completion, reads directly, because waiting for
    // its own queue could deadlock.
    if (keyValueQueue_->isCurrent()) {
      read();
    } else {
      keyValueQueue_->sync(read);
    }
  } catch (...) {
    return WFStoreObject();
  }
  return out;
}

void WFMMAPKVStorage::flushPendingMmapToDisk() {
  try {
    PendingChange marker;
    marker.flush = true;
    enqueue(std::move(marker));
  } catch (...) {
  }
}

// Must run inside the barrier block, since it uses the dictionary, the file state and the waiting
// completions without a lock. Without changes since the last successful write it does nothing.
void WFMMAPKVStorage::performBatchedMmapWrite() {
  if (!pendingMmapDiskWrite_) return;
  std::vector<Completion> completions;
  // Taken out before the attempt, so each completion is called once, even if the write fails and a
  // later flush succeeds.
  completions.swap(batchedCompletions_);
  Dictionary* dict = keyValueMmapStorage();
  if (dict == nullptr) {
    pendingMmapDiskWrite_ = false;
    callAll(completions, errorWithDescription(std::string("Key-Value storage with mmap init error")));
    return;
  }
  std::string archive;
  uint64_t needed = 0;
  bool written = false;
  try {
    std::map<std::string, std::string> entries;
    for (const auto& [k, e] : *dict) entries.emplace(k, e.encoded);
    archive = WFKeyedArchiver::archiveWithEncodedEntries(entries);
    uint64_t offset = WFMMAPKVFile::placement(fileState_.currentSlot(), archive.size());
    needed = offset + archive.size();
    // The file must have grown before the slot is written, and growing may move the mapping, so
    // `mmapPtr_` is read only after this call.
    if (!archive.empty() && ensureMemorySize(needed)) {
      int slot = fileState_.nextSlot();
      fileState_.current = WFMMAPKVFile::writeSlot(mmapPtr_, slot, static_cast<uint32_t>(offset), archive,
                                                   fileState_.generation + 1);
      fileState_.slot = slot;
      fileState_.generation += 1;
      // The bytes are in the shared mapping and so survive a kill; an
      // asynchronous flush starts their way to the disk for a power cut.
      mmapFileHandler_->msync(false);
      written = true;
    }
  } catch (...) {
    written = false;
  }
  if (written) {
    pendingMmapDiskWrite_ = false;
    // Success means that the archive is in the shared mapping, not that it has reached the disk.
    callAll(completions, std::nullopt);
  } else {
    // The mark stays: the next flush tries again with the dictionary as it
    // is then.
    callAll(completions, errorWithDescription("Key-Value storage with mmap ensure memory size error, size:" +
                                              std::to_string(needed)));
  }
}

bool WFMMAPKVStorage::ensureMemorySize(uint64_t needed) {
  if (!mmapFileHandler_) {
    WFConstants::logError(" mmapFileHandler is null, path: " + path_);
    return false;
  }
  if (!mmapFileHandler_->isFileValid()) {
    const char* name = mmapFileHandler_->getName();
    WFConstants::logError(std::string(" [") + (name != nullptr ? name : "") + "] file not valid");
    return false;
  }
  if (mmapSize_ > needed) return true;
  uint64_t size = mmapSize_;
  if (size == 0) return false;
  // Doubles until the size is strictly larger than needed: 4096 bytes with 10000 needed become
  // 8192, then 16384. Passing the maximum ends the loop, which also bounds the multiplication.
  while (size <= needed) {
    size *= 2;
    if (size > tessellite::kMemoryFileMaxSize) break;
  }
  if (!mmapFileHandler_->truncate(static_cast<size_t>(size))) {
    // The pointer and size are read again after a failure too, so that they match whatever mapping
    // the handler holds now.
    refreshMapping();
    return false;
  }
  refreshMapping();
  return mmapFileHandler_->isFileValid();
}

void WFMMAPKVStorage::refreshMapping() {
  mmapPtr_ = mmapFileHandler_ ? static_cast<uint8_t*>(mmapFileHandler_->getMemory()) : nullptr;
  mmapSize_ = mmapFileHandler_ ? mmapFileHandler_->getFileSize() : 0;
}

WFMMAPKVStorage::Dictionary* WFMMAPKVStorage::keyValueMmapStorage() {
  // Reads run concurrently on the queue: the first of them opens the file.
  std::lock_guard<std::mutex> g(openLock_);
  if (keyValueMmapStorage_) return keyValueMmapStorage_.get();
  // The test is "greater than", so the eleventh attempt still runs; after eleven failures the file
  // is no longer tried.
  if (mmapOperErrorCount_ > kMaxOpenFailures) {
    WFConstants::logError(" Key-Value storage with mmap operation count over than " +
                          std::to_string(kMaxOpenFailures));
    return nullptr;
  }
  if (path_.empty()) {
    ++mmapOperErrorCount_;
    WFConstants::logError(" Key-Value storage with mmap path is null");
    return nullptr;
  }
  try {
    if (!openLocked()) return nullptr;
  } catch (...) {
    ++mmapOperErrorCount_;
    keyValueMmapStorage_.reset();
    WFConstants::logError(" Key-Value storage with mmap init error, path:" + path_);
    return nullptr;
  }
  if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] Key-Value storage with mmap init successfully");
  }
  return keyValueMmapStorage_.get();
}

bool WFMMAPKVStorage::openLocked() {
  // The size check here matters later: `initialise` writes the 64 header bytes without knowing the
  // size of the mapping.
  auto file = std::make_unique<tessellite::TesselLiteMemoryFile>(path_.c_str(), 0);
  if (!file->isFileValid() || file->getFileSize() < WFMMAPKVFile::kHeaderSize) {
    ++mmapOperErrorCount_;
    WFConstants::logError(" Key-Value storage with mmap init error, path:" + path_);
    return false;
  }
  mmapFileHandler_ = std::move(file);
  refreshMapping();

  auto dict = std::make_unique<Dictionary>();
  std::vector<std::string> skipped;
  WFMMAPKVFile::Loaded loaded =
      WFMMAPKVFile::read(mmapPtr_, mmapSize_, [&](std::string_view archive) {
        std::string error;
        // The callback can run once per slot. Clearing here keeps entries skipped in a rejected
        // newer archive out of the report on the older one.
        skipped.clear();
        auto decoded = WFKeyedArchiver::unarchiveDictionaryWithData(archive, &error, &skipped);
        if (!decoded) return false;
        dict->clear();
        for (auto& [k, v] : *decoded) {
          // The text is encoded once on loading, as for new changes, so a flush can join texts
          // without encoding values. An entry that fails here is left out of the dictionary and
          // thus of the next archive.
          std::optional<std::string> enc = WFKeyedArchiver::encodedEntry(v);
          if (!enc) {
            skipped.push_back(k + ": cannot be archived again");
            continue;
          }
          (*dict)[k] = Entry{v, std::move(*enc)};
        }
        return true;
      });
  std::vector<std::string> problems = loaded.problems;
  for (const auto& s : skipped) problems.push_back("entry " + s);
  if (loaded.fresh || loaded.unknownLayout) {
    WFMMAPKVFile::initialise(mmapPtr_);
  } else if (loaded.slot < 0 && !loaded.problems.empty()) {
    // Nothing readable is left: drop it at once, as the next flush would.
    WFMMAPKVFile::clearSlots(mmapPtr_);
  }
  // For a store without an accepted slot this holds slot -1 and generation 0, so the first flush
  // writes slot 0 at offset 64 with generation 1.
  fileState_ = loaded;
  if (!problems.empty()) {
    // One line for the whole file, however many slots were rejected.
    std::string text = " Key-Value storage with mmap init error, path:" + path_ + ", ";
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    text += loaded.slot >= 0 ? ", read generation " + std::to_string(loaded.current.generation) : ", starts empty";
    WFConstants::logError(text);
  }
  // Set last, because a non-null dictionary is what marks the store as open; an exception before
  // this point leaves it closed and counts as a failed attempt.
  keyValueMmapStorage_ = std::move(dict);
  return true;
}
