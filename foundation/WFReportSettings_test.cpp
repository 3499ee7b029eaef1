#include "foundation/WFReportSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/WFSDKConfig.h"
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
  s.setLastAvoidUseTcp(false);
  EXPECT_FALSE(s.lastAvoidUseTcp());
}

TEST(WFReportSettingsDefaults, NothingInstalled_MergeFolderIsCreatedInTheDataFolder) {
  platform::testing::TempDataDir dir;
  const std::string root = WFReportSettings::current().userErrorMergeRootDir();
  EXPECT_EQ(root, WFUserErrorMergeDefaultRootDir());
  EXPECT_EQ(root.rfind(dir.path(), 0), 0u) << root;
  EXPECT_TRUE(std::filesystem::is_directory(root));
}

class InstalledSettings : public WFReportSettings {
 public:
  std::string strategyValueMapJSONString() override { return "{\"k\":1}"; }
};

TEST(WFReportSettingsInstall, InstalledSettingsAnswerUntilUninstalled) {
  static InstalledSettings* installed = new InstalledSettings;
  WFReportSettings::install(installed);
  EXPECT_EQ(&WFReportSettings::current(), installed);
  EXPECT_EQ(WFReportSettings::current().strategyValueMapJSONString(), "{\"k\":1}");
  WFReportSettings::install(nullptr);
  EXPECT_NE(&WFReportSettings::current(), installed);
  EXPECT_EQ(WFReportSettings::current().strategyValueMapJSONString(), "");
}

}  // namespace
