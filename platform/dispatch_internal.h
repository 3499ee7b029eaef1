// Pieces of the dispatch stand-in shared by its own units (the run loop's main
// queue and the operation queue). Not for code outside platform/.
//
//   class MyQueue final : public platform::detail::QueueBase { ... };
//   platform::detail::submitToPool(shared_from_this());   // a PoolTask
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch.h"

namespace platform::detail {

// Sets the queue that `DispatchQueue::current()` answers on this thread and
// returns the previous one.
DispatchQueue* exchangeCurrentQueue(DispatchQueue* queue);

// Runs one block as queue code: an uncaught platform exception reaches the
// uncaught-exception handler; any other exception ends the process through
// std::terminate.
void runBlock(const DispatchBlock& block) noexcept;

// A copy of `label` that lives for the process, so that crash-time readers
// may hold its address.
const std::string& internLabel(const std::string& label);

// Publishes the queue label that the calling thread runs (null: none) for
// `threadQueueLabel`. `label` must come from internLabel.
void setThreadQueueLabel(const char* label);

// Runs `action` on the shared timer thread at `deadline` (monotonicSeconds).
// The action must be short: it only hands work to a queue.
void scheduleAt(double deadline, std::function<void()> action);

// Runs `onReadable` on the shared timer thread whenever `fd` has data to
// read, for the life of the process. Like a timer action it must be short:
// it drains the descriptor and hands work to a queue. False when the timer
// thread cannot watch descriptors; the caller then needs a thread of its own.
bool watchDescriptor(int fd, std::function<void()> onReadable);

// Seconds from now to a deadline, made safe: NaN counts as 0, and the value
// is bounded so that the clock arithmetic cannot overflow.
double clampDelay(double seconds);

// Work for the shared worker pool: each submission runs `runPoolTicket` once
// on some pool thread. The pool holds the task until then.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  virtual void runPoolTicket() = 0;
  // Taken before the tickets already waiting.
  virtual bool aheadOfPool() const { return false; }
};

void submitToPool(std::shared_ptr<PoolTask> task);

// Tells the pool that a `sync` caller has waited a while for a queued ticket.
void poolCallerWaits();

// Common part of every queue: label, kind, queue-specific values, `after`.
class QueueBase : public DispatchQueue {
 public:
  QueueBase(const std::string& label, QueueKind kind);

  void after(double seconds, DispatchBlock block) override;
  const std::string& label() const override { return label_; }
  QueueKind kind() const override { return kind_; }
  void setSpecific(const void* key, void* value) override;
  void* queueSpecific(const void* key) const override;

 protected:
  const char* internedLabel() const { return label_.c_str(); }

 private:
  const std::string& label_;
  const QueueKind kind_;
  mutable std::mutex specificMutex_;
  std::vector<std::pair<const void*, void*>> specifics_;
};

// A one-shot latch for a caller that waits for one block.
class BlockLatch {
 public:
  void open() {
    // Notified under the lock: the waiter may destroy the latch as soon as it
    // sees `open_`.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  // False if still closed after `timeout`.
  bool waitFor(std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace platform::detail
