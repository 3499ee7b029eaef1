/*
 * Exercises the console through its public functions: lines logged by NSLog and NSLogf are checked
 * as captured stderr text, as entries in the log store, or both. The ring, echo flag, hook and
 * version number belong to the whole process, so the fixture clears or restores them around each
 * test. Several tests turn echo off to look at the ring alone.
 */
#include "platform/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/full_stderr.h"

namespace platform {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  // clear() does not reset the id counter, so tests compare ids with each other and not with fixed
  // numbers.
  void SetUp() override {
    SystemLogStore::clear();
    setConsoleEchoEnabled(true);
  }
  void TearDown() override {
    setConsoleEchoEnabled(true);
    setNSLogImplementation(nullptr);
    // Same value as the initial one in console_linux.cpp; the two must change together, or later
    // tests would see a different default.
    setFoundationVersionNumberForTesting(1953.255);
  }
};

// getline drops the line feed and gives no empty last element: "a\nb\n" yields two lines, while an
// extra line feed, as in "a\n\n", adds an empty one.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The groups are 1 process name, 2 process id, 3 thread id and 4 the text.
const std::regex& consoleLinePattern() {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} ([^\[]+)\[(\d+):(\d+)\] (.*)$)");
  return re;
}

TEST_F(ConsoleTest, NSLog_WritesStampedLineToStderrAndRing) {
  const int64_t before = time(nullptr);
  ::testing::internal::CaptureStderr();
  NSLog("hello console");
  NSLog("already terminated\n");
  std::string out = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines = splitLines(out);
  // The second call passed its own line feed; had it been doubled, a third, empty line would
  // appear here.
  ASSERT_EQ(lines.size(), 2u) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, consoleLinePattern())) << lines[0];
  EXPECT_EQ(m[1].str(), processName());
  EXPECT_EQ(m[2].str(), std::to_string(getpid()));
  EXPECT_EQ(m[4].str(), "hello console");
  ASSERT_TRUE(std::regex_match(lines[1], m, consoleLinePattern())) << lines[1];
  EXPECT_EQ(m[4].str(), "already terminated");

  auto entries = SystemLogStore::entriesForCurrentProcess();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "hello console");
  EXPECT_EQ(entries[1].message, "already terminated");
  EXPECT_LT(entries[0].messageId, entries[1].messageId);
  EXPECT_EQ(entries[0].sender, processName());
  EXPECT_EQ(entries[0].pid, std::to_string(getpid()));
  EXPECT_GE(entries[0].seconds, before);
  EXPECT_LE(entries[0].seconds, time(nullptr));
  EXPECT_GE(entries[0].nanoseconds, 0);
  EXPECT_LT(entries[0].nanoseconds, 1000000000);
}

TEST_F(ConsoleTest, EchoDisabled_KeepsRingButSilencesStderr) {
  setConsoleEchoEnabled(false);
  ::testing::internal::CaptureStderr();
  NSLog("quiet line");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto entries = SystemLogStore::entriesForCurrentProcess();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "quiet line");
}

// A console nobody drains (a launcher's log pipe) costs the line, never the
// calling thread; the line still enters the ring.
TEST_F(ConsoleTest, FullStderrPipe_LineDroppedCallerGoesOn) {
  EXPECT_TRUE(testing::returnsWhileStderrIsFull([] { NSLog("into a full pipe"); }));
  auto entries = SystemLogStore::entriesForCurrentProcess();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "into a full pipe");
}

TEST_F(ConsoleTest, Ring_KeepsNewest2000InOrder) {
  setConsoleEchoEnabled(false);
  for (int i = 0; i < 2100; ++i) NSLog("line " + std::to_string(i));
  auto entries = SystemLogStore::entriesForCurrentProcess();
  ASSERT_EQ(entries.size(), 2000u);
  // 2100 lines into 2000 places push out the oldest 100, numbered 0 to 99.
  EXPECT_EQ(entries.front().message, "line 100");
  EXPECT_EQ(entries.back().message, "line 2099");
  for (size_t i = 1; i < entries.size(); ++i) ASSERT_LT(entries[i - 1].messageId, entries[i].messageId);
}

TEST_F(ConsoleTest, EntriesForCurrentProcess_LeavesOutOtherProcesses) {
  setConsoleEchoEnabled(false);
  SystemLogEntry other;
  other.sender = "someone-else";
  other.message = "not ours";
  other.pid = std::to_string(getpid() + 1);
  SystemLogStore::append(other);
  // Both hand-made entries keep messageId 0; the logged line takes the counter, which starts at 1,
  // so the last comparison holds.
  SystemLogEntry mine = other;
  mine.message = "ours";
  mine.pid = std::to_string(getpid());
  SystemLogStore::append(mine);
  NSLog("logged");

  auto entries = SystemLogStore::entriesForCurrentProcess();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "ours");
  EXPECT_EQ(entries[1].message, "logged");
  EXPECT_LT(entries[0].messageId, entries[1].messageId);
}

// NSLogFunction is a plain function pointer and cannot carry captured state, so the hook reaches
// the vector and the previous function through globals. g_hooked points at a local of the test, so
// the hook has to be removed before that test returns.
std::vector<std::string>* g_hooked = nullptr;
NSLogFunction g_previous = nullptr;
void recordingHook(const std::string& text) {
  g_hooked->push_back(text);
  g_previous(text);
}

TEST_F(ConsoleTest, Implementation_CanBeHookedAndForwards) {
  setConsoleEchoEnabled(false);
  std::vector<std::string> hooked;
  g_hooked = &hooked;
  g_previous = setNSLogImplementation(&recordingHook);
  EXPECT_EQ(g_previous, &defaultNSLog);
  EXPECT_EQ(nslogImplementation(), &recordingHook);

  NSLogf("value=%d name=%s", 42, "x");
  EXPECT_EQ(hooked, std::vector<std::string>{"value=42 name=x"});
  // The single entry shows that the hook passed the line on to defaultNSLog once.
  ASSERT_EQ(SystemLogStore::entriesForCurrentProcess().size(), 1u);

  // Null puts the stand-in's own implementation back.
  EXPECT_EQ(setNSLogImplementation(nullptr), &recordingHook);
  EXPECT_EQ(nslogImplementation(), &defaultNSLog);
  NSLog("after");
  EXPECT_EQ(hooked.size(), 1u);
}

TEST_F(ConsoleTest, NSLogf_FormatsLongMessagesWhole) {
  setConsoleEchoEnabled(false);
  std::string big(5000, 'x');
  // 5000 characters and two brackets make 5002, past the 512-byte stack buffer, so NSLogf formats
  // a second time on the heap.
  NSLogf("[%s]", big.c_str());
  auto entries = SystemLogStore::entriesForCurrentProcess();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "[" + big + "]");
}

// Each line is one write(2), so lines of concurrent threads never mix.
TEST_F(ConsoleTest, ConcurrentLines_StayWhole) {
  // 8 times 200 is 1600 lines, below the ring's 2000; a product above that would push out entries
  // and fail the final size check.
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) NSLog("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, '.'));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = splitLines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // regex_match has to cover the whole text, so a piece of another line before or after it fails.
  const std::regex body(R"(thread \d+ line \d+\.{100})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, consoleLinePattern())) << line;
    ASSERT_TRUE(std::regex_match(m[4].str(), body)) << line;
  }
  EXPECT_EQ(SystemLogStore::entriesForCurrentProcess().size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(ConsoleTest, FoundationVersion_DefaultsAboveOldSystems) {
  EXPECT_GT(foundationVersionNumber(), 1299.0);
  setFoundationVersionNumberForTesting(1200.0);
  EXPECT_EQ(foundationVersionNumber(), 1200.0);
}

TEST_F(ConsoleTest, ProcessName_IsExecutableName) {
  // The C library takes this name from argv[0], while processName() reads the executable's link,
  // so starting the program through a symlink of another name would make them differ.
  EXPECT_EQ(processName(), program_invocation_short_name);
}

}  // namespace
}  // namespace platform
