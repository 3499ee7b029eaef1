/*
 * Drives the agent, mostly through its exported C adapters, against a plug-in that records what it
 * is sent, and compares selector and arguments with JSON texts. The fixture puts the plug-in in
 * place and turns on debug logging before each test, since some cases are recognised by a log line
 * alone. Table tests share one fixture across their rows and so clear the recording before each
 * call. The start flag in the agent outlives the fixture, which limits starting to a single test.
 */
#include "wrenfall/WrenfallMobileAgent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/engine/testing/recording_plugin.h"
#include "platform/testing/log_capture.h"
#include "wrenfall/QELCrash.h"
#include "wrenfall/WrenfallAdapter.h"

using platform::testing::LogCapture;
using Altocum::Wrenfall::WrenfallMobileAgent;

namespace {

// The agent always talks to the channel "Wrenfall": a recording plug-in
// stands in for the class "WrenfallPlugin" during each test.
class AgentTest : public ::testing::Test {
 protected:
  // The level must be debug because some of the expected lines, such as those for the user id, are
  // logged at that level. Clearing the capture drops lines left by earlier tests.
  AgentTest() : plugin_(std::make_shared<RecordingPlugin>()), cls_("WrenfallPlugin", plugin_) {
    QEL::WFLogger::setLoggerLevel(QEL::WFLoggerLevelDebug);
    LogCapture::clear();
  }
  // The log level belongs to the process and not to the fixture, so it is set again here for
  // whatever runs next.
  ~AgentTest() override { QEL::WFLogger::setLoggerLevel(static_cast<QEL::WFLoggerLevel>(4)); }

  // Checks that exactly one call was recorded and returns its arguments for the test to compare.
  // EXPECT_EQ does not stop the function, hence the separate size test before calls[0]; on a wrong
  // count the caller gets a default value.
  WFValue onlyCall(const char* selector) {
    const auto calls = plugin_->calls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.size() != 1) return WFValue();
    EXPECT_EQ(calls[0].selector, selector);
    return calls[0].args;
  }

  // Members are built in this order, so plugin_ exists before cls_ takes it, and cls_ is destroyed
  // first. Reordering them would hand cls_ an empty pointer.
  LogCapture log_;
  std::shared_ptr<RecordingPlugin> plugin_;
  ScopedPluginClass cls_;
};

// The start flag lives for the process, so this is the only test that
// starts.
TEST_F(AgentTest, StartsOncePerProcessAndNotOnANullId) {
  // The null id comes first to show that it does not use up the one start: "first" must still go
  // through after it.
  wf_initWithAppIdAdapter(nullptr, false);
  EXPECT_TRUE(plugin_->calls().empty());
  wf_initWithAppIdAdapter("first", false);
  wf_initWithAppIdAdapter("second", false);
  // One recorded call proves that "second" was stopped. The bool argument does not appear among
  // the recorded arguments.
  EXPECT_EQ(onlyCall(QELSelector::initWithAppId), WFValue::parse(R"(["first"])"));
}

TEST_F(AgentTest, NullTextsFollowTheArgumentRule) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* selector;  // null: nothing sent
    const char* args;
    const char* line;
  };
  // A null line means the log is not examined for that row. The values show the conversions: the
  // interval 3 arrives as 3.0, 0x20 as 32, and null texts as "".
  const Case cases[] = {
      {"null user id", [] { wf_setUserIdAdapter(nullptr); }, QELSelector::setUserId, R"([""])",
       "userId is empty, set as default \"\""},
      {"empty user id", [] { wf_setUserIdAdapter(""); }, QELSelector::setUserId, R"([""])",
       "channel: Wrenfall, userId :"},
      {"null scene value", [] { wf_addSceneDataAdapter("k", nullptr); }, nullptr, nullptr, "invalid key_value"},
      {"null scene key", [] { wf_addSceneDataAdapter(nullptr, "v"); }, nullptr, nullptr, "invalid key_value"},
      {"empty scene value", [] { wf_addSceneDataAdapter("k", ""); }, QELSelector::setUserData, R"(["k",""])",
       nullptr},
      {"null server url", [] { wf_configCrashServerUrlAdapter(nullptr); }, QELSelector::configCrashServerUrlBeforeInit,
       R"([""])", nullptr},
      {"stuck interval widened", [] { wf_reportStuck(1, 2, 3, nullptr, "m", nullptr, 0, nullptr); },
       QELSelector::reportStuckWithThreadIndex, R"([1,2,3.0,"","m","",0,""])", nullptr},
      {"jank", [] { wf_reportJank(140, "n", nullptr, "s", nullptr, 0x20, nullptr); }, QELSelector::reportJank,
       R"([140,"n","","s","",32,""])", nullptr},
      {"device id", [] { wf_setCustomizedDeviceIDAdapter("d"); }, QELSelector::setAppDeviceId, R"(["d"])", nullptr},
      {"device model does nothing", [] { wf_setDeviceModelAdapter("m"); }, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, onlyCall would also count the calls of earlier rows, and an old log line could
    // satisfy a later check.
    plugin_->clear();
    LogCapture::clear();
    c.call();
    if (c.selector == nullptr) {
      EXPECT_TRUE(plugin_->calls().empty());
    } else {
      EXPECT_EQ(onlyCall(c.selector), WFValue::parse(c.args));
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(LogCapture::contains(c.line));
    }
  }
}

TEST_F(AgentTest, LogRecordTextIsNeverAFormat) {
  // If this text were taken as a format, %s and %n would read arguments that nobody passed. It has
  // to arrive with each percent sign in place.
  wf_logRecordAdapter(3, "a%b%s%n");
  EXPECT_EQ(onlyCall(QELSelector::logRecord), WFValue::parse(R"([3,"a%b%s%n"])"));
  // Drops the record just checked, so that the last expectation sees only the two calls below.
  plugin_->clear();
  wf_logRecordAdapter(3, nullptr);  // nothing to record
  wf_logRecordAdapter(3, "");
  EXPECT_TRUE(plugin_->calls().empty());
}

TEST_F(AgentTest, ExceptionReportsCarryExtrasAndOption) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* args;
  };
  // Null texts arrive as "" but null extras as an empty object. The extra JSON travels as a string
  // and is not parsed into the arguments, so its quotes are escaped in the expected text. The
  // short forms carry 47, the explicit one its own 3.
  const Case cases[] = {
      {"null extras, option 47", [] { wf_reportExceptionAdapter(6, "n", "r", "s", nullptr, nullptr, false, 0, nullptr); },
       R"([6,"n","r","s",{},"",false,0,"",47])"},
      {"extras as the Extra pair", [] { wf_reportExceptionAdapter(4, "n", "r", "s", "x", "{}", true, 1, "/a"); },
       R"([4,"n","r","s",{"Extra":"x"},"{}",true,1,"/a",47])"},
      {"explicit option",
       [] { wf_reportExceptionWithOptionAdapter(5, nullptr, nullptr, nullptr, nullptr, nullptr, false, 0, nullptr, 3); },
       R"([5,"","","",{},"",false,0,"",3])"},
      {"json form", [] { WrenfallMobileAgent::ReportExceptionJson(4, "n", "r", "s", R"({"a":1})", 0, nullptr); },
       R"([4,"n","r","s",{},"{\"a\":1}",false,0,"",47])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_->clear();
    c.call();
    EXPECT_EQ(onlyCall(QELSelector::reportExceptionWithOption), WFValue::parse(c.args));
  }
}

TEST_F(AgentTest, CopyOutGettersBoundTheirTexts) {
  // Longer than the getters may return: of 100 characters 63 come back, which is what copyOut
  // leaves for a length of 64 with the terminator.
  plugin_->textAnswer = std::string(100, 'd');
  struct Case {
    const char* name;
    char* (*exported)();
  };
  for (const Case& c : {Case{"device id", &wf_getSDKDefinedDeviceIDAdapter},
                        Case{"session id", &wf_getSDKSessionIDAdapter}, Case{"crash uuid", &wf_getCrashUuidAdapter},
                        Case{"last user", &wf_getLastSessionUserId}}) {
    SCOPED_TRACE(c.name);
    char* text = c.exported();
    // Must be an ASSERT: going on with a null pointer would build a std::string from it.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string(63, 'd'));
    // The exported getters hand ownership to the caller, who releases the text with free.
    std::free(text);
  }

  struct Refusal {
    const char* name;
    std::function<void(char*, int)> get;
    const char* line;  // the session-id getter refuses silently
  };
  const Refusal refusals[] = {
      {"device id", &WrenfallMobileAgent::GetSDKDefinedDeviceID, "GetSDKDefinedDeviceID error"},
      {"session id", &WrenfallMobileAgent::GetSDKSessionID, nullptr},
      {"crash uuid", &WrenfallMobileAgent::GetCrashUuid, "GetCrashUuid error"},
      {"last user", &WrenfallMobileAgent::GetLastSessionUserId, "GetLastSessionUserId error"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    LogCapture::clear();
    // The x characters act as markers: a write by a refused call would show up as a changed byte.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    r.get(nullptr, 10);
    r.get(buffer, 0);
    r.get(buffer, -5);
    // The length is given because the buffer holds no terminator at this point.
    EXPECT_EQ(std::string(buffer, 4), "xxxx");
    if (r.line != nullptr) {
      EXPECT_TRUE(LogCapture::contains(std::string(r.line) + ", data is null"));
      EXPECT_TRUE(LogCapture::contains(std::string(r.line) + ", data len <= 0"));
    } else {
      EXPECT_TRUE(LogCapture::all().empty());
    }
    // A length of 1 holds only the terminator; the rest is left as it was.
    r.get(buffer, 1);
    // The expected text also needs its length, since as a plain C string it would end at the
    // leading zero byte. The last-user getter gets here by its early return, the others through
    // copyOut.
    EXPECT_EQ(std::string(buffer, 4), std::string("\0xxx", 4));
  }
}

TEST_F(AgentTest, FixedAnswers) {
  EXPECT_STREQ(WrenfallMobileAgent::GetWfVersion(), "ALTOCUM_VERSION_WRENFALL_4.3.14.1107");
  EXPECT_TRUE(wf_showRatingAlertAdapter());
  EXPECT_FALSE(wf_checkFdCount(1, 2, true));
  EXPECT_EQ(wf_getCrashThreadId(), 77);
  EXPECT_TRUE(wf_isLastSessionCrash());
  EXPECT_EQ(wf_getExceptionType("x"), 9);
  // Only the thread id, last-session and exception-type queries reach the plug-in. The version,
  // the rating alert and the descriptor count are answered without a recorded call.
  EXPECT_TRUE(plugin_->calls().size() == 3);
}

}  // namespace
