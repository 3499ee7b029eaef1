/*
 * Drives the plug-in as an engine would, either directly or through the QEL::QELCrash wrapper, and
 * checks what arrives at the other end. Start tests read the configuration held by the manager,
 * report tests read the records caught by the fixture's recording sink, and delegate tests read
 * what a fake engine callback was asked. Settings have to be made before the start, since it
 * builds the configuration from them. The plug-in, its settings, the manager and the fake engine
 * are shared by the whole process, so the fixtures reset them around the tests.
 */
#include "core/engine/WrenfallPlugin.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/engine/QELUnityBridge.h"
#include "core/engine/testing/plugin_start_fixture.h"
#include "core/WFWrenfallManager.h"
#include "core/WrenfallPrivate.h"
#include "core/testing/core_test_support.h"
#include "foundation/WFConstants.h"
#include "wrenfall/QELCrash.h"
#include "wrenfall/Wrenfall.h"

namespace {

using Text = QELCrashDelegate::Text;

WrenfallPlugin& plugin() { return WrenfallPlugin::sharedInstance(); }
WFWrenfallManager& manager() { return WFWrenfallManager::sharedManager(); }

// The engine's side of the callbacks: what it answers per id, and what it
// was asked.
struct EngineSide {
  // Guards the other fields. It is not recursive, so a test must release it before it makes a call
  // that can lead to engineCallback.
  std::mutex mutex;
  std::vector<std::tuple<int, int, int>> calls;
  std::map<int, std::string> answers;  // id -> text; missing ids answer null
  std::string messageToStore;          // for 1012: stored per thread instead of answered
};
// Allocated once and never destroyed, so a callback that comes late in the process still finds a
// live object.
EngineSide& engine() {
  static auto* side = new EngineSide;
  return *side;
}
// Notes the call and picks the answer under the lock. The returned pointer aims into the string
// held in `answers`, so it is valid only until that id's text is replaced or cleared.
char* engineCallback(int id, int first, int second) {
  EngineSide& e = engine();
  std::string store;
  char* answer = nullptr;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    e.calls.emplace_back(id, first, second);
    auto it = e.answers.find(id);
    if (it != e.answers.end()) answer = it->second.data();
    if (id == 1012) store = e.messageToStore;
  }
  // Runs after the lock is released, so the wrapper is not entered with the mutex held. The text
  // is stored for the current thread, which is the one whose request is being answered.
  if (!store.empty()) QEL::QELCrash::SetCallBackMsg(QEL::QELString(store.c_str()));
  return answer;
}

class PluginTest : public wf_engine_test::PluginStartFixture {
 protected:
  // The base set-up puts the before-init settings back to their initial values, so the server URL
  // has to be set after it.
  void SetUp() override {
    PluginStartFixture::SetUp();
    // A skip inside the base set-up returns only from that function, so it must be checked again
    // here.
    if (IsSkipped()) return;
    // Nothing listens there: reports stop at the sink.
    WrenfallBeforeInitConfig::sharedInstance().setCrashServerUrl(std::string(wf_core_test::kUnreachableServerUrl));
  }
};

// ---------------------------------------------------------------------------
// before-init settings and the start

TEST_F(PluginTest, Start_BeforeInitSettingsBecomeTheConfiguration) {
  // `configure` runs between the resets and the start, `check` on the configuration which that
  // start produced.
  struct Case {
    const char* what;
    std::function<void()> configure;
    std::function<void(const WFSDKConfig&)> check;
  };
  const Case cases[] = {
      {"no settings: all callback bits, 2 s, log level 3, debug off",
       [] {},
       [](const WFSDKConfig& c) {
         // The unset callback type is -1; read as an unsigned 32-bit number that is 0xffffffff.
         EXPECT_EQ(c.callbackFlags(), 0xffffffffu);
         EXPECT_EQ(c.crashProcessTimeout(), 2);
         EXPECT_EQ(c.customizedLogLevelReport(), Wrenfall::convert(3));
         EXPECT_FALSE(c.debugMode());
         EXPECT_EQ(c.uploadUserAttchmentFilePath(), std::nullopt);
         EXPECT_EQ(c.oomAttchmentFilePath(), std::nullopt);
       }},
      {"every setting",
       [] {
         plugin().configCallbackTypeBeforeInit(0x10);
         plugin().configCrashHandleTimeout(7);
         plugin().configCrashReporterLogLevelBeforeInit(5);
         plugin().configDefaultBeforeInit(std::string("steam"), std::string("1.2.3"), std::string("ignored"), 9);
         plugin().setLogPath(std::string("/tmp/game.log"));
         plugin().setOomLogPath(std::string("/tmp/oom.log"));
       },
       [](const WFSDKConfig& c) {
         EXPECT_EQ(c.callbackFlags(), 0x10u);
         EXPECT_EQ(c.crashProcessTimeout(), 7);
         EXPECT_EQ(c.customizedLogLevelReport(), Wrenfall::convert(5));
         EXPECT_EQ(c.channel(), "steam");
         EXPECT_EQ(c.version(), "1.2.3");
         EXPECT_EQ(c.uploadUserAttchmentFilePath(), "/tmp/game.log");
         EXPECT_EQ(c.oomAttchmentFilePath(), "/tmp/oom.log");
       }},
      {"nil settings are ignored, a later version wins",
       [] {
         plugin().configDefaultBeforeInit(std::string("steam"), std::string("1.0"), std::nullopt, 0);
         // Absent values must leave the stored ones alone: the channel stays "steam" from the call
         // before, while the version "1.0" is replaced only by setAppVersion below.
         plugin().configDefaultBeforeInit(std::nullopt, std::nullopt, std::nullopt, 0);
         plugin().setAppVersion(std::string("2.0"));
         plugin().setLogPath(std::nullopt);
       },
       [](const WFSDKConfig& c) {
         EXPECT_EQ(c.channel(), "steam");
         EXPECT_EQ(c.version(), "2.0");
         EXPECT_EQ(c.uploadUserAttchmentFilePath(), std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts the SDK again in the same process. Without these resets the settings of one
    // case would leak into the next, for example the callback type 0x10 and the log path of the
    // second case into the third.
    wf_core_test::clearPersistentState();
    WFResetPublicInterfaceForTesting();
    WrenfallBeforeInitConfig::sharedInstance().resetForTesting();
    WrenfallPlugin::resetForTesting();
    c.configure();
    // The reset above also cleared the URL from SetUp, so the start brings its own. It is given
    // without a path, and the configuration is expected to hold it with "/pb/sync" added.
    plugin().initCrashReport(std::string("1234567890"), true, false,
                             std::string("https://collector.example.com"));
    // Fatal checks, because the configuration is dereferenced right after them.
    ASSERT_TRUE(manager().isStarted());
    ASSERT_TRUE(manager().config());
    const WFSDKConfig& config = *manager().config();
    c.check(config);
    EXPECT_EQ(config.crashServerUrl(), "https://collector.example.com/pb/sync");
    // The pipeline's attachment requests reach the plug-in.
    EXPECT_EQ(config.delegate(), static_cast<WrenfallDelegate*>(&plugin()));
    EXPECT_TRUE(plugin().isInitialized());
  }
}

TEST_F(PluginTest, Start_BlankAppIdDoesNothing) {
  // Covers no text, the empty text and a text of white space only. No reset is needed between the
  // rounds, as none of them may start anything.
  for (const Text& id : {Text(), Text(""), Text(" \t\n")}) {
    plugin().initWithAppId(id);
    EXPECT_FALSE(manager().isStarted());
    EXPECT_FALSE(plugin().isInitialized());
  }
}

TEST_F(PluginTest, Start_ReachedThroughTheChannelRouting) {
  // The engine wrapper finds the plug-in by class name, as an engine would.
  QEL::QELCrash::ConfigCrashHandleTimeout(4);
  // No server URL is passed on this route; the one stored in SetUp is used. The timeout 4 set
  // through the wrapper proves that both calls reached the same plug-in object.
  QEL::QELCrash::InitWithAppId(QEL::QELString("1234567890"));
  ASSERT_TRUE(manager().isStarted());
  EXPECT_EQ(manager().config()->crashProcessTimeout(), 4);
}

// ---------------------------------------------------------------------------
// script errors: the parsing path (no option) and the optioned path

QEL::QELKVVector extrasOf(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  // Starts with no entries and appends in the given order, so a test decides exactly how many
  // entries the plug-in sees; that number selects the path.
  QEL::QELKVVector v(0);
  for (const auto& [k, value] : pairs) v.push_back(QEL::QELKVPair(QEL::QELString(k), QEL::QELString(value)));
  return v;
}

struct ScriptCase {
  const char* what;
  int type;
  const char* name;
  const char* reason;
  const char* stack;
  // Exactly one entry named "Extra" selects the script-error path; two entries, as in the last
  // case, do not.
  std::vector<std::pair<const char*, const char*>> extras;
  // expected
  const char* expType;
  std::string expName;
  std::string expStack;  // the record's call-stack text
  // Compared as a whole, so an extra entry in the record fails the test too. An empty "Extra" text
  // must leave it empty.
  std::map<std::string, std::string> userMap;
};

// Sends each case through the wrapper without an option and compares the record. The types are not
// a plain offset: 6 becomes "106", but 5 becomes "107".
TEST_F(PluginTest, ScriptError_ParsedWithoutOption) {
  // Five lines, of which two survive: the header, the empty line and the cocos/init.lua line are
  // dropped. The cases keep a pointer into this string, so it must outlive them.
  const std::string luaStack =
      "stack traceback:\n\t[string \"main.lua\"]:12: in function 'update'\n\n\t[C]: in ?\n"
      "\tcocos/init.lua:57: in function <cocos/init.lua:50>";
  const ScriptCase cases[] = {
      {"Lua: the chunk name of the reason is the name; stack filtered and trimmed", 6, "",
       "[string \"main.lua\"]:12: attempt to index a nil value\nmore", luaStack.c_str(), {{"Extra", ""}}, "106",
       "[string \"main.lua\"]", "[string \"main.lua\"]:12: in function 'update'\n[C]: in ?\n", {}},
      {"JavaScript: no chunk in the reason, the first kept stack line has one", 5, "",
       "TypeError: undefined is not a function", "  at [src/app.js]:3\n  at main:1", {{"Extra", "{\"scene\":\"boss\"}"}},
       "107", "at [src/app.js]", "at [src/app.js]:3\nat main:1\n", {{"scene", "boss"}}},
      {"a given name stays; extras that are no JSON go under Extra", 6, "LuaError", "[x]:1: boom", "a.lua:1",
       {{"Extra", "level 3"}}, "106", "LuaError", "a.lua:1\n", {{"Extra", "level 3"}}},
      {"a stack of only dropped lines is passed on unfiltered", 6, "n", "r", "stack traceback:\n\ncocos/init.lua:1",
       {{"Extra", ""}}, "106", "n", "stack traceback:\n\ncocos/init.lua:1", {}},
      {"two entries, one of them Extra: not the script path", 6, "", "[x]:1: boom", "stack traceback:\na.lua:1",
       {{"Extra", "e"}, {"k", "v"}}, "106", "CustomException", "stack traceback:\na.lua:1", {{"Extra", "e"}, {"k", "v"}}},
  };
  // One start serves all cases. The repeat filter stays out of the way because no two neighbouring
  // cases have the same stack text.
  start();
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Records pile up over the cases, so each case checks for one more than before and then looks
    // at the last.
    const size_t before = records().size();
    QEL::QELKVVector extras(0);
    for (const auto& [k, v] : c.extras) extras.push_back(QEL::QELKVPair(QEL::QELString(k), QEL::QELString(v)));
    QEL::QELCrash::ReportExceptionPRV(c.type, c.name, c.reason, c.stack, extras, QEL::QELString(), false, 0);
    const auto calls = records();
    ASSERT_EQ(calls.size(), before + 1);
    const WFPBExceptionUpload& r = *calls.back().record;
    EXPECT_EQ(r.type(), c.expType);
    EXPECT_EQ(r.expname(), c.expName);
    EXPECT_EQ(r.expmessage(), c.reason);
    EXPECT_EQ(r.callstack(), c.expStack);
    // Copied into an ordered map so that it can be compared with the expected one.
    const std::map<std::string, std::string> userMap(r.usermap().begin(), r.usermap().end());
    EXPECT_EQ(userMap, c.userMap);
    // A missing "option" entry shows that the call without an option was used, not the other one
    // with some default value.
    EXPECT_TRUE(r.valuemap().find("option") == r.valuemap().end());
  }
}

TEST_F(PluginTest, ScriptError_WithOptionIsNotParsed) {
  start();
  // Option 47 is 0x2f, which contains 0x20, so 0x10 is added: 0x2f | 0x10 = 0x3f, or 63. The
  // single "Extra" entry would select the script-error path if no option were given.
  QEL::QELCrash::ReportExceptionPRV(6, "", "[string \"main.lua\"]:12: boom", "stack traceback:\n\tmain.lua:12",
                                    extrasOf({{"Extra", "x"}}), QEL::QELString(), false, 0, 47);
  const auto calls = records();
  ASSERT_EQ(calls.size(), 1u);
  const WFPBExceptionUpload& r = *calls[0].record;
  EXPECT_EQ(r.type(), "106");
  EXPECT_EQ(r.expname(), "CustomException");  // no name parsing
  EXPECT_EQ(r.callstack(), "stack traceback:\n\tmain.lua:12");  // one line, unfiltered
  EXPECT_EQ(r.valuemap().at("useOption"), "1");
  EXPECT_EQ(r.valuemap().at("option"), "63");  // 0x20 brings 0x10
  EXPECT_EQ(r.usermap().at("Extra"), "x");
  EXPECT_FALSE(r.allstacks().empty());  // every thread's stack
}

TEST_F(PluginTest, RepeatFilter_SevenInARowReportSix) {
  start();
  // The seventh call has six equal ones before it and is the first to be dropped, which leaves six
  // records.
  for (int i = 0; i < 7; ++i) {
    QEL::QELCrash::ReportExceptionPRV(6, "n", "r", "a.lua:1", extrasOf({{"Extra", ""}}), QEL::QELString(), false,
                                      0);
  }
  EXPECT_EQ(records().size(), 6u);
  // The ordinary path has no repeat filter.
  for (int i = 0; i < 7; ++i) {
    // An empty extras list takes the ordinary path. All seven calls are recorded although the
    // stack text is the one just filtered, so the total is 6 + 7 = 13.
    QEL::QELCrash::ReportExceptionPRV(6, "n", "r", "a.lua:1", QEL::QELKVVector(0), QEL::QELString(), false, 0);
  }
  EXPECT_EQ(records().size(), 13u);
}

// Asks the filter directly, without a start. The steps depend on each other: every result follows
// from the run of equal texts before it, so their order must not change.
TEST_F(PluginTest, RepeatFilter_CountsRunsAndResets) {
  struct Step {
    Text stack;
    bool ignored;
  };
  const Text a("a.lua:1"), b("b.lua:1");
  const Step steps[] = {
      {a, false}, {a, false}, {a, false}, {a, false}, {a, false}, {a, false},  // six reported
      {a, true},  {a, true},                                                   // then ignored
      {b, false},                                                              // another stack: count 0
      {b, false}, {b, false}, {b, false}, {b, false}, {b, false}, {b, true},   // counts from 1
      {std::nullopt, false}, {std::nullopt, false},                           // no stack never repeats
  };
  int i = 0;
  for (const Step& s : steps) {
    // Puts the step number into a failure message, since many steps look alike.
    SCOPED_TRACE(i++);
    EXPECT_EQ(plugin().checkShouldIgnore(s.stack), s.ignored);
  }
}

// ---------------------------------------------------------------------------
// the other report mappings

TEST_F(PluginTest, Reports_MappingOfTheEngineCalls) {
  struct Case {
    const char* what;
    std::function<void()> report;
    std::function<void(const WFPBExceptionUpload&)> check;
  };
  const Case cases[] = {
      {"JSON text wins over extInfo",
       [] {
         // The JSON text replaces extInfo instead of being merged with it: "j" arrives and "a"
         // does not.
         plugin().reportException(4, std::string("E"), std::string("m"), std::string("l1\nl2"),
                                  WFValue{{"a", "1"}, {"b", "2"}}, std::string("{\"j\":\"1\"}"), false, 0,
                                  std::nullopt);
       },
       [](const WFPBExceptionUpload& r) {
         EXPECT_EQ(r.type(), "104");
         EXPECT_EQ(r.callstack(), "l1\nl2");  // one line
         EXPECT_EQ(r.usermap().at("j"), "1");
         EXPECT_EQ(r.usermap().count("a"), 0u);
       }},
      {"option 0x20 becomes 0x30",
       [] {
         // The record holds the option as decimal text: 0x20 | 0x10 = 0x30, which is "48".
         plugin().reportException(4, std::string("E"), std::string("m"), std::string("l"), WFValue::object(),
                                  std::nullopt, false, 0, std::nullopt, 0x20);
       },
       [](const WFPBExceptionUpload& r) { EXPECT_EQ(r.valuemap().at("option"), "48"); }},
      {"jank: option unchanged, stack filtered and split, JSON extras",
       [] {
         // Category 99 must leave no trace, the type is "140" regardless. The option stays 0x20,
         // "32" in the record, unlike in reportException, which would add 0x10.
         plugin().reportJank(99, std::string("jank"), std::string("frame 80 ms"),
                             std::string("stack traceback:\n  f.lua:1\n"), std::string("{\"fps\":\"12\"}"), 0x20,
                             std::nullopt);
       },
       [](const WFPBExceptionUpload& r) {
         EXPECT_EQ(r.type(), "140");
         EXPECT_EQ(r.expname(), "jank");
         EXPECT_EQ(r.valuemap().at("option"), "32");
         // The header is dropped, the indentation trimmed and the empty end after the last newline
         // ignored, which leaves one line with its own newline.
         EXPECT_EQ(r.callstack(), "f.lua:1\n");
         EXPECT_EQ(r.usermap().at("fps"), "12");
       }},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = records().size();
    c.report();
    const auto calls = records();
    ASSERT_EQ(calls.size(), before + 1);
    c.check(*calls.back().record);
  }
}

TEST_F(PluginTest, DictionaryFromText) {
  EXPECT_EQ(WrenfallPlugin::dictionaryFromText(std::nullopt), std::nullopt);
  EXPECT_EQ(WrenfallPlugin::dictionaryFromText(std::string()), std::nullopt);
  EXPECT_EQ(WrenfallPlugin::dictionaryFromText(std::string("{\"k\":1}")), WFValue::parse("{\"k\":1}"));
  // Not an object: kept as text, since the reports take a dictionary.
  for (const char* text : {"not json", "[1,2]", "42", "{\"k\":"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WrenfallPlugin::dictionaryFromText(std::string(text)), (WFValue{{"Extra", text}}));
  }
}

// ---------------------------------------------------------------------------
// the delegate answers, through the observer registry and the engine bridge

class PluginDelegateTest : public PluginTest {
 protected:
  // The fake engine outlives each test, so its old calls and answers are cleared before the bridge
  // and the observers are connected.
  void SetUp() override {
    PluginTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(engine().mutex);
      engine().calls.clear();
      engine().answers.clear();
      engine().messageToStore.clear();
    }
    QELUnityBridge::SetBridge(&engineCallback);
    QEL::QELCrash::SetCrashObserver(&crashObserver_);
    QEL::QELCrash::SetCrashLogObserver(&logObserver_);
  }
  // The registry was given the addresses of this fixture's members, so they must be taken out
  // before the fixture is destroyed.
  void TearDown() override {
    QEL::QELCrash::SetCrashObserver(nullptr);
    QEL::QELCrash::SetCrashLogObserver(nullptr);
    QELUnityBridge::SetBridge(nullptr);
    PluginTest::TearDown();
  }
  // Replacing a text ends the life of a pointer which engineCallback returned for the same id, so
  // call it only between requests.
  static void answer(int id, std::string text) {
    std::lock_guard<std::mutex> lock(engine().mutex);
    engine().answers[id] = std::move(text);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  static std::vector<std::tuple<int, int, int>> calls() {
    std::lock_guard<std::mutex> lock(engine().mutex);
    return engine().calls;
  }

  CrashObserver crashObserver_;
  CrashLogObserver logObserver_;
};

TEST_F(PluginDelegateTest, AttachmentText_Callback1012) {
  answer(1012, "hp=12 scene=boss");
  EXPECT_EQ(plugin().attachmentForException(nullptr, 3), "hp=12 scene=boss");
  // The callback type arrives as the first number and the second is 0.
  EXPECT_EQ(calls(), (std::vector<std::tuple<int, int, int>>{{1012, 3, 0}}));

  answer(1012, std::string(200000, 'x'));
  const auto longText = plugin().attachmentForException(nullptr, 6);
  ASSERT_TRUE(longText);
  // The limit is 128 * 1024 - 1 = 131071 bytes: a longer text is cut, not refused.
  EXPECT_EQ(longText->size(), 131071u);

  answer(1012, "");
  // An empty answer counts as no attachment, not as an empty one.
  EXPECT_EQ(plugin().attachmentForException(nullptr, 8), std::nullopt);
}

TEST_F(PluginDelegateTest, AttachmentText_StoredByTheEngineOnItsThread) {
  {
    std::lock_guard<std::mutex> lock(engine().mutex);
    engine().messageToStore = "abc";  // answers null, stores the text instead
  }
  EXPECT_EQ(plugin().attachmentForException(nullptr, 5), "abc");
  {
    std::lock_guard<std::mutex> lock(engine().mutex);
    // With nothing left to store, a text in the second answer could only be a leftover from the
    // first request.
    engine().messageToStore.clear();
  }
  EXPECT_EQ(plugin().attachmentForException(nullptr, 5), std::nullopt);  // consumed
}

TEST_F(PluginDelegateTest, LogPath_Callback1013CutTo1022Bytes) {
  const struct {
    // The lengths sit on both sides of the limit: 1022 bytes pass whole, 1023 lose one byte, and
    // an empty path counts as none.
    size_t length;
    std::optional<size_t> expected;
  } cases[] = {{0, std::nullopt}, {1, 1}, {1022, 1022}, {1023, 1022}, {2000, 1022}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    answer(1013, std::string(c.length, 'p'));
    const auto path = plugin().attachmentLogPathForExceptionType(2);
    EXPECT_EQ(path ? std::optional<size_t>(path->size()) : std::nullopt, c.expected);
  }
  EXPECT_EQ(std::get<0>(calls().front()), 1013);
  EXPECT_EQ(std::get<1>(calls().front()), 2);
}

TEST_F(PluginDelegateTest, UploadResult_Callback1014) {
  plugin().attachmentLogUploadResultForExceptionType(2, -7);
  // The negative result must keep its sign on the way to the engine.
  EXPECT_EQ(calls(), (std::vector<std::tuple<int, int, int>>{{1014, 2, -7}}));
}

TEST_F(PluginDelegateTest, NoObserverOrNoEngineCallback_EmptyAnswers) {
  answer(1012, "text");
  answer(1013, "/tmp/x.log");
  // First half: the observers are registered but there is no engine callback. The answers are
  // filled in beforehand, so an empty result cannot come from a missing answer.
  QELUnityBridge::SetBridge(nullptr);
  EXPECT_EQ(plugin().attachmentForException(nullptr, 3), std::nullopt);
  EXPECT_EQ(plugin().attachmentLogPathForExceptionType(2), std::nullopt);
  // Second half: the engine callback is back and the observers are gone. The empty call list at
  // the end shows that no request got through in either half.
  QELUnityBridge::SetBridge(&engineCallback);
  QEL::QELCrash::SetCrashObserver(nullptr);
  QEL::QELCrash::SetCrashLogObserver(nullptr);
  EXPECT_EQ(plugin().attachmentForException(nullptr, 3), std::nullopt);
  EXPECT_EQ(plugin().attachmentLogPathForExceptionType(2), std::nullopt);
  plugin().attachmentLogUploadResultForExceptionType(2, 0);
  EXPECT_TRUE(calls().empty());
}

// ---------------------------------------------------------------------------
// forwarding of user data

TEST_F(PluginTest, UserData_ForwardedWithTheirKeys) {
  start();
  plugin().setUserId(std::string("player-42"));
  plugin().setUserData(std::string("level"), std::string("3"));
  plugin().setAppDeviceId(std::string("dev-9"));
  plugin().setCustomizedMatchID(std::string("match-1"));
  EXPECT_EQ(Wrenfall::wrenfallUserIdentifier(), "player-42");
  auto values = Wrenfall::allUserValues();
  const std::string prefix = WFUserKeyValuePrefix;
  EXPECT_EQ(values[prefix + "level"], "3");
  // The device and match ids are kept as ordinary user values under reserved "K#" keys, with the
  // same prefix as the engine's own keys.
  EXPECT_EQ(values[prefix + "K#AppDeviceId"], "dev-9");
  EXPECT_EQ(values[prefix + "K#AppMatchId"], "match-1");
  plugin().setUserId(std::nullopt);
  // An absent user id clears the stored one instead of being ignored.
  EXPECT_EQ(Wrenfall::wrenfallUserIdentifier(), "");
}

TEST_F(PluginTest, LogPath_AfterTheStartBecomesTheAttachmentPath) {
  plugin().setLogPath(std::string("/tmp/before.log"));
  start();
  EXPECT_EQ(manager().config()->uploadUserAttchmentFilePath(), "/tmp/before.log");
  plugin().setLogPath(std::string("/tmp/after.log"));
  EXPECT_EQ(manager().config()->uploadUserAttchmentFilePath(), "/tmp/after.log");
  // Other settings made after the start no longer reach the configuration.
  plugin().configCrashHandleTimeout(9);
  // Still the default of 2: the 9 only reached the before-init settings, which were already read
  // at the start.
  EXPECT_EQ(manager().config()->crashProcessTimeout(), 2);
}

}  // namespace
