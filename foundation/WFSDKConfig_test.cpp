/*
 * Checks the initial values of WFSDKConfig and how its object fields store what they are given.
 * Most object fields keep a copy and tell unset from empty, while zmoConfig keeps the very map
 * passed in. The last test races a reader thread against a writer to show that a string field is
 * replaced as a whole.
 */
#include "foundation/WFSDKConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A change to a default in the header must be made here as well. Fields outside the sample are not
// covered.
TEST(WFSDKConfig, Initializer_GivesNonZeroDefaultsAndZeroElsewhere) {
  WFSDKConfig c;
  // The few fields whose initial value is not zero.
  EXPECT_EQ(c.callbackFlags(), 0xffffu);
  EXPECT_EQ(c.zmoUploadTimeout(), 15);
  EXPECT_EQ(c.zmoUploadMaxSize(), 20);
  EXPECT_EQ(c.zmoUploadMaxOrigineSize(), 20);
  EXPECT_EQ(c.zmoUploadBlockSize(), 1);
  EXPECT_EQ(c.screenshotQuality(), 100);
  EXPECT_TRUE(c.reportUserLogInterfaceEnable());
  EXPECT_TRUE(c.userErrorReportNewStrategy());
  EXPECT_TRUE(c.reportJankInterfaceEnable());

  // A sample across both halves and every type: zero, NO or nil.
  EXPECT_FALSE(c.debugMode());
  EXPECT_FALSE(c.channel().has_value());
  EXPECT_FALSE(c.version().has_value());
  EXPECT_EQ(c.monitorTimeout(), 0.0);
  EXPECT_EQ(c.delegate(), nullptr);
  EXPECT_FALSE(c.mmapEnabled());
  EXPECT_FALSE(c.userErrorReportHighPerformace());
  EXPECT_FALSE(c.enableUserInfoLite());
  EXPECT_FALSE(c.excludeModuleFilter().has_value());
  EXPECT_FALSE(c.crashServerUrl().has_value());
  EXPECT_EQ(c.zmoConfig(), nullptr);
  EXPECT_EQ(c.customizedLogLevelReport(), 0u);
  EXPECT_EQ(c.allocLoggerFootPrintThresholdValue(), 0);
  EXPECT_EQ(c.crashProcessTimeout(), 0);
  EXPECT_EQ(c.zmoUploadNetworkType(), 0);
  EXPECT_EQ(c.delta(), 0.0);
  EXPECT_EQ(c.serverTime(), 0);
  EXPECT_EQ(c.exceptionCallbackTimeout(), 0);
  EXPECT_EQ(c.reportSystemLogMaxSize(), 0);
  EXPECT_EQ(c.maxCustomErrorTypes(), 0);
  EXPECT_EQ(c.errorUploadAttachmentInterval(), 0);
  EXPECT_EQ(c.tidType(), 0);
  EXPECT_FALSE(c.mergeReportExceptionExtraInfoIntoUserKVEnable());
}

TEST(WFSDKConfig, ObjectFields_TellNilFromEmptyAndCopyWhatTheyAreGiven) {
  WFSDKConfig c;
  c.setCrashServerUrl(std::string());
  ASSERT_TRUE(c.crashServerUrl().has_value());
  EXPECT_EQ(*c.crashServerUrl(), "");
  c.setCrashServerUrl(std::nullopt);
  EXPECT_FALSE(c.crashServerUrl().has_value());

  std::vector<std::string> filter = {"libA", "libB"};
  c.setExcludeModuleFilter(filter);
  // The field holds its own copy, so growing the caller's vector to three names leaves the stored
  // list at two.
  filter.push_back("libC");
  EXPECT_EQ(c.excludeModuleFilter()->size(), 2u);
}

TEST(WFSDKConfig, ZmoConfig_KeepsTheMapGiven) {
  WFSDKConfig c;
  auto map = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"tmpSecretId", "id"}});
  c.setZmoConfig(map);
  // Compares pointers, not contents: an equal copy of the map would fail.
  EXPECT_EQ(c.zmoConfig(), map);
  c.setZmoConfig(nullptr);
  EXPECT_EQ(c.zmoConfig(), nullptr);
}

// A reader racing a writer must get one of the written values whole.
TEST(WFSDKConfig, AtomicObjectField_ReaderNeverSeesAHalfReplacedValue) {
  WFSDKConfig c;
  // The values differ in both length and letter, so a mix of one's size with the other's content
  // matches neither.
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  // Set before the reader starts, so an unset result in the loop also counts as bad.
  c.setUploadUserAttchmentFilePath(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // One snapshot serves both comparisons; calling the getter twice could straddle a write and
      // report a false mismatch.
      std::optional<std::string> v = c.uploadUserAttchmentFilePath();
      if (!v || (*v != a && *v != b)) bad.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // Even i writes b and odd i writes a, so each write changes the value. The last i is 19999,
    // the server time expected below.
    c.setUploadUserAttchmentFilePath(i % 2 ? a : b);
    c.setServerTime(i);
  }
  // Must come before join, or the reader would loop forever.
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(c.serverTime(), 19999);
}

}  // namespace
