#include "monitors/WFMainRunloopMonitorManager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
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
// kernel) or compute, for `ms` milliseconds, and then return at once. Nothing
// may follow the stalled stack that a busy machine could keep the thread in:
// a join of a helper thread that had not yet been scheduled to end was a
// second stack inside the same stall, and rightly a second report. Not
// instrumented by the thread sanitizer, whose calls in the loop would change
// its stack now and then.
extern "C" WF_TEST_EXPORT __attribute__((no_sanitize_thread)) void wf_stall_test_block(long ms, bool compute) {
  if (ms <= 0) return;
  if (!compute) {
    // A condition that is never signalled, waited on until a deadline: the
    // kernel restarts the wait after the monitor's sampling signal without
    // returning to this frame, so every sample sees the same stack. (A sleep
    // returns early at each sample and is entered again, through frames that
    // a later sample catches now and then on a busy machine; a blocking read
    // keeps the thread sanitizer from delivering the signal at all.)
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_condattr_t attributes;
    pthread_cond_t never;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&never, &attributes);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&mutex);
    while (pthread_cond_timedwait(&never, &mutex, &until) == 0) {
    }
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&never);
    pthread_condattr_destroy(&attributes);
    return;
  }
  // A loop that calls nothing: a clock read inside it would put another
  // frame on the stack now and then. The thread that ends it is not waited
  // for; the flag outlives whichever of the two is last.
  // (The builtin, not std::atomic, whose load is a call at -O0.)
  auto done = std::make_shared<bool>(false);
  const bool* flag = done.get();
  std::thread([done, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    __atomic_store_n(done.get(), true, __ATOMIC_RELAXED);
  }).detach();
  volatile uint64_t sink = 0;
  while (!__atomic_load_n(flag, __ATOMIC_RELAXED)) sink = sink + 1;
}

namespace {

const auto* const kDataFolder =
    ::testing::AddGlobalTestEnvironment(new platform::testing::ProgramDataDir(platform::testing::ProgramDataDir::kKeep));

using Clock = std::chrono::steady_clock;

// At the default threshold the watcher reports a stall at its first wake-up
// after five whole 97 ms steps (485 ms) of it. On a busy machine every
// wake-up comes late (with a spinner on each core the first report came at up
// to ~580 ms), so a stall that must be reported lasts well past that point
// and one that must not stays well short of it.
// Under the thread sanitizer a sampling signal that arrives while the main
// thread is inside the sanitizer's runtime is held back, and a thread that
// left a request unanswered is not asked again for a second: a stall that
// must be reported lasts long enough for a second request.
constexpr long kShortStallMs = 200;
constexpr long kLongStallMs = wf_testing::kEveryThreadHeldInTime ? 1000 : 2000;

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
  // then until the watcher has woken twice more: whatever it sampled of this
  // turn, up to its last step, has then been reported (one thread samples and
  // reports, and the turn has ended before the count is read). Returns the
  // records.
  std::vector<std::shared_ptr<WFPBExceptionUpload>> stallFor(long ms, bool compute) {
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
    const uint64_t wakeups = monitor().watcherWakeups();
    while (monitor().isWatching() && monitor().watcherWakeups() < wakeups + 2 && Clock::now() < limit) {
      platform::MainRunLoop::shared().runOnce(0.01);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  // What one stall whose main-thread stack stays the same gives: one record.
  // A sample may also catch the main thread leaving the stalled frames before
  // the loop's next activity (a busy machine takes the processor from it
  // anywhere): another stack, and rightly one more record; never a second of
  // the same stack.
  static ::testing::AssertionResult oneReportOfTheStall(
      const std::vector<std::shared_ptr<WFPBExceptionUpload>>& records) {
    if (records.empty() || records.size() > 2) {
      return ::testing::AssertionFailure() << records.size() << " records";
    }
    auto belowTop = [](const WFPBExceptionUpload& r) { return r.callstack().substr(r.callstack().find('\n') + 1); };
    if (records.size() == 2 && belowTop(*records[0]) == belowTop(*records[1])) {
      return ::testing::AssertionFailure() << "the same stack twice:\n" << records[0]->callstack();
    }
    return ::testing::AssertionSuccess();
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<WFPBExceptionUpload>> records_;
};

TEST_F(RunloopMonitorTest, StallsInsideATurnOfTheLoop) {
  struct Case {
    const char* name;
    long ms;
    bool compute;
    bool reported;
  };
  const Case cases[] = {
      {"short wait: below the threshold", kShortStallMs, false, false},
      {"long wait", kLongStallMs, false, true},
      {"long computation: one report, not one per step", kLongStallMs, true, true},
      {"longer wait with an unchanged stack: still one", kLongStallMs + 500, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A loop that calls nothing never passes through the thread
    // sanitizer's runtime, which holds the sampling signal back until then.
    if (c.compute && !wf_testing::kEveryThreadHeldInTime) continue;
    // A new watcher for each case: one keeps the stack it reported last, and
    // two stalls at the same place give one report.
    monitor().stop();
    monitor().start();
    const auto records = stallFor(c.ms, c.compute);
    if (!c.reported) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_TRUE(oneReportOfTheStall(records));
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
  // Eleven steps (1067 ms) now: a stall outlasts them as the long one
  // outlasts five.
  EXPECT_TRUE(stallFor(600, false).empty());
  EXPECT_TRUE(oneReportOfTheStall(stallFor(1067 + kLongStallMs - 485, false)));

  // Keys that are absent leave their values alone.
  auto other = std::make_shared<WFPBMvtStrategy>();
  (*other->mutable_valuemap())["B4"] = "50";
  monitor().updateStrategy(other);
  EXPECT_EQ(monitor().runloopTimeoutThreshold(), 1000);
  EXPECT_EQ(monitor().runloopCPURatioThreshold(), 50);
}

TEST_F(RunloopMonitorTest, NoStallReportsAfterACrashIncident) {
  WFCrashReporter::sharedReporter().setCrashIncident(true);
  const auto records = stallFor(700, false);
  const bool watching = monitor().isWatching();
  WFCrashReporter::sharedReporter().setCrashIncident(false);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(watching) << "the watcher ends at the first crash incident";
}

TEST_F(RunloopMonitorTest, StoppedMonitorNeitherObservesNorWatches) {
  monitor().stop();
  EXPECT_FALSE(monitor().isWatching());
  EXPECT_FALSE(monitor().observerForTesting());
  EXPECT_TRUE(stallFor(kLongStallMs, false).empty());
  monitor().start();
  EXPECT_TRUE(oneReportOfTheStall(stallFor(kLongStallMs, false)));
}

}  // namespace
