/*
 * Stores key/value strings in one process-wide linked list behind a mutex and copies them into a
 * protobuf map on request. The first put sets the list up and raises an atomic flag; remove, read
 * and free test that flag before they take the mutex and do nothing until it is up. Freeing
 * empties the list but leaves the flag raised, so a read after it succeeds and adds nothing.
 */
#include "console/native_kv_list.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "console/console_debug.h"
#include "console/console_utf8.h"
#include "platform/utf8_repair.h"

namespace Altocum::Wrenfall {
namespace {

struct KeyValueNode {
  std::string key;
  std::string value;
  KeyValueNode* next = nullptr;
};

struct KeyValueList {
  int32_t count = 0;
  KeyValueNode* head = nullptr;
};

std::mutex keyValueMutex;
KeyValueList nativeKeyValueList;  // guarded by keyValueMutex
std::atomic<bool> listSetUp{false};

// Unlinks and frees the node of `key`; keyValueMutex is held.
bool removeLocked(const char* key, char* output, int size) {
  // link points at the pointer that leads to the current node, first head and then some next
  // field, so unlinking the first node needs no case of its own.
  KeyValueNode** link = &nativeKeyValueList.head;
  while (*link && (*link)->key != key) link = &(*link)->next;
  KeyValueNode* node = *link;
  if (!node) return false;
  if (output && size > 0) std::snprintf(output, static_cast<size_t>(size), "%s", node->value.c_str());
  *link = node->next;
  --nativeKeyValueList.count;
  delete node;
  return true;
}

}  // namespace

void putNativeKeyValue(const char* key, const char* value) {
  if (!key || !value) return;
  if (!listSetUp.load(std::memory_order_acquire)) {
    WF_CONSOLE_DEBUG("Initiate native key-value list.");
    {
      std::lock_guard<std::mutex> lock(keyValueMutex);
      // Tested again under the mutex: of two threads that both saw the flag down, the later one
      // must not reset a list that already holds the other's entry.
      if (!listSetUp.load(std::memory_order_relaxed)) {
        nativeKeyValueList = KeyValueList{};
        listSetUp.store(true, std::memory_order_release);
      }
    }
    WF_CONSOLE_DEBUG("Initialization of native key-value list have been completed.\n");
  }
  // Allocated before the lock, so the mutex is held only briefly and a bad_alloc leaves the old
  // entry in place.
  auto* node = new KeyValueNode{key, value, nullptr};
  std::lock_guard<std::mutex> lock(keyValueMutex);
  removeLocked(key, nullptr, 0);
  node->next = nativeKeyValueList.head;
  nativeKeyValueList.head = node;
  ++nativeKeyValueList.count;
}

bool removeNativeKeyValue(const char* key, char* output, int size) {
  if (!key || !listSetUp.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(keyValueMutex);
  return removeLocked(key, output, size);
}

bool getNativeKeyValueList(google::protobuf::Map<std::string, std::string>* map) {
  if (!listSetUp.load(std::memory_order_acquire)) return false;
  // A null map only asks whether the list was set up.
  if (!map) return true;
  std::lock_guard<std::mutex> lock(keyValueMutex);
  for (const KeyValueNode* node = nativeKeyValueList.head; node; node = node->next) {
    // Keys that differ only in bytes that are not UTF-8 keep distinct wire keys.
    const std::string key = "C03_" + consoleEscapedUTF8(node->key);
    if (!map->insert({key, platform::validUTF8(node->value)}).second)
      WF_CONSOLE_DEBUG("Key %s is in the record already; this entry is not sent.\n", key.c_str());
  }
  return true;
}

void freeNativeKeyValueList() {
  if (!listSetUp.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(keyValueMutex);
  for (KeyValueNode* node = nativeKeyValueList.head; node;) {
    KeyValueNode* next = node->next;
    delete node;
    node = next;
  }
  nativeKeyValueList.head = nullptr;
  nativeKeyValueList.count = 0;
}

}  // namespace Altocum::Wrenfall
