// The agent's switches, setters and identifiers, and the exports that reach
// them. (What the agent sends is checked against the HTTPS test server in
// UploadHelper_test.cpp.)
#include "console/WrenfallAgent.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "console/console_debug.h"
#include "console/native_log.h"
#include "wrenfall/wf_console.h"
#include "platform/ps4/kernel.h"

namespace Altocum::Wrenfall {
namespace {

// The agent is one process-wide object, so what one test sets is still there for the next. The
// fixture puts the upload switch, the log level and the debug flag back both before and after each
// test. It does not restore the info record or the report interval: a test that depends on those
// has to set or read them itself.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WF_SetErrorUploadEnable(true);
    WF_ConfigCrashReporter(2);
    debugLog.store(false);
    closeNativeLog();
  }
  void TearDown() override {
    WF_SetErrorUploadEnable(true);
    WF_ConfigCrashReporter(2);
    debugLog.store(false);
    // The simulated failure is process-wide too; left on, it would make GetUUid() and
    // GetDeviceId() return "" in later tests.
    platform::ps4::testing::setUuidFailure(false);
  }
  WrenfallAgent* agent = WrenfallAgent::getInstance();
};

TEST_F(AgentTest, TextSettersKeep63CharactersAndRefuseMoreThan64) {
  // One table drives three setters through the same steps. setDeviceId returns nothing, so its
  // wrapper answers true whatever happens, and only the stored value can show a refusal there.
  struct Setter {
    const char* name;
    std::function<bool(const char*)> set;
    std::function<std::string()> get;
  } setters[] = {
      {"userId", [&](const char* t) { return agent->setUserId(t); },
       [] { return std::string(snapshotCommonInfo().userId); }},
      {"appVersion", [&](const char* t) { return agent->setAppVersion(t, false); },
       [] { return std::string(snapshotCommonInfo().appVersion); }},
      {"deviceId", [&](const char* t) { agent->setDeviceId(t); return true; },
       [] { return std::string(snapshotCommonInfo().deviceId); }},
  };
  const std::string fits(63, 'f');
  // 64 characters pass the length test, but the 64-byte field has room for 63 and the terminating
  // zero, so the "X" is lost.
  const std::string max = std::string(63, 'm') + "X";  // accepted, its last character cut
  const std::string over(65, 'o');
  for (const Setter& s : setters) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(s.set("short"));
    EXPECT_EQ(s.get(), "short");
    EXPECT_TRUE(s.set(fits.c_str()));
    EXPECT_EQ(s.get(), fits);
    EXPECT_TRUE(s.set(max.c_str()));
    EXPECT_EQ(s.get(), std::string(63, 'm'));
    // The result is not checked here because the deviceId wrapper cannot report a refusal. The 63
    // m's of the previous step must still be stored; a single "o" would mean that the long text
    // got in.
    s.set(over.c_str());
    EXPECT_EQ(s.get(), std::string(63, 'm'));
  }
  EXPECT_FALSE(agent->setUserId(over.c_str()));
  EXPECT_FALSE(agent->setAppVersion(over.c_str(), false));
}

TEST_F(AgentTest, WhileClosedOnlyInitialisationUrlLogPathValuesAndLoggingWork) {
  // Stored while the switch is still on, so that the refused "after" has a known value to be
  // compared with.
  ASSERT_TRUE(agent->setUserId("before"));
  WF_SetErrorUploadEnable(false);
  EXPECT_FALSE(agent->setUserId("after"));
  EXPECT_FALSE(agent->setAppVersion("9.9", false));
  EXPECT_FALSE(agent->setErrorUploadInterval(5));
  EXPECT_FALSE(agent->setHbxSrcId(7));
  // No result to test, so the record is read below to see that the identifier was not taken.
  agent->setDeviceId("closed-device");
  common_info info = snapshotCommonInfo();
  EXPECT_STREQ(info.userId, "before");
  EXPECT_STRNE(info.deviceId, "closed-device");

  // These three calls do not depend on the switch: the path, the URL and the log line must all
  // arrive while uploading is off.
  WF_SetLogPath("/tmp/closed.log");
  WF_SetCrashServerUrl("https://closed.example/pb/async");
  WF_PrintLog(1, "tag", "kept while closed");
  info = snapshotCommonInfo();
  EXPECT_EQ(info.logPath, "/tmp/closed.log");
  EXPECT_EQ(info.serverUrl, "https://closed.example/pb/async");
  std::vector<char> log(kNativeLogCapacity);
  ASSERT_TRUE(getNativeLog(log.data(), kNativeLogCapacity));
  EXPECT_NE(std::string(log.data()).find("E tag kept while closed"), std::string::npos);

  // Refusals are printed only while `debugLog` is set, so the capture begins first and the flag is
  // on just for this one report.
  testing::internal::CaptureStdout();
  debugLog.store(true);
  WF_ReportException(4, "n", "r", "s", nullptr, false);
  debugLog.store(false);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Unable to report exception, beacuse Wrenfall is closed.\n"),
            std::string::npos);
  // A null path is ignored and the earlier one stays.
  WF_SetLogPath(nullptr);
  EXPECT_EQ(snapshotCommonInfo().logPath, "/tmp/closed.log");
  WF_SetLogPath("");
}

TEST_F(AgentTest, ServerUrlAlwaysGoesOverHttps) {
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {
      {"collector.example/pb/async", "https://collector.example/pb/async"},
      {"https://collector.example/pb/async", "https://collector.example/pb/async"},
      {"HTTPS://collector.example/x", "https://collector.example/x"},
      {"http://collector.example/pb/async", "https://collector.example/pb/async"},
      {"HtTp://collector.example/y", "https://collector.example/y"},
      {"", "https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    WF_SetCrashServerUrl(c.given);
    EXPECT_EQ(snapshotCommonInfo().serverUrl, c.stored);
  }
  WF_SetCrashServerUrl(nullptr);
  EXPECT_EQ(snapshotCommonInfo().serverUrl, "https://");
}

TEST_F(AgentTest, LogLevelIsClampedAndFiltersLines) {
  struct Case {
    int configured;
    // Values outside 0 to 5 move to the nearer end: 9 becomes 5 and -3 becomes 0.
    int stored;
  } clamp[] = {{9, 5}, {-3, 0}, {3, 3}, {2, 2}};
  for (const Case& c : clamp) {
    SCOPED_TRACE(c.configured);
    WF_ConfigCrashReporter(c.configured);
    EXPECT_EQ(agent->logLevel.load(), c.stored);
  }
  WF_ConfigCrashReporter(2);
  // With the level at 2, lines of level 1 and 2 are kept and 3 is above the limit. 0 is dropped
  // although it is below 2, because a line's own level has to be at least 1.
  for (int level : {0, 1, 2, 3, 6}) {
    const std::string message = "level " + std::to_string(level);
    WF_PrintLog(level, "lv", message.c_str());
  }
  // The filter works when a line is printed: raising the level now does not bring back "level 3".
  // A line of level 6 can never pass, as the configured level stops at 5.
  WF_ConfigCrashReporter(5);
  WF_PrintLog(5, "lv", "verbose now kept");
  WF_PrintLog(6, "lv", "never kept");
  std::vector<char> buffer(kNativeLogCapacity);
  ASSERT_TRUE(getNativeLog(buffer.data(), kNativeLogCapacity));
  const std::string log = buffer.data();
  EXPECT_NE(log.find(" E lv level 1\n"), std::string::npos);
  EXPECT_NE(log.find(" W lv level 2\n"), std::string::npos);
  EXPECT_NE(log.find(" V lv verbose now kept\n"), std::string::npos);
  for (const char* dropped : {"level 0", "level 3", "level 6", "never kept"}) {
    EXPECT_EQ(log.find(dropped), std::string::npos) << dropped;
  }
}

TEST_F(AgentTest, IntervalAndSourceIdRules) {
  // Zero is a valid interval; only negative ones are refused.
  EXPECT_FALSE(agent->setErrorUploadInterval(-1));
  EXPECT_TRUE(agent->setErrorUploadInterval(0));
  EXPECT_EQ(agent->errorUploadInterval.load(), 0);
  WF_SetErrorUploadInterval(45);
  EXPECT_EQ(agent->errorUploadInterval.load(), 45);
  // Back to the default of 30, since the fixture does not reset the interval.
  WF_SetErrorUploadInterval(30);

  // For 0 and -4 the setter returns true yet leaves the record alone, so a true result does not
  // prove that the id was stored.
  const int32_t before = snapshotCommonInfo().hbxSrcId;
  EXPECT_TRUE(agent->setHbxSrcId(0));
  EXPECT_TRUE(agent->setHbxSrcId(-4));
  EXPECT_EQ(snapshotCommonInfo().hbxSrcId, before);
  _WrenfallsetHbxSrcId(321);
  EXPECT_EQ(snapshotCommonInfo().hbxSrcId, 321);
}

TEST_F(AgentTest, DefaultConfigNeedsBothValuesAndCutsLongOnes) {
  _WrenfallDefaultConfig(nullptr, "2.0.0", "player-1");
  common_info info = snapshotCommonInfo();
  EXPECT_STREQ(info.appVersion, "2.0.0");
  EXPECT_STREQ(info.userId, "player-1");
  // Each of these calls lacks one value. Neither may store the other one alone, so both fields
  // keep the first call's texts.
  _WrenfallDefaultConfig(nullptr, "3.0.0", nullptr);
  _WrenfallDefaultConfig(nullptr, nullptr, "player-2");
  info = snapshotCommonInfo();
  EXPECT_STREQ(info.appVersion, "2.0.0");
  EXPECT_STREQ(info.userId, "player-1");
  // No length test: unlike the setters, a long text is stored cut, not refused.
  const std::string version = std::string(63, 'v') + "-tail", user = std::string(63, 'u') + "-tail";
  // Each text has 68 characters, more than the 64 a setter would take; the record keeps the first
  // 63, which is all before "-tail".
  _WrenfallDefaultConfig(nullptr, version.c_str(), user.c_str());
  info = snapshotCommonInfo();
  EXPECT_EQ(info.appVersion, version.substr(0, 63));
  EXPECT_EQ(info.userId, user.substr(0, 63));
}

TEST_F(AgentTest, IdentifiersHaveTheirFormatsAndAreNewEachTime) {
  // The pattern joins neighbouring byte pairs: two "%02x" make the fourth group of 4 digits, six
  // make the last group of 12. Only lower-case digits match.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::regex device("([0-9a-f]{2}:){5}[0-9a-f]{2}");
  const std::string a = GetUUid(), b = GetUUid();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
  const std::string d = GetDeviceId();
  EXPECT_TRUE(std::regex_match(d, device)) << d;
  EXPECT_NE(d, GetDeviceId());
  // Both helpers draw on the platform's UUID call, so one simulated failure empties both results.
  platform::ps4::testing::setUuidFailure(true);
  EXPECT_EQ(GetUUid(), "");
  EXPECT_EQ(GetDeviceId(), "");
}

TEST_F(AgentTest, InitRefusesANullAppIdAndNeverClearsDebugMode) {
  testing::internal::CaptureStdout();
  // Debug mode is on before the init call passes false for it. The flag must still be set
  // afterwards; it takes the explicit call below to clear it.
  WF_EnableDebugMode(true);
  EXPECT_EQ(_WrenfallInit(nullptr, false, 0), -1);
  EXPECT_EQ(WF_InitWithAppId(nullptr), -1);
  EXPECT_TRUE(debugLog.load());
  WF_EnableDebugMode(false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Init Wrenfall failed, because of empty appid.\n"), std::string::npos);
  // Every debug line carries the product tag, the printing function and its line.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[Wrenfall\][^\n]*_WrenfallInit[^\n]*\[Line \d+\] Init Wrenfall failed)")))
      << out;
}

TEST_F(AgentTest, TheDefaultEndpointIsHttpsWithItsPath) {
  const std::string url = defaultServerUrl();
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  // "/pb/async" is 9 characters long. The size check after it shows that something stands between
  // the scheme and the path.
  EXPECT_EQ(url.substr(url.size() - 9), "/pb/async");
  EXPECT_GT(url.size(), std::string("https:///pb/async").size());
}

TEST_F(AgentTest, ModuleEntryPointsDoNothing) {
  EXPECT_EQ(module_start(0, nullptr), 0);
  EXPECT_EQ(module_stop(0, nullptr), 0);
}

// Game job threads often run on small stacks (this one holds the thread's
// static TLS as well).
constexpr size_t kSmallStack = 16 * 1024;

// Runs `body` on a new thread with a stack of `bytes`; false when the thread
// could not be made.
bool runOnStack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Setting the size fails when it is below the platform's minimum. No thread is then created, and
  // the caller gets false instead of a run on a stack of another size.
  const bool sized = pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t thread;
  const bool started =
      sized && pthread_create(
                   &thread, &attr,
                   [](void* arg) -> void* {
                     (*static_cast<const std::function<void()>*>(arg))();
                     return nullptr;
                   },
                   const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attr);
  // The thread holds only a pointer to `body`, so the join must come before the return, while the
  // callable and what it captured still exist.
  if (started) pthread_join(thread, nullptr);
  return started;
}

// In a child process, so that a stack overflow fails this test alone.
TEST(AgentSmallStackDeathTest, PrintLogWorksOnASmallStack) {
  // In this style the child runs the test binary anew instead of going on from a bare fork, which
  // is unreliable once the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs only in the child, and its exit code tells the outcome: 0 all cases passed, 1 a wrong
  // result, 2 no thread, 3 standard output not redirected.
  const auto logOnSmallStacks = [] {
    if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(3);  // the debug lines
    WF_ConfigCrashReporter(5);
    // 30000 bytes are nearly twice the 16384-byte stack, so a copy of the message on the stack
    // would overflow it. A message as long as the whole log leaves no room for the tag and
    // newline, so that line is expected to be missing.
    struct Case {
      size_t length;
      bool debug;
      bool kept;
    } cases[] = {
        {10, false, true},   {10, true, true},    {1000, false, true},
        {30000, false, true}, {30000, true, true}, {kNativeLogCapacity, false, false},
    };
    for (const Case& c : cases) {
      // Lengths 10 and 30000 occur twice, so a line left over from an earlier case would pass for
      // this one's.
      closeNativeLog();
      const std::string message(c.length, 'm');
      if (!runOnStack(kSmallStack, [&] {
            debugLog.store(c.debug);
            WF_PrintLog(3, "job", message.c_str());
            debugLog.store(false);
          })) {
        std::fprintf(stderr, "no thread with a stack of %zu bytes\n", kSmallStack);
        std::_Exit(2);
      }
      std::vector<char> log(kNativeLogCapacity);
      const bool read = getNativeLog(log.data(), kNativeLogCapacity);
      const std::string text = read ? log.data() : "";
      const bool found = text.find(" I job " + message + "\n") != std::string::npos;
      // The read must succeed even where the line is not expected; otherwise a failed read would
      // look like a correctly dropped line.
      if (!read || found != c.kept) {
        std::fprintf(stderr, "length %zu, debug %d: kept %d\n", c.length, c.debug, found);
        std::_Exit(1);
      }
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(logOnSmallStacks(), testing::ExitedWithCode(0), "");
}

// A sanitizer catches the fault itself and ends the process with its own status.
bool endedByTheFault(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer, a non-zero exit status counts as the fault; without one, only death by
  // SIGSEGV does.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return true;
#endif
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

TEST(AgentDeathTest, TestNativeCrashFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WF_TestNativeCrash(), endedByTheFault, "");
}

}  // namespace
}  // namespace Altocum::Wrenfall
