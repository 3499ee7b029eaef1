#include "monitors/WFMainRunloopMonitorManager.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crash/WFCrashReporter.h"
#include "crash/testing/capture_test_support.h"
#include "foundation/WFConstants.h"
#include "platform/dispatch.h"
#include "platform/runloop.h"
#include "platform/testing/program_data_dir.h"
#include "platform/threads.h"

// What the game's main thread does inside a main-queue block: wait (in the
// kernel) or compute, for `ms` milliseconds. Not instrumented by the thread
// sanitizer, whose calls in the loop would change its stack now and then.
extern "C" WF_TEST_EXPORT __attribute__((no_sanitize_thread)) void wf_stall_test_block(long ms, bool compute) {
  if (!compute) {
    // A blocking read, which the monitor's sampling signal restarts where it
    // stood. A sleep returns early at each sample and is entered again,
    // through frames that a later sample catches now and then on a busy
    // machine: a changed stack, and rightly a second report.
    int fds[2];
    if (pipe(fds) != 0) return;
    std::thread waker([fd = fds[1], ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      const char byte = 1;
      while (write(fd, &byte, 1) < 0 && errno == EINTR) {
      }
    });
    char byte;
    while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    waker.join();
    close(fds[0]);
    close(fds[1]);
    return;
  }
  // A loop that calls nothing: a clock read inside it would put another
  // frame on the stack now and then.
  // (The builtin, not std::atomic, whose load is a call at -O0.)
  bool done = false;
  std::thread timer([&done, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    __atomic_store_n(&done, true, __ATOMIC_RELAXED);
  });
  volatile uint64_t sink = 0;
  while (!__atomic_load_n(&done, __ATOMIC_RELAXED)) sink = sink + 1;
  timer.join();
}

namespace {

const auto* const kDataFolder =
    ::testing::AddGlobalTestEnvironment(new platform::testing::ProgramDataDir(platform::testing::ProgramDataDir::kKeep));

using Clock = std::chrono::steady_clock;

// The test's thread drives the main run loop, as a game's frame loop does.
class RunloopMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::currentThreadId(), platform::mainThreadId()) << "tests run on the process's main thread";
    platform::MainRunLoop::shared().runOnce(0);
    monitor().setStallSinkForTesting([this](std::shared_ptr<WFPBExceptionUpload> record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(std::move(record));
    });
    monitor().setRunloopTimeoutThreshold(WFMainRunloopMonitorManager::kDefaultThresholdMilliseconds);
    monitor().start();
    ASSERT_TRUE(monitor().isWatching());
  }
  void TearDown() override {
    monitor().stop();
    monitor().setStallSinkForTesting(nullptr);
  }

  static WFMainRunloopMonitorManager& monitor() { return WFMainRunloopMonitorManager::sharedManager(); }

  // Queues the block on the main queue and turns the loop until it has run,
  // then until `expected` records have come (the capture and its symbols
  // take a moment after the block) and 300 ms more; returns the records.
  std::vector<std::shared_ptr<WFPBExceptionUpload>> stallFor(long ms, bool compute, size_t expected) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.clear();
    }
    std::atomic<bool> ran{false};
    platform::DispatchQueue::main()->async([ms, compute, &ran] {
      wf_stall_test_block(ms, compute);
      ran.store(true);
    });
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!ran.load() && Clock::now() < limit) platform::MainRunLoop::shared().runOnce(0.01);
    while (recordCount() < expected && Clock::now() < limit) platform::MainRunLoop::shared().runOnce(0.01);
    const auto end = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < end) platform::MainRunLoop::shared().runOnce(0.01);
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  size_t recordCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<WFPBExceptionUpload>> records_;
};

TEST_F(RunloopMonitorTest, StallsInsideATurnOfTheLoop) {
  struct Case {
    const char* name;
    long ms;
    bool compute;
    size_t reports;
  };
  const Case cases[] = {
      {"300 ms waiting: below the threshold", 300, false, 0},
      {"600 ms waiting", 600, false, 1},
      {"600 ms computing: one report, not one per step", 600, true, 1},
      {"1500 ms with an unchanged stack: still one", 1500, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = stallFor(c.ms, c.compute, c.reports);
    ASSERT_EQ(records.size(), c.reports);
    if (records.empty()) continue;
    const WFPBExceptionUpload& r = *records.front();
    EXPECT_EQ(r.type(), "103");
    EXPECT_EQ(r.expname(), "NotSmoothFrameException");
    EXPECT_EQ(r.expmessage(), "There are some notsmooth frames in the main thread");
    EXPECT_EQ(r.expaddr(), "0");
    EXPECT_EQ(r.expuid().size(), 36u);
    EXPECT_GT(r.crashtime(), 1600000000000);
    EXPECT_EQ(r.crashthread(), "0");
    if (wf_testing::kHeldThreadsWalkWhole) {
      EXPECT_NE(r.callstack().find("wf_stall_test_block + "), std::string::npos) << r.callstack();
    }
    EXPECT_GE(r.allstacks().size(), 2u) << "every thread, the watcher's included";
    bool mainTitled = false;
    for (const auto& [title, stack] : r.allstacks()) mainTitled = mainTitled || title.rfind("0 ", 0) == 0;
    EXPECT_TRUE(mainTitled);
    ASSERT_GT(r.libinfos_size(), 0);
    EXPECT_EQ(r.libinfos(0).baseaddr().rfind("0x", 0), 0u);
    EXPECT_EQ(r.libinfos(0).valuemap().at(WFPropertyAppInfoEndAddr).size(), 18u);
  }
}

TEST_F(RunloopMonitorTest, HostWorkBetweenTurnsIsNotWatched) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }
  platform::MainRunLoop::shared().runOnce(0);
  wf_stall_test_block(700, false);
  platform::MainRunLoop::shared().runOnce(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(records_.empty());
}

TEST_F(RunloopMonitorTest, StrategyThresholdAppliesToTheRunningWatcher) {
  auto strategy = std::make_shared<WFPBMvtStrategy>();
  (*strategy->mutable_valuemap())["B3"] = "1000";
  (*strategy->mutable_valuemap())["B9"] = "7";
  monitor().updateStrategy(strategy);
  EXPECT_EQ(monitor().runloopTimeoutThreshold(), 1000);
  EXPECT_EQ(monitor().runloopReportCountForWiFi(), 7);
  EXPECT_TRUE(stallFor(600, false, 0).empty());
  EXPECT_EQ(stallFor(1200, false, 1).size(), 1u);

  // Keys that are absent leave their values alone.
  auto other = std::make_shared<WFPBMvtStrategy>();
  (*other->mutable_valuemap())["B4"] = "50";
  monitor().updateStrategy(other);
  EXPECT_EQ(monitor().runloopTimeoutThreshold(), 1000);
  EXPECT_EQ(monitor().runloopCPURatioThreshold(), 50);
}

TEST_F(RunloopMonitorTest, NoStallReportsAfterACrashIncident) {
  WFCrashReporter::sharedReporter().setCrashIncident(true);
  const auto records = stallFor(700, false, 0);
  const bool watching = monitor().isWatching();
  WFCrashReporter::sharedReporter().setCrashIncident(false);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(watching) << "the watcher ends at the first crash incident";
}

TEST_F(RunloopMonitorTest, StoppedMonitorNeitherObservesNorWatches) {
  monitor().stop();
  EXPECT_FALSE(monitor().isWatching());
  EXPECT_FALSE(monitor().observerForTesting());
  EXPECT_TRUE(stallFor(600, false, 0).empty());
  monitor().start();
  EXPECT_EQ(stallFor(600, false, 1).size(), 1u);
}

}  // namespace
