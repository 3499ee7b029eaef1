/*
 * Checks what the settings give with nothing installed, the switch to installed settings and back,
 * and the scoped fake. The installed pointer belongs to the whole process, so the tests that set
 * it finish with install(nullptr). The defaults tests rely on that, as they expect to reach the
 * default object.
 */
#include "foundation/WFReportSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/WFSDKConfig.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// Without the manager in the program (nothing installed) the pipeline must
// read what the manager gives before its start.
TEST(WFReportSettingsDefaults, NothingInstalled_ReadsAsBeforeTheStart) {
  WFReportSettings& s = WFReportSettings::current();
  EXPECT_EQ(s.config(), nullptr);
  EXPECT_EQ(s.sdkVersion(), WFSdkVersionText);
  EXPECT_EQ(s.strategyValueMapJSONString(), "");
  EXPECT_FALSE(s.isCustomErrorType(1000));
  // The values are read while the table is built; the names serve only to tell failures apart.
  const struct {
    const char* name;
    std::optional<std::string> value;
  } texts[] = {
      {"lastSessionUserId", s.lastSessionUserId()}, {"lastCrashUuid", s.lastCrashUuid()},
      {"lastUnexpectedExitUuid", s.lastUnexpectedExitUuid()}, {"sessionUUID", s.sessionUUID()},
      {"traceUUID", s.traceUUID()}, {"matchUUID", s.matchUUID()},
      {"lastSessionUUID", s.lastSessionUUID()}, {"lastTraceUUID", s.lastTraceUUID()},
      {"lastMatchUUID", s.lastMatchUUID()},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(t.value.has_value());
  }
}

// The upload operation writes the hint and reads it back at once.
TEST(WFReportSettingsDefaults, NothingInstalled_KeepsTheTransportHint) {
  WFReportSettings& s = WFReportSettings::current();
  s.setLastAvoidUseTcp(true);
  EXPECT_TRUE(s.lastAvoidUseTcp());
  // Also puts the hint back: the default object lives as long as the process, so a value left at
  // true would reach later tests.
  s.setLastAvoidUseTcp(false);
  EXPECT_FALSE(s.lastAvoidUseTcp());
}

TEST(WFReportSettingsDefaults, NothingInstalled_MergeFolderIsCreatedInTheDataFolder) {
  // Must exist before the folder is asked for, because the path is worked out at that call.
  platform::testing::TempDataDir dir;
  const std::string root = WFReportSettings::current().userErrorMergeRootDir();
  EXPECT_EQ(root, WFUserErrorMergeDefaultRootDir());
  // A starts-with check: rfind from position 0 can match only at the beginning.
  EXPECT_EQ(root.rfind(dir.path(), 0), 0u) << root;
  EXPECT_TRUE(std::filesystem::is_directory(root));
}

// Overrides a single read, so the other members still answer with the base class's defaults.
class InstalledSettings : public WFReportSettings {
 public:
  std::string strategyValueMapJSONString() override { return "{\"k\":1}"; }
};

TEST(WFReportSettingsInstall, InstalledSettingsAnswerUntilUninstalled) {
  // Never freed, as install() requires an object that lives for the rest of the process.
  static InstalledSettings* installed = new InstalledSettings;
  WFReportSettings::install(installed);
  EXPECT_EQ(&WFReportSettings::current(), installed);
  EXPECT_EQ(WFReportSettings::current().strategyValueMapJSONString(), "{\"k\":1}");
  WFReportSettings::install(nullptr);
  EXPECT_NE(&WFReportSettings::current(), installed);
  EXPECT_EQ(WFReportSettings::current().strategyValueMapJSONString(), "");
}

// A test's fake must give back whatever the program had installed (the
// manager's settings where it is linked), and leave nothing of its values.
TEST(WFReportSettingsInstall, ScopedFakePutsBackWhatWasInstalled) {
  static InstalledSettings* installed = new InstalledSettings;
  for (bool withInstalled : {true, false}) {
    SCOPED_TRACE(withInstalled ? "settings installed" : "nothing installed");
    WFReportSettings::install(withInstalled ? installed : nullptr);
    // With nothing installed this is the address of the default object, so the comparison after
    // the scope works in both rounds.
    WFReportSettings* const before = &WFReportSettings::current();
    auto config = std::make_shared<WFSDKConfig>();
    {
      wf_testing::ScopedReportSettings settings;
      settings->setConfig(config);
      settings->setStrategyValueMapJSONString("{\"B1\":\"1\"}");
      // Set to true so that the second fake below can show it starts from false and not from this
      // value.
      settings->setLastAvoidUseTcp(true);
      EXPECT_EQ(WFReportSettings::current().config(), config);
      EXPECT_EQ(WFReportSettings::current().strategyValueMapJSONString(), "{\"B1\":\"1\"}");
    }
    EXPECT_EQ(&WFReportSettings::current(), before);
    EXPECT_EQ(WFReportSettings::current().strategyValueMapJSONString(), withInstalled ? "{\"k\":1}" : "");
    // Null in both rounds, since InstalledSettings does not override config(); a config left over
    // from the fake would show here.
    EXPECT_EQ(WFReportSettings::current().config(), nullptr);
    {
      wf_testing::ScopedReportSettings settings;
      EXPECT_EQ(settings->config(), nullptr);
      EXPECT_EQ(settings->strategyValueMapJSONString(), "");
      EXPECT_FALSE(settings->lastAvoidUseTcp());
    }
  }
  WFReportSettings::install(nullptr);
}

}  // namespace
