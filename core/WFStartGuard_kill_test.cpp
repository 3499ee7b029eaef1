// The crash-loop guards across real launches: a child program starts the
// manager; killed with SIGKILL while it enables modules, it leaves the start
// marker and the module's guard value behind, which the next launches must
// honour, unless a debugger is attached or the day has passed.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"
#include "wrenfall/platform/value.h"

namespace {

using Args = std::vector<std::string>;

class StartGuardKillTest : public ::testing::Test {
 protected:
  // Generous: a launch takes well under a second.
  static constexpr std::chrono::seconds kLimit{60};

  std::string outPath() const { return dir_.path() + "/child-out.txt"; }

  std::string readOut() const {
    std::string text;
    platform::readFile(outPath(), &text);
    return text;
  }

  // Starts the child with its output file emptied. With `traced`, this thread
  // attaches to the child as its tracer before the child runs anything.
  wftest::Child launch(const Args& extra, bool traced = false) {
    unlink(outPath().c_str());
    Args args = {"--out", outPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    wftest::Child child = wftest::Child::spawn(WF_START_GUARD_CHILD, args, dir_.path() + "/child-console.txt",
                                               {.inheritStderr = true, .held = traced});
    if (child.pid() > 0 && traced) {
      EXPECT_EQ(ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0) << errno;
    }
    child.release();
    return child;
  }

  // One launch to its end; the JSON line it wrote.
  WFValue run(const Args& extra = {}, bool traced = false) {
    wftest::Child child = launch(extra, traced);
    EXPECT_GT(child.pid(), 0);
    EXPECT_TRUE(child.wait(kLimit)) << "the child did not end";
    EXPECT_TRUE(child.exitedCleanly()) << child.status();
    WFValue result = WFValue::parse(readOut(), nullptr, false);
    EXPECT_TRUE(result.is_object()) << readOut();
    return result.is_object() ? result : WFValue::object();
  }

  // A launch killed with SIGKILL once it is enabling the session module.
  void runKilledWhileEnabling() {
    wftest::Child child = launch({"--hang"});
    ASSERT_GT(child.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (readOut().find("ENABLING") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never reached module enabling";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child.kill(SIGKILL);
    ASSERT_TRUE(child.finished() && WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGKILL)
        << child.status();
  }

  static bool contains(const WFValue& list, const std::string& name) {
    for (const auto& v : list) {
      if (v == name) return true;
    }
    return false;
  }

  platform::testing::TempDataDir dir_;
};

TEST_F(StartGuardKillTest, KilledWhileEnabling_NextLaunchRefusedUntilTheDayHasPassed) {
  const WFValue first = run();
  ASSERT_TRUE(first["started"].get<bool>());
  EXPECT_TRUE(contains(first["enabled"], "WFConnectNetManager"));
  EXPECT_FALSE(first["markerSet"].get<bool>());

  runKilledWhileEnabling();

  const WFValue refused = run();
  EXPECT_FALSE(refused["started"].get<bool>());
  EXPECT_TRUE(refused["markerSet"].get<bool>());
  EXPECT_TRUE(refused["modules"].empty());
  // A refused start still takes over the previous run's values.
  EXPECT_TRUE(refused["lastCrashUuid"].is_string());
  EXPECT_NE(refused["crashUuid"], first["crashUuid"]);

  // Almost a day later: still refused.
  EXPECT_FALSE(run({"--age-marker", "86000"})["started"].get<bool>());

  // A day later the SDK starts, without the module whose enabling was cut
  // short (its own guard is younger than a day); the others are enabled.
  const WFValue later = run({"--age-marker", "86401"});
  ASSERT_TRUE(later["started"].get<bool>());
  EXPECT_FALSE(contains(later["modules"], "WFConnectNetManager"));
  EXPECT_TRUE(contains(later["enabled"], "WFReachability"));
  EXPECT_TRUE(contains(later["enabled"], "WFRuntimeEnvironmentInfo"));
  EXPECT_FALSE(later["markerSet"].get<bool>());

  // Once its own guard is a day old, the module is back.
  const WFValue afterModuleDay = run({"--age-module", "WFConnectNetManager", "86401"});
  ASSERT_TRUE(afterModuleDay["started"].get<bool>());
  EXPECT_TRUE(contains(afterModuleDay["enabled"], "WFConnectNetManager"));
}

TEST_F(StartGuardKillTest, KilledWhileEnabling_DebuggerAttachedStartsAtOnce) {
  runKilledWhileEnabling();

  const WFValue traced = run({}, /*traced=*/true);
  ASSERT_TRUE(traced["debugger"].get<bool>()) << "the child did not see its tracer";
  EXPECT_TRUE(traced["started"].get<bool>());
  EXPECT_TRUE(contains(traced["enabled"], "WFReachability"));
}

TEST_F(StartGuardKillTest, LaunchesEndingEarly_FourthReportsStartUpCrashes) {
  for (int launch = 1; launch <= 3; ++launch) {
    SCOPED_TRACE(launch);
    EXPECT_FALSE(run()["crashedOverFlow"].get<bool>());
  }
  EXPECT_TRUE(run()["crashedOverFlow"].get<bool>());
}

}  // namespace
