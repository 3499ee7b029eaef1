// The emergency send at crash time, run in a child process (the abort
// watchdog ends the whole process): wf_emergency_send_child from tests/support.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

struct ChildResult {
  int status = 0;
  double seconds = 0;  // from the child's "begin" line (its send) to its end
  std::string out;

  bool has(const std::string& line) const { return out.find(line + "\n") != std::string::npos; }
  // The number after "released ", or -1.
  double released() const {
    const size_t at = out.find("released ");
    return at == std::string::npos ? -1 : std::stod(out.substr(at + 9));
  }
};

ChildResult runChild(const std::vector<std::string>& args) {
  ChildResult result;
  // The console in a folder of its own; the child keeps the test's HOME.
  std::string folder = (std::filesystem::temp_directory_path() / "wf-emergency-send-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return result;
  }
  const auto begin = std::chrono::steady_clock::now();
  wftest::Child child =
      wftest::Child::spawn(WF_EMERGENCY_SEND_CHILD, args, folder + "/console.txt", {.inheritStderr = true});
  if (child.pid() <= 0) {
    ADD_FAILURE() << "spawn " << WF_EMERGENCY_SEND_CHILD;
  } else {
    const auto sendBegan = child.waitForLine("begin\n", std::chrono::seconds(60)) ? std::chrono::steady_clock::now() : begin;
    EXPECT_TRUE(child.wait(std::chrono::seconds(60))) << "the child did not end";
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sendBegan).count();
    result.status = child.status();
    result.out = child.console();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return result;
}

struct Case {
  const char* name;
  const char* thread;
  int timeout;           // T, seconds
  int finishAfterMs;     // -1: the report never finishes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EmergencySend : public ::testing::TestWithParam<Case> {};

// Bounds are loose on purpose: they tell the report's end from the next
// one-second step and from the whole wait, and the watchdog's T + 3 s from
// an early or missing abort.
TEST_P(EmergencySend, ReleasesAtTheNextStepOrIsAbortedAfterTheGrace) {
  const Case& c = GetParam();
  ChildResult r = runChild({"--timeout", std::to_string(c.timeout), "--finish-after-ms",
                            std::to_string(c.finishAfterMs), "--thread", c.thread});
  SCOPED_TRACE(r.out);
  // The wait ended, and other crashing threads were released, either way.
  ASSERT_GE(r.released(), 0);
  EXPECT_TRUE(r.has("flag 0"));

  if (c.finishAfterMs >= 0) {
    EXPECT_TRUE(r.has("finished 1"));
    EXPECT_LT(r.released(), c.timeout - 0.5) << "waited the whole time-out";
    EXPECT_GT(r.released(), c.finishAfterMs / 1000.0);
    // Woken by the report's end, not at the next one-second step: well under
    // a step, with room for a loaded machine.
    EXPECT_LT(r.released(), c.finishAfterMs / 1000.0 + 0.5) << "waited for the next step";
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_TRUE(r.has("lingered"));
  } else {
    EXPECT_TRUE(r.has("finished 0"));
    EXPECT_GT(r.released(), c.timeout - 0.5);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "not aborted";
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_FALSE(r.has("lingered"));
    EXPECT_GT(r.seconds, c.timeout + 3 - 0.5);
    EXPECT_LT(r.seconds, c.timeout + 3 + 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Threads, EmergencySend,
    ::testing::Values(Case{"FinishesOnMainThread", "main", 2, 300},
                      Case{"FinishesOnBackgroundThread", "background", 2, 300},
                      Case{"FinishesWhileMainThreadBlocked", "background-main-blocked", 2, 300},
                      Case{"NeverFinishesOnMainThread", "main", 1, -1},
                      Case{"NeverFinishesOnBackgroundThread", "background", 1, -1},
                      Case{"NeverFinishesWhileMainThreadBlocked", "background-main-blocked", 1, -1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
