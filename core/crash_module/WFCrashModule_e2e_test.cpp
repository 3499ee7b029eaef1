// A crash travels the whole road, seen from outside: wf_sdk_crash_child
// (tests/support) starts the SDK through the public start call against the
// local collection server, dies by one trigger of the crash catalogue, and is
// launched again with the same data folder. The test reads what the server
// received and when: during the crash when the server answers, at the next
// launch when it was down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/collection_server.h"
#include "tests/support/object_store.h"

namespace {

namespace fs = std::filesystem;

struct ChildRun {
  int status = 0;
  bool finished = false;
  std::string console;  // stdout and stderr

  bool killedBy(int signo) const { return finished && WIFSIGNALED(status) && WTERMSIG(status) == signo; }
  bool exitedCleanly() const { return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  bool says(const std::string& text) const { return console.find(text) != std::string::npos; }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A loopback port that refuses every connection at once: bound, so that no
// other server of a test running alongside can take it, but not listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// One launch of the child with the test's data folder (inherited through
// HOME and XDG_DATA_HOME); killed when it outlives `limitSeconds`.
ChildRun launch(const std::vector<std::string>& options, const std::string& dir, int limitSeconds = 60) {
  ChildRun run;
  static int launches = 0;
  wftest::Child child =
      wftest::Child::spawn(WF_SDK_CRASH_CHILD, options, dir + "/console-" + std::to_string(++launches) + ".txt");
  if (child.pid() <= 0) {
    ADD_FAILURE() << "spawn " << WF_SDK_CRASH_CHILD;
    return run;
  }
  run.finished = child.wait(std::chrono::seconds(limitSeconds));
  run.status = child.status();
  if (!run.finished) ADD_FAILURE() << "the child did not end within " << limitSeconds << " s";
  run.console = child.console();
  return run;
}

class CrashModuleE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    ASSERT_FALSE(down_.url().empty());
  }

  std::string downUrl() const { return down_.url(); }

  ChildRun crash(const std::string& trigger, const std::string& url, std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"url=" + url, "crash=" + trigger});
    ChildRun run = launch(more, dir_.path());
    EXPECT_TRUE(run.says("ready")) << run.console;
    EXPECT_FALSE(run.says("survived")) << run.console;
    EXPECT_TRUE(run.says("isLastSessionCrash=0")) << run.console;
    return run;
  }

  // The next launch, against the (answering) server.
  ChildRun relaunch() {
    ChildRun run = launch({"url=" + server_.url(), "linger=5"}, dir_.path());
    EXPECT_TRUE(run.exitedCleanly()) << "status " << run.status << "\n" << run.console;
    EXPECT_TRUE(run.says("lingered")) << run.console;
    return run;
  }

  // The next launch after a crash, staying `seconds` (and until its report
  // queue is idle) for what the crashed run left.
  ChildRun relaunchAfterCrash(int seconds) {
    ChildRun run = launch({"url=" + server_.url(), "linger=" + std::to_string(seconds)}, dir_.path());
    EXPECT_TRUE(run.says("lingered")) << run.console;
    EXPECT_TRUE(run.says("isLastSessionCrash=1")) << run.console;
    return run;
  }

  // Every crash record (type "100") of every crash package received so far.
  std::vector<::ExceptionUpload> crashRecords() const {
    std::vector<::ExceptionUpload> out;
    for (const wftest::ReceivedRequest& r : server_.requests()) {
      if (r.cmd != 631 || !r.exceptionPackage) continue;
      // A run whose crash no handler saw goes out as an unexpected exit
      // ("109"), at the plain report address.
      for (const ::ExceptionUpload& record : r.exceptionPackage->list()) {
        if (record.type() != "100") continue;
        EXPECT_TRUE(r.path.ends_with("/crash")) << r.path;
        out.push_back(record);
      }
    }
    return out;
  }

  // Every record of type "144" (a plain-text backtrace file sent whole) of
  // every crash package received so far.
  std::vector<::ExceptionUpload> backtraceFileRecords() const {
    std::vector<::ExceptionUpload> out;
    for (const wftest::ReceivedRequest& r : server_.requests()) {
      if (r.cmd != 631 || !r.exceptionPackage) continue;
      for (const ::ExceptionUpload& record : r.exceptionPackage->list()) {
        if (record.type() == "144") out.push_back(record);
      }
    }
    return out;
  }

  std::vector<wftest::ReceivedRequest> requestsWithCmd(int32_t cmd) const {
    std::vector<wftest::ReceivedRequest> out;
    for (const wftest::ReceivedRequest& r : server_.requests()) {
      if (r.cmd == cmd) out.push_back(r);
    }
    return out;
  }

  // The files of the data folder whose name `matches`.
  std::vector<std::string> dataFiles(bool (*matches)(const fs::path&)) const {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (matches(it->path())) files.push_back(it->path().string());
    }
    return files;
  }

  // The crash-record files of crashed runs in the data folder.
  std::vector<std::string> crashRecordFiles() const {
    return dataFiles([](const fs::path& p) {
      return p.filename().string().starts_with("Crash-") && p.extension() == ".tessel";
    });
  }

  // The plain-text backtrace files in the data folder.
  std::vector<std::string> backtraceFiles() const {
    return dataFiles([](const fs::path& p) { return p.filename().string().starts_with("backtrace_"); });
  }

  // A server strategy (answer to the session report) with these switches on.
  void answerWithStrategy(const std::vector<std::string>& switches) {
    std::map<std::string, std::string> values;
    for (const std::string& key : switches) values[key] = "1";
    server_.setAnswer(wftest::enabledStrategyAnswer(values));
  }

  platform::testing::TempDataDir dir_;
  wftest::CollectionServer server_;
  RefusingPort down_;
};

// ---- the crash matrix ----------------------------------------------------------

struct CrashCase {
  const char* trigger;
  int endsBy;
  bool exception;             // an uncaught exception or terminate, not a signal
  const char* name;
  const char* reason;         // exact text; null: not checked
  const char* crashedThread;  // thread name; null: not checked
  const char* throwSite = nullptr;  // a symbol the crashed thread's stack names
};

std::ostream& operator<<(std::ostream& os, const CrashCase& c) { return os << c.trigger; }

enum class ServerDuringCrash { kAnswers, kDown };

std::ostream& operator<<(std::ostream& os, ServerDuringCrash s) {
  return os << (s == ServerDuringCrash::kAnswers ? "server answers" : "server down");
}

// "<trigger>_ServerAnswers" or "<trigger>_ServerDown", for a table of
// (case with a trigger, server) rows.
template <class Case>
std::string triggerAndServerName(const ::testing::TestParamInfo<std::tuple<Case, ServerDuringCrash>>& info) {
  std::string name = std::get<0>(info.param).trigger;
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name + (std::get<1>(info.param) == ServerDuringCrash::kAnswers ? "_ServerAnswers" : "_ServerDown");
}

using MatrixParam = std::tuple<CrashCase, ServerDuringCrash>;

class CrashMatrixTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<MatrixParam> {};

// What every crash record must carry: the crash itself, the crashed thread
// among all threads, its registers and the loaded images.
void expectCrashRecord(const ::ExceptionUpload& r, const CrashCase& c, int64_t notBefore) {
  EXPECT_EQ(r.type(), "100");
  EXPECT_EQ(r.expname(), c.name);
  if (c.reason != nullptr) {
    EXPECT_EQ(r.expmessage(), c.reason);
  }
  // A signal has a fault address; an exception has none.
  EXPECT_EQ(r.expaddr().empty(), c.exception) << r.expaddr();
  EXPECT_FALSE(r.expuid().empty());
  EXPECT_GE(r.crashtime(), notBefore);
  EXPECT_LE(r.crashtime(), nowMs());

  // "<index> <name>", with "(<tid>)" after it when the strategy asks for ids.
  ASSERT_FALSE(r.crashthread().empty());
  if (c.crashedThread != nullptr) {
    const std::string title = r.crashthread();
    const std::string name = title.substr(title.find(' ') + 1);
    EXPECT_TRUE(name == c.crashedThread || name.starts_with(std::string(c.crashedThread) + "(")) << title;
  }
  EXPECT_FALSE(r.callstack().empty());
  if (c.throwSite != nullptr) {
    // An exception's stack is the one of its throw, not of the terminate.
    EXPECT_NE(r.callstack().find(c.throwSite), std::string::npos) << r.callstack();
  }
  ASSERT_TRUE(r.allstacks().contains(r.crashthread())) << r.crashthread();
  EXPECT_FALSE(r.allstacks().at(r.crashthread()).empty());
  // The SDK's own queue threads are there besides the crashing one.
  EXPECT_GE(r.allstacks().size(), 2u);

  // The register dump of the crashed thread: a title naming it, then
  // "name:value" entries.
  ASSERT_TRUE(r.valuemap().contains("A35"));
  const std::string& registers = r.valuemap().at("A35");
  const std::string index = r.crashthread().substr(0, r.crashthread().find(' '));
  EXPECT_TRUE(registers.starts_with("Thread " + index + " crashed with")) << registers;
  EXPECT_GE(std::count(registers.begin(), registers.end(), ':') - 1, 16) << registers;

  ASSERT_GT(r.libinfos_size(), 1);
  bool program = false;
  for (const ::AppInfo& image : r.libinfos()) {
    EXPECT_TRUE(image.baseaddr().starts_with("0x")) << image.name() << " " << image.baseaddr();
    EXPECT_TRUE(image.valuemap().contains("A39")) << image.name();
    if (image.name().find("wf_sdk_crash_child") != std::string::npos) program = true;
  }
  EXPECT_TRUE(program);
}

TEST_P(CrashMatrixTest, ReportReachesTheServerOnceWithTheWholeCrash) {
  const auto& [c, server] = GetParam();
  const bool answers = server == ServerDuringCrash::kAnswers;
  const int64_t begin = nowMs();

  ChildRun crashed = crash(c.trigger, answers ? server_.url() : downUrl());
  EXPECT_TRUE(crashed.killedBy(c.endsBy)) << "status " << crashed.status << "\n" << crashed.console;
  std::vector<::ExceptionUpload> records = crashRecords();
  // Answering: it arrived before the process died. Down: nothing yet.
  ASSERT_EQ(records.size(), answers ? 1u : 0u) << crashed.console;

  ChildRun next = relaunch();
  EXPECT_TRUE(next.says("isLastSessionCrash=1")) << next.console;
  records = crashRecords();
  // Down: sent by the next launch. Answering: the accepted report is not
  // sent again.
  ASSERT_EQ(records.size(), 1u) << crashed.console << "\n----\n" << next.console;
  expectCrashRecord(records[0], c, begin);
  // The report was stored: no plain-text backtrace of it, on disk or sent.
  EXPECT_TRUE(backtraceFileRecords().empty()) << crashed.console << "\n----\n" << next.console;
  EXPECT_TRUE(backtraceFiles().empty());
}

const CrashCase kCrashes[] = {
    {"segv-null-write", SIGSEGV, false, "SIGSEGV", "SEGV_MAPERR", nullptr},
    {"segv-bad-address", SIGSEGV, false, "SIGSEGV", "SEGV_ACCERR", nullptr},
    {"sigbus", SIGBUS, false, "SIGBUS", "BUS_ADRERR", nullptr},
    {"sigill", SIGILL, false, "SIGILL", "ILL_ILLOPN", nullptr},
    {"sigfpe", SIGFPE, false, "SIGFPE", "FPE_INTDIV", nullptr},
    {"sigabrt", SIGABRT, false, "SIGABRT", "SI_TKILL", nullptr},
    {"sigtrap", SIGTRAP, false, "SIGTRAP", nullptr, nullptr},
    {"stack-overflow-main", SIGSEGV, false, "SIGSEGV", nullptr, "wf_sdk_crash_ch"},
    {"stack-overflow-worker", SIGSEGV, false, "SIGSEGV", nullptr, "wf-overflow"},
    {"stack-overflow-new-pthread", SIGSEGV, false, "SIGSEGV", nullptr, "wf-late-ovf"},
    {"stack-overflow-new-std-thread", SIGSEGV, false, "SIGSEGV", nullptr, "wf-late-ovf"},
    {"worker-segv", SIGSEGV, false, "SIGSEGV", "SEGV_MAPERR", "wf-crasher"},
    {"resolver-thread-segv", SIGSEGV, false, "SIGSEGV", "SEGV_MAPERR", nullptr},
    {"log-lock-segv", SIGSEGV, false, "SIGSEGV", "SEGV_MAPERR", nullptr},
    {"cpp-plugin-throw", SIGABRT, true, "char const*", "(null)", nullptr, "wf_unityForceCrash"},
    {"cpp-runtime-error", SIGABRT, true, "std::runtime_error", "bad level", nullptr},
    {"cpp-int", SIGABRT, true, "int", "42", nullptr},
    {"cpp-string-literal", SIGABRT, true, "char const*", "(null)", nullptr},
    {"platform-exception", SIGABRT, true, "NSInvalidArgumentException", "bad argument", nullptr},
    {"terminate-destructor", SIGABRT, true, "std::logic_error", "thrown from a destructor", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Crashes, CrashMatrixTest,
                         ::testing::Combine(::testing::ValuesIn(kCrashes),
                                            ::testing::Values(ServerDuringCrash::kAnswers, ServerDuringCrash::kDown)),
                         triggerAndServerName<CrashCase>);

// ---- what the next launches send -----------------------------------------------

// A run without a crash: nothing of the plain-text backtrace reaches the
// disk or the server, run after run.
TEST_F(CrashModuleE2ETest, RunsWithoutACrashLeaveNoBacktraceFileAndSendNone) {
  for (int run = 0; run < 2; ++run) {
    ChildRun ran = relaunch();
    EXPECT_TRUE(ran.says("isLastSessionCrash=0")) << ran.console;
    EXPECT_TRUE(backtraceFiles().empty()) << ran.console;
  }
  EXPECT_TRUE(backtraceFileRecords().empty());
}

TEST_F(CrashModuleE2ETest, ReportAcceptedAtTheNextLaunchIsNotSentAgain) {
  ChildRun crashed = crash("segv-null-write", downUrl());
  EXPECT_TRUE(crashed.killedBy(SIGSEGV)) << crashed.console;
  ChildRun second = relaunch();
  ASSERT_EQ(crashRecords().size(), 1u) << second.console;
  ChildRun third = relaunch();
  // The run before ended normally.
  EXPECT_TRUE(third.says("isLastSessionCrash=0")) << third.console;
  EXPECT_EQ(crashRecords().size(), 1u) << third.console;
}

// The game closes crash reporting, and may register the handlers again,
// before it crashes.
struct HandlerCycleCase {
  const char* handlers;
  const char* trigger;
  int endsBy;
  const char* name;  // the report's name; null: no report at all
};

std::ostream& operator<<(std::ostream& os, const HandlerCycleCase& c) { return os << c.handlers << " " << c.trigger; }

class HandlerCycleTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<HandlerCycleCase> {};

TEST_P(HandlerCycleTest, ReportFollowsTheHandlersInPlace) {
  const HandlerCycleCase& c = GetParam();
  ChildRun crashed = crash(c.trigger, server_.url(), {std::string("handlers=") + c.handlers});
  EXPECT_TRUE(crashed.killedBy(c.endsBy)) << crashed.console;
  ChildRun next = relaunch();
  const std::vector<::ExceptionUpload> records = crashRecords();
  if (c.name == nullptr) {
    EXPECT_TRUE(records.empty()) << crashed.console;
    EXPECT_TRUE(next.says("isLastSessionCrash=0")) << next.console;
    return;
  }
  ASSERT_EQ(records.size(), 1u) << crashed.console << "\n----\n" << next.console;
  // A C++ exception reported as such (not as the abort that follows it)
  // shows that the terminate handler is back too.
  EXPECT_EQ(records[0].expname(), c.name);
  EXPECT_TRUE(next.says("isLastSessionCrash=1")) << next.console;
}

INSTANTIATE_TEST_SUITE_P(CloseAndReregister, HandlerCycleTest,
                         ::testing::Values(HandlerCycleCase{"closed", "segv-null-write", SIGSEGV, nullptr},
                                           HandlerCycleCase{"closed", "cpp-runtime-error", SIGABRT, nullptr},
                                           HandlerCycleCase{"reopened", "segv-null-write", SIGSEGV, "SIGSEGV"},
                                           HandlerCycleCase{"reopened", "cpp-runtime-error", SIGABRT,
                                                            "std::runtime_error"}),
                         [](const ::testing::TestParamInfo<HandlerCycleCase>& info) {
                           std::string name = std::string(info.param.handlers) + "_" + info.param.trigger;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// A server that takes the report in but does not accept it: the report
// stays on disk and the next launch sends it again, the same report.
struct RefusalCase {
  const char* name;
  wftest::HttpFault fault;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class RefusedDuringCrashTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedDuringCrashTest, ReportIsKeptForTheNextLaunch) {
  server_.setHttpFault(GetParam().fault);
  ChildRun crashed = crash("cpp-runtime-error", server_.url());
  EXPECT_TRUE(crashed.killedBy(SIGABRT)) << crashed.console;
  std::vector<::ExceptionUpload> refused = crashRecords();
  ASSERT_EQ(refused.size(), 1u) << crashed.console;

  server_.setHttpFault(wftest::HttpFault::kNone);
  server_.clearRequests();
  ChildRun next = relaunch();
  std::vector<::ExceptionUpload> accepted = crashRecords();
  ASSERT_EQ(accepted.size(), 1u) << next.console;
  EXPECT_EQ(accepted[0].expuid(), refused[0].expuid());
  EXPECT_EQ(accepted[0].expname(), "std::runtime_error");
  EXPECT_EQ(accepted[0].crashtime(), refused[0].crashtime());
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusedDuringCrashTest,
                         ::testing::Values(RefusalCase{"Status500", wftest::HttpFault::kStatus500},
                                           RefusalCase{"GarbageBody", wftest::HttpFault::kGarbageBody},
                                           RefusalCase{"EnvelopeWithoutResponse", wftest::HttpFault::kNoResponse}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(CrashModuleE2ETest, CrashRecordFileGoesRawAtTheNextLaunchAndIsRemoved) {
  // The crash-record file is a server switch: a first run takes the
  // strategy that turns it on, the crashing run finds it stored.
  answerWithStrategy({"B29"});
  ChildRun setup = launch({"url=" + server_.url(), "wait-key=B29"}, dir_.path());
  ASSERT_TRUE(setup.says("strategy B29 applied")) << setup.console;
  ASSERT_TRUE(setup.exitedCleanly()) << setup.console;

  ChildRun crashed = crash("segv-null-write", downUrl());
  EXPECT_TRUE(crashed.killedBy(SIGSEGV)) << crashed.console;
  const std::vector<std::string> files = crashRecordFiles();
  ASSERT_EQ(files.size(), 1u) << crashed.console;
  const std::string bytes = readAll(files[0]);
  ASSERT_GT(bytes.size(), 40u);

  ChildRun next = relaunch();
  std::vector<wftest::ReceivedRequest> raw = requestsWithCmd(651);
  ASSERT_EQ(raw.size(), 1u) << next.console;
  EXPECT_EQ(raw[0].error, "");
  EXPECT_EQ(raw[0].inner, bytes);
  EXPECT_TRUE(crashRecordFiles().empty());
  // The crash report itself travels as well.
  EXPECT_EQ(crashRecords().size(), 1u);
}

TEST_F(CrashModuleE2ETest, CrashRecordFileOfAReportSentDuringTheCrashIsNotSentAgain) {
  answerWithStrategy({"B29"});
  ChildRun crashed = crash("segv-null-write", server_.url(), {"wait-key=B29"});
  ASSERT_TRUE(crashed.says("strategy B29 applied")) << crashed.console;
  EXPECT_TRUE(crashed.killedBy(SIGSEGV)) << crashed.console;
  ASSERT_EQ(crashRecords().size(), 1u) << crashed.console;
  // Accepted during the crash: the file has done its work.
  EXPECT_TRUE(crashRecordFiles().empty()) << crashed.console;
  ChildRun next = relaunch();
  EXPECT_TRUE(requestsWithCmd(651).empty()) << crashed.console << "\n----\n" << next.console;
  EXPECT_EQ(crashRecords().size(), 1u) << crashed.console << "\n----\n" << next.console;
}

// A crash with an attachment: while the crashing thread waits for its
// report, the game's file is zipped under the report id, put into the object
// store with the credentials of this run's answer, removed from the data
// folder, and the game hears 0.
TEST_F(CrashModuleE2ETest, AttachmentGoesToTheObjectStoreDuringTheCrash) {
  const std::string bucketHost = "bucket.s3.eu-test-1.objects.test";
  wf_test::ObjectStore store({{bucketHost}, {"AKIDE2E", "e2e-secret", std::string("e2e-token"), "eu-test-1", "s3"},
                              dir_.path()});
  ASSERT_TRUE(store.start());
  const std::string port = std::to_string(store.port());
  // The child finds the store through its environment.
  setenv("WRENFALL_ZMO_ENDPOINT_DOMAIN", ("objects.test:" + port).c_str(), 1);
  setenv("WRENFALL_ZMO_CA_FILE", store.caFile().c_str(), 1);
  setenv("WRENFALL_ZMO_RESOLVE", (bucketHost + ":" + port + ":127.0.0.1").c_str(), 1);
  answerWithStrategy({"IOS_KEY_ENABLE_CRASH_UPLOAD_ATTACHMENT"});
  wftest::ServerAnswer answer = server_.answer();
  answer.credentials = {{"vendor", "0"},           {"tmpSecretId", "AKIDE2E"}, {"tmpSecretKey", "e2e-secret"},
                        {"sessionToken", "e2e-token"}, {"region", "eu-test-1"}, {"service", "s3"},
                        {"bucket", "bucket"}};
  server_.setAnswer(answer);
  const std::string log = dir_.path() + "/game.log";
  std::ofstream(log) << "level 3 loaded\nboss fight started\n";

  ChildRun crashed = crash("segv-null-write", server_.url(),
                           {"wait-key=IOS_KEY_ENABLE_CRASH_UPLOAD_ATTACHMENT", "attach=" + log});
  for (const char* key : {"WRENFALL_ZMO_ENDPOINT_DOMAIN", "WRENFALL_ZMO_CA_FILE", "WRENFALL_ZMO_RESOLVE"}) unsetenv(key);
  ASSERT_TRUE(crashed.says("strategy IOS_KEY_ENABLE_CRASH_UPLOAD_ATTACHMENT applied")) << crashed.console;
  EXPECT_TRUE(crashed.killedBy(SIGSEGV)) << crashed.console;
  EXPECT_TRUE(crashed.says("attachment result 2 0")) << crashed.console;
  const std::vector<::ExceptionUpload> records = crashRecords();
  ASSERT_EQ(records.size(), 1u) << crashed.console;
  std::string id;
  for (char c : records[0].expuid()) {
    if (c != '-') id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  const std::vector<std::string> objects = store.objectPaths();
  ASSERT_EQ(objects.size(), 1u) << crashed.console;
  EXPECT_TRUE(objects[0].starts_with("/" + id.substr(0, 16) + "/1234567890/")) << objects[0];
  EXPECT_EQ(store.customerKey(objects[0]), id);
  // Accepted, so no zip waits for a later launch.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    EXPECT_NE(it->path().extension(), ".zip") << it->path();
  }
}

// Crashes after which the crash routine's second stage may never finish:
// glibc aborting inside free() with its arena lock held, and a crash while
// another thread is parked inside the game's own allocator holding its lock,
// or a callback stuck on the store's queue (the second stage reads settings).
// The first stage's claim, watchdog, crash mark and first records need no
// allocation and no lock, so the process ends within the watchdog's bound and the crash
// reaches the server: during the crash when the second stage got through,
// else at the next launch (the crash-record file, "B29" on).
struct StageOneCase {
  const char* trigger;
  int endsBy;
};

std::ostream& operator<<(std::ostream& os, const StageOneCase& c) { return os << c.trigger; }

using StageOneParam = std::tuple<StageOneCase, ServerDuringCrash>;
class StageOneOnlyTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<StageOneParam> {};

TEST_P(StageOneOnlyTest, ProcessEndsInTimeAndTheCrashReachesTheServer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes own the allocator";
#endif
  const auto& [c, server] = GetParam();
  answerWithStrategy({"B29"});
  ChildRun setup = launch({"url=" + server_.url(), "wait-key=B29"}, dir_.path());
  ASSERT_TRUE(setup.says("strategy B29 applied")) << setup.console;

  const auto begin = std::chrono::steady_clock::now();
  ChildRun crashed = crash(c.trigger, server == ServerDuringCrash::kAnswers ? server_.url() : downUrl());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(crashed.killedBy(c.endsBy)) << "status " << crashed.status << "\n" << crashed.console;
  // The child's start, then the handling stops advancing and the watchdog
  // ends it 2 s later (not at the time-out's 5 s plus 3); a hang would last
  // until the launcher's limit.
  EXPECT_LT(seconds, 7) << crashed.console;
  const bool sentDuringCrash = !crashRecords().empty();

  // The next launch sends what earlier runs left 3 s after its start: room
  // for that on a busy machine.
  ChildRun next = launch({"url=" + server_.url(), "linger=12"}, dir_.path());
  EXPECT_TRUE(next.says("lingered")) << next.console;
  EXPECT_TRUE(next.says("isLastSessionCrash=1")) << crashed.console << "\n----\n" << next.console;
  if (sentDuringCrash) {
    EXPECT_TRUE(requestsWithCmd(651).empty()) << next.console;
  } else {
    // Only the first stage's work survived: the crash-record file, which
    // opens with the signal handler's line.
    std::vector<wftest::ReceivedRequest> raw = requestsWithCmd(651);
    std::string commands;
    for (const wftest::ReceivedRequest& r : server_.requests()) commands += std::to_string(r.cmd) + " ";
    ASSERT_EQ(raw.size(), 1u) << "received: " << commands << "\n" << crashed.console << "\n----\n" << next.console;
    EXPECT_NE(raw[0].inner.find("[Wrenfall] signal(" + std::to_string(c.endsBy) + ") raised."), std::string::npos);
    EXPECT_NE(raw[0].inner.find("Unknown"), std::string::npos) << "user id record";
  }
  EXPECT_TRUE(crashRecordFiles().empty());
  // The crash-record file carried it: no second report of the same crash.
  EXPECT_TRUE(backtraceFileRecords().empty()) << next.console;
}

INSTANTIATE_TEST_SUITE_P(AllocatorStopped, StageOneOnlyTest,
                         ::testing::Combine(::testing::Values(StageOneCase{"free-corrupted-chunk", SIGABRT},
                                                              StageOneCase{"allocator-locked-segv", SIGSEGV}),
                                            ::testing::Values(ServerDuringCrash::kAnswers, ServerDuringCrash::kDown)),
                         triggerAndServerName<StageOneCase>);

// A lock of the SDK's own held by a stuck thread: the second stage waits on
// it, the first stage does not.
INSTANTIATE_TEST_SUITE_P(SdkLockHeld, StageOneOnlyTest,
                         ::testing::Combine(::testing::Values(StageOneCase{"store-lock-segv", SIGSEGV}),
                                            ::testing::Values(ServerDuringCrash::kAnswers, ServerDuringCrash::kDown)),
                         triggerAndServerName<StageOneCase>);

// The same crashes with the default strategy (no "B29", no dump switch):
// the watchdog, which ends the process 2 s after the handling stopped,
// writes the crash's plain-text backtrace first, with the crashed thread
// walked from the registers its signal saw, and the next launch sends the
// file whole as a "144" record.
class StalledHandlingTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<StageOneCase> {};

// The text of a backtrace file: after the 40-byte header, up to its active size.
std::string backtraceText(const std::string& file) {
  if (file.size() <= 40) return std::string();
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  const uint32_t active = p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24);
  return file.substr(40, std::min<size_t>(active, file.size()) - 40);
}

std::string headerValue(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos) return std::string();
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// The frames of the thread marked "triggered".
std::vector<uint64_t> triggeredFrames(const std::string& text) {
  std::vector<uint64_t> frames;
  std::istringstream lines(text);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("thread:")) {
      inside = line.find("triggered") != std::string::npos;
    } else if (inside && line.starts_with("0x")) {
      frames.push_back(std::stoull(line, nullptr, 16));
    } else if (inside) {
      break;
    }
  }
  return frames;
}

// Whether an image line "<name> <uuid> <start> <end> <arch>" whose name
// contains `name` holds `address`.
bool imageHolds(const std::string& text, const std::string& name, uint64_t address) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string image, uuid, start, end;
    if (!(words >> image >> uuid >> start >> end) || image.find(name) == std::string::npos) continue;
    if (!start.starts_with("0x") || !end.starts_with("0x")) continue;
    if (std::stoull(start, nullptr, 16) <= address && address <= std::stoull(end, nullptr, 16)) return true;
  }
  return false;
}

TEST_P(StalledHandlingTest, TheNextLaunchSendsTheBacktraceOfTheCrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes own the allocator";
#endif
  const StageOneCase& c = GetParam();
  const int64_t begin = nowMs();
  ChildRun crashed = crash(c.trigger, server_.url());
  const int64_t ended = nowMs();
  EXPECT_TRUE(crashed.killedBy(c.endsBy)) << "status " << crashed.status << "\n" << crashed.console;
  EXPECT_TRUE(crashRecords().empty()) << crashed.console;
  EXPECT_EQ(backtraceFiles().size(), 1u) << crashed.console;

  ChildRun next = relaunchAfterCrash(8);
  const std::vector<::ExceptionUpload> records = backtraceFileRecords();
  ASSERT_EQ(records.size(), 1u) << crashed.console << "\n----\n" << next.console;
  EXPECT_TRUE(crashRecords().empty());
  ASSERT_EQ(records[0].attaches_size(), 1);
  EXPECT_EQ(records[0].attaches(0).filename(), "NoneMallocBacktrace.tessel");
  const std::string text = backtraceText(records[0].attaches(0).data());
  EXPECT_EQ(headerValue(text, "SignalNo"), std::to_string(c.endsBy)) << text;
  EXPECT_TRUE(text.ends_with("\nEOF")) << text;

  // The crash's own time, and the process ended within 3 s of it.
  const int64_t crashTime = std::atoll(headerValue(text, "AppCrashTime").c_str());
  EXPECT_GE(crashTime, begin);
  EXPECT_LT(ended - crashTime, 3000) << text;

  // Walked from where the crash struck, not from the stopped handling: its
  // first frame is the fault, the trigger's code of the program is above it.
  const std::vector<uint64_t> frames = triggeredFrames(text);
  ASSERT_GE(frames.size(), 2u) << text;
  bool trigger = false;
  for (uint64_t frame : frames) trigger = trigger || imageHolds(text, "wf_sdk_crash_child", frame);
  EXPECT_TRUE(trigger) << text;
  // Sent and converted: nothing left for a later launch.
  EXPECT_TRUE(backtraceFiles().empty());
}

std::string triggerRowName(const ::testing::TestParamInfo<StageOneCase>& info) {
  std::string name = info.param.trigger;
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(DefaultStrategy, StalledHandlingTest,
                         ::testing::Values(StageOneCase{"free-corrupted-chunk", SIGABRT},
                                           StageOneCase{"allocator-locked-segv", SIGSEGV},
                                           StageOneCase{"store-lock-segv", SIGSEGV}),
                         triggerRowName);

// Nothing after the first stage ran (the process was killed right after
// it): the next launch still reads the run as crashed and sends what the
// first stage wrote, the crash-record file.
TEST_F(CrashModuleE2ETest, OnlyTheFirstStageRanTheNextLaunchReadsACrashAndSendsItsRecords) {
  answerWithStrategy({"B29"});
  ChildRun setup = launch({"url=" + server_.url(), "wait-key=B29"}, dir_.path());
  ASSERT_TRUE(setup.says("strategy B29 applied")) << setup.console;
  ChildRun killed = launch({"url=" + downUrl(), "stage-one-kill=1"}, dir_.path());
  EXPECT_TRUE(killed.killedBy(SIGKILL)) << "status " << killed.status << "\n" << killed.console;
  EXPECT_TRUE(killed.says("isLastSessionCrash=0")) << killed.console;

  ChildRun next = launch({"url=" + server_.url(), "linger=12"}, dir_.path());
  EXPECT_TRUE(next.says("lingered")) << next.console;
  EXPECT_TRUE(next.says("isLastSessionCrash=1")) << killed.console << "\n----\n" << next.console;
  std::vector<wftest::ReceivedRequest> raw = requestsWithCmd(651);
  ASSERT_EQ(raw.size(), 1u) << killed.console << "\n----\n" << next.console;
  EXPECT_NE(raw[0].inner.find("[Wrenfall] signal(11) raised."), std::string::npos);
  EXPECT_NE(raw[0].inner.find("Unknown"), std::string::npos) << "user id record";
  EXPECT_TRUE(crashRecordFiles().empty());
}

// Standard error is a pipe that nobody reads (a launcher's log pipe left
// undrained), with the SDK's debug lines on and off: no line of the crash
// path may stop it, the watchdog's included, so the process ends within the
// watchdog's bound and the crash arrives, during the crash or at the next
// launch.
struct FullStderrCase {
  const char* trigger;
  int endsBy;
  bool debug;
};

std::ostream& operator<<(std::ostream& os, const FullStderrCase& c) { return os << c.trigger; }

class FullStderrTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<FullStderrCase> {};

TEST_P(FullStderrTest, ProcessEndsAndTheCrashArrives) {
  const FullStderrCase& c = GetParam();
  std::vector<std::string> options = {"stderr=full"};
  if (c.debug) options.push_back("debug=1");
  const auto begin = std::chrono::steady_clock::now();
  ChildRun crashed = crash(c.trigger, server_.url(), options);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(crashed.killedBy(c.endsBy)) << "status " << crashed.status << "\n" << crashed.console;
  // Time-out 5 s and the watchdog's 3 s beyond it; a blocked write would
  // last until the launcher's limit.
  EXPECT_LT(seconds, 20) << crashed.console;
  if (crashRecords().empty()) {
    ChildRun next = relaunch();
    EXPECT_TRUE(next.says("isLastSessionCrash=1")) << next.console;
  }
  EXPECT_EQ(crashRecords().size(), 1u) << crashed.console;
}

INSTANTIATE_TEST_SUITE_P(NobodyReads, FullStderrTest,
                         ::testing::Values(FullStderrCase{"segv-null-write", SIGSEGV, false},
                                           FullStderrCase{"segv-null-write", SIGSEGV, true},
                                           FullStderrCase{"cpp-runtime-error", SIGABRT, false},
                                           FullStderrCase{"cpp-runtime-error", SIGABRT, true}),
                         [](const ::testing::TestParamInfo<FullStderrCase>& info) {
                           std::string name = info.param.trigger;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name + (info.param.debug ? "_DebugOn" : "_DebugOff");
                         });

// The game has used up a resource when it crashes: every descriptor (a leak;
// the open fails and its null is used) or its address space (under a limit;
// malloc returns NULL and that is used). The process still ends within the
// watchdog's bound, the crash handler is entered at most twice (a crash
// inside it once), and the crash reaches the server once. Descriptors: the
// full report, during the crash when the server answers, else at the next
// launch. Memory: whatever the crash could keep, at the next launch at the
// latest.
struct UsedUpCase {
  const char* trigger;
  bool fullReport;  // the whole crash record, during the crash when the server answers
};

std::ostream& operator<<(std::ostream& os, const UsedUpCase& c) { return os << c.trigger; }

using UsedUpParam = std::tuple<UsedUpCase, ServerDuringCrash>;
class UsedUpResourceTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<UsedUpParam> {};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_P(UsedUpResourceTest, ProcessEndsInTimeAndTheCrashArrivesOnce) {
  const auto& [c, server] = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (!c.fullReport) GTEST_SKIP() << "the sanitizer runtimes need more address space than any limit leaves";
#endif
  const bool answers = server == ServerDuringCrash::kAnswers;
  const int64_t begin = nowMs();
  ChildRun crashed = crash(c.trigger, answers ? server_.url() : downUrl());
  const int64_t seconds = (nowMs() - begin) / 1000;
  EXPECT_TRUE(crashed.killedBy(SIGSEGV)) << "status " << crashed.status << "\n" << crashed.console;
  // The child's start, the time-out's 5 s and the watchdog's 3 s beyond
  // it; a loop or a hang would last until the launcher's limit.
  EXPECT_LT(seconds, 20) << crashed.console;
  EXPECT_LE(occurrences(crashed.console, "signal(11) raised."), 2u) << crashed.console.substr(0, 4000);
  EXPECT_LE(occurrences(crashed.console, "Handle the crash scene in callback"), 2u)
      << crashed.console.substr(0, 4000);
  if (c.fullReport) {
    EXPECT_EQ(crashRecords().size(), answers ? 1u : 0u) << crashed.console;
  }

  ChildRun next = launch({"url=" + server_.url(), "linger=8"}, dir_.path());
  EXPECT_TRUE(next.says("lingered")) << next.console;
  EXPECT_TRUE(next.says("isLastSessionCrash=1")) << next.console;
  const std::vector<::ExceptionUpload> records = crashRecords();
  const size_t arrived = records.size() + backtraceFileRecords().size() + requestsWithCmd(651).size();
  EXPECT_EQ(arrived, 1u) << crashed.console << "\n----\n" << next.console;
  if (c.fullReport) {
    ASSERT_EQ(records.size(), 1u) << crashed.console << "\n----\n" << next.console;
    expectCrashRecord(records[0], {c.trigger, SIGSEGV, false, "SIGSEGV", "SEGV_MAPERR", nullptr}, begin);
  }
  for (const ::ExceptionUpload& backtrace : backtraceFileRecords()) {
    ASSERT_EQ(backtrace.attaches_size(), 1);
    const std::string text = backtraceText(backtrace.attaches(0).data());
    EXPECT_EQ(headerValue(text, "SignalNo"), "11") << text;
    EXPECT_TRUE(text.ends_with("\nEOF")) << text;
  }
  EXPECT_TRUE(backtraceFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(GameUsedUp, UsedUpResourceTest,
                         ::testing::Combine(::testing::Values(UsedUpCase{"emfile-segv", true},
                                                              UsedUpCase{"enomem-segv", false}),
                                            ::testing::Values(ServerDuringCrash::kAnswers, ServerDuringCrash::kDown)),
                         triggerAndServerName<UsedUpCase>);

// Everything the SDK makes in a data folder is the player's alone: no
// folder or file open to group or others, even under a umask that would
// grant it (a launcher may leave 000). Runs that make most of what the SDK
// keeps: error reports with a crash among them, a crash whose handling
// stalls until the watchdog ends it, and the launch that sends them.
TEST_F(CrashModuleE2ETest, DataFolderIsPrivateWhateverTheUmask) {
  // The children inherit it; the test's own console files are left out.
  struct UmaskScope {
    mode_t previous = ::umask(0);
    ~UmaskScope() { ::umask(previous); }
  } permissive;
  answerWithStrategy({"IOS_KEY_OOM_LOGGER_ENABLE", "IOS_KEY_ALLOC_LOGGER_ENABLE",
                      "IOS_KEY_VALUE_PERSISTENCE_MMAP_IMP_V2_ENABLE"});
  ChildRun setup = launch({"url=" + server_.url(), "wait-key=IOS_KEY_ALLOC_LOGGER_ENABLE"}, dir_.path());
  ASSERT_TRUE(setup.says("strategy IOS_KEY_ALLOC_LOGGER_ENABLE applied")) << setup.console;

  ChildRun reports = crash("report-flood-first-segv", server_.url());
  EXPECT_TRUE(reports.killedBy(SIGSEGV)) << reports.console;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes own the allocator this stall needs.
  ChildRun stalled = launch({"url=" + downUrl(), "crash=allocator-locked-segv"}, dir_.path());
  EXPECT_TRUE(stalled.killedBy(SIGSEGV)) << stalled.console;
#endif
  relaunch();

  std::string open;
  size_t seen = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename().string().starts_with("console-")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    ++seen;
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      open += std::string(mode) + " " + it->path().string() + "\n";
    }
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GT(seen, 10u) << "the runs kept their files";
  EXPECT_EQ(open, "") << "open to group or others";
}

// Eight threads crash at once. With the server's switch the others wait for
// the first crash's send; without it (the default) they give up their own
// crash, but must still not end the process before the first report is in.
class EightThreadsTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(EightThreadsTest, GiveOneReport) {
  const bool blockSwitch = GetParam();
  std::vector<std::string> options;
  if (blockSwitch) {
    answerWithStrategy({"IOS_KEY_BLOCK_OTHER_THREAD_CRASH_ENABLE"});
    options.push_back("wait-key=IOS_KEY_BLOCK_OTHER_THREAD_CRASH_ENABLE");
  }
  const int64_t begin = nowMs();
  ChildRun crashed = crash("eight-threads-segv", server_.url(), options);
  if (blockSwitch) {
    ASSERT_TRUE(crashed.says("strategy IOS_KEY_BLOCK_OTHER_THREAD_CRASH_ENABLE applied")) << crashed.console;
  }
  EXPECT_TRUE(crashed.killedBy(SIGSEGV)) << crashed.console;
  ASSERT_EQ(crashRecords().size(), 1u) << crashed.console;
  ChildRun next = relaunch();
  EXPECT_TRUE(next.says("isLastSessionCrash=1")) << next.console;
  const std::vector<::ExceptionUpload> records = crashRecords();
  ASSERT_EQ(records.size(), 1u) << next.console;
  expectCrashRecord(records[0], {"eight-threads-segv", SIGSEGV, false, "SIGSEGV", "SEGV_MAPERR", "wf-crowd"},
                    begin);
}

INSTANTIATE_TEST_SUITE_P(CrashesAtOnce, EightThreadsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OthersWaitBySwitch" : "DefaultSwitches");
                         });

// The main thread crashes while four other threads report errors with every
// thread's stack, so that snapshot signals are in flight around the crash.
// Each run is captured and sent during the crash like any other; a few runs
// per case, since a lost one was a matter of timing.
class CrashAmongReportsTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CrashAmongReportsTest, EveryRunReachesTheServerDuringTheCrash) {
#if defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer a signal reaches a thread only when it passes
  // through the sanitizer's runtime, and the four reporters (each report
  // signalling every thread for its stack, and symbolicating it) take several
  // times as long: on a busy machine a step of the crash handling outlasts
  // the watchdog's stall rule, or a thread is not held in time and the crash
  // lists the crashed thread alone. The other presets run these cases.
  GTEST_SKIP() << "the thread sanitizer delays signals and slows the reporters past the crash handling's bounds";
#endif
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    platform::testing::TempDataDir data;
    const size_t before = crashRecords().size();
    const int64_t begin = nowMs();
    ChildRun crashed = crash(GetParam(), server_.url());
    EXPECT_TRUE(crashed.killedBy(SIGSEGV)) << "status " << crashed.status << "\n" << crashed.console;
    const std::vector<::ExceptionUpload> records = crashRecords();
    ASSERT_EQ(records.size(), before + 1) << crashed.console;
    expectCrashRecord(records.back(), {GetParam(), SIGSEGV, false, "SIGSEGV", "SEGV_MAPERR", "wf_sdk_crash_ch"},
                      begin);
  }
}

INSTANTIATE_TEST_SUITE_P(FourReporters, CrashAmongReportsTest,
                         ::testing::Values("report-flood-first-segv", "report-flood-cut-sleep-segv",
                                           "report-flood-300ms-segv"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// The game's callback crashes while the first report is being built.
// Param: the server's switch that stores the first report before the
// callback runs.
class SecondaryCrashTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondaryCrashTest, AddsItsOwnReportNamingTheFirst) {
  const bool storedBeforeCallback = GetParam();
  std::vector<std::string> switches = {"IOS_KEY_ENABLE_SECONDARY_CRASH_REPORT"};
  if (storedBeforeCallback) switches.push_back("IOS_KEY_IS_PERSIST_EXCEPTION_DATA_BEFORE_CALLBACK");
  answerWithStrategy(switches);
  ChildRun crashed = crash("segv-null-write", server_.url(),
                           {"wait-key=IOS_KEY_ENABLE_SECONDARY_CRASH_REPORT", "callback-crash=1"});
  ASSERT_TRUE(crashed.says("strategy IOS_KEY_ENABLE_SECONDARY_CRASH_REPORT applied")) << crashed.console;
  EXPECT_TRUE(crashed.killedBy(SIGSEGV)) << crashed.console;
  ChildRun next = relaunch();
  EXPECT_TRUE(next.says("isLastSessionCrash=1")) << next.console;

  std::map<std::string, ::ExceptionUpload> byId;
  std::map<std::string, int> times;
  for (const ::ExceptionUpload& r : crashRecords()) {
    byId[r.expuid()] = r;
    ++times[r.expuid()];
  }
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id;
  const ::ExceptionUpload* first = nullptr;
  const ::ExceptionUpload* secondary = nullptr;
  for (const auto& [id, record] : byId) {
    (record.valuemap().contains("corresponding_expuid") ? secondary : first) = &record;
  }
  ASSERT_NE(secondary, nullptr) << crashed.console << "\n----\n" << next.console;
  EXPECT_TRUE(secondary->expmessage().starts_with("Secondary crash during crash handling: ")) << secondary->expmessage();
  EXPECT_FALSE(secondary->expuid().empty());
  EXPECT_FALSE(secondary->valuemap().at("corresponding_expuid").empty());
  // Without the switch the first report is built in memory only when the
  // callback crashes, and the process ends with it: only the secondary one
  // can arrive.
  if (!storedBeforeCallback) return;
  ASSERT_EQ(byId.size(), 2u) << crashed.console << "\n----\n" << next.console;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->expname(), "SIGSEGV");
  EXPECT_EQ(first->expmessage(), "SEGV_MAPERR");
  EXPECT_EQ(secondary->valuemap().at("corresponding_expuid"), first->expuid());
  EXPECT_NE(secondary->crashthread(), first->crashthread());
}

INSTANTIATE_TEST_SUITE_P(Callback, SecondaryCrashTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FirstStoredBeforeCallback" : "FirstStoredAfterCallback");
                         });

// A slow server: every answer takes 5 s. The crash report's send may wait
// for one answer ahead of it (the session report of the start), so the wait
// (the crash-process time-out) is 15 s. The crashing process waits for the
// answer, whatever kind of crash it is, and the accepted report is not sent
// again by the next launch.
class SlowServerDuringCrashTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<StageOneCase> {};

TEST_P(SlowServerDuringCrashTest, ReportIsAcceptedBeforeTheProcessEnds) {
  const StageOneCase& c = GetParam();
  constexpr auto kAnswerDelay = std::chrono::seconds(5);
  server_.setAnswerDelay(kAnswerDelay);
  ChildRun crashed = crash(c.trigger, server_.url(), {"timeout=15"});
  EXPECT_TRUE(crashed.killedBy(c.endsBy)) << "status " << crashed.status << "\n" << crashed.console;
  EXPECT_FALSE(crashed.says("Crash handling did not finish in time")) << crashed.console;
  std::vector<::ExceptionUpload> sent = crashRecords();
  ASSERT_EQ(sent.size(), 1u) << crashed.console;

  server_.setAnswerDelay(std::chrono::milliseconds(0));
  ChildRun next = relaunch();
  EXPECT_EQ(crashRecords().size(), 1u) << "sent again: not accepted during the crash\n"
                                       << crashed.console << "\n----\n" << next.console;
}

INSTANTIATE_TEST_SUITE_P(Answers5s, SlowServerDuringCrashTest,
                         ::testing::Values(StageOneCase{"platform-exception", SIGABRT},
                                           StageOneCase{"cpp-runtime-error", SIGABRT},
                                           StageOneCase{"segv-null-write", SIGSEGV}),
                         triggerRowName);

// A child the game forked (no exec) crashes while its parent waits for it.
// The child has none of the parent's threads, so its handling is the first
// stage alone: it ends at once with its signal, and its plain-text
// backtrace, in a file of its own with an id of its own, goes out with the
// next launch. The parent's own crash afterwards is reported as ever.
class ForkedChildCrashTest : public CrashModuleE2ETest, public ::testing::WithParamInterface<ServerDuringCrash> {};

TEST_P(ForkedChildCrashTest, ChildEndsAtOnceAndItsBacktraceReachesTheServer) {
  const bool answers = GetParam() == ServerDuringCrash::kAnswers;
  ChildRun crashed = crash("fork-child-segv", answers ? server_.url() : downUrl());
  EXPECT_TRUE(crashed.killedBy(SIGSEGV)) << "status " << crashed.status << "\n" << crashed.console;
  const std::string said = "forked child ended by signal 11 after ";
  const size_t at = crashed.console.find(said);
  ASSERT_NE(at, std::string::npos) << crashed.console;
  EXPECT_LT(std::atol(crashed.console.c_str() + at + said.size()), 3000) << crashed.console;
  EXPECT_EQ(crashRecords().size(), answers ? 1u : 0u) << crashed.console;
  EXPECT_EQ(backtraceFiles().size(), 1u) << crashed.console;

  ChildRun next = relaunchAfterCrash(8);
  const std::vector<::ExceptionUpload> parent = crashRecords();
  ASSERT_EQ(parent.size(), 1u) << crashed.console << "\n----\n" << next.console;
  EXPECT_EQ(parent[0].expname(), "SIGSEGV");
  const std::vector<::ExceptionUpload> child = backtraceFileRecords();
  ASSERT_EQ(child.size(), 1u) << crashed.console << "\n----\n" << next.console;
  ASSERT_EQ(child[0].attaches_size(), 1);
  const std::string text = backtraceText(child[0].attaches(0).data());
  EXPECT_EQ(headerValue(text, "SignalNo"), "11") << text;
  EXPECT_TRUE(text.ends_with("\nEOF")) << text;
  // A crash of its own, not a second report of the parent's.
  const std::string id = headerValue("\n" + text, "ExceptionUUID");
  EXPECT_EQ(id.size(), 36u) << text;
  EXPECT_NE(id, parent[0].expuid());
  // Its one thread, walked from the fault in the trigger's code.
  bool trigger = false;
  for (uint64_t frame : triggeredFrames(text)) trigger = trigger || imageHolds(text, "wf_sdk_crash_child", frame);
  EXPECT_TRUE(trigger) << text;
  EXPECT_TRUE(backtraceFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkedChildCrashTest,
                         ::testing::Values(ServerDuringCrash::kAnswers, ServerDuringCrash::kDown),
                         [](const ::testing::TestParamInfo<ServerDuringCrash>& info) {
                           return std::string(info.param == ServerDuringCrash::kAnswers ? "ServerAnswers"
                                                                                        : "ServerDown");
                         });

}  // namespace
