/*
 * Checks how log entries are rendered, filtered by process and cut down to the newest ones that
 * fit. The fixture fixes the time zone and empties the shared log store, and entry() builds
 * records around a known second, so whole lines can be compared as text. The table test gives its
 * entries equal length and a running number, so the lines that survive show exactly where the cut
 * fell.
 */
#include "foundation/WFTerminalLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/testing/temp_data_dir.h"

namespace {

constexpr int64_t kBaseSeconds = 1700000000;  // 2023-11-14 22:13:20 UTC

// Runs in UTC so that rendered dates are fixed, with an empty system log.
class WFTerminalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional tells an unset TZ from an empty one, so TearDown can restore either state for
    // later tests in the same process.
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so the change is applied explicitly here and again
    // in TearDown.
    tzset();
    platform::setConsoleEchoEnabled(false);
    platform::SystemLogStore::clear();
  }
  void TearDown() override {
    platform::SystemLogStore::clear();
    if (oldTz_) setenv("TZ", oldTz_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

  static platform::SystemLogEntry entry(int64_t i, const std::string& message,
                                        const std::string& pid = std::to_string(getpid())) {
    platform::SystemLogEntry e;
    e.seconds = kBaseSeconds + i;
    e.nanoseconds = 123999999;  // milliseconds are cut, not rounded
    e.sender = "Game";
    e.message = message;
    e.messageId = i;
    e.pid = pid;
    return e;
  }

  std::optional<std::string> oldTz_;
  platform::testing::TempDataDir dir_;
};

std::vector<std::string> splitCrLf(const std::string& text) {
  std::vector<std::string> out;
  // Without this, empty text would come back as one empty line and the cases expecting zero lines
  // would fail.
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find("\r\n", start);
    // At the last line pos is npos, and the huge count makes substr take everything that is left.
    out.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 2;
  }
}

TEST_F(WFTerminalLogTest, LogContent_Format) {
  const WFTerminalLog log = WFTerminalLog::logMessageFromASLMessage(entry(0, "hello"));
  EXPECT_EQ(WFTerminalLog::logContent(&log),
            "2023-11-14 22:13:20.123 Game[" + std::to_string(getpid()) + "]: hello");
  EXPECT_EQ(log.messageID, 0);
  EXPECT_EQ(WFTerminalLog::logContent(nullptr), "");
}

TEST_F(WFTerminalLogTest, AllMessages_OnlyThisProcessOldestFirst) {
  platform::SystemLogStore::append(entry(0, "mine 1"));
  // Placed between the two own entries to show that filtering drops it and keeps the order of the
  // others.
  platform::SystemLogStore::append(entry(1, "other", "1"));
  platform::SystemLogStore::append(entry(2, "mine 2"));
  const auto all = WFTerminalLog::allLogMessagesForCurrentProcess();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].messageText, "mine 1");
  EXPECT_EQ(all[1].messageText, "mine 2");
  EXPECT_EQ(all[1].messageID, 2);
  EXPECT_EQ(all[1].sender, "Game");
}

// Each entry renders to exactly `rendered` characters; the result must be
// the newest `expected` entries, oldest first.
TEST_F(WFTerminalLogTest, Logs_Table) {
  struct Case {
    const char* name;
    int entries;
    size_t rendered;
    size_t expected;
  };
  // 150 lines of 200 make exactly 30000. At 201 characters, 149 lines make 29949 and one more
  // would make 30150. 200 lines of 60 make only 12000, so there the entry limit decides.
  const Case cases[] = {
      {"300 entries of 200: exactly 30000 characters fit", 300, 200, 150},
      {"one character more and only 149 fit", 300, 201, 149},
      {"at most the newest 200 entries", 250, 60, 200},
      {"a newest entry above the budget gives nothing", 1, 30001, 0},
      {"no entries", 0, 60, 0},
  };
  const std::string prefix =
      "2023-11-14 22:13:20.123 Game[" + std::to_string(getpid()) + "]: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SystemLogStore::clear();
    for (int i = 0; i < c.entries; ++i) {
      // The trailing space ends the number, so a search for #5 cannot match #50. The rendered size
      // must leave room for the prefix and this tag, or resize would cut the number off.
      std::string message = "#" + std::to_string(i) + " ";
      // The date part is the same width for every second of the base minute.
      message.resize(c.rendered - prefix.size(), 'm');
      // The base time is at second 20, so offsets 0 to 39 stay inside its minute. The dates repeat
      // after 40 entries, which makes the expected order that of appending.
      platform::SystemLogStore::append(entry(i % 40, message));
    }
    const auto lines = splitCrLf(WFTerminalLog::logs());
    ASSERT_EQ(lines.size(), c.expected);
    for (size_t k = 0; k < lines.size(); ++k) {
      // With 300 entries and 150 expected, the first line must be entry 150 and the last entry
      // 299.
      const size_t index = c.entries - c.expected + k;
      ASSERT_EQ(lines[k].size(), c.rendered);
      EXPECT_NE(lines[k].find("]: #" + std::to_string(index) + " "), std::string::npos)
          << lines[k].substr(0, 40);
    }
  }
}

}  // namespace
