/*
 * Tests the memory timer's manager, mostly by calling its tick or near-limit check directly, with
 * the footprint and the clock replaced by values the test sets. The manager is a process-wide
 * singleton, so the fixture puts in its hooks before each test and takes them out afterwards.
 * Storage tests turn detection on and read the results back through a second storage object or the
 * shared store. Two tests start the real timer, and the last one uses child processes to show that
 * samples outlive a SIGKILL.
 */
#include "monitors/WFMemoryVirtualMonitorManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/WFWrenfallManager.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "monitors/WFAllocLoggerManager.h"
#include "monitors/WFSystemLogManager.h"
#include "platform/dispatch.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"

using platform::testing::LogCapture;

using platform::testing::LogCapture;

namespace {

const auto* const kDataFolder =
    platform::testing::addProgramDataDir(platform::testing::ProgramDataDir::kKeep);

constexpr uint64_t MiB = 1ull << 20;

// The values are atomics because the timer's ticks read them on a queue thread while the test
// changes them.
class MemoryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<WFSDKConfig>();
    config_->setAllocLoggerFootPrintThresholdValue(1ll << 40);  // far above any footprint
    WFWrenfallManager::sharedManager().setConfig(config_);
    // With detection off a tick stores no sample and no log; tests that need these turn it on
    // themselves.
    g_wf_unexpectedTerminatingDetectionEnable.store(false);
    // Resident is half the footprint, so the two fields can be told apart in a stored sample.
    m().setMemoryReaderForTesting([this](uint64_t* footprint, uint64_t* resident) {
      *footprint = footprint_.load();
      *resident = footprint_.load() / 2;
      return true;
    });
    m().setClockForTesting([this] { return now_.load(); });
    m().resetSamplesForTesting();
  }
  void TearDown() override {
    // Stops the timer before the hooks go. They capture this fixture, which the singleton
    // outlives, so none of them may stay registered.
    m().disableModule();
    m().setMemoryNearLimitCallback(nullptr, 0, -1, 0);
    m().setMemoryReaderForTesting(nullptr);
    m().setClockForTesting(nullptr);
    m().setStorageForTesting(nullptr);
    g_wf_unexpectedTerminatingDetectionEnable.store(false);
  }
  static WFMemoryVirtualMonitorManager& m() { return WFMemoryVirtualMonitorManager::sharedManager(); }

  // Registers a callback that counts its calls.
  void countFirings(uint64_t threshold, int64_t limit, double seconds) {
    // The lambda also captures the fixture; TearDown replaces it with a null callback.
    m().setMemoryNearLimitCallback(
        [this](uint64_t footprint, uint64_t limit) {
          ++fired_;
          lastFootprint_ = footprint;
          lastLimit_ = limit;
        },
        threshold, limit, seconds);
  }

  std::shared_ptr<WFSDKConfig> config_;
  std::atomic<uint64_t> footprint_{0};
  // Starts above 0 because the manager reads a last firing time of 0 as not fired yet.
  std::atomic<uint64_t> now_{1'000'000};
  std::atomic<int> fired_{0};
  std::atomic<uint64_t> lastFootprint_{0};
  std::atomic<uint64_t> lastLimit_{0};
};

TEST_F(MemoryMonitorTest, NearLimitFiresWhenTheRoomLeftIsBelowTheThreshold) {
  struct Case {
    const char* name;
    uint64_t threshold;
    int64_t limit;
    uint64_t footprint;
    bool fires;
  };
  // Room is limit minus footprint, and the callback needs it strictly below the threshold: 1000 -
  // 850 = 150 fires for 200, while 1000 - 800 = 200 does not.
  const Case cases[] = {
      {"room 150 of threshold 200", 200 * MiB, 1000 * MiB, 850 * MiB, true},
      {"room 210 of threshold 200", 200 * MiB, 1000 * MiB, 790 * MiB, false},
      {"room exactly the threshold", 200 * MiB, 1000 * MiB, 800 * MiB, false},
      {"above the limit: room 0", 200 * MiB, 1000 * MiB, 1100 * MiB, true},
      {"threshold 0 never fires", 0, 1000 * MiB, 1100 * MiB, false},
      {"negative limit never fires", 200 * MiB, -1, 1100 * MiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fired_ = 0;
    // Registering again for each case clears the fire-once mark, so a case that fired does not
    // silence the next one.
    countFirings(c.threshold, c.limit, 0);
    m().dispatchMemoryNearLimitCallbackIfNeededWithFootprint(c.footprint);
    EXPECT_EQ(fired_.load(), c.fires ? 1 : 0);
    if (c.fires) {
      EXPECT_EQ(lastFootprint_.load(), c.footprint);
      EXPECT_EQ(lastLimit_.load(), static_cast<uint64_t>(c.limit));
    }
  }
}

TEST_F(MemoryMonitorTest, FireOnceModeFiresOncePerRegistrationAndIntervalModeAtMostOncePerInterval) {
  // An interval of 0 selects fire-once mode: five checks with the room at 100 MiB, one second
  // apart, give a single call.
  countFirings(200 * MiB, 1000 * MiB, 0);
  for (int tick = 0; tick < 5; ++tick) {
    m().dispatchMemoryNearLimitCallbackIfNeededWithFootprint(900 * MiB);
    now_ += 1000;
  }
  EXPECT_EQ(fired_.load(), 1);
  countFirings(200 * MiB, 1000 * MiB, -3);  // a new registration, fire-once again
  m().dispatchMemoryNearLimitCallbackIfNeededWithFootprint(900 * MiB);
  EXPECT_EQ(fired_.load(), 2);

  fired_ = 0;
  countFirings(200 * MiB, 1000 * MiB, 5);
  // The clock moves one second per check. The first check fires since nothing has fired yet,
  // seconds 1 to 4 are short of 5000 ms, and second 5 reaches it exactly; the same repeats up to
  // 10.
  std::vector<int> firedAt;
  for (int second = 0; second < 12; ++second) {
    const int before = fired_.load();
    m().dispatchMemoryNearLimitCallbackIfNeededWithFootprint(900 * MiB);
    if (fired_.load() != before) firedAt.push_back(second);
    now_ += 1000;
  }
  EXPECT_EQ(firedAt, (std::vector<int>{0, 5, 10}));
}

TEST_F(MemoryMonitorTest, ACallbackThatThrowsIsLoggedAndNeverLeavesTheTick) {
  LogCapture log;
  // The exception must be caught inside the manager, or it would come out of tick on this thread
  // and fail EXPECT_NO_THROW.
  m().setMemoryNearLimitCallback([](uint64_t, uint64_t) { throw std::runtime_error("game bug"); }, 200 * MiB,
                                 1000 * MiB, 0);
  footprint_ = 900 * MiB;
  EXPECT_NO_THROW(m().tick());
  EXPECT_TRUE(log.contains("[Wrenfall][Error] [MemoryNearLimit] callback exception:game bug"));
}

TEST_F(MemoryMonitorTest, FiresOnlyWhileEnabledOnTheTimersTicks) {
  // The interval of 0.001 s is 1 ms, and the loop moves the clock by 10 ms at a time, so the
  // interval hardly limits the count. Firings then follow the timer's ticks.
  countFirings(200 * MiB, 1000 * MiB, 0.001);
  footprint_ = 950 * MiB;
  m().setDumpMemoryInterval(20);
  m().enableModule();
  // Waits for three firings, but for no more than 200 rounds of 5 ms, about one second of sleep.
  for (int i = 0; i < 200 && fired_.load() < 3; ++i) {
    now_ += 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(fired_.load(), 3) << "the first tick runs at once, then every 20 ms";
  m().disableModule();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a tick already running may still end
  const int after = fired_.load();
  // Moves the clock far past the interval, so a tick that still came would fire and be counted.
  // The 60 ms below cover three periods of 20 ms.
  now_ += 10000;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(fired_.load(), after) << "no ticks once disabled";
}

TEST_F(MemoryMonitorTest, AllocationLoggerFollowsTheFootprintWithTenMiBHysteresis) {
  platform::testing::TempDataDir dir;
  WFAllocLoggerManager& logger = WFAllocLoggerManager::sharedManager();
  // The logger is a process-wide singleton too, so it is reset before and after, and writes into
  // this test's folder.
  logger.resetForTesting();
  logger.setPathForTesting(dir.path() + "/AllocLoggerv2.tessel");
  ASSERT_TRUE(logger.enableModule());
  config_->setAllocLoggerFootPrintThresholdValue(100);
  // Each pair is a footprint in MiB and the state expected after its tick, with the threshold at
  // 100. 95 and 90 leave the logger running, 89 stops it, and 99 leaves it off until 100 starts it
  // again. The order matters, since between 90 and 99 the result depends on the state before.
  const std::vector<std::pair<uint64_t, bool>> steps = {
      {50, false}, {100, true}, {95, true}, {90, true}, {89, false}, {99, false}, {100, true}};
  for (const auto& [mib, started] : steps) {
    SCOPED_TRACE(mib);
    footprint_ = mib * MiB;
    m().tick();
    EXPECT_EQ(logger.isStarted(), started);
  }
  logger.resetForTesting();
}

TEST_F(MemoryMonitorTest, SamplesGoToTheRingFileOnlyWithTheV2SwitchElseToASettingsValue) {
  g_wf_unexpectedTerminatingDetectionEnable.store(true);
  platform::testing::TempDataDir dir;
  WFMemonyInfoStorage ring(dir.path() + "/OOMMemonyTimerSampleV2.tessel");
  m().setStorageForTesting(&ring);

  config_->setMmapKetValuePersistenceV2Enabled(true);
  for (uint64_t mib : {10, 20, 30}) {
    footprint_ = mib * MiB;
    m().tick();
  }
  // Reads the file while the first object still holds its writer, so the samples must be visible
  // without the writer being closed.
  WFMemonyInfoStorage nextLaunch(*ring.path());
  nextLaunch.loadLastSessionMemonyInfos();
  auto samples = nextLaunch.lastSessionMemonyInfos();
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 3u);
  // The third tick measured 30 MiB, and the fixture's reader reports half of that, 15 MiB, as
  // resident under M33.
  EXPECT_EQ(samples->at(2).at("M32"), std::to_string(30 * MiB));
  EXPECT_EQ(samples->at(2).at("M33"), std::to_string(15 * MiB));
  EXPECT_NE(samples->at(0).at("M09"), "0");
  EXPECT_NE(samples->at(0).at("M31"), "0");

  // The dictionary path: settings value, or the mapped sample store.
  config_->setMmapKetValuePersistenceV2Enabled(false);
  // Set before start, which sizes the ring from it: four empty samples instead of 30.
  m().setMaxDoumMemoryCount(4);
  m().resetSamplesForTesting();
  // The timer's first tick is due at once and may run before the stop: with
  // the detection off it adds no sample of its own to the ring. The barrier
  // waits for a tick that began before the stop.
  g_wf_unexpectedTerminatingDetectionEnable.store(false);
  m().start();  // the process's first start fills the ring with empty samples
  m().stop();
  platform::DispatchQueue::global()->barrierSync([] {});
  g_wf_unexpectedTerminatingDetectionEnable.store(true);
  // The switch picks the store, but both passes share one ring and one counter. The first sample,
  // 66 MiB, goes to slot 0 and the second, 77 MiB, to slot 1, and each write carries all four
  // entries.
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped);
    config_->setMmapKetValuePersistenceEnabled(mapped);
    footprint_ = (mapped ? 77 : 66) * MiB;
    m().tick();
    WFStorager& store = WFStorager::sharedInstance();
    WFStoreObject stored = mapped ? store.fetchValueInMemorySampleMmapForKey(WFPersistentAppMemoryInfo)
                                  : store.fetchValueForKey(WFPersistentAppMemoryInfo);
    ASSERT_FALSE(stored.isNil());
    const WFValue& ring4 = stored.value();
    ASSERT_TRUE(ring4.is_array());
    EXPECT_EQ(ring4.size(), 4u);
    const WFValue& slot = ring4[mapped ? 1 : 0];
    EXPECT_EQ(slot.value("M32", ""), std::to_string((mapped ? 77 : 66) * MiB));
  }
}

// The ring file is ready for use and its switch is on, so the fixture's detection flag being off
// is what keeps the tick from opening a writer.
TEST_F(MemoryMonitorTest, WithoutUnexpectedExitDetectionNothingIsStoredButTheCallbackStillFires) {
  platform::testing::TempDataDir dir;
  WFMemonyInfoStorage ring(dir.path() + "/OOMMemonyTimerSampleV2.tessel");
  m().setStorageForTesting(&ring);
  config_->setMmapKetValuePersistenceV2Enabled(true);
  countFirings(200 * MiB, 1000 * MiB, 0);
  footprint_ = 900 * MiB;
  m().tick();
  EXPECT_EQ(fired_.load(), 1);
  EXPECT_FALSE(ring.hasWriter()) << "no sample, so no file";
}

TEST_F(MemoryMonitorTest, AnUnchangedSystemLogIsWrittenOnce) {
  g_wf_unexpectedTerminatingDetectionEnable.store(true);
  WFGlobalVar::sharedManager().setSystemLogHookEnable(true);
  WFSystemLogManager& capture = WFSystemLogManager::sharedManager();
  capture.resetForTesting(0x20000);
  WFStorager& store = WFStorager::sharedInstance();
  // The store's file appears with its first flush, which the tick queues.
  auto persisted = [&](const std::string& expected) {
    std::string got = "<nil>";
    // Polls up to 200 times, 10 ms apart, and returns the last text seen, so a failure shows what
    // was stored instead.
    for (int i = 0; i < 200 && got != expected; ++i) {
      WFStoreObject v = store.fetchValueInSystemLogMmapForKey(WFPersistentSystemLogMmapKey);
      got = v.isNil() || !v.value().is_string() ? std::string("<nil>") : v.value().get<std::string>();
      if (got != expected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  };
  capture.appendLine("first line");
  m().tick();
  EXPECT_EQ(persisted("first line"), "first line");
  // Changed behind the timer's back: an unchanged capture is not written again.
  store.useSystemLogKVMmapPersistValue(WFStoreObject("elsewhere"), WFPersistentSystemLogMmapKey);
  // The generation has not moved since the last write, so this tick must leave the foreign value
  // alone. Its survival is the proof that nothing was written.
  m().tick();
  EXPECT_EQ(persisted("elsewhere"), "elsewhere");
  // A new line moves the generation, and the next tick writes the whole captured text, replacing
  // "elsewhere" with both lines.
  capture.appendLine("second line");
  m().tick();
  EXPECT_EQ(persisted("first line\nsecond line"), "first line\nsecond line");
  WFGlobalVar::sharedManager().setSystemLogHookEnable(false);
}

}  // namespace

namespace {

// The sampler child's output; with `killWhenReady`, it is killed with SIGKILL
// once it says "ready".
std::string runChild(const std::vector<std::string>& args, bool killWhenReady, const std::string& consolePath) {
  // The child's console output goes to a file, so it can still be read after the child has been
  // killed.
  wftest::Child child = wftest::Child::spawn(WF_MEMORY_SAMPLER_CHILD, args, consolePath, {.inheritStderr = true});
  if (killWhenReady) {
    child.waitForLine("ready\n", std::chrono::seconds(60));
    child.kill(SIGKILL);
  } else {
    child.wait(std::chrono::seconds(60));
  }
  return child.console();
}

// A run samples memory and is killed with SIGKILL; the next launch reads its
// samples before its own first tick replaces the file.
TEST(MemoryInfoFileKill, SamplesSurviveSigkillAndAreReadBeforeTheNextRunReplacesThem) {
  platform::testing::TempDataDir dir;
  const std::string path = dir.path() + "/OOMMemonyTimerSampleV2.tessel";
  // SIGKILL gives the child no chance to run destructors or flush anything, so whatever the next
  // child loads was already in the file.
  ASSERT_NE(runChild({"sample", path}, true, dir.path() + "/sample.txt").find("ready"), std::string::npos);
  const std::string next = runChild({"relaunch", path}, false, dir.path() + "/relaunch.txt");
  unsigned loaded = 0;
  // sscanf returns the number of fields it filled, so 1 means that the child printed its count in
  // the expected form. Otherwise `loaded` would stay 0 and the range check would mislead.
  ASSERT_EQ(std::sscanf(next.c_str(), "loaded %u", &loaded), 1) << next;
  // A range is accepted because the kill arrives some time after "ready", and further ticks may
  // fall in between.
  EXPECT_GE(loaded, 2u) << next;
  EXPECT_LE(loaded, 4u) << next;
  EXPECT_EQ(next.find(" 0 "), std::string::npos) << "every sample has a footprint: " << next;
  EXPECT_NE(next.find("after 1\n"), std::string::npos) << "the first tick starts a new file: " << next;
}

}  // namespace
