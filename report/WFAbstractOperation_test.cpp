/*
 * Runs operations on a real serial queue and checks when cancelling takes effect, how often the
 * completion block runs and what an error contains. The tests end each started operation
 * themselves, and latches tell them when its work has begun.
 */
#include "report/WFAbstractOperation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/operation_queue.h"
#include "platform/testing/test_latch.h"

namespace {

using platform::testing::TestLatch;
using platform::testing::waitUntil;

// Starts and then waits to be finished by the test, as a report waits for
// its network answer.
class ManualOperation : public WFAbstractOperation {
 public:
  void main() override {
    // start() does not set this flag, so main() must. It comes before the latch opens, because a
    // woken test may cancel at once and relies on the operation already counting as executing.
    setLogicExecuting(true);
    started.countDown();
  }
  TestLatch started;
};

std::shared_ptr<platform::OperationQueue> serialQueue() {
  auto queue = std::make_shared<platform::OperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  return queue;
}

TEST(WFAbstractOperation, CancelledBeforeStart_FinishesWithoutRunningAndFreesItsSerialQueue) {
  auto queue = serialQueue();
  // Keeps both operations waiting, so that the cancel surely comes before the start.
  queue->setSuspended(true);
  auto cancelled = std::make_shared<ManualOperation>();
  auto next = std::make_shared<ManualOperation>();
  queue->addOperation(cancelled);
  queue->addOperation(next);
  cancelled->cancel();
  EXPECT_TRUE(cancelled->isCancelled());

  queue->setSuspended(false);
  // With room for one operation at a time, the second can only start after the cancelled one has
  // left the queue.
  ASSERT_TRUE(next->started.wait());
  EXPECT_TRUE(cancelled->isFinished());
  EXPECT_FALSE(cancelled->started.isOpen());
  next->finish();
  queue->waitUntilAllOperationsAreFinished();
}

TEST(WFAbstractOperation, CancelWhileExecuting_HasNoEffect) {
  auto queue = serialQueue();
  auto op = std::make_shared<ManualOperation>();
  queue->addOperation(op);
  ASSERT_TRUE(op->started.wait());

  op->cancel();
  EXPECT_FALSE(op->isCancelled());
  EXPECT_TRUE(op->isExecuting());
  EXPECT_FALSE(op->isFinished());

  op->finish();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->isExecuting());
}

TEST(WFAbstractOperation, Finish_RunsCompletionOnceBeforeTheQueueLetsGo) {
  auto queue = serialQueue();
  auto op = std::make_shared<ManualOperation>();
  std::atomic<int> runs{0};
  std::atomic<uint64_t> heldByQueue{0};
  std::atomic<bool> finishedInside{false};
  // Holds a raw pointer, since a shared one would make the operation own itself through its block.
  op->setCompletionBlock([&, raw = op.get()] {
    ++runs;
    // Still 1 inside the block: the queue lets go only after the finished announcement that
    // follows.
    heldByQueue = queue->operationCount();
    finishedInside = raw->isFinished();
  });
  queue->addOperation(op);
  ASSERT_TRUE(op->started.wait());

  op->finish();
  op->finish();  // a second end changes nothing
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(heldByQueue.load(), 1u);
  EXPECT_TRUE(finishedInside.load());
}

TEST(WFAbstractOperation, ErrorWithDesc_DomainCodeAndText) {
  WFError named = WFAbstractOperation::errorWithDesc("persist file error");
  EXPECT_EQ(named.domain, "com.wrenfall.wrenfall.error");
  EXPECT_EQ(named.code, 105);
  EXPECT_EQ(named.message, "persist file error");
  EXPECT_EQ(WFAbstractOperation::errorWithDesc(std::nullopt).message, "unknown error");
}

}  // namespace
