/*
 * Drives the queue with real worker threads and checks order, limits, cancellation, refusal and
 * lifetime from the outside. Blocks append names to a shared Recorder or touch atomics; the test
 * thread waits for the queue or an operation and then compares the results. Where operations must
 * be queued before an earlier one lets them start, the queue is suspended or its single slot is
 * held. The short sleeps serve checks that something does not happen.
 */
#include "platform/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/testing/test_latch.h"

namespace platform {
namespace {

using testing::TestLatch;
using testing::waitUntil;

// Collects events from pool threads under a mutex; events() returns a copy, so the comparison
// works on a fixed list.
class Recorder {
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

std::shared_ptr<BlockOperation> recording(Recorder& r, std::string name) {
  return BlockOperation::create([&r, name] { r.add(name); });
}

// An asynchronous operation in the style of the report operations: its own
// flags, start() returns at once, the work finishes later on another thread.
class AsyncOperation : public Operation {
 public:
  bool isAsynchronous() const override { return true; }
  bool isExecuting() const override { return executing_.load(); }
  bool isFinished() const override { return finished_.load(); }

  // Returns with executing_ set and without finishing, so the slot stays taken until finish() is
  // called. The announced key matches none that didChangeValueForKey acts on, and the queue counts
  // its slots without it.
  void start() override {
    if (isCancelled()) {
      finish();
      return;
    }
    willChangeValueForKey("isExcuting");  // the spelling such operations use
    executing_ = true;
    didChangeValueForKey("isExcuting");
    started.countDown();
  }
  // Replaces the base version because the getters read this class's flags. Both flags change
  // before the announcements, since the one for "isFinished" re-reads isFinished() and is ignored
  // while that is false.
  void finish() override {
    willChangeValueForKey("isExecuting");
    willChangeValueForKey("isFinished");
    executing_ = false;
    finished_ = true;
    didChangeValueForKey("isExecuting");
    didChangeValueForKey("isFinished");
  }

  TestLatch started;

 private:
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
};

TEST(OperationQueue, SerialQueueRunsOperationsOneAtATimeInOrder) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Recorder r;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 20; ++i) {
    queue.addOperationWithBlock([&, i] {
      // fetch_add returns the count before the increment, so anything but 0 means another block
      // was inside at that moment.
      if (active.fetch_add(1) != 0) overlapped = true;
      r.add(std::to_string(i));
      active.fetch_sub(1);
    });
  }
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue.operationCount(), 0u);
  EXPECT_FALSE(overlapped.load());
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(r.events(), expected);
}

class MaxConcurrency : public ::testing::TestWithParam<int> {};

// Operations hold their slot until the limit is reached; had the queue run
// more at once, the count would pass the limit.
TEST_P(MaxConcurrency, RunsUpToTheLimitAndNoMore) {
  const int limit = GetParam();
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(limit);
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  for (int i = 0; i < limit * 3; ++i) {
    queue.addOperationWithBlock([&] {
      int now = active.fetch_add(1) + 1;
      int seen = most.load();
      // Raises most to now unless another thread has stored as much or more; a failed exchange
      // reloads seen. With now 2 and seen 1, losing to a thread that stored 3 ends the loop.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // The time limit turns a limit that is never reached into a failed comparison below instead
      // of a hang.
      waitUntil([&] { return most.load() >= limit; }, std::chrono::seconds(5));
      active.fetch_sub(1);
    });
  }
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(most.load(), limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, MaxConcurrency, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return "Max" + std::to_string(info.param); });

TEST(OperationQueue, HighestPriorityReadyOperationStartsFirst) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  // Suspended while filling, so that all six are candidates in the first pass; with a single slot,
  // the recorded order is then the start order.
  queue.setSuspended(true);
  Recorder r;
  struct Item {
    const char* name;
    OperationQueuePriority priority;
  };
  const Item items[] = {{"low", OperationQueuePriority::Low},
                        {"normal1", OperationQueuePriority::Normal},
                        {"veryhigh", OperationQueuePriority::VeryHigh},
                        {"high", OperationQueuePriority::High},
                        {"normal2", OperationQueuePriority::Normal},
                        {"verylow", OperationQueuePriority::VeryLow}};
  for (const Item& item : items) {
    auto op = recording(r, item.name);
    op->setQueuePriority(item.priority);
    ASSERT_TRUE(queue.addOperation(op));
  }
  EXPECT_TRUE(queue.isSuspended());
  EXPECT_EQ(queue.operationCount(), 6u);
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(r.events(), (std::vector<std::string>{"veryhigh", "high", "normal1", "normal2", "low", "verylow"}));
}

TEST(OperationQueue, DependenciesHoldOperationsBackAcrossQueues) {
  OperationQueue queue;  // concurrent: only the dependencies order them
  OperationQueue other;
  Recorder r;
  auto a = recording(r, "a");
  auto b = recording(r, "b");
  auto c = recording(r, "c");
  auto d = recording(r, "d");
  // The chain runs a, b, c, d with b in the other queue, so it crosses queues twice: a's finish
  // wakes b there, and b's finish wakes c back here.
  c->addDependency(b);
  b->addDependency(a);
  d->addDependency(c);
  d->addDependency(c);  // duplicates and self are ignored
  d->addDependency(d);
  EXPECT_EQ(d->dependencies().size(), 1u);
  EXPECT_FALSE(c->isReady());
  ASSERT_TRUE(queue.addOperation(d));
  ASSERT_TRUE(queue.addOperation(c));
  ASSERT_TRUE(other.addOperation(b));
  ASSERT_TRUE(queue.addOperation(a));
  d->waitUntilFinished();
  EXPECT_EQ(r.events(), (std::vector<std::string>{"a", "b", "c", "d"}));
  queue.waitUntilAllOperationsAreFinished();
  other.waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, RemovedDependencyNoLongerHoldsBack) {
  OperationQueue queue;
  Recorder r;
  auto never = recording(r, "never");  // not queued: never finishes
  auto op = recording(r, "op");
  op->addDependency(never);
  ASSERT_TRUE(queue.addOperation(op));
  EXPECT_EQ(queue.operationCount(), 1u);
  // Removing the dependency makes the queue examine op again, and that pass is what starts it.
  op->removeDependency(never);
  op->waitUntilFinished();
  EXPECT_EQ(r.events(), (std::vector<std::string>{"op"}));
}

TEST(OperationQueue, CancelledOperationsFinishWithoutRunningTheirWork) {
  OperationQueue queue;
  queue.setSuspended(true);
  Recorder r;
  std::atomic<int> completions{0};
  auto first = recording(r, "first");
  auto second = recording(r, "second");
  second->addDependency(first);  // cancelled dependencies still release it
  auto async = std::make_shared<AsyncOperation>();
  for (auto op : std::vector<OperationPtr>{first, second, async}) {
    op->setCompletionBlock([&] { ++completions; });
    ASSERT_TRUE(queue.addOperation(op));
  }
  queue.cancelAllOperations();
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(r.events().empty());
  // Cancelled operations still announce that they have finished, so their completion blocks run
  // although their work does not.
  EXPECT_EQ(completions.load(), 3);
  for (auto op : std::vector<OperationPtr>{first, second, async}) {
    EXPECT_TRUE(op->isCancelled());
    EXPECT_TRUE(op->isFinished());
    EXPECT_FALSE(op->isExecuting());
  }
  EXPECT_FALSE(async->started.isOpen());
}

TEST(OperationQueue, AsynchronousOperationHoldsItsSlotUntilItFinishes) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  auto upload = std::make_shared<AsyncOperation>();
  std::atomic<bool> nextRan{false};
  std::atomic<int> completions{0};
  upload->setCompletionBlock([&] { ++completions; });
  ASSERT_TRUE(queue.addOperation(upload));
  queue.addOperationWithBlock([&] { nextRan = true; });
  ASSERT_TRUE(upload->started.wait());
  EXPECT_TRUE(upload->isExecuting());
  // Gives a queue that overlooked the held slot time to start the next block. The count of 2 below
  // is the unfinished upload plus that waiting block.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(nextRan.load());
  EXPECT_EQ(queue.operationCount(), 2u);

  // Finished from another thread that holds the operation, as a network
  // completion would; a second announcement changes nothing.
  std::thread network([op = std::weak_ptr<AsyncOperation>(upload)] {
    if (auto self = op.lock()) {
      self->finish();
      self->finish();
    }
  });
  network.join();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(nextRan.load());
  // The second finish() announces again, but handleFinished() has already run once and returns
  // early.
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(upload->completionBlock(), nullptr);  // let go after its run
}

TEST(OperationQueue, CompletionBlockRunsBeforeTheQueueLetsGo) {
  OperationQueue queue;
  std::atomic<bool> completed{false};
  auto op = BlockOperation::create([] {});
  EXPECT_TRUE(op->addExecutionBlock([] {}));
  // Captures op by reference: a shared_ptr copy would make the operation own itself until the
  // block is released.
  op->setCompletionBlock([&] {
    EXPECT_TRUE(op->isFinished());
    completed = true;
  });
  ASSERT_TRUE(queue.addOperation(op));
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(completed.load());
  EXPECT_FALSE(op->addExecutionBlock([] {}));  // too late
}

TEST(OperationQueue, RefusesOperationsThatCannotBeQueued) {
  OperationQueue queue;
  OperationQueue other;
  auto queued = BlockOperation::create([] {});
  queued->addDependency(std::make_shared<BlockOperation>());  // keeps it waiting
  ASSERT_TRUE(queue.addOperation(queued));
  auto done = BlockOperation::create([] {});
  done->start();
  struct Case {
    const char* name;
    OperationQueue* target;
    OperationPtr op;
  };
  // The mark that refuses the queued operation belongs to the operation, not to a queue, so the
  // other queue refuses it as well.
  const Case cases[] = {
      {"null", &queue, nullptr},
      {"same queue twice", &queue, queued},
      {"another queue", &other, queued},
      {"already finished", &queue, done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.target->addOperation(c.op));
  }
  EXPECT_EQ(queue.operationCount(), 1u);
  EXPECT_EQ(other.operationCount(), 0u);
  // Without this the wait below would not end, because nothing starts the dependency.
  queued->cancel();  // cancelled: ready despite its dependency
  queue.waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, WaitFromItsOwnOperationReturnsInsteadOfDeadlocking) {
  OperationQueue queue;
  queue.setName("wf.test.ownwait");
  queue.setMaxConcurrentOperationCount(1);
  std::atomic<bool> returned{false};
  OperationQueue* seen = nullptr;
  queue.addOperationWithBlock([&] {
    seen = OperationQueue::current();
    // Runs on the thread that is inside this queue's start() call, so it returns at once; a real
    // wait would need this very block to end first.
    queue.waitUntilAllOperationsAreFinished();
    returned = true;
  });
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(seen, &queue);
  EXPECT_EQ(OperationQueue::current(), nullptr);
  EXPECT_EQ(queue.name(), "wf.test.ownwait");
}

TEST(OperationQueue, DestroyedQueueStillRunsWhatItHolds) {
  auto gate = std::make_shared<TestLatch>();
  // Holds the single slot until the gate opens, so the queue object is destroyed while this
  // operation is unfinished and the other one has not started.
  auto op = BlockOperation::create([gate] { gate->wait(); });
  auto later = BlockOperation::create([] {});
  {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    ASSERT_TRUE(queue.addOperation(op));
    ASSERT_TRUE(queue.addOperation(later));
  }
  gate->countDown();
  // The second operation can start once the first has given back the slot, so waiting for it
  // covers both. The wait is on the operation because the queue object is gone.
  later->waitUntilFinished();
  EXPECT_TRUE(op->isFinished());
  EXPECT_TRUE(later->isFinished());
}

TEST(OperationQueue, SettingsAreKept) {
  OperationQueue queue;
  EXPECT_EQ(queue.maxConcurrentOperationCount(), -1);
  queue.setMaxConcurrentOperationCount(-7);
  EXPECT_EQ(queue.maxConcurrentOperationCount(), -1);
  queue.setQualityOfService(QualityOfService::UserInteractive);
  EXPECT_EQ(queue.qualityOfService(), QualityOfService::UserInteractive);
  EXPECT_EQ(static_cast<int64_t>(QualityOfService::Utility), 17);
  EXPECT_EQ(static_cast<int64_t>(OperationQueuePriority::VeryHigh), 8);

  // A zero limit runs nothing until raised.
  queue.setMaxConcurrentOperationCount(0);
  std::atomic<bool> ran{false};
  queue.addOperationWithBlock([&] { ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ran.load());
  // At a limit of 0 the check of 0 running against 0 allowed ends every pass before a pick.
  // Raising the limit makes a new pass, which finds the waiting operation.
  queue.setMaxConcurrentOperationCount(1);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace platform
