#include "platform/dispatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/console.h"
#include "platform/dispatch_internal.h"
#include "platform/exception.h"

namespace platform {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace detail {
namespace {

thread_local DispatchQueue* t_currentQueue = nullptr;

// About 31 years: far enough to mean "never", near enough that adding it to
// the monotonic clock cannot overflow its nanosecond count.
constexpr double kMaxDelaySeconds = 1e9;

std::chrono::steady_clock::time_point toTimePoint(double seconds) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

// Thread names are limited to 15 bytes; cut on a character boundary so that
// tools printing the name see valid UTF-8.
void nameCurrentThread(const std::string& name) {
  size_t n = std::min<size_t>(name.size(), 15);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::string cut = name.substr(0, n);
  if (!cut.empty()) pthread_setname_np(pthread_self(), cut.c_str());
}

// --- queue labels per thread, readable at crash time ------------------------

struct LabelSlot {
  std::atomic<int> tid{0};
  std::atomic<const char*> label{nullptr};
};

constexpr int kLabelSlots = 512;
constinit LabelSlot g_labelSlots[kLabelSlots];

struct SlotHolder {
  int index = -1;
  ~SlotHolder() {
    if (index >= 0) {
      g_labelSlots[index].label.store(nullptr, std::memory_order_relaxed);
      g_labelSlots[index].tid.store(0, std::memory_order_release);
    }
  }
  void claim() {
    int tid = static_cast<int>(gettid());
    for (int i = 0; i < kLabelSlots; ++i) {
      int expected = 0;
      if (g_labelSlots[i].tid.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) {
        index = i;
        return;
      }
    }
  }
};

thread_local SlotHolder t_labelSlot;
thread_local bool t_labelSlotTried = false;

// --- shared timer thread ------------------------------------------------------

// Waits for deadlines and, so that they need no thread of their own, for the
// descriptors others watch (the network watcher's netlink socket): it sleeps
// in ppoll on an eventfd that `schedule` signals. Without an eventfd it falls
// back to a condition variable and watches nothing.
class TimerThread {
 public:
  TimerThread() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void schedule(double deadline, std::function<void()> action) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seq = nextSeq_++;
    heap_.push_back(Entry{deadline, seq, std::move(action)});
    std::push_heap(heap_.begin(), heap_.end(), Later());
    bool earliest = heap_.front().seq == seq;
    startLocked();
    lock.unlock();
    if (earliest) wake();
  }

  bool watch(int fd, std::function<void()> onReadable) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wakeFd_ < 0 || fd < 0) return false;
    watches_.push_back(Watch{fd, std::make_shared<std::function<void()>>(std::move(onReadable))});
    startLocked();
    bool running = started_;
    lock.unlock();
    wake();
    return running;
  }

 private:
  struct Entry {
    double deadline;
    uint64_t seq;
    std::function<void()> action;
  };
  // Equal deadlines keep the order in which they were scheduled.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.deadline > b.deadline || (a.deadline == b.deadline && a.seq > b.seq);
    }
  };

  struct Watch {
    int fd;
    std::shared_ptr<std::function<void()>> onReadable;
  };

  void startLocked() {
    if (started_) return;
    try {
      std::thread(&TimerThread::loop, this).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      NSLog(std::string("[platform] cannot start the dispatch timer thread: ") + e.what());
    }
  }

  void wake() {
    if (wakeFd_ < 0) {
      cv_.notify_one();
      return;
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
  }

  // Sleeps, the lock released, until the deadline (< 0: none), a wake-up or
  // a watched descriptor that has data; runs the watchers of those.
  void sleepLocked(std::unique_lock<std::mutex>& lock, double deadline) {
    if (wakeFd_ < 0) {
      if (deadline < 0) cv_.wait(lock);
      else cv_.wait_until(lock, toTimePoint(deadline));
      return;
    }
    std::vector<pollfd> fds{pollfd{wakeFd_, POLLIN, 0}};
    for (const Watch& w : watches_) fds.push_back(pollfd{w.fd, POLLIN, 0});
    std::vector<Watch> watches = watches_;
    lock.unlock();
    timespec left{};
    if (deadline >= 0) {
      double seconds = std::max(0.0, deadline - monotonicSeconds());
      left.tv_sec = static_cast<time_t>(seconds);
      left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    }
    if (ppoll(fds.data(), fds.size(), deadline < 0 ? nullptr : &left, nullptr) > 0) {
      uint64_t count;
      if (fds[0].revents != 0) {
        ssize_t ignored = ::read(wakeFd_, &count, sizeof count);  // resets the counter
        (void)ignored;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) (*watches[i - 1].onReadable)();
      }
    }
    watches.clear();  // captures are released outside the lock
    lock.lock();
  }

  void loop() {
    nameCurrentThread("wf-timer");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (heap_.empty()) {
        sleepLocked(lock, -1);
        continue;
      }
      double deadline = heap_.front().deadline;
      if (monotonicSeconds() < deadline) {
        sleepLocked(lock, deadline);
        continue;
      }
      std::pop_heap(heap_.begin(), heap_.end(), Later());
      std::function<void()> action = std::move(heap_.back().action);
      heap_.pop_back();
      lock.unlock();
      action();
      action = nullptr;  // captures (queues, blocks) are released outside the lock
      lock.lock();
    }
  }

  const int wakeFd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> heap_;
  std::vector<Watch> watches_;
  uint64_t nextSeq_ = 0;
  bool started_ = false;
};

TimerThread& timerThread() {
  static TimerThread* t = new TimerThread;
  return *t;
}

// --- shared worker pool ------------------------------------------------------

// The name of a pool worker between the blocks of serial queues.
constexpr char kWorkerName[] = "wf-worker";

// How long a `sync` caller waits for a worker to take its queued ticket
// before it asks the pool for one more worker. The workers it waits for are
// mostly blocked in file writes flushed to the disk (a millisecond or more
// each), and the caller is often the game's thread.
constexpr auto kSyncPatience = std::chrono::microseconds(250);

// Up to kEagerThreads threads are made as soon as a ticket finds no idle
// worker. Beyond that the pool grows only when tickets wait and no worker has
// taken one for a while (every worker blocked, say on a block that waits for
// another queued block, or on the network), one thread per check, so that
// blocks waiting on one another cannot starve it while short bursts do not
// spawn a thread per block. Idle workers leave after a while. The SDK's work
// is short and mostly waits; a game wants its processors for itself, and
// every thread costs it a stack and an allocator arena.
class WorkerPool {
 public:
  WorkerPool() = default;

  void submit(std::shared_ptr<PoolTask> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (task->aheadOfPool()) {
      jobs_.push_front(std::move(task));
    } else {
      jobs_.push_back(std::move(task));
    }
    if (idle_ > 0) {
      // Reserve one idle worker for this ticket, so that a second ticket
      // arriving before it wakes does not count on the same worker.
      --idle_;
      ++wakeTokens_;
      lock.unlock();
      cv_.notify_one();
      return;
    }
    if (threads_ < kEagerThreads) {
      spawnLocked();
    } else {
      armStarvationCheckLocked();
    }
  }

  // A caller waits in `sync` for a block whose ticket no worker has taken
  // after kSyncPatience. Waiting on for the starvation check would cost it
  // milliseconds more (a game's thread, during start, say), so one more
  // worker starts now if no worker is on its way to the waiting tickets. The
  // patience spares a thread when a worker was about to take the ticket.
  void callerWaits() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int>(jobs_.size()) > wakeTokens_) spawnLocked();
  }

 private:
  static constexpr int kEagerThreads = 2;
  static constexpr int kMaxThreads = 256;
  static constexpr double kStarvationCheckSeconds = 0.005;
  static constexpr auto kIdleTimeout = std::chrono::seconds(5);

  void spawnLocked() {
    if (threads_ >= kMaxThreads) return;
    try {
      std::thread(&WorkerPool::loop, this).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      // The ticket waits for a worker that becomes free.
      NSLog(std::string("[platform] cannot start a dispatch worker thread: ") + e.what());
    }
  }

  void armStarvationCheckLocked() {
    if (checkArmed_) return;
    checkArmed_ = true;
    takenAtArm_ = taken_;
    scheduleAt(monotonicSeconds() + kStarvationCheckSeconds, [this] { starvationCheck(); });
  }

  // On the timer thread.
  void starvationCheck() {
    std::lock_guard<std::mutex> lock(mutex_);
    checkArmed_ = false;
    if (jobs_.empty()) return;
    if (taken_ == takenAtArm_ && idle_ == 0) spawnLocked();
    armStarvationCheckLocked();
  }

  void loop() {
    nameCurrentThread(kWorkerName);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        std::shared_ptr<PoolTask> job = std::move(jobs_.front());
        jobs_.pop_front();
        ++taken_;
        lock.unlock();
        job->runPoolTicket();
        job.reset();
        lock.lock();
        continue;
      }
      ++idle_;
      if (cv_.wait_for(lock, kIdleTimeout, [this] { return wakeTokens_ > 0; })) {
        --wakeTokens_;  // the submitter already took us off the idle count
        continue;
      }
      --idle_;
      if (jobs_.empty()) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<PoolTask>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
  int wakeTokens_ = 0;
  uint64_t taken_ = 0;  // tickets taken by workers, ever
  uint64_t takenAtArm_ = 0;
  bool checkArmed_ = false;
};

WorkerPool& workerPool() {
  static WorkerPool* p = new WorkerPool;
  return *p;
}

void logReentrantSync(const DispatchQueue& q, const char* what) {
  NSLog("[platform] " + std::string(what) + " onto the queue \"" + q.label() +
        "\" from its own block: run inline to avoid a deadlock");
}

// A sync caller's wait for its turn. `untaken`: the turn waits on a pool
// ticket that no worker had taken when the caller queued.
void awaitTurn(BlockLatch& latch, bool untaken) {
  if (untaken && !latch.waitFor(kSyncPatience)) poolCallerWaits();
  latch.wait();
}

// --- serial queue -------------------------------------------------------------

// Runs on the shared worker pool, one pool ticket at a time: the first block
// queued while the queue is idle submits a ticket, and that ticket runs the
// queue's blocks in order until none is left. So the blocks of one queue never
// overlap and keep their order, while idle queues hold no thread. While a
// worker runs the queue's blocks it carries the queue's label as its thread
// name and queue label (crash reports list both), and gives them back after.
// The pending ticket holds the queue, so a queue with queued blocks lives on
// (as queued work holds its queue on the platform) and is destroyed only when
// idle and unreferenced.
class SerialQueue final : public QueueBase, public PoolTask {
 public:
  explicit SerialQueue(const std::string& label)
      : QueueBase(label, QueueKind::Serial), threadName_(label.empty() ? std::string("wf-serial") : label) {}

  void setAheadOfPool(bool ahead) override { aheadOfPool_.store(ahead); }
  bool aheadOfPool() const override { return aheadOfPool_.load(); }

  void async(DispatchBlock block) override {
    if (!block) return;
    bool submit = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocks_.push_back(std::move(block));
      submit = !scheduled_;
      scheduled_ = true;
    }
    if (submit) submitToPool(std::static_pointer_cast<SerialQueue>(shared_from_this()));
  }

  void sync(DispatchBlock block) override {
    if (!block) return;
    if (current() == this) {
      logReentrantSync(*this, "sync");
      runBlock(block);
      return;
    }
    BlockLatch latch;
    async([&block, &latch] {
      runBlock(block);
      latch.open();
    });
    bool untaken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      untaken = scheduled_ && !ticketRunning_;
    }
    awaitTurn(latch, untaken);
  }

  void barrierAsync(DispatchBlock block) override { async(std::move(block)); }
  void barrierSync(DispatchBlock block) override { sync(std::move(block)); }

  void runPoolTicket() override {
    nameCurrentThread(threadName_);
    setThreadQueueLabel(internedLabel());
    DispatchQueue* previous = exchangeCurrentQueue(this);
    std::deque<DispatchBlock> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    ticketRunning_ = true;
    while (!blocks_.empty()) {
      batch.swap(blocks_);
      lock.unlock();
      while (!batch.empty()) {
        runBlock(batch.front());
        batch.pop_front();
      }
      lock.lock();
    }
    // From here a new block submits a new ticket, which may start on another
    // worker at once: this one touches nothing of the queue's after this.
    scheduled_ = false;
    ticketRunning_ = false;
    lock.unlock();
    exchangeCurrentQueue(previous);
    setThreadQueueLabel(nullptr);
    nameCurrentThread(kWorkerName);
  }

 private:
  const std::string threadName_;
  std::mutex mutex_;
  std::deque<DispatchBlock> blocks_;
  bool scheduled_ = false;  // a ticket is queued or running
  bool ticketRunning_ = false;  // a worker has taken it
  std::atomic<bool> aheadOfPool_{false};
};

// --- concurrent queue ---------------------------------------------------------

// Blocks run on the worker pool. A barrier waits for every earlier block to end
// and holds back every later one. `sync` and `barrierSync` wait for their turn
// in that order and then run on the caller's thread. Each pool ticket holds the
// queue, so the queue lives while any of its blocks is queued or running.
class ConcurrentQueue final : public QueueBase, public PoolTask {
 public:
  explicit ConcurrentQueue(const std::string& label) : QueueBase(label, QueueKind::Concurrent) {}

  void async(DispatchBlock block) override { submit(std::move(block), false); }
  void barrierAsync(DispatchBlock block) override { submit(std::move(block), true); }
  void sync(DispatchBlock block) override { syncInline(block, false); }
  void barrierSync(DispatchBlock block) override { syncInline(block, true); }

  void runPoolTicket() override {
    Ready item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      item = std::move(ready_.front());
      ready_.pop_front();
    }
    DispatchQueue* previous = exchangeCurrentQueue(this);
    setThreadQueueLabel(internedLabel());
    runBlock(item.block);
    item.block = nullptr;
    setThreadQueueLabel(nullptr);
    exchangeCurrentQueue(previous);
    finished(item.barrier);
  }

 private:
  struct Item {
    DispatchBlock block;
    bool barrier = false;
    BlockLatch* waiter = nullptr;  // a sync caller that runs the block itself
  };
  struct Ready {
    DispatchBlock block;
    bool barrier = false;
  };

  void submit(DispatchBlock block, bool barrier) {
    if (!block) return;
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(Item{std::move(block), barrier, nullptr});
    pumpLocked();
  }

  void syncInline(const DispatchBlock& block, bool barrier) {
    if (!block) return;
    if (current() == this) {
      // A plain sync from our own block is an ordinary nested read; a barrier
      // from inside would wait for itself.
      if (barrier) logReentrantSync(*this, "barrierSync");
      runBlock(block);
      return;
    }
    BlockLatch latch;
    bool untaken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(Item{nullptr, barrier, &latch});
      pumpLocked();
      // Each ready block has one ticket in the pool, not yet taken.
      untaken = !ready_.empty();
    }
    awaitTurn(latch, untaken);
    DispatchQueue* previous = exchangeCurrentQueue(this);
    runBlock(block);
    exchangeCurrentQueue(previous);
    finished(barrier);
  }

  void finished(bool barrier) {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    if (barrier) barrierRunning_ = false;
    pumpLocked();
  }

  // Starts what may start, in queue order.
  void pumpLocked() {
    while (!items_.empty() && !barrierRunning_) {
      Item& front = items_.front();
      if (front.barrier && running_ > 0) break;
      ++running_;
      bool barrier = front.barrier;
      if (barrier) barrierRunning_ = true;
      if (front.waiter) {
        front.waiter->open();
      } else {
        ready_.push_back(Ready{std::move(front.block), barrier});
        submitToPool(std::static_pointer_cast<ConcurrentQueue>(shared_from_this()));
      }
      items_.pop_front();
      if (barrier) break;
    }
  }

  std::mutex mutex_;
  std::deque<Item> items_;  // not started yet, in order
  std::deque<Ready> ready_;  // started, waiting for a pool thread
  int running_ = 0;
  bool barrierRunning_ = false;
};

// --- timer --------------------------------------------------------------------

class TimerImpl final : public DispatchTimer {
 public:
  TimerImpl(DispatchQueuePtr queue, double start, double interval, DispatchBlock handler)
      : queue_(std::move(queue)),
        start_(clampDelay(start)),
        interval_(std::isnan(interval) ? 0 : std::min(interval, kMaxDelaySeconds)),
        handler_(std::move(handler)) {}

  void resume() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resumed_ || cancelled_.load()) return;
    resumed_ = true;
    nextDeadline_ = monotonicSeconds() + start_;
    scheduleLocked();
  }

  void cancel() override { cancelled_.store(true); }
  bool isCancelled() const override { return cancelled_.load(); }

 private:
  void scheduleLocked() {
    std::weak_ptr<DispatchTimer> weak = weak_from_this();
    scheduleAt(nextDeadline_, [weak] {
      if (auto t = weak.lock()) static_cast<TimerImpl*>(t.get())->tick();
    });
  }

  // On the timer thread.
  void tick() {
    if (cancelled_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!callPending_ && queue_ && handler_) {
      callPending_ = true;
      std::weak_ptr<DispatchTimer> weak = weak_from_this();
      queue_->async([weak] {
        if (auto t = weak.lock()) static_cast<TimerImpl*>(t.get())->call();
      });
    }
    if (interval_ > 0) {
      // Ticks missed while the machine was busy are skipped, not made up.
      double now = monotonicSeconds();
      nextDeadline_ += interval_;
      if (nextDeadline_ <= now) nextDeadline_ = now + interval_;
      scheduleLocked();
    }
  }

  // On the queue.
  void call() {
    if (!cancelled_.load()) runBlock(handler_);
    std::lock_guard<std::mutex> lock(mutex_);
    callPending_ = false;
  }

  const DispatchQueuePtr queue_;
  const double start_;
  const double interval_;
  const DispatchBlock handler_;
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  bool resumed_ = false;
  bool callPending_ = false;
  double nextDeadline_ = 0;
};

std::mutex& labelMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

DispatchQueue* exchangeCurrentQueue(DispatchQueue* queue) {
  DispatchQueue* previous = t_currentQueue;
  t_currentQueue = queue;
  return previous;
}

// noexcept: an exception other than a platform one ends the process through
// std::terminate at the block, as on the platform, instead of unwinding into
// the queue machinery (or into a caller of sync).
void runBlock(const DispatchBlock& block) noexcept { runGuarded(block); }

const std::string& internLabel(const std::string& label) {
  static std::set<std::string>* labels = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(labelMutex());
  return *labels->insert(label).first;
}

void setThreadQueueLabel(const char* label) {
  if (t_labelSlot.index < 0) {
    if (label == nullptr || t_labelSlotTried) return;
    t_labelSlotTried = true;
    t_labelSlot.claim();
    if (t_labelSlot.index < 0) return;
  }
  g_labelSlots[t_labelSlot.index].label.store(label, std::memory_order_release);
}

void scheduleAt(double deadline, std::function<void()> action) {
  timerThread().schedule(deadline, std::move(action));
}

bool watchDescriptor(int fd, std::function<void()> onReadable) {
  return timerThread().watch(fd, std::move(onReadable));
}

double clampDelay(double seconds) {
  if (std::isnan(seconds) || seconds < 0) return 0;
  return std::min(seconds, kMaxDelaySeconds);
}

void submitToPool(std::shared_ptr<PoolTask> task) { workerPool().submit(std::move(task)); }

void poolCallerWaits() { workerPool().callerWaits(); }

QueueBase::QueueBase(const std::string& label, QueueKind kind) : label_(internLabel(label)), kind_(kind) {}

void QueueBase::after(double seconds, DispatchBlock block) {
  if (!block) return;
  double delay = clampDelay(seconds);
  if (delay <= 0) {
    async(std::move(block));
    return;
  }
  // The queue is held until the block has been handed over, as on the platform.
  scheduleAt(monotonicSeconds() + delay, [self = shared_from_this(), b = std::move(block)]() mutable {
    self->async(std::move(b));
  });
}

void QueueBase::setSpecific(const void* key, void* value) {
  if (key == nullptr) return;
  std::lock_guard<std::mutex> lock(specificMutex_);
  auto it = std::find_if(specifics_.begin(), specifics_.end(), [key](const auto& e) { return e.first == key; });
  if (it != specifics_.end()) {
    if (value) {
      it->second = value;
    } else {
      specifics_.erase(it);
    }
  } else if (value) {
    specifics_.emplace_back(key, value);
  }
}

void* QueueBase::queueSpecific(const void* key) const {
  std::lock_guard<std::mutex> lock(specificMutex_);
  for (const auto& e : specifics_) {
    if (e.first == key) return e.second;
  }
  return nullptr;
}

}  // namespace detail

std::shared_ptr<DispatchQueue> DispatchQueue::create(const std::string& label, QueueKind kind) {
  try {
    if (kind == QueueKind::Concurrent) return std::make_shared<detail::ConcurrentQueue>(label);
    return std::make_shared<detail::SerialQueue>(label);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QueuePriority priority) {
  static std::shared_ptr<DispatchQueue>* queues = [] {
    auto* q = new std::shared_ptr<DispatchQueue>[4];
    q[0] = std::make_shared<detail::ConcurrentQueue>("global.high");
    q[1] = std::make_shared<detail::ConcurrentQueue>("global.default");
    q[2] = std::make_shared<detail::ConcurrentQueue>("global.low");
    q[3] = std::make_shared<detail::ConcurrentQueue>("global.background");
    return q;
  }();
  switch (priority) {
    case QueuePriority::High: return queues[0];
    case QueuePriority::Low: return queues[2];
    case QueuePriority::Background: return queues[3];
    case QueuePriority::Default: break;
  }
  return queues[1];
}

DispatchQueue* DispatchQueue::current() { return detail::t_currentQueue; }

void* DispatchQueue::getSpecific(const void* key) {
  DispatchQueue* q = current();
  return q ? q->queueSpecific(key) : nullptr;
}

struct DispatchSemaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  long value = 0;
  long waiters = 0;
};

DispatchSemaphore::DispatchSemaphore(long value) : state_(new State) { state_->value = value; }

DispatchSemaphore::~DispatchSemaphore() = default;

bool DispatchSemaphore::signal() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->value;
  if (state_->waiters > 0 && state_->value > 0) {
    state_->cv.notify_one();
    return true;
  }
  return false;
}

bool DispatchSemaphore::wait(double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  auto available = [this] { return state_->value > 0; };
  bool got;
  ++state_->waiters;
  if (!std::isnan(timeoutSeconds) && timeoutSeconds < 0) {
    state_->cv.wait(lock, available);
    got = true;
  } else {
    double delay = detail::clampDelay(timeoutSeconds);
    got = state_->cv.wait_until(lock, detail::toTimePoint(monotonicSeconds() + delay), available);
  }
  --state_->waiters;
  if (got) --state_->value;
  return got;
}

std::shared_ptr<DispatchTimer> DispatchTimer::create(DispatchQueuePtr queue, double start, double interval,
                                                     DispatchBlock handler) {
  if (!queue) queue = DispatchQueue::global();
  return std::make_shared<detail::TimerImpl>(std::move(queue), start, interval, std::move(handler));
}

bool threadQueueLabel(int tid, char* buffer, size_t length) {
  if (buffer == nullptr || length == 0 || tid <= 0) return false;
  for (int i = 0; i < detail::kLabelSlots; ++i) {
    if (detail::g_labelSlots[i].tid.load(std::memory_order_acquire) != tid) continue;
    const char* label = detail::g_labelSlots[i].label.load(std::memory_order_acquire);
    if (label == nullptr) return false;
    size_t n = 0;
    while (n + 1 < length && label[n] != '\0') {
      buffer[n] = label[n];
      ++n;
    }
    buffer[n] = '\0';
    return true;
  }
  return false;
}

}  // namespace platform
