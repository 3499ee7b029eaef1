/*
 * Drives the system log capture through its own calls and the process-wide hooks, checking which
 * lines it keeps, how the size limit pushes old ones out and how the generation number counts. The
 * tests share one manager, so each begins with resetForTesting, which sets the limit and empties
 * the list. Lines enter through appendLine, the wf_append functions or hooked NSLog and syslog
 * calls, and are read back joined by newlines from logsContent.
 */
#include "monitors/WFSystemLogManager.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "foundation/WFGlobalVar.h"
#include "platform/console.h"
#include "platform/testing/program_data_dir.h"

namespace {

const auto* const kDataFolder =
    platform::testing::addProgramDataDir(platform::testing::ProgramDataDir::kKeep);

WFSystemLogManager& capture() { return WFSystemLogManager::sharedManager(); }

std::string repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Newlines are put around both the text and the wanted line, so a hit is a whole line, the first
// and last ones included; a longer line that merely contains the wanted text does not count.
bool captured(const std::string& line) {
  const std::string all = "\n" + capture().logsContent() + "\n";
  return all.find("\n" + line + "\n") != std::string::npos;
}

void callVsyslog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_USER | LOG_DEBUG, format, args);
  va_end(args);
}

TEST(SystemLogCapture, LimitCountsUtf16UnitsAndOldLinesGiveWay) {
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<std::string> lines;
    std::string expected;
    // Counts the lines that were accepted, not the ones still held: the second case takes three
    // lines, keeps one and expects 3.
    uint64_t generation;
  };
  // In the last case 4 + 4 units fit in 10, a third line would make 12, so "1234" goes and 8
  // remain. The two-byte case is 20 bytes but 10 units and fits, while six characters of two units
  // make 12 and are dropped whole, leaving the generation at 0.
  const Case cases[] = {
      {"a line one unit over the limit is dropped", 131072, {"a", repeat("x", 131073)}, "a", 1},
      {"a line of exactly the limit replaces the list", 131072, {"a", "b", repeat("x", 131072)}, repeat("x", 131072), 3},
      {"two-byte characters count one unit each", 10, {repeat("\xC3\xA9", 10)}, repeat("\xC3\xA9", 10), 1},
      {"characters outside the basic plane count two", 10, {repeat("\xF0\x9F\x98\x80", 6)}, "", 0},
      {"oldest lines leave first", 10, {"1234", "5678", "90ab"}, "5678\n90ab", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture().resetForTesting(c.limit);
    for (const std::string& line : c.lines) capture().appendLine(line);
    EXPECT_EQ(capture().logsContent(), c.expected);
    EXPECT_EQ(capture().logContentGeneration(), c.generation);
  }
  capture().resetForTesting(131072);
  EXPECT_EQ(capture().logsContent(), "") << "nothing captured";
}

TEST(SystemLogCapture, UnifiedLogFormatsAreKeptUnrenderedAndNonUtf8Named) {
  capture().resetForTesting(131072);
  wf_append_os_log_format("user %d logged in");
  // The byte 0xFF occurs nowhere in valid UTF-8, so a fixed name is kept in place of this format;
  // the null format after it adds no line.
  wf_append_os_log_format("\xFF\xFE bad");
  wf_append_os_log_format(nullptr);
  EXPECT_EQ(capture().logsContent(), "user %d logged in\n<os_log format>");
}

// The hooks are process-wide and the NSLog hook is never removed, so the
// switches are walked through in one test, in the order a run meets them.
TEST(SystemLogCapture, HooksFollowTheSwitchesAndPassEveryCallOn) {
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  capture().resetForTesting(131072);
  // Must be read before the NSLog switch is turned on, since afterwards this call returns
  // wf_hook_NSLog.
  const platform::NSLogFunction console = platform::nslogImplementation();

  // Only the syslog switch: NSLog is not captured, syslog formats are.
  global.setSystemLogNSLogHookEnable(false);
  global.setSystemLogOsLogHookEnable(true);
  ASSERT_TRUE(capture().enableModule());
  EXPECT_TRUE(wf_os_log_hooks_installed());
  platform::NSLog("nslog while only syslog is hooked");
  syslog(LOG_USER | LOG_DEBUG, "syslog %s of %d", "format", 7);
  callVsyslog("vsyslog %s", "format");
  EXPECT_FALSE(captured("nslog while only syslog is hooked"));
  // The raw format is looked for, because the syslog hooks keep it without filling in "format" and
  // 7.
  EXPECT_TRUE(captured("syslog %s of %d")) << capture().logsContent();
  EXPECT_TRUE(captured("vsyslog %s")) << capture().logsContent();

  // Disabling stops the syslog capture.
  ASSERT_TRUE(capture().disableModule());
  EXPECT_FALSE(wf_os_log_hooks_installed());
  syslog(LOG_USER | LOG_DEBUG, "syslog after disabling");
  EXPECT_FALSE(captured("syslog after disabling"));

  // The NSLog hook, enabled twice, is installed once and passes the text on.
  global.setSystemLogNSLogHookEnable(true);
  global.setSystemLogOsLogHookEnable(false);
  ASSERT_TRUE(capture().enableModule());
  ASSERT_TRUE(capture().enableModule());
  EXPECT_EQ(platform::nslogImplementation(), &wf_hook_NSLog);
  EXPECT_EQ(wf_original_NSLog(), console);
  platform::NSLogf("nslog line %d", 42);
  EXPECT_TRUE(captured("nslog line 42")) << "the finished text is kept";
  bool passedOn = false;
  for (const auto& e : platform::SystemLogStore::entriesForCurrentProcess()) {
    passedOn = passedOn || e.message.find("nslog line 42") != std::string::npos;
  }
  EXPECT_TRUE(passedOn) << "the console still gets the line";

  // Disabling leaves the NSLog hook in place.
  ASSERT_TRUE(capture().disableModule());
  platform::NSLog("nslog after disabling");
  EXPECT_TRUE(captured("nslog after disabling"));
  EXPECT_EQ(platform::nslogImplementation(), &wf_hook_NSLog);
}

TEST(SystemLogCapture, ManyThreadsLogAtOnceWithinTheLimit) {
  capture().resetForTesting(4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) wf_append_system_log_line("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 500 lines; an append lost to a race would make this smaller.
  EXPECT_EQ(capture().logContentGeneration(), 4000u);
  const std::string text = capture().logsContent();
  const size_t separators = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_LE(text.size() - separators, 4096u) << "the separators are not counted";
  EXPECT_GT(text.size() - separators, 4096u / 2) << "only as many lines leave as must";
}

}  // namespace
