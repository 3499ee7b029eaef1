#include "monitors/WFThreadStuckMonitor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crash/WFCrashReporter.h"
#include "crash/testing/capture_test_support.h"
#include "platform/threads.h"

extern "C" WF_TEST_EXPORT bool wf_stuck_test_self(char* buffer, uint64_t length) {
  bool ok = WFThreadStuckMonitor::sharedInstance().getStackTraceWithTid(-1, buffer, length);
  asm volatile("" ::: "memory");
  return ok;
}

namespace {

TEST(WFThreadStuckMonitor, StackTextOfAnotherThreadThroughGetStackTrace) {
  WFThreadStuckMonitor::sharedInstance();
  wf_testing::ChainWorker worker("wf-stuck");
  char text[16384];
  ASSERT_TRUE(getStackTrace(static_cast<int32_t>(worker.tid()), text, sizeof text));
  std::string s(text);
  EXPECT_NE(s.find("wf_capture_test_level3 + "), std::string::npos) << s;
  EXPECT_NE(s.find("wf_capture_test_level1 + "), std::string::npos) << s;
  EXPECT_EQ(s.find('\n'), s.find("\n1 ")) << "one frame per line, numbered from 0";
  EXPECT_TRUE(worker.advances());
}

TEST(WFThreadStuckMonitor, CallingThreadCutAndRefusals) {
  WFThreadStuckMonitor& m = WFThreadStuckMonitor::sharedInstance();
  char text[4096];
  ASSERT_TRUE(wf_stuck_test_self(text, sizeof text));
  EXPECT_NE(std::string(text).find("wf_stuck_test_self + "), std::string::npos) << text;

  char small[10];
  std::memset(small, 'x', sizeof small);
  ASSERT_TRUE(m.getStackTraceWithTid(-1, small, sizeof small));
  EXPECT_EQ(std::strlen(small), 9u);

  EXPECT_FALSE(m.getStackTraceWithTid(-1, nullptr, 10));
  small[0] = 'q';
  EXPECT_FALSE(m.getStackTraceWithTid(-1, small, 0));
  EXPECT_EQ(small[0], 'q');
  EXPECT_FALSE(m.getStackTraceWithTid(0x7FFFFFF0, text, sizeof text));
  EXPECT_STREQ(text, "");
  m.setEngineMainThread(77);
  EXPECT_EQ(m.engineMainThread(), 77);
}

}  // namespace
