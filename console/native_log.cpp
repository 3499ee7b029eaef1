/*
 * Formats log lines and keeps the newest of them in one byte ring, from which they are copied out
 * as text or as an attachment of an exception record. The first append creates the ring; until
 * then a read fails without creating it. Appends and the text read-out test the atomic pointer
 * first and load it again under the mutex, because a close may free the ring in between. After a
 * close, the next append starts a new ring.
 */
#include "console/native_log.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "console/circular_queue.h"
#include "console/console_debug.h"

namespace Altocum::Wrenfall {
namespace {

std::mutex logCacheMutex;
// Written only under logCacheMutex; read without it as the quick "set up
// yet?" test, which is why it is atomic.
std::atomic<circular_queue*> logCache{nullptr};

void setUpNativeLog() {
  WF_CONSOLE_DEBUG("Initiate native log.\n");
  std::lock_guard<std::mutex> lock(logCacheMutex);
  // Another thread may have created the ring between the caller's test and this lock; a second
  // ring would leak the first and lose its lines.
  if (logCache.load(std::memory_order_relaxed)) return;
  circular_queue* ring = createCircularQueue(kNativeLogCapacity);
  // The oldest record then always follows a line break.
  insertCircularQueue(ring, "\n", 1);
  logCache.store(ring, std::memory_order_release);
}

}  // namespace

bool appendNativeLog(const char* level, const char* tag, const char* message) {
  if (!level || !tag || !message) return false;
  if (!logCache.load(std::memory_order_acquire)) {
    WF_CONSOLE_DEBUG("Native log has not been initiated.\n");
    setUpNativeLog();
  }
  char stamp[128] = "";
  const time_t now = std::time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
  // Game job threads often run on small stacks: only a short record is
  // formatted on the caller's stack, a longer one on the heap.
  char shortRecord[256];
  // snprintf returns the full length even when it cuts: with n = 255 the text and its zero just
  // fit, with n = 256 a heap copy of 257 bytes is made below.
  const int n = std::snprintf(shortRecord, sizeof(shortRecord), "%s %s %s %s", stamp, level, tag, message);
  if (n < 0) {
    WF_CONSOLE_DEBUG("Failed to construct record of native log.\n");
    return false;
  }
  const char* record = shortRecord;
  std::unique_ptr<char[]> longRecord;
  // A record that would fill the ring is not kept: only its line break goes in.
  const bool kept = static_cast<uint32_t>(n) < kNativeLogCapacity;
  if (kept && static_cast<size_t>(n) >= sizeof(shortRecord)) {
    longRecord.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    // If a caller's string changes length between the two passes, the counts differ and the record
    // is dropped rather than stored with a wrong length.
    if (!longRecord ||
        std::snprintf(longRecord.get(), static_cast<size_t>(n) + 1, "%s %s %s %s", stamp, level, tag, message) != n) {
      WF_CONSOLE_DEBUG("Failed to construct record of native log.\n");
      return false;
    }
    record = longRecord.get();
  }
  std::lock_guard<std::mutex> lock(logCacheMutex);
  circular_queue* ring = logCache.load(std::memory_order_relaxed);
  if (!ring) return false;
  if (kept) insertCircularQueue(ring, record, static_cast<uint32_t>(n));
  // Written under the same lock as the text, so no other thread's line can come between a record
  // and its line break.
  insertCircularQueue(ring, "\n", 1);
  return true;
}

bool appendWholeNativeLog(const char* text) {
  if (!text) return false;
  if (!logCache.load(std::memory_order_acquire)) setUpNativeLog();
  const size_t n = std::strlen(text);
  std::lock_guard<std::mutex> lock(logCacheMutex);
  circular_queue* ring = logCache.load(std::memory_order_relaxed);
  if (!ring || n > UINT32_MAX) return false;
  insertCircularQueue(ring, text, static_cast<uint32_t>(n));
  return true;
}

bool getNativeLog(char* output, int size) {
  if (!logCache.load(std::memory_order_acquire)) {
    WF_CONSOLE_DEBUG("Native log has not been initiated.\n");
    return false;
  }
  if (!output) return false;
  int32_t length;
  {
    std::lock_guard<std::mutex> lock(logCacheMutex);
    circular_queue* ring = logCache.load(std::memory_order_relaxed);
    if (!ring) return false;
    // A negative size is caught first, since the cast would turn it into a huge unsigned number.
    if (size < 0 || ring->capacity > static_cast<uint32_t>(size)) {
      WF_CONSOLE_DEBUG("Buffer is not enough to save whole native log.\n");
      return false;
    }
    const uint32_t end = ring->writePos;
    // The search begins at the oldest byte. In a ring that has not wrapped it passes the unused
    // zero bytes and finds the set-up break at 0, so reading starts at 1; after a wrap it skips
    // the rest of the overwritten line. A break at 30719 gives start 0.
    const int32_t lineBreak = locateCircularQueue(ring, "\n", 1);
    const uint32_t start = lineBreak < 0 ? 0 : (static_cast<uint32_t>(lineBreak) + 1) % ring->capacity;
    length = readCircularQueue(ring, output, start, end);
  }
  if (length < 0) {
    WF_CONSOLE_DEBUG("Failed to read circular queue.\n");
    return false;
  }
  WF_CONSOLE_DEBUG("Length of native log: %d byte.\n", length);
  return true;
}

void getNativeLog(QRV_PB::ExceptionUpload* record) {
  if (!record) return;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kNativeLogCapacity]);
  if (!buffer || !getNativeLog(buffer.get(), static_cast<int>(kNativeLogCapacity))) return;
  QRV_PB::Attachment* attachment = record->add_attaches();
  attachment->set_filename("wrenfalllog.txt");
  attachment->set_type(1);
  attachment->set_data(buffer.get());  // up to the first zero byte
}

void closeNativeLog() {
  if (!logCache.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> lock(logCacheMutex);
    // exchange leaves null behind, so of two closers one frees the ring and the other passes null,
    // which freeCircularQueue accepts.
    freeCircularQueue(logCache.exchange(nullptr));
  }
  WF_CONSOLE_DEBUG("Native log had closed.\n");
}

}  // namespace Altocum::Wrenfall
