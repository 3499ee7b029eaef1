/*
 * Checks the exported version constants, the debug switch, and where events, errors and the
 * missing-address complaint end up. The logging tests first set up a temporary data directory and
 * a reset logger, then start a console capture, log, and wait for deliveries before comparing. An
 * event may reach only the console, while an error must also reach the logger's own text.
 */
#include "foundation/WFConstants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/WFLogger.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_data_dir.h"

namespace {

using platform::testing::LogCapture;

TEST(WFConstants, VersionString_IsByteExactWithLineFeedAndZero) {
  static const char expected[] = "@(#)PROGRAM:Wrenfall  PROJECT:WrenfallCocoa-1\n";
  // sizeof counts the closing zero, so the terminator is compared as well as the line feed.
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
  LogCapture console;
  WFConstants::logEvent("level loaded");
  WFLogger::waitForDeliveriesForTesting();
  EXPECT_EQ(LogCapture::all(), std::vector<std::string>{"[Wrenfall][Event] level loaded"});
  // A missing log reads as empty text here and passes; in the error test the same fallback makes
  // the check fail.
  EXPECT_EQ(WFLogger::logs().value_or("").find("level loaded"), std::string::npos);
  WFLogger::resetForTesting();
}

TEST(WFConstants, LogError_PrintsAndReachesTheSdkLogEvenInUrgentMode) {
  platform::testing::TempDataDir dir;
  WFLogger::resetForTesting();
  WFLogger::setUserLogActivied(true);
  WFLogger::setLogUrgentMode(true);
  LogCapture console;
  WFConstants::logError(" disk full");
  WFLogger::waitForDeliveriesForTesting();
  // Two spaces are right: one ends the prefix, the other begins the message.
  EXPECT_EQ(LogCapture::all(), std::vector<std::string>{"[Wrenfall][Error]  disk full"});
  EXPECT_NE(WFLogger::logs().value_or("").find(" disk full"), std::string::npos);
  WFLogger::resetForTesting();
}

TEST(WFConstants, DefaultTLSRequestUrl_WithoutAnyUrlLogsOnEveryCall) {
  platform::testing::TempDataDir dir;
  LogCapture console;
  const std::string builtIn = WrenfallTLSRequestUrl;
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(WFConstants::defaultTLSRequestUrl(), builtIn);
  }
  const std::string error = "[Wrenfall][Error]  Report Server ULR Is NULL, please set it!";
  std::vector<std::string> expected;
  // A build that ships an address never complains.
  if (builtIn.empty()) expected = {error, error};
  EXPECT_EQ(LogCapture::all(), expected);
}

}  // namespace
