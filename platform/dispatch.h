// Dispatch queues, semaphores, timers and once: the work-queue model the SDK is
// written against, on std::thread.
//
//   auto q = platform::DispatchQueue::create("com.wrenfall.example");
//   q->async([] { ... });                 // runs later, in order, on q's thread
//   q->sync([] { ... });                  // runs now on q, caller waits
//   q->after(3.0, [] { ... });            // runs about 3 s from now
//   auto c = platform::DispatchQueue::create("x", platform::QueueKind::Concurrent);
//   c->barrierAsync([] { ... });          // runs alone, after earlier blocks
//
// Queues are shared objects; process-wide queues are created once and never
// destroyed. A serial queue runs one block at a time on one worker thread that
// carries the queue's label as its thread name (cut to 15 bytes). A concurrent
// queue runs blocks on a small pool of workers; a barrier block waits for every
// earlier block and runs alone. A `sync` made from a block already running on
// the same serial queue would deadlock, as on any platform: callers test
// `isCurrent()` first where that can happen.
//
// None of this is async-signal-safe.
#pragma once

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
  // Runs the block on the queue and waits for it. On a concurrent queue the
  // block may run on the calling thread, as the platform does.
  virtual void sync(DispatchBlock block) = 0;
  // On a serial queue the same as async/sync.
  virtual void barrierAsync(DispatchBlock block) = 0;
  virtual void barrierSync(DispatchBlock block) = 0;
  // Queues the block after `seconds` (<= 0: at once).
  virtual void after(double seconds, DispatchBlock block) = 0;

  virtual const std::string& label() const = 0;
  virtual QueueKind kind() const = 0;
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

// Counting semaphore.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0);
  ~DispatchSemaphore();
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  // Returns true when a waiter was woken.
  bool signal();
  // Waits for a permit; a negative timeout waits forever. Returns false when
  // the time ran out.
  bool wait(double timeoutSeconds = -1);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A repeating (or one-shot) timer whose handler runs on a queue. Created
// suspended; `resume` starts it; `cancel` stops it for good and waits for
// nothing. Once cancelled, the handler is not called again (a call already
// running completes).
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  // interval <= 0: fires once after `start` seconds.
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

}  // namespace platform
