// Real crashes: each case runs wf_crash_child (tests/support), which installs
// the handlers with a test delegate in place of the crash module and dies by
// one trigger of the crash catalogue. The delegate writes what it received as
// JSON lines; the test reads them, the child's console output and how the
// child ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ChildRun {
  int status = 0;
  bool finished = false;
  std::vector<json> events;
  std::string console;  // stdout and stderr

  bool killedBy(int signo) const { return finished && WIFSIGNALED(status) && WTERMSIG(status) == signo; }
  std::vector<json> named(const std::string& event) const {
    std::vector<json> out;
    for (const json& e : events) {
      if (e.value("event", "") == event) out.push_back(e);
    }
    return out;
  }
  // Position of the first event of that name, or -1.
  int indexOf(const std::string& event) const {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].value("event", "") == event) return static_cast<int>(i);
    }
    return -1;
  }
  size_t consoleCount(const std::string& text) const {
    size_t n = 0;
    for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) ++n;
    return n;
  }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with the data folder of the test as its home, its output in
// a file; kills it when it outlives `limitSeconds` (a hang is a failure).
ChildRun runProgram(const std::vector<std::string>& args, const std::string& dir, const std::string& events,
                    int limitSeconds = 60) {
  ChildRun run;
  wftest::Child child = wftest::Child::spawn(args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                                             dir + "/console.txt");
  if (child.pid() <= 0) {
    ADD_FAILURE() << "spawn " << args[0];
    return run;
  }
  run.finished = child.wait(std::chrono::seconds(limitSeconds));
  run.status = child.status();
  if (!run.finished) ADD_FAILURE() << "the child did not end within " << limitSeconds << " s";
  run.console = child.console();
  std::istringstream lines(readAll(events));
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) run.events.push_back(j);
  }
  return run;
}

class CrashHandlerCrashTest : public ::testing::Test {
 protected:
  ChildRun crash(const std::string& trigger, const std::vector<std::string>& options = {}, int limitSeconds = 60) {
    const std::string events = dir_.path() + "/events.jsonl";
    std::vector<std::string> args = {WF_CRASH_CHILD, trigger, events};
    args.insert(args.end(), options.begin(), options.end());
    ChildRun run = runProgram(args, dir_.path(), events, limitSeconds);
    EXPECT_GE(run.indexOf("ready"), 0) << run.console;
    EXPECT_LT(run.indexOf("survived"), 0) << run.console;
    return run;
  }

  platform::testing::TempDataDir dir_;
};

// What every first-crash report must hold: the crashed thread among all
// threads and highlighted once, registers, images.
void expectFilledReport(const json& report) {
  ASSERT_TRUE(report.contains("crashedThread")) << report.dump();
  const json& crashed = report["crashedThread"];
  EXPECT_TRUE(crashed["highlighted"].get<bool>());
  EXPECT_FALSE(crashed["frames"].empty());
  int highlighted = 0;
  for (const json& t : report["threads"]) {
    if (t["highlighted"].get<bool>()) {
      ++highlighted;
      EXPECT_EQ(t["index"], crashed["index"]);
      EXPECT_EQ(t["name"], crashed["name"]);
    }
  }
  EXPECT_EQ(highlighted, 1);
  EXPECT_GE(report["threads"].size(), 1u);
  EXPECT_EQ(report["registers"].get<int>(), 21);
  EXPECT_FALSE(report["images"].empty());
  EXPECT_EQ(report["category"], "100");
  EXPECT_FALSE(report["secondary"].get<bool>());
}

struct CrashCase {
  const char* trigger;
  int endsBy;
  int crashType;
  const char* name;
  const char* reason;         // exact text; null: not checked
  const char* crashedThread;  // thread name; null: not checked
};

std::ostream& operator<<(std::ostream& os, const CrashCase& c) { return os << c.trigger; }

class CrashKindsTest : public CrashHandlerCrashTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashKindsTest, DelegateGetsFilledModelAndProcessEndsAsBefore) {
  const CrashCase& c = GetParam();
  ChildRun run = crash(c.trigger);
  EXPECT_TRUE(run.killedBy(c.endsBy)) << "status " << run.status << "\n" << run.console;
  EXPECT_EQ(run.named("didCrashHappened").size(), 1u) << run.console;
  auto reports = run.named("willSendCrashReport");
  ASSERT_EQ(reports.size(), 1u) << run.console;
  const json& r = reports[0];
  EXPECT_EQ(r["crashType"], c.crashType);
  EXPECT_EQ(r["crashName"], c.name);
  if (c.reason != nullptr) {
    EXPECT_EQ(r["crashReason"], c.reason);
  }
  expectFilledReport(r);
  if (c.crashedThread != nullptr) {
    EXPECT_EQ(r["crashedThread"]["name"], c.crashedThread);
  }
  if (c.crashType == 1) {
    EXPECT_FALSE(r["crashedThread"]["exceptionFrames"].empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashKindsTest,
    ::testing::Values(CrashCase{"segv-null-write", SIGSEGV, 2, "SIGSEGV", "SEGV_MAPERR", nullptr},
                      CrashCase{"segv-bad-address", SIGSEGV, 2, "SIGSEGV", "SEGV_ACCERR", nullptr},
                      CrashCase{"sigbus", SIGBUS, 2, "SIGBUS", "BUS_ADRERR", nullptr},
                      CrashCase{"sigill", SIGILL, 2, "SIGILL", "ILL_ILLOPN", nullptr},
                      CrashCase{"sigfpe", SIGFPE, 2, "SIGFPE", "FPE_INTDIV", nullptr},
                      CrashCase{"sigabrt", SIGABRT, 2, "SIGABRT", "SI_TKILL", nullptr},
                      CrashCase{"sigtrap", SIGTRAP, 2, "SIGTRAP", nullptr, nullptr},
                      CrashCase{"stack-overflow-main", SIGSEGV, 2, "SIGSEGV", nullptr, "wf_crash_child"},
                      CrashCase{"stack-overflow-worker", SIGSEGV, 2, "SIGSEGV", nullptr, "wf-overflow"},
                      CrashCase{"worker-segv", SIGSEGV, 2, "SIGSEGV", "SEGV_MAPERR", "wf-crasher"},
                      CrashCase{"cpp-plugin-throw", SIGABRT, 1, "char const*", "(null)", nullptr},
                      CrashCase{"cpp-runtime-error", SIGABRT, 1, "std::runtime_error", "bad level", nullptr},
                      CrashCase{"cpp-int", SIGABRT, 1, "int", "42", nullptr},
                      CrashCase{"cpp-string-literal", SIGABRT, 1, "char const*", "(null)", nullptr},
                      CrashCase{"platform-exception", SIGABRT, 1, "NSInvalidArgumentException", "bad argument",
                                nullptr},
                      CrashCase{"terminate-destructor", SIGABRT, 1, "std::logic_error", "thrown from a destructor",
                                nullptr}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      std::string name = info.param.trigger;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

// The call of a function that does not return can be its caller's last
// instruction: the return address then is the next function's first byte,
// and the caller's frame must still name the caller, with the return
// address printed as it is.
TEST_F(CrashHandlerCrashTest, CallerWhoseLastInstructionCallsAbortNamesTheCaller) {
  ChildRun run = crash("abort-last-call");
  EXPECT_TRUE(run.killedBy(SIGABRT)) << run.console;
  // Without that layout the test would pass without testing anything.
  ASSERT_NE(run.console.find("last-call-layout=ok\n"), std::string::npos) << run.console;
  const size_t at = run.console.find("last-call-return-address=");
  ASSERT_NE(at, std::string::npos) << run.console;
  const std::string address = run.console.substr(at + 25, 18);

  std::vector<json> reports = run.named("willSendCrashReport");
  ASSERT_EQ(reports.size(), 1u) << run.console;
  std::string frame;
  for (const json& line : reports[0]["crashedThread"]["frames"]) {
    if (line.get<std::string>().find(" " + address + " ") != std::string::npos) frame = line.get<std::string>();
  }
  ASSERT_FALSE(frame.empty()) << "no frame returns to " << address << ": the crash did not pass the caller\n"
                              << reports[0]["crashedThread"]["frames"].dump(1);
  EXPECT_NE(frame.find(" wf_last_call_aborts + "), std::string::npos) << frame;
  EXPECT_EQ(frame.find("wf_follows_last_call"), std::string::npos) << frame;
}

TEST_F(CrashHandlerCrashTest, PluginThrowCarriesTheThrowSite) {
  ChildRun run = crash("cpp-plugin-throw");
  auto reports = run.named("willSendCrashReport");
  ASSERT_EQ(reports.size(), 1u) << run.console;
  const json& frames = reports[0]["crashedThread"]["exceptionFrames"];
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].get<std::string>().find("wf_unityForceCrash"), std::string::npos) << frames.dump();
}

// The thread sanitizer installs every handler with all signals in its mask,
// so a fault on the thread that handles a crash finds its signal blocked and
// the kernel ends the process by the default action, before any handler.
#if defined(__SANITIZE_THREAD__)
constexpr bool kFaultInHandlerReachesHandler = false;
#else
constexpr bool kFaultInHandlerReachesHandler = true;
#endif

// The engine's crash test prints the bridge's own lines, in its debug mode
// only.
TEST_F(CrashHandlerCrashTest, PluginThrowPrintsTheBridgeLinesInDebugModeOnly) {
  const std::string first = "[DEBUG] [WrenfallPlugin-Native] force unity Crash in iOS";
  const std::string second = "[DEBUG] [WrenfallPlugin-Native] throw exception!";
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug mode" : "not in debug mode");
    ChildRun run = crash("cpp-plugin-throw", {debug ? "bridge-debug=1" : "bridge-debug=0"});
    EXPECT_TRUE(run.killedBy(SIGABRT)) << run.console;
    EXPECT_EQ(run.consoleCount(first), debug ? 1u : 0u) << run.console;
    EXPECT_EQ(run.consoleCount(second), debug ? 1u : 0u) << run.console;
    EXPECT_EQ(run.consoleCount("force unity Crash"), debug ? 1u : 0u) << run.console;
    if (debug) {
      EXPECT_LT(run.console.find(first), run.console.find(second));
    }
  }
}

TEST_F(CrashHandlerCrashTest, CrashInsideCrashHandlingIsSecondary) {
  struct Case {
    const char* trigger;
    int endsBy;
    const char* name;
    const char* thread;
  } cases[] = {
      {"crash-in-handler-signal", SIGILL, "SIGILL", nullptr},
      {"crash-in-handler-thread", SIGSEGV, "SIGSEGV", "wf-second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    if (!kFaultInHandlerReachesHandler && c.thread == nullptr) continue;
    fs::remove(dir_.path() + "/events.jsonl");
    ChildRun run = crash(c.trigger, {"secondary=1"});
    EXPECT_TRUE(run.killedBy(c.endsBy)) << run.console;
    EXPECT_EQ(run.named("didCrashHappened").size(), 1u);
    auto reports = run.named("willSendCrashReport");
    ASSERT_EQ(reports.size(), 1u) << run.console;
    const json& r = reports[0];
    EXPECT_TRUE(r["secondary"].get<bool>());
    EXPECT_EQ(r["crashName"], c.name);
    EXPECT_EQ(r["crashReason"].get<std::string>().rfind("Secondary crash during crash handling: ", 0), 0u)
        << r["crashReason"];
    if (c.thread != nullptr) {
      EXPECT_EQ(r["crashedThread"]["name"], c.thread);
    }
    EXPECT_EQ(run.consoleCount("Secondary crash detected during crash handling"), 1u);
  }
}

TEST_F(CrashHandlerCrashTest, CrashInsideCrashHandlingWithSecondaryReportsOffEndsWithoutReport) {
  if (!kFaultInHandlerReachesHandler) GTEST_SKIP() << "a fault inside the handler ends the process by default";
  ChildRun run = crash("crash-in-handler-signal");
  EXPECT_TRUE(run.killedBy(SIGILL)) << run.console;
  EXPECT_TRUE(run.named("willSendCrashReport").empty());
  EXPECT_EQ(run.consoleCount("Secondary crash detected but report is disabled by cloud control, exiting"), 1u);
  // The second crash is on the thread that handles the first: waiting for
  // that handling to end would be waiting for itself.
  EXPECT_EQ(run.consoleCount("waiting for the crash being handled on another thread"), 0u) << run.console;
}

TEST_F(CrashHandlerCrashTest, EightThreadsAtOnceGiveOneFirstCrash) {
  ChildRun run = crash("eight-threads-segv", {"secondary=1", "block=1", "timeout=1"});
  EXPECT_TRUE(run.killedBy(SIGSEGV)) << run.console;
  EXPECT_EQ(run.named("didCrashHappened").size(), 1u) << run.console;
  auto reports = run.named("willSendCrashReport");
  ASSERT_GE(reports.size(), 1u) << run.console;
  int first = 0;
  for (const json& r : reports) {
    if (!r["secondary"].get<bool>()) {
      ++first;
      expectFilledReport(r);
      EXPECT_EQ(r["crashedThread"]["name"], "wf-crowd");
    } else {
      EXPECT_EQ(r["crashReason"].get<std::string>().rfind("Secondary crash during crash handling: ", 0), 0u);
    }
  }
  EXPECT_EQ(first, 1);
  // The first report is the first line written; the others waited for it.
  EXPECT_FALSE(reports[0]["secondary"].get<bool>());
  EXPECT_GE(run.consoleCount("multithread crash block:0"), 1u) << run.console;
}

TEST_F(CrashHandlerCrashTest, HandlerInstalledBeforeOursRunsAfterOurs) {
  struct Case {
    const char* trigger;
    const char* option;
    const char* previousEvent;
    int endsBy;
  } cases[] = {
      {"segv-null-write", "previous-signal=1", "previous-signal", SIGSEGV},
      {"sigabrt", "previous-signal=1", "previous-signal", SIGABRT},
      {"cpp-runtime-error", "previous-terminate=1", "previous-terminate", SIGABRT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    fs::remove(dir_.path() + "/events.jsonl");
    ChildRun run = crash(c.trigger, {c.option});
    EXPECT_TRUE(run.killedBy(c.endsBy)) << run.console;
    ASSERT_EQ(run.named("willSendCrashReport").size(), 1u) << run.console;
    ASSERT_GE(run.indexOf(c.previousEvent), 0) << run.console;
    EXPECT_LT(run.indexOf("willSendCrashReport"), run.indexOf(c.previousEvent));
  }
}

TEST_F(CrashHandlerCrashTest, AbortAfterRecordedExceptionIsNotReportedAgain) {
  ChildRun run = crash("cpp-runtime-error", {"secondary=1"});
  EXPECT_TRUE(run.killedBy(SIGABRT)) << run.console;
  EXPECT_EQ(run.named("willSendCrashReport").size(), 1u) << run.console;
  EXPECT_EQ(run.consoleCount("Trapped on NSException and ignore the signal(6)"), 1u) << run.console;
}

TEST_F(CrashHandlerCrashTest, ForeignHandlerInstalledAfterOursIsFoundByTheRecheck) {
  struct Case {
    const char* trigger;
    const char* foreign;
    int signo;
  } cases[] = {{"segv-null-write", "foreign=SIGSEGV", SIGSEGV}, {"sigabrt", "foreign=SIGABRT", SIGABRT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.foreign);
    fs::remove(dir_.path() + "/events.jsonl");
    ChildRun run = crash(c.trigger, {c.foreign});
    EXPECT_TRUE(run.killedBy(c.signo)) << run.console;
    EXPECT_GE(run.consoleCount("checkHandler will reregister signal handler"), 1u) << run.console;
    ASSERT_EQ(run.named("willSendCrashReport").size(), 1u) << run.console;
    // Ours first, then the foreign one as the handler it replaced.
    ASSERT_GE(run.indexOf("foreign-signal"), 0) << run.console;
    EXPECT_LT(run.indexOf("willSendCrashReport"), run.indexOf("foreign-signal"));
  }
}

TEST_F(CrashHandlerCrashTest, ModuleFilterIgnoresTheCrashOnce) {
  ChildRun run = crash("segv-null-write", {"filter=wf_crash_child"});
  EXPECT_TRUE(run.killedBy(SIGSEGV)) << run.console;
  EXPECT_TRUE(run.named("willSendCrashReport").empty());
  EXPECT_EQ(run.consoleCount("IGNORED to report because of the module filter 'wf_crash_child'"), 1u) << run.console;
  // The re-raised signal ends the process instead of coming back as a crash.
  EXPECT_EQ(run.consoleCount("Handle the crash scene in callback"), 1u) << run.console;
}

TEST_F(CrashHandlerCrashTest, WatchdogEndsHungCrashHandling) {
  // A wait of T + 3 = 0 rounds: the watchdog's bound is its 3 s margin.
  ChildRun run = crash("segv-null-write", {"hang=1", "timeout=-3"}, 30);
  EXPECT_TRUE(run.killedBy(SIGSEGV)) << run.console;
  EXPECT_EQ(run.named("willSendCrashReport").size(), 1u);
  EXPECT_EQ(run.consoleCount("Crash handling did not finish in time, ending the process"), 1u) << run.console;
}

// Crashes after which the routine's second stage blocks on the allocator:
// the first stage ran before it, so the process ends by the watchdog with
// the crash's signal, and the crash mark and the first records are on disk.
TEST_F(CrashHandlerCrashTest, AllocatorStoppedLeavesTheFirstStagesWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes own the allocator";
#endif
  struct Case {
    const char* trigger;
    int signo;
  } cases[] = {{"free-corrupted-chunk", SIGABRT}, {"allocator-locked-segv", SIGSEGV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    platform::testing::TempDataDir dir;
    const std::string events = dir.path() + "/events.jsonl";
    // A wait of T + 3 = 0 rounds: the watchdog's bound is its 3 s margin.
    ChildRun run = runProgram({WF_CRASH_CHILD, c.trigger, events, "mmap=1", "timeout=-3"}, dir.path(), events, 30);
    EXPECT_TRUE(run.killedBy(c.signo)) << run.console;
    EXPECT_EQ(run.consoleCount("Crash handling did not finish in time, ending the process"), 1u) << run.console;
    std::string file;
    std::string mark;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("Crash-", 0) == 0 && e.path().extension() == ".tessel") file = e.path().string();
      if (name == "crash.mark") mark = e.path().string();
    }
    ASSERT_FALSE(mark.empty());
    EXPECT_EQ(readAll(mark), "crashed\n");
    ASSERT_FALSE(file.empty());
    const std::string bytes = readAll(file);
    EXPECT_NE(bytes.find("[Wrenfall] signal(" + std::to_string(c.signo) + ") raised."), std::string::npos);
    // The user id record (none set) and the process name, both first-stage records.
    EXPECT_NE(bytes.find("Unknown"), std::string::npos);
    EXPECT_NE(bytes.find("wf_crash_child"), std::string::npos);
  }
}

// The records of the one crash-record file under `dir`, read without the
// reader: a tagged record is key (i32), type (u8), length (i32), data, from
// offset 40.
std::vector<std::pair<int32_t, std::string>> crashRecords(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("Crash-", 0) == 0 && e.path().extension() == ".tessel") files.push_back(e.path().string());
  }
  EXPECT_EQ(files.size(), 1u);
  std::vector<std::pair<int32_t, std::string>> records;
  if (files.empty()) return records;
  const std::string bytes = readAll(files[0]);
  for (size_t at = 40; at + 9 <= bytes.size();) {
    int32_t key;
    uint32_t length;
    std::memcpy(&key, bytes.data() + at, 4);
    std::memcpy(&length, bytes.data() + at + 5, 4);
    if (key == 0 || at + 9 + length > bytes.size()) break;
    records.emplace_back(key, bytes.substr(at + 9, length));
    at += 9 + length;
  }
  return records;
}

TEST_F(CrashHandlerCrashTest, FirstCrashIsRecordedInTheCrashRecordFile) {
  ChildRun run = crash("segv-null-write", {"mmap=1"});
  EXPECT_TRUE(run.killedBy(SIGSEGV)) << run.console;
  const std::vector<std::pair<int32_t, std::string>> records = crashRecords(dir_.path());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].first, 99);
  EXPECT_EQ(records[0].second, "[Wrenfall] signal(11) raised.");
  auto has = [&](int32_t key, const std::string& text) {
    for (const auto& [k, v] : records) {
      if (k == key && (text.empty() || v == text)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(105, "SIGSEGV"));
  EXPECT_TRUE(has(106, "SEGV_MAPERR"));
  EXPECT_TRUE(has(108, ""));
  EXPECT_TRUE(has(214, ""));
  EXPECT_TRUE(has(600, ""));
  EXPECT_TRUE(has(702, "wf_crash_child"));
}

// The network label (211) and the background flag (208) are prepared before
// the crash; they must be what held at the crash, not at installation.
TEST_F(CrashHandlerCrashTest, CrashRecordsCarryTheEnvironmentOfTheCrash) {
  ChildRun run = crash("segv-null-write", {"mmap=1", "environment=1"});
  EXPECT_TRUE(run.killedBy(SIGSEGV)) << run.console;
  const std::vector<std::pair<int32_t, std::string>> records = crashRecords(dir_.path());
  std::vector<std::string> network, background;
  for (const auto& [key, value] : records) {
    if (key == 211) network.push_back(value);
    if (key == 208) background.push_back(value);
  }
  EXPECT_EQ(network, std::vector<std::string>{"notreach"});
  EXPECT_EQ(background, std::vector<std::string>{std::string(1, '\1')});
}

TEST_F(CrashHandlerCrashTest, OpenedWithDlopenThePluginHooksOnlyItsOwnThrows) {
  struct Case {
    const char* mode;
    const char* expected;
  } cases[] = {
      {"plugin", "name=char const* reason=(null) frame0=wf_unityForceCrash image0=libWrenfallMac.so"},
      {"program", "name=std::runtime_error reason=thrown by the program frame0="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildRun run = runProgram({WF_PLUGIN_THROW_CHILD, WF_PLUGIN_PATH, c.mode}, dir_.path(), dir_.path() + "/none");
    EXPECT_TRUE(run.finished && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 7) << run.console;
    EXPECT_NE(run.console.find(c.expected), std::string::npos) << run.console;
    // The program's own throw is bound to the C++ runtime, not to the
    // plug-in: no throw record, so the stack is the one at terminate.
    EXPECT_EQ(run.console.find("frame0=wf_test_throw_from_program"), std::string::npos) << run.console;
  }
}

}  // namespace
