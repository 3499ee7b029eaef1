// Unexpected exits seen from outside: wf_sdk_crash_child (tests/support)
// runs the whole SDK against the local collection server. A first launch
// (the installation) takes the server's strategy with the memory timer, the
// SDK log keeping, the allocation logger and the memory-sample file on; the
// run under test then ends one way or another; the launch after it judges
// that run and the test reads the "109" records the server received.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/collection_server.h"

namespace {

using std::chrono::seconds;

// How the run under test ends.
enum class End {
  kKilledInForeground,
  kNormalExit,
  kKilledInBackground,
  kCrashed,
  kCrashedStageOneOnly,
};

struct EndCase {
  const char* name;
  End end;
  size_t expectedRecords;
};

class UnexpectedExitE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    server_.setAnswer(wftest::enabledStrategyAnswer({
        {"IOS_KEY_OOM_LOGGER_ENABLE", "1"},
        {"IOS_KEY_ALLOC_LOGGER_ENABLE", "1"},
        {"IOS_KEY_ALLOC_LOGGER_FOOTPRINT_THRESHOLD_VALUE_MB", "1"},
        {"IOS_KEY_ALLOC_LOGGER_SIZE_THRESHOLD_VALUE_KB", "64"},
        {"IOS_KEY_VALUE_PERSISTENCE_MMAP_IMP_V2_ENABLE", "1"},
        {"IOS_KEY_DUMP_MEMPORY_INTERVAL_MS", "500"},
    }));
  }

  // One launch with the test's data folder; returns its console.
  wftest::Child spawn(std::vector<std::string> options, const std::string& url) {
    options.insert(options.begin(), "url=" + url);
    return wftest::Child::spawn(WF_SDK_CRASH_CHILD, options,
                                dir_.path() + "/console-" + std::to_string(++launches_) + ".txt");
  }

  // A launch that ends normally after `lingerSeconds`.
  std::string normalLaunch(const std::string& url, int lingerSeconds, std::vector<std::string> more = {}) {
    more.push_back("linger=" + std::to_string(lingerSeconds));
    wftest::Child child = spawn(more, url);
    EXPECT_TRUE(child.wait(std::chrono::seconds(90))) << child.console();
    EXPECT_TRUE(child.exitedCleanly()) << "status " << child.status() << "\n" << child.console();
    return child.console();
  }

  // The installation: takes the server's strategy for the next launches.
  void install() {
    const std::string console = normalLaunch(server_.url(), 0, {"wait-key=IOS_KEY_OOM_LOGGER_ENABLE"});
    ASSERT_NE(console.find("strategy IOS_KEY_OOM_LOGGER_ENABLE applied"), std::string::npos) << console;
  }

  // The run under test, ended as `end` says.
  std::string runAndEnd(End end) {
    switch (end) {
      case End::kNormalExit:
        return normalLaunch(server_.url(), 1);
      case End::kCrashed: {
        wftest::Child child = spawn({"crash=segv-null-write"}, server_.url());
        EXPECT_TRUE(child.wait(seconds(60))) << child.console();
        EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGSEGV) << child.console();
        return child.console();
      }
      case End::kCrashedStageOneOnly: {
        wftest::Child child = spawn({"stage-one-kill=1"}, server_.url());
        EXPECT_TRUE(child.wait(seconds(60))) << child.console();
        EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGKILL) << child.console();
        return child.console();
      }
      case End::kKilledInForeground:
      case End::kKilledInBackground: {
        const bool foreground = end == End::kKilledInForeground;
        wftest::Child child = spawn({foreground ? "evidence=1" : "background=1"}, server_.url());
        // The foreground run says "evidence-kept", or names what is missing.
        EXPECT_TRUE(child.waitForLine(foreground ? "evidence-" : "in background", seconds(60))) << child.console();
        if (foreground) EXPECT_TRUE(child.waitForLine("evidence-kept", seconds(1))) << child.console();
        child.kill(SIGKILL);
        return child.console();
      }
    }
    return "";
  }

  // Every "109" record received so far.
  std::vector<::ExceptionUpload> unexpectedExitRecords() const {
    std::vector<::ExceptionUpload> out;
    for (const wftest::ReceivedRequest& r : server_.requests()) {
      if (r.cmd != 631 || !r.exceptionPackage) continue;
      for (const ::ExceptionUpload& record : r.exceptionPackage->list()) {
        if (record.type() == "109") out.push_back(record);
      }
    }
    return out;
  }

  // The lines the "evidence=1" run logged before its kill, through the SDK's
  // log and through the captured system log.
  static void expectKeptLogsOfTheKilledRun(const ::ExceptionUpload& r) {
    const ::Attachment* sdkLog = attachment(r, "wrenfalllog.txt");
    ASSERT_NE(sdkLog, nullptr);
    EXPECT_NE(sdkLog->data().find("game line before the kill"), std::string::npos);
    const ::Attachment* systemLog = attachment(r, "wrenfallsystemlog.txt");
    ASSERT_NE(systemLog, nullptr);
    EXPECT_NE(systemLog->data().find("unexpected-exit marker line"), std::string::npos);
  }

  // The data folder's file of that name; empty when there is none.
  std::string dataFile(const std::string& name) const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == name) return it->path().string();
    }
    return "";
  }

  static const ::Attachment* attachment(const ::ExceptionUpload& record, const std::string& name) {
    for (const ::Attachment& a : record.attaches()) {
      if (a.filename() == name) return &a;
    }
    return nullptr;
  }

  platform::testing::TempDataDir dir_;
  wftest::CollectionServer server_;
  int launches_ = 0;
};

class UnexpectedExitEndTest : public UnexpectedExitE2ETest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(UnexpectedExitEndTest, NextLaunchReportsOnlyAForegroundKill) {
  const EndCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(install());
  // The installation ended normally: nothing to report for it.
  const std::string judged = runAndEnd(c.end);
  EXPECT_TRUE(unexpectedExitRecords().empty()) << judged;

  const std::string next = normalLaunch(server_.url(), 3);
  const std::vector<::ExceptionUpload> records = unexpectedExitRecords();
  ASSERT_EQ(records.size(), c.expectedRecords) << judged << "\n----\n" << next;
  if (records.empty()) return;

  const ::ExceptionUpload& r = records[0];
  EXPECT_EQ(r.expname(), "SIGKILL");
  EXPECT_EQ(r.expmessage(), "Unkown exit detected.");
  EXPECT_EQ(r.expuid().size(), 36u);
  EXPECT_FALSE(r.valuemap().empty());
  // The memory history of the killed run.
  auto history = r.usermap().find("com.wrenfall.wrenfall.memoryinfo");
  ASSERT_NE(history, r.usermap().end());
  EXPECT_NE(history->second, "[]");
  EXPECT_EQ(r.usermap().at("com.wrenfall.wrenfall.oomHasLog"), "1");
  // The SDK log, the captured system log and the allocation log.
  expectKeptLogsOfTheKilledRun(r);
  const ::Attachment* allocLog = attachment(r, "AllocLogger.tessel");
  ASSERT_NE(allocLog, nullptr);
  EXPECT_GT(allocLog->data().size(), 40u);
  for (const ::Attachment& a : r.attaches()) EXPECT_EQ(a.type(), 11) << a.filename();

  // Accepted: a further launch sends nothing more.
  normalLaunch(server_.url(), 2);
  EXPECT_EQ(unexpectedExitRecords().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, UnexpectedExitEndTest,
                         ::testing::Values(EndCase{"KilledInForeground", End::kKilledInForeground, 1},
                                           EndCase{"NormalExit", End::kNormalExit, 0},
                                           EndCase{"KilledInBackground", End::kKilledInBackground, 0},
                                           EndCase{"Crashed", End::kCrashed, 0},
                                           EndCase{"CrashedStageOneOnly", End::kCrashedStageOneOnly, 0}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// Two processes of the game on one data folder: the second starts while the
// first still runs and quits normally before the first is killed. The second
// neither reports the live run nor, by its own normal quit, hides its kill:
// the launch after the kill reports it once.
TEST_F(UnexpectedExitE2ETest, RunStillRunningIsJudgedOnlyAfterItEnded) {
  ASSERT_NO_FATAL_FAILURE(install());
  wftest::Child first = spawn({"evidence=1"}, server_.url());
  ASSERT_TRUE(first.waitForLine("evidence-kept", seconds(60))) << first.console();

  const std::string second = normalLaunch(server_.url(), 1, {"wait-key=IOS_KEY_OOM_LOGGER_ENABLE"});
  EXPECT_NE(second.find("is still running: not judged now"), std::string::npos) << second;
  EXPECT_TRUE(unexpectedExitRecords().empty()) << second;

  first.kill(SIGKILL);
  const std::string next = normalLaunch(server_.url(), 3);
  const std::vector<::ExceptionUpload> records = unexpectedExitRecords();
  ASSERT_EQ(records.size(), 1u) << second << "\n----\n" << next;
  EXPECT_EQ(records[0].expname(), "SIGKILL");

  normalLaunch(server_.url(), 2);
  EXPECT_EQ(unexpectedExitRecords().size(), 1u);
}

// What a run's evidence files say of the run that wrote them: the file
// itself (one deleted and made again is another file), its creation time,
// and the allocation log's image lines and begin time (written once, when
// its recording starts).
struct EvidenceFiles {
  ino_t allocFile = 0;
  std::string allocBegin;
  ino_t samplesFile = 0;
  int64_t samplesCreated = 0;
  uint32_t samplesWritten = 0;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename T>
T littleEndian(const std::string& bytes, size_t at) {
  T v{};
  if (bytes.size() >= at + sizeof v) std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// After the 40-byte header, the addition data (its length in reserve0).
std::string allocationLogBegin(const std::string& bytes) {
  const uint32_t length = littleEndian<uint32_t>(bytes, 28);
  return bytes.size() >= 40 + static_cast<size_t>(length) ? bytes.substr(40, length) : std::string();
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SecondProcessTest : public UnexpectedExitE2ETest {
 protected:
  EvidenceFiles evidenceFiles() const {
    EvidenceFiles e;
    const std::string alloc = dataFile("AllocLoggerv2.tessel");
    e.allocFile = inode(alloc);
    e.allocBegin = allocationLogBegin(readAll(alloc));
    const std::string samples = dataFile("OOMMemonyTimerSampleV2.tessel");
    const std::string bytes = readAll(samples);
    e.samplesFile = inode(samples);
    e.samplesCreated = littleEndian<int64_t>(bytes, 12);
    e.samplesWritten = littleEndian<uint32_t>(bytes, 32);
    return e;
  }
};

// A second process of the game on the same data folder runs its memory
// timer and allocation logger while the first still runs: the first run's
// evidence files stay its own, and the record of its kill carries the
// first run's evidence, up to its end, not the second process's.
TEST_F(SecondProcessTest, LeavesTheLiveRunsEvidenceAlone) {
  ASSERT_NO_FATAL_FAILURE(install());
  wftest::Child first = spawn({"evidence=1"}, server_.url());
  ASSERT_TRUE(first.waitForLine("evidence-kept", seconds(60))) << first.console();
  const EvidenceFiles before = evidenceFiles();
  ASSERT_FALSE(before.allocBegin.empty()) << first.console();
  ASSERT_NE(before.samplesCreated, 0) << first.console();

  // Several ticks of its memory timer.
  const std::string second = normalLaunch(server_.url(), 3, {"wait-key=IOS_KEY_OOM_LOGGER_ENABLE"});
  const int64_t secondEnded = nowMs();
  ASSERT_NE(second.find("is still running: not judged now"), std::string::npos) << second;
  const EvidenceFiles after = evidenceFiles();
  EXPECT_EQ(after.allocFile, before.allocFile) << second;
  EXPECT_TRUE(after.allocBegin == before.allocBegin) << "the allocation log was begun again";
  EXPECT_EQ(after.samplesFile, before.samplesFile) << second;
  EXPECT_EQ(after.samplesCreated, before.samplesCreated);
  // The first run goes on sampling into its file; then it is killed.
  for (int i = 0; i < 300 && evidenceFiles().samplesWritten <= after.samplesWritten; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  first.kill(SIGKILL);

  const std::string next = normalLaunch(server_.url(), 3);
  const std::vector<::ExceptionUpload> records = unexpectedExitRecords();
  ASSERT_EQ(records.size(), 1u) << second << "\n----\n" << next;
  const ::ExceptionUpload& r = records[0];
  const ::Attachment* allocLog = attachment(r, "AllocLogger.tessel");
  ASSERT_NE(allocLog, nullptr);
  EXPECT_TRUE(allocationLogBegin(allocLog->data()) == before.allocBegin) << "another run's allocation log";
  auto history = r.usermap().find("com.wrenfall.wrenfall.memoryinfo");
  ASSERT_NE(history, r.usermap().end());
  const nlohmann::json samples = nlohmann::json::parse(history->second, nullptr, false);
  ASSERT_TRUE(samples.is_array() && !samples.empty()) << history->second;
  int64_t newest = 0;
  for (const nlohmann::json& sample : samples) newest = std::max<int64_t>(newest, std::atoll(sample.value("M09", "0").c_str()));
  EXPECT_GT(newest, secondEnded) << "the first run's samples after the second process ended\n" << history->second;
  expectKeptLogsOfTheKilledRun(r);
}

TEST_F(UnexpectedExitE2ETest, UndeliveredRecordsWaitForTheServer) {
  ASSERT_NO_FATAL_FAILURE(install());
  runAndEnd(End::kKilledInForeground);
  // The server refuses the next two launches' packages; the second launch
  // ended normally, so it adds no record of its own.
  server_.setHttpFault(wftest::HttpFault::kStatus500);
  const std::string refused1 = normalLaunch(server_.url(), 2);
  const std::string refused2 = normalLaunch(server_.url(), 2);
  std::set<std::string> sent;
  for (const ::ExceptionUpload& r : unexpectedExitRecords()) sent.insert(r.expuid());
  EXPECT_EQ(sent.size(), 1u) << refused1 << "\n----\n" << refused2;
  const size_t refusedCount = unexpectedExitRecords().size();
  EXPECT_EQ(refusedCount, 2u) << "one attempt per launch";

  server_.setHttpFault(wftest::HttpFault::kNone);
  const std::string accepted = normalLaunch(server_.url(), 2);
  const std::vector<::ExceptionUpload> all = unexpectedExitRecords();
  ASSERT_EQ(all.size(), refusedCount + 1) << accepted;
  EXPECT_EQ(all.back().expuid(), *sent.begin());

  normalLaunch(server_.url(), 2);
  EXPECT_EQ(unexpectedExitRecords().size(), refusedCount + 1) << "delivered once";
}

}  // namespace
