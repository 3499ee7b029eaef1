// Dispatch queues, semaphores, timers and once: the work-queue model the SDK is
// written against, on std::thread.
//
//   auto q = platform::DispatchQueue::create("com.wrenfall.example");
//   q->async([] { ... });                 // runs later, in order, one at a time
//   q->sync([] { ... });                  // runs now on q, caller waits
//   q->after(3.0, [] { ... });            // runs about 3 s from now
//   auto c = platform::DispatchQueue::create("x", platform::QueueKind::Concurrent);
//   c->barrierAsync([] { ... });          // runs alone, after earlier blocks
//
// Queues are shared objects; process-wide queues are created once and never
// destroyed. Queued work (async, after) holds its queue, so a queue is
// destroyed only when idle and unreferenced. Every queue runs its blocks on
// one shared pool of worker threads: a few at once, and more while queued
// blocks make no progress (every worker blocked), so blocks that wait for one
// another do not starve it, or at once when a `sync` caller would wait for a
// block that no worker has taken; idle workers leave after a few seconds. A serial
// queue runs one block at a time, in order, on one worker at a time (not
// always the same one); while a worker runs a serial queue's blocks it
// carries the queue's label as its thread name (cut to 15 bytes). On a
// concurrent queue a barrier block waits for every earlier block and runs alone; `sync` and
// `barrierSync` on a concurrent queue wait for their turn in that order and
// run on the caller's thread. Global queues share the pool; their priority is
// kept as a label only. `current()` answers inside every block, also inline
// ones. Once: use std::call_once.
//
// A `sync` (or `barrierSync`) made from a block already running on the same
// queue runs the block inline at once instead of deadlocking; on a serial
// queue it therefore runs before blocks queued earlier, and a line is logged,
// because it points to a caller that forgot to test `isCurrent()`.
//
// `after` and timers share one timer thread (a heap of deadlines) that only
// hands blocks to their queues.
//
// Nothing here is async-signal-safe except `threadQueueLabel`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

using DispatchBlock = std::function<void()>;

enum class QueueKind { Serial, Concurrent };

// Global queue priorities, highest first.
enum class QueuePriority { High, Default, Low, Background };

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  // Null only when memory ran out.
  static std::shared_ptr<DispatchQueue> create(const std::string& label,
                                               QueueKind kind = QueueKind::Serial);
  // The process-wide concurrent queue of a priority.
  static std::shared_ptr<DispatchQueue> global(QueuePriority priority = QueuePriority::Default);
  // The main queue: blocks run on the thread that drives the main run loop
  // (see runloop.h).
  static std::shared_ptr<DispatchQueue> main();

  // The queue whose block the calling thread runs, or null.
  static DispatchQueue* current();

  virtual ~DispatchQueue() = default;

  virtual void async(DispatchBlock block) = 0;
  // Runs the block on the queue and waits for it: on a serial queue on the
  // queue's thread, after the blocks queued before; on a concurrent queue on
  // the calling thread, as the platform does, once earlier barriers are done.
  virtual void sync(DispatchBlock block) = 0;
  // On a serial queue the same as async/sync.
  virtual void barrierAsync(DispatchBlock block) = 0;
  virtual void barrierSync(DispatchBlock block) = 0;
  // Queues the block after `seconds` (<= 0: at once).
  virtual void after(double seconds, DispatchBlock block) = 0;

  virtual const std::string& label() const = 0;
  virtual QueueKind kind() const = 0;
  // A serial queue whose blocks must not wait behind the pool's other work
  // (a report on its way to the disk): its turns go to the front of the
  // pool's line. Short blocks only. No effect on other queues.
  virtual void setAheadOfPool(bool ahead) {}
  // True when the calling thread runs a block of this queue.
  bool isCurrent() const { return current() == this; }

  // Queue-specific values: a key (any address) to a pointer, read back by
  // `getSpecific` from any block running on the queue.
  virtual void setSpecific(const void* key, void* value) = 0;
  virtual void* queueSpecific(const void* key) const = 0;
  // The value under `key` of the queue the caller runs on, or null.
  static void* getSpecific(const void* key);
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

// Counting semaphore. A negative start value needs that many extra signals
// before a wait succeeds.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0);
  ~DispatchSemaphore();
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  // Returns true when a waiter was woken.
  bool signal();
  // Waits for a permit; a negative timeout waits forever, 0 only tries (NaN
  // counts as 0). Returns false when the time ran out.
  bool wait(double timeoutSeconds = -1);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A repeating (or one-shot) timer whose handler runs on a queue. Created
// suspended; `resume` starts it (the first call comes `start` seconds after
// it, then every `interval` seconds); `cancel` stops it for good and waits for
// nothing. Once cancelled, the handler is not called again (a call already
// running completes). Two calls of one timer never overlap, also on a
// concurrent queue: a tick that comes while the previous call is still queued
// or running is dropped. The timer stops when its last reference goes, so the
// owner keeps it.
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  // interval <= 0: fires once after `start` seconds. A null queue means the
  // default global queue.
  static std::shared_ptr<DispatchTimer> create(DispatchQueuePtr queue, double start,
                                               double interval, DispatchBlock handler);
  virtual ~DispatchTimer() = default;
  virtual void resume() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

using DispatchTimerPtr = std::shared_ptr<DispatchTimer>;

// Monotonic seconds, for time-outs and timers.
double monotonicSeconds();

// The label of the queue whose block the thread `tid` (a kernel thread id)
// runs at this moment (for a serial queue's own thread: that queue), copied into `buffer` (cut to `length` - 1 bytes and
// zero-terminated). False when that thread runs no queue block, the buffer is
// empty, or the thread is unknown. Async-signal-safe (lock-free reads of a
// fixed table), meant for crash-time thread lists; best effort while the
// thread runs.
bool threadQueueLabel(int tid, char* buffer, size_t length);

}  // namespace platform
