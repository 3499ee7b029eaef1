/*
 * Checks the event log of the shared app-state monitor: how many events it keeps, the order of its
 * two readings, the line format and what disabling does. A test records events, drains the monitor
 * so that pending ones are in, and only then reads the log as text, which lines() cuts up for
 * comparison. The monitor is one process-wide object, so the fixture clears it before and after a
 * test.
 */
#include "monitors/WFAppStateMonitor.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFServices.h"
#include "platform/application.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// Empty text gives no lines rather than one empty line, so the size tells an empty log from a
// single event. A trailing newline would add an empty last element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class AppStateMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor().enableModule();
    monitor().clearForTesting();
  }
  void TearDown() override {
    // Draining comes first: an event still pending could otherwise land after the clear and show
    // up in the next test.
    monitor().drainForTesting();
    monitor().clearForTesting();
  }
  static WFAppStateMonitor& monitor() { return WFAppStateMonitor::sharedMonitor(); }
  platform::testing::TempDataDir dir_;
};

TEST_F(AppStateMonitorTest, KeepsTheLast21EventsOldestFirstAndReversed) {
  for (int i = 0; i < 25; ++i) monitor().getMonitorMessage("event " + std::to_string(i));
  monitor().drainForTesting();
  const std::vector<std::string> forward = lines(WFAppStateMonitor::monitorLogOfShared());
  const std::vector<std::string> reverse = lines(WFAppStateMonitor::monitorReverseLogOfShared());
  ASSERT_EQ(forward.size(), 21u);
  ASSERT_EQ(reverse.size(), 21u);
  const std::regex stamped(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} event (\d+))");
  for (size_t i = 0; i < forward.size(); ++i) {
    SCOPED_TRACE(i);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(forward[i], m, stamped)) << forward[i];
    EXPECT_EQ(m[1].str(), std::to_string(i + 4));
    EXPECT_EQ(reverse[reverse.size() - 1 - i], forward[i]);
  }
}

TEST_F(AppStateMonitorTest, OneEventReadsTheSameBothWaysAndCodeZeroHasAnEmptyText) {
  monitor().monitorAppLifeCycleEvent(WFAppStateMonitor::eventText(0));
  monitor().monitorAppLifeCycleEvent(std::nullopt);  // ignored
  monitor().drainForTesting();
  const std::string forward = WFAppStateMonitor::monitorLogOfShared();
  // With one event the two orders must agree, and a stray newline at either end would break the
  // full match below.
  EXPECT_EQ(forward, WFAppStateMonitor::monitorReverseLogOfShared());
  EXPECT_TRUE(std::regex_match(forward, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )"))) << forward;
}

TEST_F(AppStateMonitorTest, DisabledRecordsNothingAndReadsEmpty) {
  monitor().getMonitorMessage("before");
  monitor().drainForTesting();
  monitor().disableModule();
  monitor().getMonitorMessage("while disabled");
  monitor().drainForTesting();
  // Disabling hides the log without erasing it: "before" is still held and reads again as the one
  // line after enabling.
  EXPECT_EQ(WFAppStateMonitor::monitorLogOfShared(), "");
  EXPECT_EQ(WFAppStateMonitor::monitorReverseLogOfShared(), "");
  monitor().enableModule();
  EXPECT_EQ(lines(WFAppStateMonitor::monitorLogOfShared()).size(), 1u) << "the disabled event is not kept";
}

TEST_F(AppStateMonitorTest, LifeCycleEventsBecomeTheirTextsThroughTheServiceLookup) {
  WFRuntimeEnvironmentInfo::sharedInfo().enableModule();
  const std::vector<std::pair<platform::ApplicationEvent, std::string>> cases = {
      {platform::ApplicationEvent::DidFinishLaunching, "UIApplication DidFinishLaunching"},
      {platform::ApplicationEvent::DidBecomeActive, "UIApplication DidBecomeActive"},
      {platform::ApplicationEvent::WillResignActive, "UIApplication WillResignActive"},
  };
  for (const auto& c : cases) platform::Application::shared().post(c.first);
  monitor().drainForTesting();
  const std::vector<std::string> got = lines(WFAppStateMonitorLog());
  ASSERT_EQ(got.size(), cases.size()) << WFAppStateMonitorLog();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].second);
    // The stamp takes 19 characters and the space one more, so the text starts at index 20.
    EXPECT_EQ(got[i].substr(20), cases[i].second);
  }
  EXPECT_EQ(lines(WFAppStateMonitorReverseLog()).front(), got.back());
}

}  // namespace
