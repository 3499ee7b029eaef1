// The settings side of the store: two layers of values, the settings file
// that persists one of them, and change subscriptions per key.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "foundation/WFConstants.h"
#include "foundation/WFKeyedArchiver.h"
#include "foundation/WFStorager.h"
#include "platform/console.h"
#include "platform/operation_queue.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace {

constexpr const char kInvalidKey[] = "key must be type of NSString";
constexpr const char kNotArchivable[] = "value must conforms to NSCoding Protocol if persistence required";

template <class F, class... A>
void callSafely(const F& fn, A&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<A>(args)...);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string("settings callback threw: ") + e.what());
  } catch (...) {
    WFConstants::logError("settings callback threw");
  }
}

// Keys are texts; a byte string that is not UTF-8 is no text and could not be
// written to the settings file.
bool isValidKey(const std::string& key) { return platform::isValidUTF8(key); }

}  // namespace

const void* WFStorager::keyValueQueueSpecificKey() {
  static const char key = 0;
  return &key;
}

WFError WFStorager::errorWithDescription(const std::optional<std::string>& message) {
  return WFError{WrenfallErrorDomain, WrenfallErrorDataManager, message.value_or("unknown error")};
}

// ---- saving -----------------------------------------------------------------

void WFStorager::saveValue(WFStoreObject value, const std::string& key, bool persistence,
                           WFSaveCompletion completion) {
  if (!isValidKey(key)) {
    callSafely(completion, errorWithDescription(kInvalidKey));
    return;
  }
  if (persistence && !value.isNil() && !value.isArchivable()) {
    callSafely(completion, errorWithDescription(kNotArchivable));
    return;
  }
  try {
    WFStoreObject memoryValue = persistence ? WFStoreObject() : value;
    // Noted and queued under one lock, so that the last save noted is the
    // last one queued.
    std::lock_guard<std::mutex> g(pendingLock_);
    PendingSaves& pending = pendingSaves_[key];
    ++pending.count;
    if (persistence) {
      ++pending.persisted;
    } else {
      std::swap(pending.lastMemoryValue, memoryValue);
    }
    try {
      keyValueQueue_->barrierAsync([this, value = std::move(value), key, persistence,
                                    completion = std::move(completion)] {
        apply(value, key, persistence, completion);
        settlePendingSave(key, persistence);
      });
    } catch (...) {
      if (persistence) {
        --pending.persisted;
      } else {
        std::swap(pending.lastMemoryValue, memoryValue);
      }
      if (--pending.count == 0) pendingSaves_.erase(key);
      throw;
    }
  } catch (...) {
    callSafely(completion, errorWithDescription("out of memory"));
  }
}

void WFStorager::apply(const WFStoreObject& value, const std::string& key, bool persistence,
                       const WFSaveCompletion& completion) {
  try {
    if (!persistence) {
      {
        std::unique_lock<std::shared_mutex> layers(layersLock_);
        if (value.isNil()) {
          keyValueCache_.erase(key);
        } else {
          keyValueCache_[key] = value;
        }
      }
      notifySubscribersForValue(value, key);
      // Called after this barrier, still on the key-value queue (a fetch
      // there runs inline), without holding the queue exclusively.
      if (completion) keyValueQueue_->async([completion] { callSafely(completion, std::nullopt); });
      return;
    }

    loadKeyValueStorageIfNeeded();
    if (value.isNil()) {
      std::unique_lock<std::shared_mutex> layers(layersLock_);
      keyValueStorage_.erase(key);
      encodedKeyValueStorage_.erase(key);
    } else {
      // Encoded before anything changes: a value that cannot be written
      // must neither reach the file nor stay in the layer, where it would
      // make every later snapshot fail.
      std::string why;
      std::optional<std::string> encoded = WFKeyedArchiver::encodedEntry(value, &why);
      if (!encoded) {
        WFConstants::logError(" settings value for " + key + " cannot be archived: " + why);
        if (completion) {
          WFError err = errorWithDescription("value could not be archived: " + why);
          platform::DispatchQueue::global()->async([completion, err] { callSafely(completion, err); });
        }
        return;
      }
      std::unique_lock<std::shared_mutex> layers(layersLock_);
      keyValueStorage_[key] = value;
      encodedKeyValueStorage_[key] = std::move(*encoded);
    }
    // Taken inside the barrier, so snapshots follow the order of the saves.
    scheduleSettingsWrite();
    notifySubscribersForValue(value, key);
    if (completion) platform::DispatchQueue::global()->async([completion] { callSafely(completion, std::nullopt); });
  } catch (const std::exception& e) {
    WFConstants::logError(" settings save of " + key + " failed: " + e.what());
  } catch (...) {
    WFConstants::logError(" settings save of " + key + " failed");
  }
}

void WFStorager::saveValue(WFStoreObject value, const std::string& key) {
  saveValue(std::move(value), key, false, nullptr);
}

void WFStorager::persistValue(WFStoreObject value, const std::string& key) {
  saveValue(std::move(value), key, true, nullptr);
}

void WFStorager::clearKeyValueCache() {
  notePendingClear();
  try {
    keyValueQueue_->barrierAsync([this] {
      {
        std::unique_lock<std::shared_mutex> layers(layersLock_);
        keyValueCache_.clear();
      }
      settlePendingClear();
    });
  } catch (...) {
    settlePendingClear();
    throw;
  }
}

void WFStorager::clearKeyValueStorage() {
  // The file is rewritten empty through the same path as every save rather
  // than removed at once: a write queued earlier would otherwise put the old
  // values back after the removal.
  notePendingClear();
  try {
    keyValueQueue_->barrierAsync([this] {
      {
        std::lock_guard<std::mutex> g(storageLoadLock_);
        storageLoaded_ = true;
        storageLoadedFast_.store(true, std::memory_order_release);
      }
      {
        std::unique_lock<std::shared_mutex> layers(layersLock_);
        keyValueStorage_.clear();
        encodedKeyValueStorage_.clear();
      }
      scheduleSettingsWrite();
      settlePendingClear();
    });
  } catch (...) {
    settlePendingClear();
    throw;
  }
}

void WFStorager::notePendingClear() {
  std::lock_guard<std::mutex> g(pendingLock_);
  ++pendingClears_;
}

void WFStorager::settlePendingClear() {
  std::lock_guard<std::mutex> g(pendingLock_);
  if (pendingClears_ > 0) --pendingClears_;
}

void WFStorager::settlePendingSave(const std::string& key, bool persistence) {
  std::lock_guard<std::mutex> g(pendingLock_);
  auto it = pendingSaves_.find(key);
  if (it == pendingSaves_.end()) return;
  if (persistence && it->second.persisted > 0) --it->second.persisted;
  if (--it->second.count == 0) pendingSaves_.erase(it);
}

bool WFStorager::fastLookup(const std::string& key, WFStoreObject* out) {
  // Before the persisted layer is loaded, the load runs on the queue.
  if (!storageLoadedFast_.load(std::memory_order_acquire)) return false;
  // Queued saves of the key to the memory layer alone decide its answer
  // before they are applied: the last one's value, or, for a removal, the
  // persisted layer's. A queued save to the persisted layer (which may fail
  // to encode) or a queued clear is waited for.
  bool memorySavesQueued = false;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    if (pendingClears_ != 0) return false;
    auto it = pendingSaves_.find(key);
    if (it != pendingSaves_.end()) {
      if (it->second.persisted != 0) return false;
      memorySavesQueued = true;
      if (!it->second.lastMemoryValue.isNil()) {
        *out = it->second.lastMemoryValue;
        return true;
      }
    }
  }
  std::shared_lock<std::shared_mutex> layers(layersLock_);
  *out = memorySavesQueued ? persistedValue(key) : layersValue(key);
  return true;
}

// ---- the settings file ------------------------------------------------------

void WFStorager::scheduleSettingsWrite() {
  std::string snapshot;
  try {
    snapshot = WFKeyedArchiver::archiveWithEncodedEntries(encodedKeyValueStorage_);
  } catch (...) {
    WFConstants::logError(" Unable to write data");
    return;
  }
  {
    std::lock_guard<std::mutex> g(settingsWriteLock_);
    pendingSettingsSnapshot_ = std::move(snapshot);
    ++settingsSnapshotsTaken_;
    if (settingsWriteQueued_) return;
    settingsWriteQueued_ = true;
  }
  try {
    runOnFileQueue([this] { writeSettingsSnapshot(); }, /*wait=*/false, platform::OperationQueuePriority::High);
  } catch (...) {
    WFConstants::logError(" Unable to queue the settings write");
    // The next save queues it again; nobody waits for this snapshot.
    uint64_t taken = 0;
    {
      std::lock_guard<std::mutex> g(settingsWriteLock_);
      settingsWriteQueued_ = false;
      taken = settingsSnapshotsTaken_;
    }
    settleSettingsSnapshots(taken);
  }
}

void WFStorager::settleSettingsSnapshots(uint64_t taken) {
  {
    std::lock_guard<std::mutex> g(settingsWriteLock_);
    settingsSnapshotsDone_ = std::max(settingsSnapshotsDone_, taken);
  }
  settingsWritten_.notify_all();
}

void WFStorager::writeSettingsSnapshot() {
  std::optional<std::string> snapshot;
  uint64_t taken = 0;
  {
    std::lock_guard<std::mutex> g(settingsWriteLock_);
    snapshot = std::move(pendingSettingsSnapshot_);
    pendingSettingsSnapshot_.reset();
    settingsWriteQueued_ = false;
    taken = settingsSnapshotsTaken_;
  }
  try {
    if (snapshot) writeRecord(*snapshot, 3, false, nullptr);
  } catch (...) {
    settleSettingsSnapshots(taken);
    throw;
  }
  settleSettingsSnapshots(taken);
}

void WFStorager::loadKeyValueStorageIfNeeded() {
  if (storageLoadedFast_.load(std::memory_order_acquire)) return;
  // Logged after the lock is released: a log sink that reads a setting must
  // not find the lock held by its own thread.
  std::vector<std::string> errors;
  {
    std::lock_guard<std::mutex> g(storageLoadLock_);
    if (storageLoaded_) return;
    storageLoaded_ = true;
    try {
      std::string path = folderPathForPersistenceType(3) + fileNameForPersitenceType(3);
      std::string bytes;
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) {
        std::string why;
        std::vector<std::string> skipped;
        std::optional<WFKeyedArchiver::Dictionary> dict;
        if (!platform::readFile(path, &bytes)) {
          why = std::string("file unreadable: ") + std::strerror(errno);
        } else {
          dict = WFKeyedArchiver::unarchiveDictionaryWithData(bytes, &why, &skipped);
        }
        if (!dict) {
          errors.push_back("unarchiveObjectWithData exception: " + why + ", path:" + path);
        } else {
          for (const auto& s : skipped) errors.push_back(" settings entry dropped: " + s + ", path:" + path);
          for (auto& [k, v] : *dict) {
            std::optional<std::string> encoded = WFKeyedArchiver::encodedEntry(v);
            if (!encoded) continue;
            encodedKeyValueStorage_[k] = std::move(*encoded);
            keyValueStorage_[k] = std::move(v);
          }
        }
      }
    } catch (const std::exception& e) {
      keyValueStorage_.clear();
      encodedKeyValueStorage_.clear();
      errors.push_back(std::string("unarchiveObjectWithData exception: ") + e.what());
    }
    storageLoadedFast_.store(true, std::memory_order_release);
  }
  for (const auto& e : errors) WFConstants::logError(e);
}

void WFStorager::waitUntilSettingsArePersisted() { waitUntilSettingsArePersisted(1.0, nullptr); }

void WFStorager::waitUntilSettingsArePersisted(double stepSeconds, const std::function<void(bool writing)>& eachStep) {
  if (platform::DispatchQueue::getSpecific(keyValueQueueSpecificKey()) == this || isOnFileQueue()) {
    WFConstants::logError(" waitUntilSettingsArePersisted called on a store queue; not waiting");
    return;
  }
  // Every save made before this call has taken its snapshot once the
  // barrier ran; the count it finds is the one to wait for. Not a
  // synchronous barrier: the steps also cover a key-value queue that is
  // slow to get there. (The destructor drains that queue, so the barrier
  // never outlives the store.)
  auto taken = std::make_shared<std::optional<uint64_t>>();  // under settingsWriteLock_
  keyValueQueue_->barrierAsync([this, taken] {
    {
      std::lock_guard<std::mutex> g(settingsWriteLock_);
      *taken = settingsSnapshotsTaken_;
    }
    settingsWritten_.notify_all();
  });
  const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(stepSeconds));
  std::unique_lock<std::mutex> g(settingsWriteLock_);
  while (!settingsWritten_.wait_for(g, step, [&] { return taken->has_value() && settingsSnapshotsDone_ >= **taken; })) {
    if (!eachStep) continue;
    const bool writing = taken->has_value();
    g.unlock();
    eachStep(writing);
    g.lock();
  }
}

// ---- fetching ---------------------------------------------------------------

WFStoreObject WFStorager::lookup(const std::string& key) {
  if (keyValueCache_.find(key) == keyValueCache_.end()) loadKeyValueStorageIfNeeded();
  return layersValue(key);
}

WFStoreObject WFStorager::layersValue(const std::string& key) const {
  auto it = keyValueCache_.find(key);
  return it != keyValueCache_.end() ? it->second : persistedValue(key);
}

WFStoreObject WFStorager::persistedValue(const std::string& key) const {
  auto it = keyValueStorage_.find(key);
  return it != keyValueStorage_.end() ? it->second : WFStoreObject();
}

WFStoreObject WFStorager::fetchValueForKey(const std::string& key) {
  if (!isValidKey(key)) return WFStoreObject();
  try {
    if (platform::DispatchQueue::getSpecific(keyValueQueueSpecificKey()) == this) return lookup(key);
    WFStoreObject result;
    if (fastLookup(key, &result)) return result;
    keyValueQueue_->sync([&] { result = lookup(key); });
    return result;
  } catch (...) {
    return WFStoreObject();
  }
}

void WFStorager::fetchValueForKey(const std::string& key, WFValueCompletion completion) {
  if (!isValidKey(key)) {
    callSafely(completion, WFStoreObject(), errorWithDescription(kInvalidKey));
    return;
  }
  keyValueQueue_->async([this, key, completion = std::move(completion)] {
    callSafely(completion, lookup(key), std::nullopt);
  });
}

std::string WFStorager::fetchStringForKey(const std::string& key) { return fetchValueForKey(key).stringValue(); }

// ---- subscriptions ----------------------------------------------------------

namespace {

std::shared_ptr<WFDataManagerKVOModel> findModel(const std::vector<std::shared_ptr<WFDataManagerKVOModel>>& models,
                                                 const std::string& key) {
  for (const auto& m : models) {
    if (m->key() == key) return m;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<WFDataManagerKVOModel> WFStorager::kvoModelForKey(const std::string& key) {
  if (key.empty() || !isValidKey(key)) return nullptr;
  std::shared_ptr<WFDataManagerKVOModel> model;
  auto read = [&] { model = findModel(kvoModels_, key); };
  // A subscriber asking from its own call must not queue behind a barrier
  // that waits for that call.
  if (keyValueSubscriptionQueue_->isCurrent()) {
    read();
  } else {
    keyValueSubscriptionQueue_->sync(read);
  }
  return model;
}

bool WFStorager::isSubscriber(const Subscriber& subscriber, const std::string& key) {
  auto model = kvoModelForKey(key);
  return model && subscriber && model->containsSubscriber(subscriber);
}

bool WFStorager::isKeySubscriped(const std::string& key) { return kvoModelForKey(key) != nullptr; }

bool WFStorager::addSubscriber(const Subscriber& subscriber, const std::string& key) {
  if (!subscriber || key.empty() || !isValidKey(key) || !subscriber->respondsToDataManagerNotifyValue()) return false;
  // Finding or making the key's record inside the barrier keeps two threads
  // that subscribe to a new key at once from making two records, one of which
  // would never be told anything.
  keyValueSubscriptionQueue_->barrierAsync([this, subscriber, key] {
    auto model = findModel(kvoModels_, key);
    if (!model) {
      kvoModels_.push_back(std::make_shared<WFDataManagerKVOModel>(subscriber, key));
      return;
    }
    if (model->containsSubscriber(subscriber)) return;
    auto set = *model->subscribers();
    set.push_back(subscriber);
    model->setSubscribers(set);
  });
  return true;
}

bool WFStorager::removeSubscriber(const Subscriber& subscriber, const std::optional<std::string>& key) {
  if (!subscriber) return false;
  auto remove = [this, subscriber, key] {
    bool result = false;
    auto dropFrom = [&](const std::shared_ptr<WFDataManagerKVOModel>& model) {
      auto set = *model->subscribers();
      std::erase(set, subscriber);
      model->setSubscribers(set);
      return set.empty();
    };
    if (key) {
      auto model = findModel(kvoModels_, *key);
      if (model) {
        if (dropFrom(model)) std::erase(kvoModels_, model);
        result = true;
      }
    } else {
      std::erase_if(kvoModels_, [&](const std::shared_ptr<WFDataManagerKVOModel>& m) { return dropFrom(m); });
      result = true;
    }
    return result;
  };
  bool result = false;
  if (key && (key->empty() || !isValidKey(*key))) {
    result = false;
  } else if (keyValueSubscriptionQueue_->isCurrent()) {
    // From a subscriber's own call a synchronous barrier would wait for that
    // call: answer from what is there now and change it right after.
    result = !key || findModel(kvoModels_, *key) != nullptr;
    keyValueSubscriptionQueue_->barrierAsync([remove] { remove(); });
  } else {
    keyValueSubscriptionQueue_->barrierSync([&] { result = remove(); });
  }
  platform::NSLog("[Wrenfall][Info] remove subscriber");
  return result;
}

void WFStorager::notifySubscribersForValue(const WFStoreObject& value, const std::string& key) {
  if (key.empty() || !isValidKey(key)) return;
  // A barrier, so that changes are heard one at a time and in the order of
  // the saves: on the concurrent queue two notifications of one key could
  // otherwise overtake each other and leave a subscriber with a stale value.
  keyValueSubscriptionQueue_->barrierAsync([this, value, key] {
    auto model = findModel(kvoModels_, key);
    if (!model) return;
    auto set = model->subscribers();
    for (const auto& s : *set) {
      if (!s->respondsToDataManagerNotifyValue()) continue;
      try {
        s->dataManagerNotifyValue(value, key);
      } catch (const std::exception& e) {
        WFConstants::logError(" subscriber of " + key + " threw: " + e.what());
      } catch (...) {
        WFConstants::logError(" subscriber of " + key + " threw");
      }
    }
  });
}
