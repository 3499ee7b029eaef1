/*
 * Runs the class functions against tables of inputs, the live clock, a forked child and the
 * process-wide stores they read. The conversions are checked row by row. The environment cases
 * change what a function looks at, such as a file beside the program, a tracer, a registered class
 * or a stored dictionary, and then compare the answer. The debugger answer and the companion
 * version are remembered per process, so the cases that depend on them call
 * resetCachedValuesForTesting before asking.
 */
#include "foundation/WFUtility.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/object_runtime.h"
#include "platform/paths.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/user_defaults.h"
#include "tests/support/child_process.h"

namespace {

using StringMap = std::map<std::string, std::string>;

TEST(WFUtility, GenerateUUID_IsUpperCaseVersion4AndNewEachCall) {
  // The fixed 4 that opens the third group is the UUID version, and 8, 9, A or B at the start of
  // the fourth is the variant. Lower-case digits do not match.
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = WFUtility::generateUUID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so its size reaches 1000 only when no two ids were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(WFUtility, CurrentTs_IsWallClockMilliseconds) {
  using namespace std::chrono;
  // count() drops the fraction just as currentTs does. All three readings may fall in the same
  // millisecond, which is why the checks below allow equality.
  auto ms = [] {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  int64_t before = ms();
  int64_t ts = WFUtility::currentTs();
  int64_t after = ms();
  EXPECT_LE(before, ts);
  EXPECT_LE(ts, after);
  // Nothing stores an offset yet: a fixed time stamp is the time stamp.
  EXPECT_EQ(WFUtility::fixedTs(ts), ts);
  // The largest value must come back unchanged as well, which holds only while the offset added is
  // 0.
  EXPECT_EQ(WFUtility::fixedTs(INT64_MAX), INT64_MAX);
}

TEST(WFUtility, IsEmptyStr_OnlyANonEmptyStringIsNotEmpty) {
  struct Case {
    const char* name;
    WFValue value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, true},
      {"nil", WFValue(WFValue::value_t::discarded), true},
      {"empty string", "", true},
      {"number", 5, true},
      {"array of text", WFValue::array({"a"}), true},
      {"blank", " ", false},
      {"text", "a", false},
  };
  // The trace names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFUtility::isEmptyStr(c.value), c.expected);
  }
  EXPECT_TRUE(WFUtility::isEmptyStr(std::optional<std::string>()));
  EXPECT_TRUE(WFUtility::isEmptyStr(std::optional<std::string>("")));
  EXPECT_FALSE(WFUtility::isEmptyStr(std::optional<std::string>("x")));
  // The cast gives the null the type const char*, so the pointer overload is the one tested.
  EXPECT_TRUE(WFUtility::isEmptyStr(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(WFUtility::isEmptyStr("x"));
  EXPECT_TRUE(WFUtility::isEmptyStr(std::string()));
}

// The two-byte UTF-8 text shows that bytes are digested, not characters. The row with an embedded
// NUL passes its length, 3, because a string built from the bare literal would end after "a".
TEST(WFUtility, SHA1_IsLowerCaseHexAndEmptyForEmptyText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {"\xc3\xa9", "bf15be717ac1b080b4f1c456692825891ff5073d"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      {"", ""},
  };
  for (const auto& [text, digest] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WFUtility::SHA1(text), digest);
  }
}

// The marker file lies beside the test program for the duration of one case.
class MarkerFile {
 public:
  // The path is kept so that the destructor removes the same file. A marker left behind would turn
  // later isAppStore answers to false.
  MarkerFile() : path_(platform::executableDirectory() + "/embedded.mobileprovision") {
    std::ofstream(path_) << "profile";
  }
  ~MarkerFile() { std::remove(path_.c_str()); }

 private:
  std::string path_;
};

// The answer has to change twice within one process, so isAppStore must look for the file on each
// call and not remember its result. The first check also needs a directory without a marker.
TEST(WFUtility, IsAppStore_IsNoWhenTheProvisioningMarkerIsPresent) {
  EXPECT_TRUE(WFUtility::isAppStore());
  {
    MarkerFile marker;
    EXPECT_FALSE(WFUtility::isAppStore());
  }
  EXPECT_TRUE(WFUtility::isAppStore());
}

// The tracer is the parent: the child asks, answers through its exit status.
TEST(WFUtility, IsDebugger_SeesATracer) {
  // An earlier call may already have fixed the answer, so it is cleared before asking about this
  // process.
  WFUtility::resetCachedValuesForTesting();
  // Besides guarding the test, this call stores false in the parent, and the last check relies on
  // that.
  if (WFUtility::isDebugger()) GTEST_SKIP() << "the test itself runs under a tracer";
  const int status = wftest::runForked([] {
    // Status 2 is kept apart from the answers 1 and 0, so that a refused ptrace skips the test
    // instead of failing it.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 2;
    // The fork copied the parent's remembered false. Without this reset the child would repeat it
    // and never notice the tracer.
    WFUtility::resetCachedValuesForTesting();
    return WFUtility::isDebugger() ? 1 : 0;
  });
  // WEXITSTATUS has a meaning only after a normal exit, so this check must come first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The parent's own answer was computed once and stays.
  EXPECT_FALSE(WFUtility::isDebugger());
}

// Gives each case empty companion state and undoes it afterwards. The class registry, the standard
// defaults and the remembered version outlive a single test, so whatever a case registers or
// stores would otherwise show up in the next one.
class WFUtilityOtherSDKInfos : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UserDefaults::standard().reloadForTesting();
    WFUtility::resetCachedValuesForTesting();
  }
  void TearDown() override {
    platform::objc::unregisterClass("KORVToolsObjcApi");
    platform::UserDefaults::standard().removeObjectForKey("WrenfallSdkInfos");
    platform::UserDefaults::standard().synchronize();
    // Clears the version remembered during the case, which would otherwise survive the
    // unregistering above.
    WFUtility::resetCachedValuesForTesting();
  }
  void registerCompanion(WFValue version) {
    platform::objc::ClassInfo info;
    info.name = "KORVToolsObjcApi";
    // The version is captured by value because the registered method is called after
    // registerCompanion has returned. Taking a WFValue lets a case register a null answer too.
    info.classMethods["getSDKVersion"] = [version](const WFValue&) { return version; };
    platform::objc::registerClass(std::move(info));
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the reload and the final
  // synchronize both happen while it exists.
  platform::testing::TempDataDir dir_;
};

TEST_F(WFUtilityOtherSDKInfos, NothingKnown_GivesEmptyText) {
  EXPECT_EQ(WFUtility::otherSDKInfos(), "");
}

TEST_F(WFUtilityOtherSDKInfos, CompanionAndStoredEntries_FormatOneBracketPerSdk) {
  registerCompanion("2.4.1");
  // The stored number 7 must come out as the text 7, and the last bracket is followed by a blank
  // like the others.
  platform::UserDefaults::standard().setObject({{"AcmeSDK", "1.0"}, {"Zed", 7}},
                                               "WrenfallSdkInfos");
  EXPECT_EQ(WFUtility::otherSDKInfos(), "[AcmeSDK,1.0] [KORVSDK,2.4.1] [Zed,7] ");
}

// The first call finds no companion, and that miss is remembered too: a class registered
// afterwards stays unseen until the next reset.
TEST_F(WFUtilityOtherSDKInfos, CompanionIsAskedOncePerProcess) {
  EXPECT_EQ(WFUtility::otherSDKInfos(), "");
  registerCompanion("2.4.1");
  EXPECT_EQ(WFUtility::otherSDKInfos(), "");
}

TEST_F(WFUtilityOtherSDKInfos, MalformedEntries_AreIgnoredOrShownAsText) {
  // A companion without a version and a stored value that is no dictionary.
  registerCompanion(nullptr);
  platform::UserDefaults::standard().setObject("not a dictionary", "WrenfallSdkInfos");
  EXPECT_EQ(WFUtility::otherSDKInfos(), "");
}

// The prefix is removed before the length is measured, so "C03_" plus 100 letters passes although
// it is 104 long, while a bare "C03_" leaves an empty key and is dropped. When "C03_k" and "k"
// meet, "C" sorts before "k", so the bare entry is written last and its value stays.
TEST(WFUtility, UserKVEntries_StripPrefixCheckLengthsAndReAddPrefix) {
  const std::string key100(100, 'k');
  const std::string value1000(1000, 'v');
  // 50 characters outside the basic plane are 100 UTF-16 units; 51 are 102.
  std::string emoji50;
  // Each round adds four bytes but only two UTF-16 units. The key kept below is therefore 200
  // bytes long, which a limit counted in bytes would reject.
  for (int i = 0; i < 50; ++i) emoji50 += "\xF0\x9F\x98\x80";
  const std::string emoji51 = emoji50 + "\xF0\x9F\x98\x80";

  struct Case {
    const char* name;
    WFValue extra;
    StringMap expected;
  };
  const std::vector<Case> cases = {
      {"number value becomes its text", {{"k", 5}}, {{"C03_k", "5"}}},
      {"prefix kept once", {{"C03_stage", "boss"}}, {{"C03_stage", "boss"}}},
      {"bare prefix key dropped", {{"C03_", "x"}}, {}},
      {"empty key dropped", {{"", "x"}}, {}},
      {"empty value dropped", {{"k", ""}}, {}},
      {"null value dropped", {{"k", nullptr}}, {}},
      {"key of 100 kept", {{key100, "x"}}, {{"C03_" + key100, "x"}}},
      {"key of 101 dropped", {{key100 + "k", "x"}}, {}},
      {"prefix not counted", {{"C03_" + key100, "x"}}, {{"C03_" + key100, "x"}}},
      {"key length in UTF-16 units", {{emoji50, "x"}, {emoji51, "y"}}, {{"C03_" + emoji50, "x"}}},
      {"value of 1000 kept", {{"k", value1000}}, {{"C03_k", value1000}}},
      {"value of 1001 dropped", {{"k", value1000 + "v"}}, {}},
      {"integral float without fraction", {{"k", 2.0}}, {{"C03_k", "2"}}},
      {"fraction", {{"k", 2.5}}, {{"C03_k", "2.5"}}},
      {"boolean as number", {{"k", true}}, {{"C03_k", "1"}}},
      {"object as its description", {{"k", {{"a", 1}}}}, {{"C03_k", "{\"a\":1}"}}},
      {"prefixed and bare key meet; later in key order wins",
       {{"C03_k", "prefixed"}, {"k", "bare"}},
       {{"C03_k", "bare"}}},
      {"not a dictionary", WFValue::array({"k", "v"}), {}},
      {"empty dictionary", WFValue::object(), {}},
      {"nil", WFValue(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFUtility::userKVEntriesFromExceptionExtraInfo(c.extra), c.expected);
  }
}

TEST(WFUtility, UserMapStrings_CopiesAsTextWithoutPrefixOrLimits) {
  // 2000 exceeds both limits of the user key-value function, 100 for keys and 1000 for values, so
  // applying either here would lose the entry.
  const std::string long2000(2000, 'x');
  struct Case {
    const char* name;
    WFValue extra;
    StringMap expected;
  };
  const std::vector<Case> cases = {
      {"text and number", {{"a", "1"}, {"b", 2}}, {{"a", "1"}, {"b", "2"}}},
      {"no prefix added or removed", {{"C03_a", "1"}}, {{"C03_a", "1"}}},
      {"no length limit", {{long2000, long2000}}, {{long2000, long2000}}},
      {"empty value dropped", {{"a", ""}, {"b", nullptr}}, {}},
      {"empty key dropped", {{"", "x"}}, {}},
      {"array as its description", {{"a", {1, 2}}}, {{"a", "[1,2]"}}},
      {"not a dictionary", "text", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFUtility::userMapStringsFromExtraInfo(c.extra), c.expected);
  }
}

TEST(WFUtility, DescriptionOfValue_NeverThrowsOnBadText) {
  // Invalid UTF-8 inside a dictionary cannot be dumped strictly.
  WFValue v = {{"bad", std::string("\xff\xfe")}};
  // Only some text is required; how the bad bytes are shown is left open.
  EXPECT_FALSE(WFUtility::descriptionOfValue(v).empty());
  EXPECT_EQ(WFUtility::descriptionOfValue(std::nan("")), "nan");
  // 1e20 is integral but lies beyond the 64-bit range, which ends near 9.22e18, and is expected in
  // exponent form. -7.0 fits and loses its fraction.
  EXPECT_EQ(WFUtility::descriptionOfValue(1e20), "1e+20");
  EXPECT_EQ(WFUtility::descriptionOfValue(-7.0), "-7");
}

}  // namespace
