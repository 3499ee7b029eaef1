/*
 * Sends lines through the public log class and the hub's C entries and checks what a recording
 * sink receives. Each test starts with debug as the highest level let through. Delivery has to be
 * waited for, so the tests read the sink through delivered().
 */
#include "wrenfall/WrenfallLog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/WFAbstraceLogger.h"
#include "foundation/WFLogger.h"

namespace {

class RecordingSink : public WFAbstraceLogger {
 public:
  void logMessage(const WFLogMessage& m) override {
    // Lines may arrive on another thread while the test reads, so both sides lock and messages()
    // returns a copy.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(m);
  }
  std::vector<WFLogMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WFLogMessage> messages_;
};

class WrenfallLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WFLogger::resetForTesting();
    // Index 4 becomes level 8, so index 5, level 16, is filtered.
    WrenfallLog::initLogger(4, false);  // up to debug
    WFLogger::addLogger(sink_);
  }
  void TearDown() override { WFLogger::resetForTesting(); }

  std::vector<WFLogMessage> delivered() {
    WFLogger::waitForDeliveriesForTesting();
    return sink_->messages();
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(WrenfallLogTest, Entries_LevelTagAndFilter) {
  WrenfallLog::log("entered %s", "zone 3");
  WrenfallLog::levelLog(1, "code %d", 7);
  WrenfallLog::levelTagLog(2, std::string("Net"), "socket %s", "closed");
  WrenfallLog::levelLogs(3, std::string("ready-made"));
  WrenfallLog::levelLog(5, "verbose: filtered out");
  WrenfallLog::levelLogs(3, std::nullopt);
  WrenfallLog::log(nullptr);
  const std::vector<WFLogMessage> m = delivered();
  // Seven calls give four lines: the verbose one, the absent text and the null format leave
  // nothing.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].message(), "entered zone 3");
  EXPECT_EQ(m[0].level(), 4u);
  EXPECT_EQ(m[1].message(), "code 7");
  EXPECT_EQ(m[1].level(), 1u);
  EXPECT_EQ(m[2].message(), "socket closed");
  EXPECT_EQ(m[2].level(), 2u);
  EXPECT_EQ(m[2].tag(), "Net");
  EXPECT_EQ(m[3].message(), "ready-made");
  EXPECT_TRUE(WFLogger::isLogUserActivied());
}

TEST_F(WrenfallLogTest, FilteredLineStillMarksThePublicLogUsed) {
  // Lowers the limit to errors, level 1, so that log(), at info's 4, is filtered.
  WrenfallLog::initLogger(1, false);
  WrenfallLog::log("info: filtered out");
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(WFLogger::isLogUserActivied());
}

// The hub's C entries hand their text to the public log class.
std::vector<std::pair<uint64_t, std::string>> g_entries;
void capturingEntry(uint64_t index, const std::string& text) { g_entries.emplace_back(index, text); }
void publicEntry(uint64_t index, const std::string& text) { WrenfallLog::levelLogs(index, text); }

TEST_F(WrenfallLogTest, CEntries_ReachThePublicLogClass) {
  WFLog(3, "n=%d", 7);
  const std::vector<WFLogMessage> m = delivered();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].message(), "n=7");
  // The hub hands over index 3 and levelLogs converts it to level 4.
  EXPECT_EQ(m[0].level(), 4u);

  g_entries.clear();
  WFSetPublicLogEntry(&capturingEntry);
  WFLog(2, "x=%s", "y");
  WFLog(0, "index 0: nothing");
  WFLog(5, "verbose: not even formatted");
  // Put back before the assertions, since a failing ASSERT would return and leave the capturing
  // entry installed.
  WFSetPublicLogEntry(&publicEntry);
  // Of the three calls index 2 alone gets here, with its text already formatted and its index not
  // yet converted.
  ASSERT_EQ(g_entries.size(), 1u);
  EXPECT_EQ(g_entries[0], (std::pair<uint64_t, std::string>{2, "x=y"}));
}

}  // namespace
