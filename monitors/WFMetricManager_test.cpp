/*
 * Drives the metric module through its switches and checks the answer, the subscription and the
 * module's own flags after each one. The fixture works on two process-wide objects, the service
 * and the shared manager, so state outlives a test unless TearDown clears it. One test calls the
 * module directly through a table of steps; the other switches it by its registered name, as a
 * strategy does.
 */
#include "monitors/WFMetricManager.h"

#include <gtest/gtest.h>

#include "foundation/WFServices.h"
#include "platform/console.h"
#include "platform/metric_manager.h"
#include "platform/testing/program_data_dir.h"

namespace {

// The module's guard value goes to the settings store, whose queue may still
// be writing it (and reading HOME) while the program ends.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kKeep);

class MetricManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setConsoleEchoEnabled(false); }
  void TearDown() override {
    // Must come before the disable: while the service is unavailable disableModule() answers false
    // and leaves the subscription for the next test.
    service().setAvailableForTesting(true);
    module().disableModule();
  }
  static platform::MetricManager& service() { return platform::MetricManager::shared(); }
  static WFMetricManager& module() { return WFMetricManager::sharedInstance(); }
  static bool subscribed() { return service().hasSubscriber(&module()); }
};

TEST_F(MetricManagerTest, Switches_FollowTheServiceAndAreIdempotent) {
  struct Step {
    const char* name;
    bool available;
    bool enable;
    bool answer;
    bool subscribedAfter;
  };
  // The rows are one sequence, each starting from the state the last one left. In the fifth the
  // module is enabled and the service goes away: disabling answers false, and the subscription
  // stays until the sixth row removes it.
  const Step steps[] = {
      {"old system: enable refused", false, true, false, false},
      {"old system: disable of a never-enabled manager", false, false, true, false},
      {"enable", true, true, true, true},
      {"enable again", true, true, true, true},
      {"old system: disable refused", false, false, false, true},
      {"disable", true, false, true, false},
      {"disable again", true, false, true, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    service().setAvailableForTesting(s.available);
    EXPECT_EQ(s.enable ? module().enableModule() : module().disableModule(), s.answer);
    EXPECT_EQ(subscribed(), s.subscribedAfter);
    EXPECT_EQ(module().isEnabled(), s.subscribedAfter);
    // A refused or repeated switch returns before setFinished(false), so the flag holds on those
    // rows too.
    EXPECT_TRUE(module().isFinished());
  }
  EXPECT_EQ(service().subscriberCount(), 0u);
}

TEST_F(MetricManagerTest, StrategySwitchByNameReachesTheSharedSubscriber) {
  ASSERT_TRUE(WFSwitchModuleNamed("WFMetricManager", true));
  EXPECT_TRUE(subscribed());
  // Delivered payloads are not taken: the subscription is all the module does.
  EXPECT_FALSE(module().respondsToMetricPayloads());
  EXPECT_FALSE(module().respondsToDiagnosticPayloads());
  // Nothing is checked afterwards: the delivery only has to return while the module is subscribed.
  service().deliverMetricPayloads({WFValue{{"cpu", 1}}});
  ASSERT_TRUE(WFSwitchModuleNamed("WFMetricManager", false));
  EXPECT_FALSE(subscribed());
}

}  // namespace
