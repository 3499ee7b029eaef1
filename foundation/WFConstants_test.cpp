#include "foundation/WFConstants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/WFLogger.h"
#include "platform/console.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// Collects the console lines printed while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
    previous_ = platform::setNSLogImplementation(&ConsoleCapture::record);
  }
  ~ConsoleCapture() { platform::setNSLogImplementation(previous_); }

  static std::vector<std::string> captured() {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }

 private:
  static void record(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(text);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  platform::NSLogFunction previous_;
};

TEST(WFConstants, VersionString_IsByteExactWithLineFeedAndZero) {
  static const char expected[] = "@(#)PROGRAM:Wrenfall  PROJECT:WrenfallCocoa-1\n";
  EXPECT_EQ(std::memcmp(WrenfallVersionString, expected, sizeof expected), 0);
  EXPECT_EQ(WrenfallVersionNumber, 1.0);
}

TEST(WFConstants, DebugLogFlag_FollowsTheSwitch) {
  WFConstants::enableDebugLog(true);
  EXPECT_TRUE(WFConstants::isDebugLogEnabled());
  WFConstants::enableDebugLog(false);
  EXPECT_FALSE(WFConstants::isDebugLogEnabled());
}

TEST(WFConstants, LogEvent_PrintsOnlyToTheConsole) {
  platform::testing::TempDataDir dir;
  WFLogger::resetForTesting();
  WFLogger::setUserLogActivied(true);
  ConsoleCapture console;
  WFConstants::logEvent("level loaded");
  WFLogger::waitForDeliveriesForTesting();
  EXPECT_EQ(ConsoleCapture::captured(), std::vector<std::string>{"[Wrenfall][Event] level loaded"});
  EXPECT_EQ(WFLogger::logs().value_or("").find("level loaded"), std::string::npos);
  WFLogger::resetForTesting();
}

TEST(WFConstants, LogError_PrintsAndReachesTheSdkLogEvenInUrgentMode) {
  platform::testing::TempDataDir dir;
  WFLogger::resetForTesting();
  WFLogger::setUserLogActivied(true);
  WFLogger::setLogUrgentMode(true);
  ConsoleCapture console;
  WFConstants::logError(" disk full");
  WFLogger::waitForDeliveriesForTesting();
  EXPECT_EQ(ConsoleCapture::captured(), std::vector<std::string>{"[Wrenfall][Error]  disk full"});
  EXPECT_NE(WFLogger::logs().value_or("").find(" disk full"), std::string::npos);
  WFLogger::resetForTesting();
}

TEST(WFConstants, DefaultTLSRequestUrl_WithoutAnyUrlLogsOnEveryCall) {
  platform::testing::TempDataDir dir;
  ConsoleCapture console;
  const std::string builtIn = WrenfallTLSRequestUrl;
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(WFConstants::defaultTLSRequestUrl(), builtIn);
  }
  const std::string error = "[Wrenfall][Error]  Report Server ULR Is NULL, please set it!";
  std::vector<std::string> expected;
  // A build that ships an address never complains.
  if (builtIn.empty()) expected = {error, error};
  EXPECT_EQ(ConsoleCapture::captured(), expected);
}

}  // namespace
