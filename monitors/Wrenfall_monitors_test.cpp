// The public entries that go straight to the run-time monitors, against the
// real memory and stuck monitors: what reaches them before any start and
// after a start that the manager refused.
#include "wrenfall/Wrenfall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/WFWrenfallManager.h"
#include "core/WrenfallPrivate.h"
#include "core/testing/core_test_support.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "crash/testing/capture_test_support.h"
#include "foundation/WFSDKConfig.h"
#include "monitors/WFMemoryVirtualMonitorManager.h"
#include "monitors/WFThreadStuckMonitor.h"
#include "platform/testing/test_latch.h"
#include "platform/threads.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

struct StartCase {
  const char* name;
  bool refusedStart;
};
constexpr StartCase kStartCases[] = {{"before any start", false}, {"after a refused start", true}};

// A thread that waits until the test ends, so every sample of it is the same.

class WrenfallMonitorEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wf_unexpectedTerminatingDetectionEnable.store(false);
    memory().setMemoryReaderForTesting([this](uint64_t* footprint, uint64_t* resident) {
      *footprint = footprint_.load();
      *resident = footprint_.load() / 2;
      return true;
    });
    memory().setClockForTesting([] { return uint64_t{1'000'000}; });
  }
  void TearDown() override {
    memory().setMemoryNearLimitCallback(nullptr, 0, -1, 0);
    memory().setMemoryReaderForTesting(nullptr);
    memory().setClockForTesting(nullptr);
    WFThreadStuckMonitor::sharedInstance().setReportSinkForTesting(nullptr);
    WFWrenfallManager::sharedManager().setConfig(nullptr);
    WFResetPublicInterfaceForTesting();
  }
  static WFMemoryVirtualMonitorManager& memory() { return WFMemoryVirtualMonitorManager::sharedManager(); }

  // A process that never started the SDK, or one whose start was refused.
  static void arrange(const StartCase& c) {
    wf_core_test::clearPersistentState();
    WFResetPublicInterfaceForTesting();
    if (c.refusedStart) {
      Wrenfall::startWithAppId(std::string("x"));  // too short: refused
      ASSERT_FALSE(WFWrenfallManager::sharedManager().isStarted());
      ASSERT_EQ(g_SdkManagerInitilized.load(), 1);
    }
  }

  // One sampling tick at this footprint. The configuration only keeps the
  // tick from switching the allocation logger on in the test process.
  void tickAt(uint64_t footprint) {
    auto config = std::make_shared<WFSDKConfig>();
    config->setAllocLoggerFootPrintThresholdValue(1ll << 40);
    WFWrenfallManager::sharedManager().setConfig(config);
    footprint_ = footprint;
    memory().tick();
  }

  std::atomic<uint64_t> footprint_{0};
};

TEST_F(WrenfallMonitorEntriesTest, NearLimitCallback_SetBeforeTheSamplingFiresNearTheLimit) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.name);
    arrange(c);
    if (HasFatalFailure()) return;
    std::atomic<int> fired{0};
    std::atomic<uint64_t> firedFootprint{0}, firedLimit{0};
    Wrenfall::setMemoryNearLimitCallback(
        [&](uint64_t footprint, uint64_t limit) {
          ++fired;
          firedFootprint = footprint;
          firedLimit = limit;
        },
        200 * MiB, 1000 * MiB, 0);

    tickAt(700 * MiB);  // 300 MiB left: above the threshold
    EXPECT_EQ(fired.load(), 0);
    tickAt(900 * MiB);  // 100 MiB left
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(firedFootprint.load(), 900 * MiB);
    EXPECT_EQ(firedLimit.load(), 1000 * MiB);
    memory().setMemoryNearLimitCallback(nullptr, 0, -1, 0);
  }
}

TEST_F(WrenfallMonitorEntriesTest, StuckReport_ForwardedOnceAStartReturnedEvenARefusedOne) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.name);
    arrange(c);
    if (HasFatalFailure()) return;
    std::mutex mutex;
    std::vector<WFStuckReport> reports;
    platform::testing::TestLatch reported;
    WFThreadStuckMonitor::sharedInstance().setReportSinkForTesting([&](const WFStuckReport& r) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(r);
      reported.countDown();
    });
    // Handed over once the kernel says it sleeps: a thread still on its way
    // into the wait shows the monitor a changed stack, and no report.
    wf_testing::SleepingWorker waiting;
    const auto tid = static_cast<int32_t>(waiting.tid());
    Wrenfall::reportStuckWithThreadIndex(tid, 2, 0.01, std::string("LoadingHang"), std::string("level 3"),
                                         WFValue{{"level", "3"}}, 0, std::nullopt);
    if (!c.refusedStart) {
      EXPECT_FALSE(WFThreadStuckMonitor::sharedInstance().isMonitoring(tid));
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_TRUE(reported.wait());
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].threadId, tid);
    EXPECT_EQ(reports[0].name, "LoadingHang");
    EXPECT_EQ(reports[0].message, "level 3");
    EXPECT_EQ(reports[0].extraInfo, R"({"level":"3"})");
    EXPECT_TRUE(platform::testing::waitUntil([&] { return !WFThreadStuckMonitor::sharedInstance().isMonitoring(tid); }));
  }
}

}  // namespace
