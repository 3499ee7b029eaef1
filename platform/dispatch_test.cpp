#include "platform/dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch_internal.h"
#include "platform/testing/test_latch.h"

namespace platform {
namespace {

using testing::TestLatch;
using testing::waitUntil;

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool threadAlive(int tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Records events from several threads in the order they happen.
class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// --- serial queues ------------------------------------------------------------

TEST(SerialQueue, RunsBlocksOneAtATimeInSubmissionOrder) {
  auto q = DispatchQueue::create("wf.test.order");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  std::vector<std::vector<int>> seen(kProducers);  // touched only on q
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        q->async([&, p, i] {
          if (active.fetch_add(1) != 0) overlapped = true;
          seen[p].push_back(i);
          active.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  q->sync([] {});
  EXPECT_FALSE(overlapped.load());
  for (int p = 0; p < kProducers; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

TEST(SerialQueue, WorkerThreadCarriesLabelCutTo15Bytes) {
  const std::string label = "com.wrenfall.thread-name-test";
  auto q = DispatchQueue::create(label);
  char name[32] = {};
  std::atomic<int> tid{0};
  DispatchQueue* current = nullptr;
  TestLatch running;
  TestLatch release;
  q->async([&] {
    pthread_getname_np(pthread_self(), name, sizeof name);
    current = DispatchQueue::current();
    tid = static_cast<int>(gettid());
    running.countDown();
    release.wait();
  });
  ASSERT_TRUE(running.wait());

  // The full label is readable from another thread while the worker runs the
  // queue's block.
  char buffer[64];
  ASSERT_TRUE(threadQueueLabel(tid, buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), label);
  char small[5];
  ASSERT_TRUE(threadQueueLabel(tid, small, sizeof small));
  EXPECT_EQ(std::string(small), "com.");
  release.countDown();
  q->sync([] {});
  EXPECT_EQ(std::string(name), label.substr(0, 15));
  EXPECT_EQ(current, q.get());
  EXPECT_EQ(DispatchQueue::current(), nullptr);

  // The worker is the pool's again once the queue has no work: it neither
  // carries the label nor answers for the queue.
  EXPECT_TRUE(waitUntil([&] { return !threadQueueLabel(tid, buffer, sizeof buffer); }));
  EXPECT_FALSE(threadQueueLabel(tid, nullptr, 10));
  EXPECT_FALSE(threadQueueLabel(tid, buffer, 0));
  EXPECT_FALSE(threadQueueLabel(static_cast<int>(gettid()), buffer, sizeof buffer));
}

TEST(SerialQueue, SyncFromAnotherThreadRunsOnTheQueueAfterEarlierBlocks) {
  auto q = DispatchQueue::create("wf.test.sync");
  TestLatch release;
  EventLog log;
  std::thread::id worker;
  q->async([&] {
    worker = std::this_thread::get_id();
    release.wait();
    log.add("async");
  });
  std::thread caller([&] {
    q->sync([&] {
      EXPECT_EQ(std::this_thread::get_id(), worker);
      EXPECT_TRUE(q->isCurrent());
      log.add("sync");
    });
    log.add("returned");
  });
  release.countDown();
  caller.join();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"async", "sync", "returned"}));
}

TEST(SerialQueue, SyncFromItsOwnBlockRunsInlineInsteadOfDeadlocking) {
  auto q = DispatchQueue::create("wf.test.reentrant");
  std::vector<std::string> order;
  q->sync([&] {
    order.push_back("outer");
    q->sync([&] { order.push_back("inner"); });
    q->barrierSync([&] { order.push_back("inner barrier"); });
    order.push_back("outer end");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "inner barrier", "outer end"}));
}

// A queue that is gone holds no thread, whichever thread lets go of the last
// reference: the worker that ran it no longer carries its label (it went back
// to the pool, or ended).
TEST(SerialQueue, WorkerIsFreedWhenQueueIsDestroyed) {
  struct Case {
    const char* name;
    bool lastReferenceInBlock;
  };
  for (const Case& c : {Case{"released by caller", false}, Case{"released by own block", true}}) {
    SCOPED_TRACE(c.name);
    auto q = DispatchQueue::create("wf.test.exit");
    std::weak_ptr<DispatchQueue> weak = q;
    std::atomic<int> tid{0};
    TestLatch ran;
    // Outlives the worker, which may still be leaving go.wait() when the
    // branch below ends.
    TestLatch go;
    if (c.lastReferenceInBlock) {
      q->async([&, keep = q] {
        go.wait();
        tid = static_cast<int>(gettid());
        ran.countDown();
      });
      q.reset();
      go.countDown();
    } else {
      q->sync([&] { tid = static_cast<int>(gettid()); });
      ran.countDown();
      q.reset();
    }
    ASSERT_TRUE(ran.wait());
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    char label[32];
    EXPECT_TRUE(waitUntil([&] { return !threadAlive(tid) || !threadQueueLabel(tid, label, sizeof label); }));
  }
}

// Idle serial queues hold no thread of their own: many of them, each used,
// cost the process no more threads than one.
TEST(SerialQueue, IdleQueuesShareThePoolsThreads) {
  DispatchQueue::create("wf.test.share.warm")->sync([] {});
  const int before = threadCount();
  std::vector<DispatchQueuePtr> queues;
  for (int i = 0; i < 32; ++i) {
    queues.push_back(DispatchQueue::create("wf.test.share." + std::to_string(i)));
    queues.back()->sync([] {});
  }
  EXPECT_LE(threadCount() - before, 2);
}

TEST(SerialQueue, PendingBlocksKeepTheQueueAliveAndStillRun) {
  auto q = DispatchQueue::create("wf.test.pending");
  std::weak_ptr<DispatchQueue> weak = q;
  TestLatch gate;
  std::atomic<int> ran{0};
  q->async([&] { gate.wait(); });
  for (int i = 0; i < 10; ++i) q->async([&] { ++ran; });
  q.reset();
  EXPECT_FALSE(weak.expired());
  gate.countDown();
  EXPECT_TRUE(waitUntil([&] { return ran.load() == 10 && weak.expired(); }));
}

// --- concurrent queues ----------------------------------------------------------

TEST(ConcurrentQueue, RunsBlocksAtTheSameTime) {
  auto q = DispatchQueue::create("wf.test.parallel", QueueKind::Concurrent);
  // Each block waits for all the others: only possible when they overlap.
  constexpr int kBlocks = 8;
  TestLatch allRunning(kBlocks);
  TestLatch done(kBlocks);
  std::atomic<int> met{0};
  for (int i = 0; i < kBlocks; ++i) {
    q->async([&] {
      allRunning.countDown();
      if (allRunning.wait()) ++met;
      done.countDown();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(met.load(), kBlocks);
}

TEST(ConcurrentQueue, BarrierWaitsForEarlierBlocksAndRunsAlone) {
  auto q = DispatchQueue::create("wf.test.barrier", QueueKind::Concurrent);
  std::atomic<int> readers{0};
  std::atomic<bool> barrierRunning{false};
  std::atomic<int> violations{0};
  std::atomic<int> readsDone{0};
  constexpr int kRounds = 20;
  constexpr int kReadersPerRound = 6;
  TestLatch done(kRounds * (kReadersPerRound + 1));
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kReadersPerRound; ++i) {
      q->async([&] {
        ++readers;
        if (barrierRunning) ++violations;
        std::this_thread::yield();
        ++readsDone;
        --readers;
        done.countDown();
      });
    }
    int expectedReads = (round + 1) * kReadersPerRound;
    q->barrierAsync([&, expectedReads] {
      barrierRunning = true;
      if (readers.load() != 0) ++violations;
      if (readsDone.load() != expectedReads) ++violations;
      std::this_thread::yield();
      if (readers.load() != 0) ++violations;
      barrierRunning = false;
      done.countDown();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(violations.load(), 0);
}

// The key-value store's rule: a read issued after a write on the same thread
// sees that write.
TEST(ConcurrentQueue, SyncSeesEveryBarrierQueuedBeforeIt) {
  auto q = DispatchQueue::create("wf.test.rw", QueueKind::Concurrent);
  int value = 0;  // written in barriers, read in plain blocks
  for (int i = 1; i <= 200; ++i) {
    q->barrierAsync([&value, i] { value = i; });
    int seen = -1;
    q->sync([&] { seen = value; });
    ASSERT_EQ(seen, i);
  }
}

TEST(ConcurrentQueue, SyncRunsOnTheCallersThreadAfterARunningBarrier) {
  auto q = DispatchQueue::create("wf.test.syncbarrier", QueueKind::Concurrent);
  TestLatch release;
  std::atomic<bool> barrierDone{false};
  q->barrierAsync([&] {
    release.wait();
    barrierDone = true;
  });
  std::thread::id ranOn;
  bool sawBarrier = false;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.countDown();
  });
  for (bool barrier : {false, true}) {
    SCOPED_TRACE(barrier ? "barrierSync" : "sync");
    auto block = [&] {
      ranOn = std::this_thread::get_id();
      sawBarrier = barrierDone.load();
      EXPECT_TRUE(q->isCurrent());
    };
    if (barrier) {
      q->barrierSync(block);
    } else {
      q->sync(block);
    }
    EXPECT_TRUE(sawBarrier);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }
  releaser.join();
}

TEST(ConcurrentQueue, SyncFromItsOwnBlockDoesNotDeadlock) {
  auto q = DispatchQueue::create("wf.test.nested", QueueKind::Concurrent);
  TestLatch done;
  std::atomic<int> steps{0};
  q->async([&] {
    q->barrierAsync([] {});  // a barrier pending behind the running block
    q->sync([&] { ++steps; });
    ++steps;
    done.countDown();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(steps.load(), 2);
}

TEST(GlobalQueue, IsOneConcurrentQueuePerPriority) {
  for (auto p : {QueuePriority::High, QueuePriority::Default, QueuePriority::Low, QueuePriority::Background}) {
    SCOPED_TRACE(static_cast<int>(p));
    auto q = DispatchQueue::global(p);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q, DispatchQueue::global(p));
    EXPECT_EQ(q->kind(), QueueKind::Concurrent);
    DispatchQueue* seen = nullptr;
    q->sync([&] { seen = DispatchQueue::current(); });
    EXPECT_EQ(seen, q.get());
  }
  EXPECT_NE(DispatchQueue::global(QueuePriority::High), DispatchQueue::global(QueuePriority::Low));
}

// Blocks that wait on each other must not starve the shared pool.
TEST(GlobalQueue, PoolGrowsWhenEveryWorkerIsBlocked) {
  constexpr int kBlocks = 32;
  TestLatch allRunning(kBlocks);
  TestLatch done(kBlocks);
  std::atomic<int> met{0};
  for (int i = 0; i < kBlocks; ++i) {
    DispatchQueue::global(i % 2 ? QueuePriority::Low : QueuePriority::Default)->async([&] {
      allRunning.countDown();
      if (allRunning.wait()) ++met;
      done.countDown();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(met.load(), kBlocks);
}

// --- queue-specific values ------------------------------------------------------

TEST(QueueSpecific, IsReadFromTheQueueTheCallerRunsOn) {
  static const char kKey = 0;
  static const char kOtherKey = 0;
  int marker = 0;
  auto serial = DispatchQueue::create("wf.test.specific");
  auto concurrent = DispatchQueue::create("wf.test.specific.c", QueueKind::Concurrent);
  auto plain = DispatchQueue::create("wf.test.plain");
  serial->setSpecific(&kKey, &marker);
  concurrent->setSpecific(&kKey, &serial);

  EXPECT_EQ(DispatchQueue::getSpecific(&kKey), nullptr);
  EXPECT_EQ(serial->queueSpecific(&kKey), &marker);
  EXPECT_EQ(serial->queueSpecific(&kOtherKey), nullptr);

  void* onSerial = nullptr;
  void* onPlain = reinterpret_cast<void*>(1);
  void* nested = nullptr;
  void* afterNested = nullptr;
  serial->sync([&] {
    onSerial = DispatchQueue::getSpecific(&kKey);
    concurrent->sync([&] { nested = DispatchQueue::getSpecific(&kKey); });
    afterNested = DispatchQueue::getSpecific(&kKey);
  });
  plain->sync([&] { onPlain = DispatchQueue::getSpecific(&kKey); });
  EXPECT_EQ(onSerial, &marker);
  EXPECT_EQ(nested, &serial);
  EXPECT_EQ(afterNested, &marker);
  EXPECT_EQ(onPlain, nullptr);

  serial->setSpecific(&kKey, nullptr);
  EXPECT_EQ(serial->queueSpecific(&kKey), nullptr);
}

// --- after ------------------------------------------------------------------------

TEST(After, RunsBlocksByDeadlineThenSubmissionOrder) {
  auto q = DispatchQueue::create("wf.test.after");
  // The timer thread starts on first use; started beforehand, it does not
  // stretch the gap between the submissions below.
  TestLatch warm(1);
  q->after(0, [&] { warm.countDown(); });
  ASSERT_TRUE(warm.wait());
  struct Submission {
    const char* name;
    double delay;
    // The deadline lies between the clock before the call plus the delay
    // and the clock after it plus the delay.
    double before = 0, after = 0;
    std::atomic<double> ran{0};
  } submissions[] = {{"c", 0.4}, {"a1", 0.1}, {"a2", 0.1}, {"b", 0.25}, {"now", 0}};
  EventLog log;
  TestLatch done(static_cast<int>(std::size(submissions)));
  for (Submission& s : submissions) {
    s.before = monotonicSeconds();
    q->after(s.delay, [&] {
      s.ran = monotonicSeconds();
      log.add(s.name);
      done.countDown();
    });
    s.after = monotonicSeconds();
  }
  ASSERT_TRUE(done.wait());
  // Checked against the deadlines the calls can have given, not against a
  // fixed order: on a loaded or instrumented build a submission can come
  // more than the 150 ms between two deadlines after the one before it. When
  // the submissions are quick this is exactly now, a1, a2, b, c; a2 never
  // runs before a1 (same delay, later submission).
  const std::vector<std::string> order = log.events();
  ASSERT_EQ(order.size(), std::size(submissions));
  auto find = [&](const std::string& name) -> const Submission& {
    return *std::find_if(std::begin(submissions), std::end(submissions),
                         [&](const Submission& s) { return name == s.name; });
  };
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    const Submission& x = find(order[i]);
    const Submission& y = find(order[i + 1]);
    EXPECT_LE(x.before + x.delay, y.after + y.delay) << x.name << " ran before " << y.name;
  }
  for (const Submission& s : submissions) EXPECT_GE(s.ran.load(), s.before + s.delay) << s.name << " ran early";
}

TEST(After, SharesOneTimerThreadAndHoldsItsQueue) {
  auto q = DispatchQueue::create("wf.test.after.many");
  std::weak_ptr<DispatchQueue> weak = q;
  q->after(0.001, [] {});  // the timer thread exists from here on
  q->sync([] {});
  int before = threadCount();
  constexpr int kBlocks = 200;
  TestLatch done(kBlocks);
  for (int i = 0; i < kBlocks; ++i) q->after(0.05 + i * 0.0001, [&] { done.countDown(); });
  int during = threadCount();
  q.reset();
  EXPECT_FALSE(weak.expired());  // pending blocks keep it
  ASSERT_TRUE(done.wait());
  EXPECT_LE(during - before, 2);
}

// The network watcher's socket is watched by the timer thread: a readable
// descriptor reaches its watcher there, every time, with no thread added,
// and deadlines are still kept while a descriptor is watched.
TEST(After, WatchedDescriptorsShareTheTimerThread) {
  auto q = DispatchQueue::create("wf.test.after.watch");
  TestLatch timerReady(1);
  q->after(0.001, [&] { timerReady.countDown(); });
  ASSERT_TRUE(timerReady.wait());
  const int before = threadCount();

  struct Seen {
    std::mutex m;
    std::vector<std::string> threads;
    TestLatch first{1}, second{1};
  };
  auto seen = std::make_shared<Seen>();
  // Watched for the life of the process, so never closed: a reused number
  // would hand another test's descriptor to this watcher.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::detail::watchDescriptor(fd, [fd, seen] {
    uint64_t count;
    if (::read(fd, &count, sizeof count) != sizeof count) return;
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(seen->m);
    seen->threads.push_back(name);
    (seen->threads.size() == 1 ? seen->first : seen->second).countDown();
  }));
  for (TestLatch* readable : {&seen->first, &seen->second}) {
    TestLatch deadline(1);
    q->after(0.02, [&] { deadline.countDown(); });
    EXPECT_TRUE(deadline.wait());
    uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(readable->wait());
  }
  std::lock_guard<std::mutex> lock(seen->m);
  EXPECT_EQ(seen->threads, (std::vector<std::string>{"wf-timer", "wf-timer"}));
  EXPECT_EQ(threadCount(), before);
}

TEST(After, OutOfRangeDelaysAreSafe) {
  auto q = DispatchQueue::create("wf.test.after.range");
  TestLatch done(2);
  q->after(std::nan(""), [&] { done.countDown(); });  // as "now"
  q->after(-5, [&] { done.countDown(); });
  q->after(1e300, [] { ADD_FAILURE() << "ran"; });  // far future, no overflow
  q->after(INFINITY, [] { ADD_FAILURE() << "ran"; });
  EXPECT_TRUE(done.wait());
}

// --- semaphores -----------------------------------------------------------------

TEST(Semaphore, WaitReturnsWhetherAPermitCame) {
  struct Case {
    const char* name;
    long initial;
    int signalsBefore;
    double timeout;
    bool expected;
  };
  const Case cases[] = {
      {"no permit, times out", 0, 0, 0.02, false},
      {"no permit, only tries", 0, 0, 0, false},
      {"NaN counts as trying", 0, 0, std::nan(""), false},
      {"initial permit", 1, 0, 0, true},
      {"signalled before", 0, 1, 0.02, true},
      {"negative start needs extra signals", -1, 1, 0, false},
      {"negative start satisfied", -1, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSemaphore s(c.initial);
    for (int i = 0; i < c.signalsBefore; ++i) EXPECT_FALSE(s.signal());
    double begin = monotonicSeconds();
    EXPECT_EQ(s.wait(c.timeout), c.expected);
    if (!c.expected && c.timeout > 0) {
      EXPECT_GE(monotonicSeconds() - begin, c.timeout * 0.9);
    }
  }
}

TEST(Semaphore, SignalWakesAWaiterOnAnotherThread) {
  DispatchSemaphore s(0);
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = s.wait(); });
  ASSERT_TRUE(waitUntil([&] {
    // signal() reports true only once the waiter is really waiting.
    return s.signal() || got.load();
  }));
  waiter.join();
  EXPECT_TRUE(got.load());
}

// --- timers -----------------------------------------------------------------------

TEST(Timer, RepeatsUntilCancelledAndNeverAfter) {
  auto q = DispatchQueue::create("wf.test.timer");
  std::atomic<int> calls{0};
  TestLatch three;
  DispatchTimerPtr timer;
  timer = DispatchTimer::create(q, 0.001, 0.002, [&] {
    if (++calls == 3) {
      timer->cancel();
      three.countDown();
    }
  });
  EXPECT_EQ(calls.load(), 0);  // created suspended
  timer->resume();
  timer->resume();  // a second resume does not add a second schedule
  ASSERT_TRUE(three.wait());
  EXPECT_TRUE(timer->isCancelled());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  q->sync([] {});
  EXPECT_EQ(calls.load(), 3);
}

TEST(Timer, OneShotFiresOnceAndCancelledBeforeResumeNever) {
  auto q = DispatchQueue::create("wf.test.oneshot");
  std::atomic<int> oneShot{0};
  std::atomic<int> cancelled{0};
  auto once = DispatchTimer::create(q, 0.005, 0, [&] { ++oneShot; });
  auto never = DispatchTimer::create(q, 0.005, 0.005, [&] { ++cancelled; });
  never->cancel();
  never->resume();
  once->resume();
  ASSERT_TRUE(waitUntil([&] { return oneShot.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  q->sync([] {});
  EXPECT_EQ(oneShot.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);
}

TEST(Timer, StopsWhenItsLastReferenceGoes) {
  auto q = DispatchQueue::create("wf.test.timer.drop");
  std::atomic<int> calls{0};
  auto timer = DispatchTimer::create(q, 0, 0.002, [&] { ++calls; });
  timer->resume();
  ASSERT_TRUE(waitUntil([&] { return calls.load() >= 1; }));
  timer.reset();
  q->sync([] {});
  int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  q->sync([] {});
  EXPECT_EQ(calls.load(), after);
}

// A slow handler on a concurrent queue must not run twice at once.
TEST(Timer, CallsNeverOverlapOnAConcurrentQueue) {
  auto q = DispatchQueue::create("wf.test.timer.c", QueueKind::Concurrent);
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
  auto timer = DispatchTimer::create(q, 0, 0.001, [&] {
    if (active.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++calls;
    active.fetch_sub(1);
  });
  timer->resume();
  ASSERT_TRUE(waitUntil([&] { return calls.load() >= 5; }));
  timer->cancel();
  q->barrierSync([] {});  // a call already running completes first
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace platform
