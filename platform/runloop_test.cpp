#include "platform/runloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/test_latch.h"

namespace platform {
namespace {

using testing::TestLatch;
using testing::waitUntil;

MainRunLoop& loop() { return MainRunLoop::shared(); }

// Runs `body` as the host's main thread on a thread of its own; when that
// thread ends the loop goes back to a stand-in, so later tests still have a
// driven main queue.
void asHost(const std::function<void()>& body) {
  std::thread host(body);
  host.join();
}

// Collects the activities that reach an observer on one thread.
class ActivityRecorder {
 public:
  explicit ActivityRecorder(uint32_t mask = kRunLoopAllActivities) {
    token_ = loop().addObserver(mask, [this](RunLoopActivity a) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::this_thread::get_id() == thread_) seen_.push_back(a);
    });
  }
  ~ActivityRecorder() { loop().removeObserver(token_); }
  void watchThisThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    thread_ = std::this_thread::get_id();
    seen_.clear();
  }
  std::vector<RunLoopActivity> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  uint64_t token() const { return token_; }

 private:
  std::mutex mutex_;
  std::thread::id thread_;
  std::vector<RunLoopActivity> seen_;
  uint64_t token_ = 0;
};

TEST(MainQueue, StandInThreadRunsMainQueueWork) {
  TestLatch ran;
  bool onMain = false;
  DispatchQueue* current = nullptr;
  DispatchQueue::main()->async([&] {
    onMain = isMainThread();
    current = DispatchQueue::current();
    ran.countDown();
  });
  ASSERT_TRUE(ran.wait());
  EXPECT_TRUE(onMain);
  EXPECT_EQ(current, DispatchQueue::main().get());
  EXPECT_FALSE(isMainThread());  // the test's own thread is not the loop's

  int value = 0;
  DispatchQueue::main()->sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST(MainQueue, SyncFromTheMainThreadRunsInline) {
  TestLatch done;
  std::vector<int> order;
  DispatchQueue::main()->async([&] {
    order.push_back(1);
    DispatchQueue::main()->sync([&] { order.push_back(2); });
    order.push_back(3);
    done.countDown();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainRunLoop, HostThatDrivesBecomesTheMainThread) {
  std::atomic<int> ranOn{0};
  int hostTid = 0;
  int reportedTid = 0;
  bool hostIsMain = false;
  asHost([&] {
    hostTid = static_cast<int>(gettid());
    loop().runOnce(0);  // takes over; the stand-in steps down
    loop().perform([&] { ranOn = static_cast<int>(gettid()); });
    for (int turns = 0; ranOn.load() == 0 && turns < 1000; ++turns) loop().runOnce(0.01);
    hostIsMain = isMainThread();
    reportedTid = loop().mainThreadTid();
    // Between turns the host stays the main thread: work waits for its
    // next turn instead of going to the stand-in.
    std::atomic<bool> late{false};
    DispatchQueue::main()->async([&] { late = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(late.load());
    EXPECT_EQ(loop().runOnce(0), 1);
    EXPECT_TRUE(late.load());
  });
  EXPECT_EQ(ranOn.load(), hostTid);
  EXPECT_TRUE(hostIsMain);
  EXPECT_EQ(reportedTid, hostTid);

  // The host thread has ended: a stand-in drives again.
  TestLatch again;
  std::atomic<int> standIn{0};
  DispatchQueue::main()->async([&] {
    standIn = static_cast<int>(gettid());
    again.countDown();
  });
  ASSERT_TRUE(again.wait());
  EXPECT_NE(standIn.load(), hostTid);
  EXPECT_EQ(loop().mainThreadTid(), standIn.load());
}

// The C entry of a host that loaded the plug-in at run time: a turn on the
// host's thread, and a wait that is no number cannot make it block forever.
TEST(MainRunLoop, CEntryRunsATurnOnTheHostThread) {
  std::atomic<int> ranOn{0};
  int host = 0;
  asHost([&] {
    host = static_cast<int>(gettid());
    // Takes over first: a block queued before that may go to the stand-in.
    platform_mainRunLoopRunOnce(0);
    DispatchQueue::main()->async([&] { ranOn = static_cast<int>(gettid()); });
    for (int turns = 0; ranOn.load() == 0 && turns < 1000; ++turns) platform_mainRunLoopRunOnce(0.01);
    EXPECT_EQ(platform_mainRunLoopRunOnce(-1), 0);
    EXPECT_EQ(platform_mainRunLoopRunOnce(std::numeric_limits<double>::quiet_NaN()), 0);
  });
  EXPECT_EQ(ranOn.load(), host);
}

TEST(MainRunLoop, RelinquishHandsTheLoopBackToAStandIn) {
  std::atomic<bool> ranAfter{false};
  int host = 0;
  std::atomic<int> ranOn{0};
  asHost([&] {
    host = static_cast<int>(gettid());
    loop().runOnce(0);
    loop().relinquish();
    TestLatch done;
    DispatchQueue::main()->async([&] {
      ranOn = static_cast<int>(gettid());
      ranAfter = true;
      done.countDown();
    });
    // Still alive, yet no longer driving: the stand-in runs the block.
    EXPECT_TRUE(done.wait());
    EXPECT_FALSE(isMainThread());
  });
  EXPECT_TRUE(ranAfter.load());
  EXPECT_NE(ranOn.load(), host);
}

TEST(MainRunLoop, RunReturnsAfterStop) {
  struct Case {
    const char* name;
    bool stopBeforeRun;
  };
  for (const Case& c : {Case{"stop from a main-queue block", false}, Case{"stop before run", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> order;
    asHost([&] {
      loop().perform([&] { order.push_back(1); });
      if (c.stopBeforeRun) {
        loop().stop();
      } else {
        loop().perform([&] {
          order.push_back(2);
          loop().stop();
        });
      }
      loop().run();
      order.push_back(9);
    });
    EXPECT_EQ(order, c.stopBeforeRun ? (std::vector<int>{1, 9}) : (std::vector<int>{1, 2, 9}));
  }
}

TEST(MainRunLoop, ObserversSeeEachActivityOfATurnOnTheMainThread) {
  struct Case {
    const char* name;
    uint32_t mask;
    bool withWork;
    std::vector<RunLoopActivity> expected;
  };
  const Case cases[] = {
      {"idle turn waits",
       kRunLoopAllActivities,
       false,
       {kRunLoopEntry, kRunLoopBeforeTimers, kRunLoopBeforeSources, kRunLoopBeforeWaiting, kRunLoopAfterWaiting,
        kRunLoopExit}},
      {"turn with work does not wait",
       kRunLoopAllActivities,
       true,
       {kRunLoopEntry, kRunLoopBeforeTimers, kRunLoopBeforeSources, kRunLoopExit}},
      {"mask filters", kRunLoopBeforeWaiting | kRunLoopExit, false, {kRunLoopBeforeWaiting, kRunLoopExit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityRecorder recorder(c.mask);
    std::vector<RunLoopActivity> seen;
    asHost([&] {
      loop().runOnce(0);  // take over from the stand-in first
      recorder.watchThisThread();
      if (c.withWork) loop().perform([] {});
      loop().runOnce(0.005);
      seen = recorder.seen();
    });
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(MainRunLoop, StandInTellsObserversToo) {
  std::atomic<int> calls{0};
  std::atomic<bool> offMain{false};
  uint64_t token = loop().addObserver(kRunLoopAllActivities, [&](RunLoopActivity) {
    if (!isMainThread()) offMain = true;
    ++calls;
  });
  TestLatch ran;
  DispatchQueue::main()->async([&] { ran.countDown(); });
  ASSERT_TRUE(ran.wait());
  ASSERT_TRUE(waitUntil([&] { return calls.load() > 0; }));
  // Removed on the main thread, an observer is not called again.
  int after = 0;
  DispatchQueue::main()->sync([&] {
    loop().removeObserver(token);
    after = calls.load();
  });
  TestLatch more;
  DispatchQueue::main()->async([&] { more.countDown(); });
  ASSERT_TRUE(more.wait());
  DispatchQueue::main()->sync([] {});
  EXPECT_EQ(calls.load(), after);
  EXPECT_FALSE(offMain.load());
}

TEST(MainRunLoop, NestedRunOnceInsideAMainBlockDoesNotDeadlock) {
  std::vector<int> order;
  asHost([&] {
    loop().perform([&] {
      order.push_back(1);
      loop().perform([&] { order.push_back(2); });
      loop().runOnce(0);
      order.push_back(3);
    });
    loop().runOnce(0);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace platform
