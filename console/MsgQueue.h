// The bounded queue between the game's threads and the console upload
// worker, and the counting semaphore that wakes the worker. 64 slots picked
// by masking, at most 61 records waiting; a post beyond that drops the record.
// Records are copied whole in and out.
//
//   MsgQueue<UploadInfo> queue;
//   if (!queue.postMsg(record)) ...          // dropped: 61 wait already
//   UploadInfo next;
//   while (queue.consumeMsgOnce(next)) ...   // oldest first
//
// Thread-safe: one mutex covers the index tests and the slot copies. Not
// async-signal-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "console/console_debug.h"

namespace Altocum::Wrenfall {

template <typename T>
class MsgQueue {
 public:
  static constexpr int32_t kCapacity = 64;  // a power of two: slots are picked by masking
  static constexpr int32_t kMaxWaiting = 61;

  // False when the record was dropped.
  bool postMsg(const T& record) {
    std::lock_guard<std::mutex> lock(mutex);
    if (writeIndex - readIndex >= kMaxWaiting + 1) {
      WF_CONSOLE_DEBUG("avoid growing so fast, return");
      return false;
    }
    slots[writeIndex & (capacity - 1)] = record;
    ++writeIndex;
    return true;
  }

  bool consumeMsgOnce(T& record) {
    std::lock_guard<std::mutex> lock(mutex);
    if (writeIndex - readIndex - 1 <= 0) return false;
    ++readIndex;
    // Moved out: the slot is not read again until it is written.
    record = std::move(slots[readIndex & (capacity - 1)]);
    return true;
  }

  bool isEmpty() {
    std::lock_guard<std::mutex> lock(mutex);
    return writeIndex - readIndex - 1 <= 0;
  }

 private:
  int32_t writeIndex = 1;
  int32_t readIndex = 0;
  const int32_t capacity = kCapacity;
  const bool useLock = true;
  std::mutex mutex;
  T slots[kCapacity];
};

class semaphore {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    cond_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  uint64_t count_ = 0;
};

}  // namespace Altocum::Wrenfall
