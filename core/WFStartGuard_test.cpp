/*
 * Tests the start guards inside one process by planting records and checking the verdicts. Ages
 * are simulated with stamps relative to now, so no test waits for a day to pass. The start marker,
 * version text and launch counter go through the standard user defaults, the module guard through
 * WFStorager. Cases of one table share that state, so each sets the record it depends on before
 * asking.
 */
#include "core/WFStartGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/testing/core_test_support.h"
#include "foundation/WFCommonModule.h"
#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/user_defaults.h"

namespace {

class WFStartGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a debugger attached shouldEnableSDK returns true before it looks at any record, so the
    // cases that expect a refusal could not hold.
    if (WFUtility::isDebugger()) GTEST_SKIP() << "a debugger lets every start pass";
    wf_core_test::clearPersistentState();
  }
  static double now() { return WFCommonModule::timeIntervalSinceReferenceDate(); }
  platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }
};

TEST_F(WFStartGuardTest, SDKGuard_FollowsTheStartMarkerAge) {
  struct Case {
    const char* name;
    std::optional<double> markerAge;  // seconds before now; nullopt: no marker
    bool enabled;
  };
  const Case cases[] = {
      {"no marker", std::nullopt, true},
      {"100 s old", 100, false},
      {"just under a day", 86000, false},
      {"a day and a second", 86401, true},
      {"100 s in the future", -100, false},
      // Written under a wrong clock: honouring it would switch the SDK off
      // until that date.
      {"two days in the future", -2 * 86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.markerAge) {
      // The age is subtracted from now, so a negative one gives a future stamp. The guard compares
      // the distance in either direction with 86400 s: -100 lies within it and refuses, while
      // -172800 lies outside and lets the start pass.
      defaults().setObject(now() - *c.markerAge, WFSDKStartMarkerKey);
    } else {
      defaults().removeObjectForKey(WFSDKStartMarkerKey);
    }
    EXPECT_EQ(WFStartGuard::shouldEnableSDK("4.3"), c.enabled);
    // The guard never moves the marker: refusals last until the day is over.
    EXPECT_EQ(defaults().objectForKey(WFSDKStartMarkerKey).is_null(), !c.markerAge.has_value());
  }
}

TEST_F(WFStartGuardTest, SDKGuard_StoredVersionTextThatDiffersBypassesTheMarker) {
  struct Case {
    const char* name;
    WFValue storedVersion;
    bool enabled;
    WFValue versionAfter;
  };
  // Only a stored text that differs skips the marker. It is replaced by the running version at
  // once, so the bypass works for one start and the next is judged by the marker again. A missing
  // or non-text version is left as it was.
  const Case cases[] = {
      {"other version", "4.2", true, "4.3"},
      {"same version", "4.3", false, "4.3"},
      {"no version", WFValue(), false, WFValue()},
      {"not a text", 42, false, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker 10 s old refuses on its own, so a start that passes can only be due to the version.
    defaults().setObject(now() - 10, WFSDKStartMarkerKey);
    defaults().setObject(c.storedVersion, WFSDKVersionKey);
    EXPECT_EQ(WFStartGuard::shouldEnableSDK("4.3"), c.enabled);
    EXPECT_EQ(defaults().objectForKey(WFSDKVersionKey), c.versionAfter);
  }
}

TEST_F(WFStartGuardTest, StartInProgress_SetsAndRemovesTheMarker) {
  WFStartGuard::setStartInProgress(true);
  const WFValue marker = defaults().objectForKey(WFSDKStartMarkerKey);
  ASSERT_TRUE(marker.is_number());
  // The marker holds the time of the start, not a flag. The tolerance of 5 s covers the time
  // between writing and checking.
  EXPECT_NEAR(marker.get<double>(), now(), 5);
  EXPECT_FALSE(WFStartGuard::shouldEnableSDK("4.3"));

  WFStartGuard::setStartInProgress(false);
  EXPECT_TRUE(defaults().objectForKey(WFSDKStartMarkerKey).is_null());
  EXPECT_TRUE(WFStartGuard::shouldEnableSDK("4.3"));
}

TEST_F(WFStartGuardTest, ModuleGuard_FollowsTheGuardValueAge) {
  struct Case {
    const char* name;
    WFStoreObject value;
    bool enabled;
  };
  // Texts are read as numbers: "garbage" yields 0, a stamp far more than a day from now, so the
  // module stays enabled, while a numeric text refuses just as the number does.
  const Case cases[] = {
      {"no guard", WFStoreObject(), true},
      {"100 s old", now() - 100, false},
      {"a day and a second", now() - 86401, true},
      {"numeric text, 100 s old", std::to_string(now() - 100), false},
      {"not a number", "garbage", true},
  };
  auto& store = WFStorager::sharedInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.persistValue(c.value, "GuardProbeModule");
    EXPECT_EQ(WFStartGuard::shouldEnableModule("GuardProbeModule"), c.enabled);
  }
}

TEST_F(WFStartGuardTest, LaunchCounter_ReportsThreeOrMoreEarlyEnds) {
  struct Case {
    WFValue stored;
    bool overLimit;
    int64_t after;
  };
  // The count before the raise decides: a stored 2 becomes 3 without a report, a stored 3 becomes
  // 4 with one. A missing counter counts as 0. As an unsigned number -1 is the largest value, so
  // it is over the limit, and adding one wraps it to 0.
  const Case cases[] = {
      {WFValue(), false, 1},
      {2, false, 3},
      {3, true, 4},
      {"7", true, 8},
      // Compared as an unsigned number.
      {-1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    defaults().setObject(c.stored, WFPersistentExitedOnStartUpLimitKey);
    EXPECT_EQ(WFStartGuard::raiseLaunchCounter(), c.overLimit);
    EXPECT_EQ(WFStartGuard::launchCounter(), c.after);
  }
}

TEST_F(WFStartGuardTest, LaunchCounter_ResetOnTheMainQueueAfterTheDelay) {
  // Starting from 2 makes sure that a 0 seen later comes from the scheduled reset.
  defaults().setObject(int64_t{2}, WFPersistentExitedOnStartUpLimitKey);
  WFStartGuard::scheduleLaunchCounterReset(0.05);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls because the reset runs on the main queue at a moment the test does not control. The loop
  // ends as soon as the counter is 0, and the 10 s deadline turns a reset that never comes into a
  // failed check, not a hang.
  while (WFStartGuard::launchCounter() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(WFStartGuard::launchCounter(), 0);
}

}  // namespace
