/*
 * Checks how the static operations of QELCrashIMPL find a plug-in class by channel name, convert
 * the arguments for it and bring its answers back. The fixture runs ten operations through
 * getterResults() and compares the texts with defaults() or with the answers of a RecordingPlugin.
 * A plug-in is put in place through ScopedPluginClass before the operations run, and its recorded
 * calls are read afterwards. The last test, outside the fixture, covers the JSON text of
 * dictionaries.
 */
#include "core/engine/QELCrashIMPL.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/engine/testing/recording_plugin.h"
#include "platform/testing/log_capture.h"
#include "wrenfall/QELCrash.h"

using platform::testing::LogCapture;
using QEL::QELCrashIMPL;
using QEL::QELKVPair;
using QEL::QELString;
using QEL::QELVector;

namespace {

// Every test routes through its own channel, "RouteTest" -> class
// "RouteTestPlugin", so no other plug-in class is touched.
const std::string kChannel = "RouteTest";
const std::string kClass = "RouteTestPlugin";

class QELRoutingTest : public ::testing::Test {
 protected:
  // The level goes down to debug because Init reports a missing plug-in as a [DEBUG] line; at
  // level 4, which TearDown sets, not even errors are printed.
  void SetUp() override {
    QEL::WFLogger::setLoggerLevel(QEL::WFLoggerLevelDebug);
    LogCapture::clear();
  }
  void TearDown() override { QEL::WFLogger::setLoggerLevel(static_cast<QEL::WFLoggerLevel>(4)); }

  // Calls each getter and answers what came back, in a fixed order.
  static std::vector<std::string> getterResults() {
    // A braced list evaluates its elements from left to right, so the calls run in the order
    // written. Numbers and booleans become text, true as "1", so that one vector can hold all ten
    // answers.
    return {
        std::to_string(QELCrashIMPL::GetCrashThreadId(kChannel)),
        QELCrashIMPL::GetBackendDeviceId(kChannel),
        QELCrashIMPL::GetSDKSessionID(kChannel),
        QELCrashIMPL::GetCrashUuid(kChannel),
        QELCrashIMPL::GetLastSessionUserId(kChannel),
        std::to_string(QELCrashIMPL::IsLastSessionCrash(kChannel)),
        std::to_string(QELCrashIMPL::getExceptionType(kChannel, "n")),
        std::to_string(QELCrashIMPL::GetStackTrace(kChannel, 1, nullptr, 0)),
        std::to_string(QELCrashIMPL::InitWithAppId(kChannel, "app", true)),
        std::to_string(QELCrashIMPL::Init(kChannel, "app", true, true, "u")),
    };
  }
  // Matches getterResults() position by position: -1 for the thread id, empty text for the four
  // text getters, 0 for the other five. The last slot belongs to Init.
  static std::vector<std::string> defaults() { return {"-1", "", "", "", "", "0", "0", "0", "0", "0"}; }

  LogCapture log_;
};

// A class of the right name that is no QELCrashDelegate.
class Stranger : public platform::objc::Object {
 public:
  // Claims to answer any selector, so a router that checked selectors but not the delegate type
  // would call into it.
  bool respondsToSelector(const std::string&) const override { return true; }
};

TEST_F(QELRoutingTest, WithoutAUsablePluginEveryOperationAnswersItsDefault) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ScopedPluginClass>()> install;
    bool needPluginLine;
    bool initSent;  // Init's selector is a required one
  };
  const Case cases[] = {
      {"no class", [] { return nullptr; }, true, false},
      {"class without instance", [] { return std::make_unique<ScopedPluginClass>(kClass, nullptr); }, true, false},
      {"class that is not a delegate",
       [] { return std::make_unique<ScopedPluginClass>(kClass, std::make_shared<Stranger>()); }, false, false},
      {"delegate answering only the required selectors",
       [] {
         return std::make_unique<ScopedPluginClass>(kClass,
                                                    std::make_shared<RecordingPlugin>(std::set<std::string>{}));
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case installs nothing and so depends on the name being free here.
    platform::objc::unregisterClass(kClass);
    auto cls = c.install();
    LogCapture::clear();
    auto expected = defaults();
    // The delegate without optional selectors still receives Init, so the expected vector ends in
    // 1 while the other nine entries keep their defaults.
    if (c.initSent) expected.back() = "1";
    EXPECT_EQ(getterResults(), expected);
    QELCrashIMPL::SetUserId(kChannel, "quiet");
    QELCrashIMPL::SetLogPath(kChannel, "/p");
    // "Need %s plugin!" only when the class itself is missing, at level 3
    // for the marked operations and at level 0 for Init.
    EXPECT_EQ(LogCapture::contains("[ERROR] [WrenfallPlugin-Native] Need RouteTest plugin!"), c.needPluginLine);
    EXPECT_EQ(LogCapture::contains("[DEBUG] [WrenfallPlugin-Native] Need RouteTest plugin!"), c.needPluginLine);
    // The quiet operations and GetCrashThreadId log nothing.
    const int expectedLines = c.needPluginLine ? 9 : 0;  // 7 line getters + Init + SetLogPath
    // An exact count fails both when a line is lost and when a quiet operation starts to log.
    // SetLogPath above adds one line to the nine.
    EXPECT_EQ(LogCapture::count("Need RouteTest plugin!"), expectedLines);
  }
  platform::objc::unregisterClass(kClass);
}

TEST_F(QELRoutingTest, GettersReturnThePluginsAnswersAndNilAsEmpty) {
  auto plugin = std::make_shared<RecordingPlugin>();
  ScopedPluginClass cls(kClass, plugin);
  EXPECT_EQ(getterResults(),
            (std::vector<std::string>{"77", "answer", "answer", "answer", "answer", "1", "9", "1", "1", "1"}));
  plugin->textAnswer = std::nullopt;
  EXPECT_EQ(QELCrashIMPL::GetCrashUuid(kChannel), "");
  EXPECT_EQ(QELCrashIMPL::GetBackendDeviceId(kChannel), "");
}

TEST_F(QELRoutingTest, OptionedReportFallsBackToThePlainSelector) {
  std::set<std::string> answered;
  // Takes the full list of optional selectors and removes the one for reports with an option, so
  // the fallback is tested with no other selector missing.
  for (const char* s : QELSelector::kOptional) answered.insert(s);
  answered.erase(QELSelector::reportExceptionWithOption);
  auto older = std::make_shared<RecordingPlugin>(answered);
  ScopedPluginClass cls(kClass, older);

  QELVector<QELKVPair, 16> extras(0);
  QELCrashIMPL::ReportException(kChannel, 6, "n", "r", "s", extras, "", false, 0, "", 47);
  const auto calls = older->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].selector, QELSelector::reportException);
  EXPECT_EQ(calls[0].args.size(), 9u);  // the option is dropped
}

TEST_F(QELRoutingTest, ArgumentsAreConvertedAsThePluginExpects) {
  auto plugin = std::make_shared<RecordingPlugin>();
  ScopedPluginClass cls(kClass, plugin);

  QELVector<QELKVPair, 16> extras(0);
  extras.push_back(QELKVPair("k", "a"));
  extras.push_back(QELKVPair("k", "b"));  // a later pair replaces an earlier one
  extras.push_back(QELKVPair("bad", "\xff\xfe"));
  extras.push_back(QELKVPair("empty", ""));
  // The name is malformed UTF-8: 0xC3 opens a two-byte sequence, and 0x28 is no continuation byte.
  QELCrashIMPL::ReportException(kChannel, 4, "\xc3\x28", "r", "s", extras, "", false, 0, "");
  QELCrashIMPL::ReportStuck(kChannel, 1, 2, 3, "n", "m", "e", 0, "p");

  const auto calls = plugin->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Text that is not UTF-8 reaches the plug-in as nil; in the extras it is
  // marked instead.
  EXPECT_TRUE(calls[0].args[1].is_null());
  EXPECT_EQ(calls[0].args[4], WFValue::parse(R"({"k":"b","bad":"[invalid-utf8]","empty":""})"));
  EXPECT_EQ(calls[1].args[2], WFValue(3.0));
  // The 3 was passed as an integer literal; the type is tested apart from the value because an
  // integer 3 could compare equal to 3.0.
  EXPECT_TRUE(calls[1].args[2].is_number_float());
}

// The callback is a plain function pointer and carries no context, so its arguments reach the test
// through globals.
uint64_t g_first = 0, g_second = 0;
void memoryNearLimit(uint64_t a, uint64_t b) {
  g_first = a;
  g_second = b;
}

TEST_F(QELRoutingTest, MemoryCallbackBecomesABlockOrNil) {
  auto plugin = std::make_shared<RecordingPlugin>();
  ScopedPluginClass cls(kClass, plugin);
  QELCrashIMPL::SetMemoryNearLimitCallback(kChannel, 10, 20, 1.5, nullptr);
  // An absent callback must arrive as an empty one, not as a block around a null pointer, which
  // would fail when called.
  EXPECT_FALSE(plugin->memoryCallback);
  QELCrashIMPL::SetMemoryNearLimitCallback(kChannel, 10, 20, 1.5, &memoryNearLimit);
  ASSERT_TRUE(plugin->memoryCallback);
  plugin->memoryCallback(5, 7);
  EXPECT_EQ(g_first, 5u);
  EXPECT_EQ(g_second, 7u);
  EXPECT_EQ(plugin->calls()[1].args, WFValue::parse("[true,10,20,1.5]"));
}

TEST(QELUtilsIOS, JsonTextOfDictionaries) {
  LogCapture log;
  const WFValue dict = {{"a", 1}};
  const WFValue array = WFValue::array({1});
  const WFValue badText = {{"k", std::string("\xff")}};
  struct Case {
    const char* name;
    // A pointer, so that a null dictionary can be a case of its own. A null line means that no log
    // text is checked.
    const WFValue* value;
    std::string expected;
    const char* line;
  };
  for (const Case& c : {Case{"object", &dict, R"({"a":1})", nullptr},
                        Case{"null", nullptr, "{}", "null dict in jsonStringFromDict"},
                        Case{"array", &array, "{}", "dict is invalid JSONObject"},
                        Case{"invalid UTF-8", &badText, "{}", "QELUtils jsonStringFromDict"}}) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    EXPECT_EQ(QEL::QELUtilsIOS::jsonStringFromDict(c.value, false), c.expected);
    if (c.line != nullptr) {
      EXPECT_TRUE(LogCapture::contains(c.line));
    }
  }
}

}  // namespace
