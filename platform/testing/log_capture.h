// Captures the console lines (NSLog) printed while the object lives, for
// tests that check a log line. The lines are kept off stderr unless the
// capture passes them on to the implementation it replaced (which also feeds
// the stand-in log store).
//
//   platform::testing::LogCapture log;
//   QEL::QELCrash::LogInfo(7, "t", "x");
//   EXPECT_TRUE(log.contains("invalid level :7"));
//
// One capture at a time; the lines are process-wide, so a line printed by
// another thread while the capture lives is among them.
#pragma once

#include <string>
#include <vector>

#include "platform/console.h"

namespace platform::testing {

class LogCapture {
 public:
  enum class PassOn { no, yes };

  explicit LogCapture(PassOn passOn = PassOn::no);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static void clear();
  static bool contains(const std::string& text) { return count(text) > 0; }
  // Lines that contain `text`.
  static int count(const std::string& text);
  // The lines so far, in the order printed.
  static std::vector<std::string> all();
  // Puts a line of the test's own among the captured ones, so that a test
  // can check the order of an event against the lines printed around it.
  static void add(const std::string& line);

 private:
  static void capture(const std::string& text);

  NSLogFunction previous_ = nullptr;
};

}  // namespace platform::testing
