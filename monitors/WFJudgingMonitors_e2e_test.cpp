// The run-loop and stuck monitors seen from outside: wf_monitors_stall_stuck_child
// (monitors/testing) starts the whole SDK through the public start call
// against the local collection server, whose strategy switches the monitors
// on, and stalls its main run loop or has two of its threads watched. The
// tests read what the server received.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/collection_server.h"

namespace {

using namespace std::chrono_literals;

class JudgingMonitorsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }

  void answerWithStrategy(const std::map<std::string, std::string>& values) {
    ::MvtStrategy strategy;
    strategy.set_enable(true);
    strategy.set_enableuserinfo(true);
    strategy.set_strategylastupdatetime(1000 + static_cast<int64_t>(values.size()));
    for (const auto& [key, value] : values) (*strategy.mutable_valuemap())[key] = value;
    wftest::ServerAnswer answer;
    answer.strategy = strategy;
    server_.setAnswer(answer);
  }

  // One whole run; its console.
  std::string run(const std::vector<std::string>& args) {
    const std::string console = dir_.path() + "/console-" + std::to_string(++launches_) + ".txt";
    std::vector<std::string> all = {"url=" + server_.url()};
    all.insert(all.end(), args.begin(), args.end());
    wftest::Child child = wftest::Child::spawn(WF_STALL_STUCK_CHILD, all, console);
    EXPECT_GT(child.pid(), 0) << "spawn " << WF_STALL_STUCK_CHILD;
    const bool ended = child.wait(120s);
    EXPECT_TRUE(ended) << child.console();
    EXPECT_TRUE(child.exitedCleanly()) << "status " << child.status() << "\n" << child.console();
    return child.console();
  }

  // Every record of the given type the server received in a crash or error
  // package.
  std::vector<::ExceptionUpload> records(const std::string& type) const {
    std::vector<::ExceptionUpload> out;
    for (const wftest::ReceivedRequest& r : server_.requests()) {
      if (r.cmd != 631 || !r.exceptionPackage) continue;
      for (const ::ExceptionUpload& record : r.exceptionPackage->list()) {
        if (record.type() == type) out.push_back(record);
      }
    }
    return out;
  }

  platform::testing::TempDataDir dir_;
  wftest::CollectionServer server_;
  int launches_ = 0;
};

// A 600 ms main-queue block is a stall; a 300 ms one is not. The stall is
// stored, and sent when the monitor is enabled again, at the next launch.
// The monitor runs from the launch after the one that got the strategy.
TEST_F(JudgingMonitorsE2ETest, Stall_OneReportOfTheLongBlockAtTheNextEnabling) {
  answerWithStrategy({{"B1", "1"}});
  run({"mode=strategy"});
  const std::string first = run({"mode=stall", "blocks=300,600"});
  ASSERT_NE(first.find("stalled 600"), std::string::npos) << first;
  EXPECT_TRUE(records("103").empty()) << "stored, not sent, in the run that stalled";

  const std::string second = run({"mode=stall", "linger=5"});
  const std::vector<::ExceptionUpload> stalls = records("103");
  ASSERT_EQ(stalls.size(), 1u) << second;
  const ::ExceptionUpload& stall = stalls.front();
  EXPECT_EQ(stall.expname(), "NotSmoothFrameException");
  EXPECT_EQ(stall.crashthread(), "0");
  EXPECT_NE(stall.callstack().find("wf_stall_child_block + "), std::string::npos) << stall.callstack();
  EXPECT_NE(stall.callstack().find("main + "), std::string::npos) << "the main thread's stack";
  bool mainThread = false;
  for (const auto& [title, stack] : stall.allstacks()) {
    if (title.rfind("0 ", 0) == 0) mainThread = stack.find("wf_stall_child_block") != std::string::npos;
  }
  EXPECT_TRUE(mainThread) << "the main thread leads every thread's stack";
  EXPECT_GT(stall.libinfos_size(), 0);
}

// A thread blocked in a wait is reported stuck with its stack, and with its
// registers when the strategy asks for them; a thread that works on is not.
TEST_F(JudgingMonitorsE2ETest, Stuck_BlockedThreadReportedWorkingThreadNot) {
  struct Case {
    const char* name;
    bool registers;
  };
  for (const Case& c : {Case{"registers off", false}, Case{"registers asked", true}}) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    answerWithStrategy({{"IOS_KEY_STUCK_REPORT_REGISTER_ENABLE", c.registers ? "1" : "0"}});
    const std::string console = run({"mode=stuck", std::string("registers=") + (c.registers ? "1" : "0"), "linger=1"});
    ASSERT_NE(console.find("watched"), std::string::npos) << console;
    const std::vector<::ExceptionUpload> stuck = records("143");
    ASSERT_EQ(stuck.size(), 1u) << console;
    const ::ExceptionUpload& r = stuck.front();
    EXPECT_EQ(r.expname(), "StuckWait");
    EXPECT_EQ(r.expmessage(), "blocked in a wait");
    EXPECT_NE(r.callstack().find("wf_stuck_child_wait + "), std::string::npos) << r.callstack();
    ASSERT_TRUE(r.usermap().count("level")) << "the extra information travels as the user map";
    EXPECT_EQ(r.usermap().at("level"), "3");
    const auto state = r.valuemap().find("A35");
    if (!c.registers) {
      EXPECT_TRUE(state == r.valuemap().end() || state->second.empty());
      continue;
    }
    ASSERT_NE(state, r.valuemap().end());
    EXPECT_NE(state->second.find(" stuck with X86_64 Thread State (64-bit):\n"), std::string::npos) << state->second;
    EXPECT_NE(state->second.find("     rip:0x"), std::string::npos) << state->second;
  }
}

}  // namespace
