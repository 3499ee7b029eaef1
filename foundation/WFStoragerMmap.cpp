// The store's four mapped key-value stores: lazy creation, the wrappers the
// monitors, the manager and the report operations call, and the one flush
// for all of them.
#include <filesystem>
#include <system_error>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "platform/console.h"

namespace fs = std::filesystem;

namespace {

struct MmapKind {
  WFPersistenceType type;
  // Keep in step with the folder table of WFStorager.cpp; the existence
  // checks use this one so that they create no folder.
  const char* folder;
};

// Also the flush order.
constexpr MmapKind kMmapTypes[4] = {
    {8, "SettingData"},
    {9, "SettingData"},
    {14, "LoggerData"},
    {16, "LoggerData"},
};
constexpr size_t kMemorySample = 0;
constexpr size_t kUserKV = 1;
constexpr size_t kLoggerData = 2;
constexpr size_t kSystemLog = 3;

constexpr const char kInitError[] = "Key-Value storage with mmap init error";

void persistInto(WFMMAPKVStorage* storage, const WFStoreObject& value, const std::string& key,
                 WFMMAPKVStorage::Completion completion) {
  try {
    if (storage != nullptr) {
      storage->persistValue(value, key, std::move(completion));
      return;
    }
  } catch (...) {
    // persistValue reports its own failures; only allocation gets here.
  }
  if (!completion) return;
  try {
    completion(WFMMAPKVStorage::errorWithDescription(std::string(kInitError)));
  } catch (...) {
  }
}

WFStoreObject fetchFrom(WFMMAPKVStorage* storage, const std::string& key) {
  if (storage == nullptr) return WFStoreObject();
  try {
    return storage->fetchValueForKey(key);
  } catch (...) {
    return WFStoreObject();
  }
}

}  // namespace

std::string WFStorager::mmapFilePath(size_t index) {
  try {
    const MmapKind& kind = kMmapTypes[index];
    return rootPath() + kind.folder + "/" + fileNameForPersitenceType(kind.type);
  } catch (...) {
    return std::string();
  }
}

bool WFStorager::mmapFileExists(size_t index) {
  std::string path = mmapFilePath(index);
  if (path.empty()) return false;
  std::error_code ec;
  return fs::exists(path, ec);
}

WFMMAPKVStorage* WFStorager::mmapStorage(size_t index) {
  try {
    std::lock_guard<std::mutex> g(mmapStoragesLock_);
    std::unique_ptr<WFMMAPKVStorage>& slot = mmapStorages_[index];
    if (!slot) {
      // Created here so that the file can be, when the store first opens it.
      folderPathForPersistenceType(kMmapTypes[index].type);
      slot = std::make_unique<WFMMAPKVStorage>(mmapFilePath(index));
    }
    return slot.get();
  } catch (...) {
    WFConstants::logError(" Key-Value storage with mmap could not be created, type:" +
                          std::to_string(kMmapTypes[index].type));
    return nullptr;
  }
}

WFMMAPKVStorage* WFStorager::memorySampleMMAPKVStorage() { return mmapStorage(kMemorySample); }
WFMMAPKVStorage* WFStorager::userKVMMAPKVStorage() { return mmapStorage(kUserKV); }
WFMMAPKVStorage* WFStorager::loggerDataMMAPKVStorage() { return mmapStorage(kLoggerData); }
WFMMAPKVStorage* WFStorager::systemLogMMAPKVStorage() { return mmapStorage(kSystemLog); }

void WFStorager::useMemorySampleMmapPersistValue(const WFStoreObject& value, const std::string& key,
                                                 WFMMAPKVStorage::Completion completion) {
  persistInto(memorySampleMMAPKVStorage(), value, key, std::move(completion));
}

void WFStorager::useUserKVMmapPersistValue(const WFStoreObject& value, const std::string& key,
                                           WFMMAPKVStorage::Completion completion) {
  persistInto(userKVMMAPKVStorage(), value, key, std::move(completion));
}

void WFStorager::useLoggerDataKVMmapPersistValue(const WFStoreObject& value, const std::string& key,
                                                 WFMMAPKVStorage::Completion completion) {
  persistInto(loggerDataMMAPKVStorage(), value, key, std::move(completion));
}

void WFStorager::useSystemLogKVMmapPersistValue(const WFStoreObject& value, const std::string& key,
                                                WFMMAPKVStorage::Completion completion) {
  persistInto(systemLogMMAPKVStorage(), value, key, std::move(completion));
}

WFStoreObject WFStorager::fetchValueInMemorySampleMmapForKey(const std::string& key) {
  return fetchFrom(memorySampleMMAPKVStorage(), key);
}

WFStoreObject WFStorager::fetchValueInUserKVMmapForKey(const std::string& key) {
  return fetchFrom(userKVMMAPKVStorage(), key);
}

WFStoreObject WFStorager::fetchValueInLoggerDataMmapForKey(const std::string& key) {
  return fetchFrom(loggerDataMMAPKVStorage(), key);
}

WFStoreObject WFStorager::fetchValueInSystemLogMmapForKey(const std::string& key) {
  if (!systemLogMmapFileExists()) return WFStoreObject();
  return fetchFrom(systemLogMMAPKVStorage(), key);
}

bool WFStorager::systemLogMmapFileExists() { return mmapFileExists(kSystemLog); }

bool WFStorager::loggerDataMmapFileExists() { return mmapFileExists(kLoggerData); }

std::optional<std::string> WFStorager::takeSystemLogLeftInLoggerMmapForKey(const std::string& key) {
  if (!loggerDataMmapFileExists()) return std::nullopt;
  try {
    WFMMAPKVStorage* storage = loggerDataMMAPKVStorage();
    if (storage == nullptr) return std::nullopt;
    // Read and removal under one lock: the removal is queued before the
    // lock is released, so the next caller's read already misses the key and
    // the text is handed out once.
    std::lock_guard<std::mutex> g(takeSystemLogLock_);
    WFStoreObject value = storage->fetchValueForKey(key);
    if (!value.isString()) return std::nullopt;
    std::string text = value.stringValue();
    if (text.empty()) return std::nullopt;
    storage->persistValue(WFStoreObject(), key, [](const std::optional<WFError>& error) {
      if (error) platform::NSLog("[Wrenfall][Error] clear legacy oom system log mmap error: " + error->message);
    });
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

void WFStorager::flushPendingMmapKVStoragesIfNeeded() {
  WFMMAPKVStorage* existing[4] = {};
  {
    std::lock_guard<std::mutex> g(mmapStoragesLock_);
    for (size_t i = 0; i < 4; ++i) existing[i] = mmapStorages_[i].get();
  }
  for (WFMMAPKVStorage* storage : existing) {
    if (storage == nullptr) continue;
    try {
      storage->flushPendingMmapToDisk();
    } catch (...) {
      // flushPendingMmapToDisk swallows its own failures; nothing to add.
    }
  }
}

void WFStorager::waitForMmapKVStorages() {
  WFMMAPKVStorage* existing[4] = {};
  {
    std::lock_guard<std::mutex> g(mmapStoragesLock_);
    for (size_t i = 0; i < 4; ++i) existing[i] = mmapStorages_[i].get();
  }
  // Not under the lock: a completion still to run may call a getter.
  for (WFMMAPKVStorage* storage : existing) {
    if (storage != nullptr) storage->waitUntilIdle();
  }
}
