#include "platform/runloop.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/console.h"
#include "platform/dispatch_internal.h"
#include "platform/exception.h"

namespace platform {
namespace {

class RunLoopImpl;

// True while the calling thread is inside a turn of the loop (so that a nested
// run does not wait for itself).
thread_local bool t_driving = false;

// Hands the loop back to a stand-in when a host thread ends while it is the
// main thread.
struct HostExitWatch {
  RunLoopImpl* loop = nullptr;
  ~HostExitWatch();
};
thread_local HostExitWatch t_hostExitWatch;

class MainQueue final : public detail::QueueBase {
 public:
  MainQueue() : QueueBase("main-thread", QueueKind::Serial) {}

  void async(DispatchBlock block) override {
    if (block) MainRunLoop::shared().perform(std::move(block));
  }

  void sync(DispatchBlock block) override {
    if (!block) return;
    // The main thread waiting for itself would never wake: run inline, which
    // is also where the block would have run.
    if (current() == this || MainRunLoop::shared().isMainThread()) {
      DispatchQueue* previous = detail::exchangeCurrentQueue(this);
      detail::runBlock(block);
      detail::exchangeCurrentQueue(previous);
      return;
    }
    detail::BlockLatch latch;
    MainRunLoop::shared().perform([&block, &latch] {
      detail::runBlock(block);
      latch.open();
    });
    latch.wait();
  }

  void barrierAsync(DispatchBlock block) override { async(std::move(block)); }
  void barrierSync(DispatchBlock block) override { sync(std::move(block)); }

  const char* labelForThreads() const { return internedLabel(); }
};

MainQueue& mainQueue() {
  static std::shared_ptr<MainQueue>* q = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return **q;
}

struct ObserverEntry {
  uint64_t token;
  uint32_t activities;
  RunLoopObserver observer;
  bool active = true;  // guarded by the loop's callMutex_
};
using ObserverList = std::vector<std::shared_ptr<ObserverEntry>>;

class RunLoopImpl final : public MainRunLoop {
 public:
  RunLoopImpl() {
    std::lock_guard<std::mutex> lock(mutex_);
    startStandInLocked();
  }

  void run() override {
    DriveScope drive(*this);
    notify(kRunLoopEntry);
    for (;;) {
      notify(kRunLoopBeforeTimers);
      notify(kRunLoopBeforeSources);
      drain();
      if (stopRequested()) break;
      if (waitForWork(-1, kHost)) {
        drain();
        if (stopRequested()) break;
      }
    }
    clearStop();
    notify(kRunLoopExit);
  }

  int runOnce(double maxWaitSeconds) override {
    DriveScope drive(*this);
    notify(kRunLoopEntry);
    notify(kRunLoopBeforeTimers);
    notify(kRunLoopBeforeSources);
    int count = drain();
    double wait = detail::clampDelay(maxWaitSeconds);
    if (count == 0 && wait > 0 && waitForWork(wait, kHost)) count += drain();
    clearStop();
    notify(kRunLoopExit);
    return count;
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    cv_.notify_all();
  }

  void perform(DispatchBlock block) override {
    if (!block) return;
    std::unique_lock<std::mutex> lock(mutex_);
    pending_.push_back(std::move(block));
    bool wake = driverWaiting_;
    lock.unlock();
    if (wake) cv_.notify_all();
  }

  void relinquish() override {
    if (!isMainThread()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    startStandInLocked();
  }

  uint64_t addObserver(uint32_t activities, RunLoopObserver observer) override {
    if (!observer) return 0;
    auto entry = std::make_shared<ObserverEntry>();
    entry->activities = activities;
    entry->observer = std::move(observer);
    std::lock_guard<std::mutex> lock(observerMutex_);
    entry->token = nextToken_++;
    auto list = std::make_shared<ObserverList>(*observers_);
    list->push_back(entry);
    observers_ = std::move(list);
    return entry->token;
  }

  void removeObserver(uint64_t token) override {
    std::shared_ptr<ObserverEntry> removed;
    {
      std::lock_guard<std::mutex> lock(observerMutex_);
      auto list = std::make_shared<ObserverList>();
      for (const auto& e : *observers_) {
        if (e->token == token) {
          removed = e;
        } else {
          list->push_back(e);
        }
      }
      observers_ = std::move(list);
    }
    if (!removed) return;
    // Once this returns the observer is not called again, so its owner may
    // go away: wait out a call in progress, unless it is the caller itself.
    std::unique_lock<std::mutex> lock(callMutex_);
    removed->active = false;
    if (callingThread_ != std::this_thread::get_id()) {
      callCv_.wait(lock, [&] { return calling_ != removed.get(); });
    }
  }

  bool isMainThread() const override { return mainId_.load() == std::this_thread::get_id(); }
  std::thread::id mainThreadId() const override { return mainId_.load(); }
  int mainThreadTid() const override { return mainTid_.load(); }

  void hostThreadEnding() {
    // The process's first thread ends only with the process: no hand-back
    // then, so nothing is started during exit.
    if (gettid() == getpid()) return;
    relinquish();
  }

 private:
  enum Driver { kHost, kStandIn };

  // Makes the calling thread the driver for the length of one run/runOnce.
  class DriveScope {
   public:
    explicit DriveScope(RunLoopImpl& loop) : loop_(loop), nested_(t_driving) {
      if (nested_) return;
      {
        // A running stand-in sees the new generation and leaves after its pass.
        std::lock_guard<std::mutex> lock(loop_.mutex_);
        ++loop_.generation_;
        loop_.cv_.notify_all();
      }
      loop_.driveMutex_.lock();
      loop_.becomeMain();
      t_driving = true;
      t_hostExitWatch.loop = &loop_;
    }
    ~DriveScope() {
      if (nested_) return;
      t_driving = false;
      loop_.driveMutex_.unlock();
    }
    DriveScope(const DriveScope&) = delete;
    DriveScope& operator=(const DriveScope&) = delete;

   private:
    RunLoopImpl& loop_;
    bool nested_;
  };

  void becomeMain() {
    mainId_.store(std::this_thread::get_id());
    mainTid_.store(static_cast<int>(gettid()));
  }

  void startStandInLocked() {
    uint64_t generation = generation_;
    try {
      std::thread(&RunLoopImpl::standInMain, this, generation).detach();
    } catch (const std::system_error& e) {
      NSLog(std::string("[platform] cannot start the main run loop thread: ") + e.what());
    }
  }

  bool standInReplaced(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_ != generation;
  }

  void standInMain(uint64_t generation) {
    pthread_setname_np(pthread_self(), "wf-main");
    std::lock_guard<std::mutex> drive(driveMutex_);
    if (standInReplaced(generation)) return;
    becomeMain();
    t_driving = true;
    notify(kRunLoopEntry);
    for (;;) {
      notify(kRunLoopBeforeTimers);
      notify(kRunLoopBeforeSources);
      drain();
      if (standInReplaced(generation)) break;
      if (waitForWork(-1, kStandIn, generation)) {
        drain();
        if (standInReplaced(generation)) break;
      }
    }
    notify(kRunLoopExit);
    t_driving = false;
  }

  bool stopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  void clearStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }

  // Sleeps until work arrives, a stop (host) or a host claim (stand-in), or the
  // time is up (negative: no limit). Returns false when there was no reason to
  // sleep, in which case no waiting activity is reported.
  bool waitForWork(double seconds, Driver driver, uint64_t generation = 0) {
    auto wake = [&] {
      if (!pending_.empty()) return true;
      return driver == kHost ? stop_ : generation_ != generation;
    };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (wake()) return false;
    }
    notify(kRunLoopBeforeWaiting);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      driverWaiting_ = true;
      if (seconds < 0) {
        cv_.wait(lock, wake);
      } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        cv_.wait_until(lock, deadline, wake);
      }
      driverWaiting_ = false;
    }
    notify(kRunLoopAfterWaiting);
    return true;
  }

  // Runs the blocks queued so far, in order; later ones wait for the next pass.
  int drain() {
    std::deque<DispatchBlock> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(pending_);
    }
    if (batch.empty()) return 0;
    MainQueue& queue = mainQueue();
    DispatchQueue* previous = detail::exchangeCurrentQueue(&queue);
    detail::setThreadQueueLabel(queue.labelForThreads());
    int count = 0;
    for (auto& block : batch) {
      detail::runBlock(block);
      block = nullptr;
      ++count;
    }
    detail::setThreadQueueLabel(nullptr);
    detail::exchangeCurrentQueue(previous);
    return count;
  }

  void notify(RunLoopActivity activity) {
    std::shared_ptr<const ObserverList> list;
    {
      std::lock_guard<std::mutex> lock(observerMutex_);
      list = observers_;
    }
    for (const auto& e : *list) {
      if ((e->activities & activity) == 0) continue;
      const ObserverEntry* outer;  // an observer that ran a nested turn
      {
        std::lock_guard<std::mutex> lock(callMutex_);
        if (!e->active) continue;
        outer = calling_;
        calling_ = e.get();
        callingThread_ = std::this_thread::get_id();
      }
      const RunLoopObserver& observer = e->observer;
      detail::runBlock([&observer, activity] { observer(activity); });
      {
        std::lock_guard<std::mutex> lock(callMutex_);
        calling_ = outer;
        if (!outer) callingThread_ = std::thread::id();
        callCv_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<DispatchBlock> pending_;
  bool stop_ = false;
  bool driverWaiting_ = false;
  uint64_t generation_ = 0;  // changes whenever the stand-in must leave

  // Held by the thread inside a turn, so that one thread drives at a time.
  std::mutex driveMutex_;
  std::atomic<std::thread::id> mainId_{};
  std::atomic<int> mainTid_{0};

  std::mutex observerMutex_;
  std::shared_ptr<const ObserverList> observers_ = std::make_shared<ObserverList>();
  uint64_t nextToken_ = 1;

  // The observer being called and the thread calling it, so that a removal
  // can wait for that call to end.
  std::mutex callMutex_;
  std::condition_variable callCv_;
  const ObserverEntry* calling_ = nullptr;
  std::thread::id callingThread_;
};

HostExitWatch::~HostExitWatch() {
  if (loop != nullptr && loop->isMainThread()) loop->hostThreadEnding();
}

}  // namespace

MainRunLoop& MainRunLoop::shared() {
  static RunLoopImpl* loop = new RunLoopImpl;
  return *loop;
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static std::shared_ptr<DispatchQueue>* q = new std::shared_ptr<DispatchQueue>(
      std::static_pointer_cast<DispatchQueue>(mainQueue().shared_from_this()));
  return *q;
}

}  // namespace platform

extern "C" int platform_mainRunLoopRunOnce(double maxWaitSeconds) {
  if (!(maxWaitSeconds >= 0)) maxWaitSeconds = 0;
  return platform::MainRunLoop::shared().runOnce(maxWaitSeconds);
}
