// A real crash through the crash module: a child starts the SDK, crashes by a
// null write and must deliver its crash report to the local collection
// server, during the crash when the server answers, or at the next launch
// when it did not; the next launch also reports that the last session
// crashed.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_data_dir.h"
#include "platform/testing/test_latch.h"
#include "tests/support/child_process.h"
#include "tests/support/collection_server.h"

namespace {

using platform::testing::waitUntil;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One launch of the crash module's child program; what it found goes to
// `<mode>.out`, its console to `<mode>.console`.
class Child {
 public:
  Child(const std::string& mode, const std::string& url, const std::string& dir, bool b29 = false)
      : out_(dir + "/" + mode + ".out") {
    std::vector<std::string> args = {mode, url, out_};
    if (b29) args.push_back("b29");
    child_ = wftest::Child::spawn(WF_CRASH_MODULE_CHILD, args, dir + "/" + mode + ".console");
  }

  bool started() const { return child_.pid() > 0; }
  // The exit status, or nullopt when it did not end in time.
  std::optional<int> waitForExit(std::chrono::seconds limit) {
    if (!started() || !child_.wait(limit)) return std::nullopt;
    return child_.status();
  }
  std::string output() const { return readAll(out_); }
  void kill() { child_.kill(SIGKILL); }

 private:
  std::string out_;
  wftest::Child child_;
};

// The crash records the server received at "/crash" under 631, in order.
std::vector<::ExceptionUpload> crashRecords(const wftest::CollectionServer& server) {
  std::vector<::ExceptionUpload> out;
  for (const auto& r : server.requests()) {
    const bool crashPath = r.path.size() >= 6 && r.path.compare(r.path.size() - 6, 6, "/crash") == 0;
    if (r.cmd != 631 || !crashPath || !r.exceptionPackage) continue;
    for (const auto& record : r.exceptionPackage->list()) out.push_back(record);
  }
  return out;
}

// The signal goes on to the handler installed before ours: the default
// action, or under the address sanitizer its own handler, which exits.
bool diedOfTheCrash(int status) {
#if defined(__SANITIZE_ADDRESS__)
  if (WIFEXITED(status)) return WEXITSTATUS(status) != 0;
#endif
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

size_t rawCrashRecordRequests(const wftest::CollectionServer& server) {
  size_t n = 0;
  for (const auto& r : server.requests()) n += r.cmd == 651 && !r.inner.empty();
  return n;
}

// Crash-record files anywhere in the data folder.
size_t crashRecordFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    n += name.rfind("Crash-", 0) == 0 && e.path().extension() == ".tessel";
  }
  return n;
}

void expectFullCrashReport(const ::ExceptionUpload& r) {
  EXPECT_EQ(r.type(), "100");
  EXPECT_EQ(r.expname(), "SIGSEGV");
  EXPECT_FALSE(r.expaddr().empty());
  EXPECT_FALSE(r.crashthread().empty());
  EXPECT_FALSE(r.callstack().empty());
  EXPECT_EQ(r.allstacks().count(r.crashthread()), 1u);
  EXPECT_GT(r.libinfos_size(), 0);
  ASSERT_EQ(r.valuemap().count("A35"), 1u);
  EXPECT_NE(r.valuemap().at("A35").find("crashed with"), std::string::npos);
  EXPECT_EQ(r.expuid().size(), 36u);
}

// With the crash-record file on ("B29"), the file of the crashed run is
// removed with the accepted report, or goes out raw (651) at the next launch
// when the report did not get through.
TEST(WFExcptionhManagerCrashTest, NullWrite_ReportArrivesDuringTheCrashOrAtTheNextLaunch) {
  struct Case {
    bool serverAnswersDuringCrash;
    bool b29;
  };
  for (const Case& c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    const bool serverAnswersDuringCrash = c.serverAnswersDuringCrash;
    SCOPED_TRACE(std::string(serverAnswersDuringCrash ? "server answers during the crash" : "server fails during the crash") +
                 (c.b29 ? ", B29 on" : ", B29 off"));
    platform::testing::TempDataDir dir;
    wftest::CollectionServer server;
    ASSERT_TRUE(server.start());
    server.setHttpFault(serverAnswersDuringCrash ? wftest::HttpFault::kNone : wftest::HttpFault::kStatus500);

    Child crashing("crash", server.url(), dir.path(), c.b29);
    ASSERT_TRUE(crashing.started());
    std::optional<int> status = crashing.waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the crashing child hung";
    EXPECT_TRUE(diedOfTheCrash(*status)) << "status " << *status;
    EXPECT_NE(crashing.output().find("\"installed\":true"), std::string::npos) << crashing.output();

    // Sent before the process ended, whether or not the server took it.
    std::vector<::ExceptionUpload> during = crashRecords(server);
    ASSERT_EQ(during.size(), 1u);
    expectFullCrashReport(during[0]);
    const std::string expuid = during[0].expuid();
    EXPECT_EQ(crashRecordFiles(dir.path()), c.b29 && !serverAnswersDuringCrash ? 1u : 0u);

    server.setHttpFault(wftest::HttpFault::kNone);
    Child relaunch("relaunch", server.url(), dir.path());
    ASSERT_TRUE(relaunch.started());
    ASSERT_TRUE(waitUntil([&] { return !relaunch.output().empty(); }, std::chrono::seconds(30)));
    EXPECT_NE(relaunch.output().find("\"lastSessionCrash\":true"), std::string::npos) << relaunch.output();

    if (!serverAnswersDuringCrash) {
      // The stored report goes out a few seconds after the crash module is
      // enabled at the next launch.
      ASSERT_TRUE(waitUntil([&] { return crashRecords(server).size() == 2; }, std::chrono::seconds(30)));
      std::vector<::ExceptionUpload> all = crashRecords(server);
      EXPECT_EQ(all[1].expuid(), expuid);
      expectFullCrashReport(all[1]);
      if (c.b29) {
        ASSERT_TRUE(waitUntil([&] { return rawCrashRecordRequests(server) == 1; }, std::chrono::seconds(30)));
        ASSERT_TRUE(waitUntil([&] { return crashRecordFiles(dir.path()) == 0; }, std::chrono::seconds(10)));
      }
    }
    relaunch.kill();
    server.stop();
  }
}

}  // namespace
