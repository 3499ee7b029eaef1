/*
 * Drives the public Wrenfall functions against the real manager and checks three results: the
 * internal configuration a start produces, the records that reach the fixture's sink, and the
 * lines printed on the console. Tests that report call start() first, then drain() or wait on the
 * sink before they read it, because reports are queued. Others leave the start out on purpose to
 * see what calls do before it. The manager and other shared objects outlive a test, so some tests
 * reset them by hand.
 */
#include "wrenfall/Wrenfall.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/WFUserErrorSettings.h"
#include "core/WFWrenfallManager.h"
#include "core/WrenfallPrivate.h"
#include "core/testing/core_test_support.h"
#include "core/testing/sdk_test_fixture.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFStorager.h"
#include "platform/testing/fake_main_bundle.h"
#include "platform/testing/log_capture.h"

namespace {

using platform::testing::LogCapture;
// Adds a console capture and a ready configuration to the SDK fixture. The capture begins after
// the base set-up and ends before the base tear-down.
class WrenfallTest : public wf_core_test::SdkTestFixture {
 protected:
  void SetUp() override {
    SdkTestFixture::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    console_.emplace();
    config_.setCrashServerUrl(std::string(wf_core_test::kUnreachableServerUrl));
  }
  void TearDown() override {
    // Queued reports finish while the console is still captured.
    drain();
    // The capture has to end after drain(), or lines of late reports would be missed, and before
    // the base class takes its own state down.
    console_.reset();
    SdkTestFixture::TearDown();
  }

  static WFWrenfallManager& manager() { return WFWrenfallManager::sharedManager(); }
  // Searches what has been captured so far, so it tells that a text was printed, not when or how
  // often.
  static bool printed(const std::string& text) { return LogCapture::contains(text); }
  // The start gets a pointer and can write into config_, for example the completed server address.
  void start() { Wrenfall::startWithAppId(std::string("1234567890"), &config_); }

  void reportLua(const std::optional<std::string>& name = std::string("LuaError")) {
    // Category 6 with one stack line and one user value. Tests recognise the resulting record by
    // type "106" and by "v" under the key "k".
    Wrenfall::reportExceptionWithCategory(6, name, std::string("attempt to index a nil value"),
                                          std::vector<std::string>{"main.lua:12"}, WFValue{{"k", "v"}}, false, 0,
                                          std::nullopt);
  }

  WrenfallConfig config_;
  // The console lines printed while the test runs.
  std::optional<LogCapture> console_;
};

TEST_F(WrenfallTest, Convert_LevelIndexToLevel) {
  // Index and level agree up to 2 and then part: 3 gives 4, 4 gives 8, 5 gives 16. Anything above
  // 5 is held at 16.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 16}, {9, 16}};
  for (const auto& [index, level] : cases) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Wrenfall::convert(index), level);
  }
}

TEST_F(WrenfallTest, Start_ConfigurationBecomesTheInternalOne) {
  // One start per case: set changes a fresh public configuration before it, check compares the
  // internal one, and where it matters the caller's object, after it.
  struct Case {
    const char* what;
    std::function<void(WrenfallConfig&)> set;
    std::function<void(const WFSDKConfig&, const WrenfallConfig&)> check;
  };
  const Case cases[] = {
      {"host only gets the sync path, also in the caller's object",
       [](WrenfallConfig& c) { c.setCrashServerUrl(std::string("https://collector.example.com")); },
       [](const WFSDKConfig& s, const WrenfallConfig& c) {
         // The address had no path, so "/pb/sync" was appended, and the caller's object shows the
         // same text. With "/v2" present, as in the next case, nothing is added.
         EXPECT_EQ(s.crashServerUrl(), "https://collector.example.com/pb/sync");
         EXPECT_EQ(c.crashServerUrl(), "https://collector.example.com/pb/sync");
       }},
      {"an address with a path stays",
       [](WrenfallConfig& c) { c.setCrashServerUrl(std::string("https://collector.example.com/v2")); },
       [](const WFSDKConfig& s, const WrenfallConfig&) {
         EXPECT_EQ(s.crashServerUrl(), "https://collector.example.com/v2");
       }},
      {"no scheme separator stays", [](WrenfallConfig& c) { c.setCrashServerUrl(std::string("collector")); },
       [](const WFSDKConfig& s, const WrenfallConfig&) { EXPECT_EQ(s.crashServerUrl(), "collector"); }},
      {"callback flags 0 mean all", [](WrenfallConfig& c) { c.setCallbackFlags(0); },
       [](const WFSDKConfig& s, const WrenfallConfig& c) {
         // Zero is widened to all twenty flag bits in the internal configuration alone; the
         // caller's object keeps its 0, unlike the server address above.
         EXPECT_EQ(s.callbackFlags(), 0xfffffu);
         EXPECT_EQ(c.callbackFlags(), 0u);
       }},
      {"callback flags kept", [](WrenfallConfig& c) { c.setCallbackFlags(0x10); },
       [](const WFSDKConfig& s, const WrenfallConfig&) { EXPECT_EQ(s.callbackFlags(), 0x10u); }},
      {"time-out 0 gives 20", [](WrenfallConfig& c) { c.setCrashProcessTimeout(0); },
       [](const WFSDKConfig& s, const WrenfallConfig&) { EXPECT_EQ(s.crashProcessTimeout(), 20); }},
      {"time-out -5 gives 20", [](WrenfallConfig& c) { c.setCrashProcessTimeout(-5); },
       [](const WFSDKConfig& s, const WrenfallConfig&) { EXPECT_EQ(s.crashProcessTimeout(), 20); }},
      {"time-out 7 kept", [](WrenfallConfig& c) { c.setCrashProcessTimeout(7); },
       [](const WFSDKConfig& s, const WrenfallConfig&) { EXPECT_EQ(s.crashProcessTimeout(), 7); }},
      {"log level 9 gives 16", [](WrenfallConfig& c) { c.setReportLogLevel(9); },
       [](const WFSDKConfig& s, const WrenfallConfig&) { EXPECT_EQ(s.customizedLogLevelReport(), 16u); }},
      {"log level 0 gives 0", [](WrenfallConfig& c) { c.setReportLogLevel(0); },
       [](const WFSDKConfig& s, const WrenfallConfig&) { EXPECT_EQ(s.customizedLogLevelReport(), 0u); }},
      {"plain fields",
       [](WrenfallConfig& c) {
         c.setBlockMonitorEnable(true);
         c.setBlockMonitorTimeout(1.5);
         c.setSymbolicateInProcessEnable(false);
         c.setIgnoreCallSigaltstackFunctionFailed(false);
         c.setDeviceIdentifier(std::string("dev-1"));
         c.setExcludeModuleFilter(std::vector<std::string>{"libc.so.6"});
       },
       [](const WFSDKConfig& s, const WrenfallConfig&) {
         EXPECT_TRUE(s.monitorEnabled());
         EXPECT_EQ(s.monitorTimeout(), 1.5);
         EXPECT_FALSE(s.symbolicateInProcessEnable());
         EXPECT_FALSE(s.ignoreCallSigaltstackFunctionFailed());
         EXPECT_EQ(s.deviceIdentifier(), "dev-1");
         EXPECT_EQ(s.excludeModuleFilter(), std::vector<std::string>{"libc.so.6"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both resets are needed before each case: stored values and the start flag would otherwise
    // carry over from the case before, and the flag check at the end would prove nothing.
    wf_core_test::clearPersistentState();
    WFResetPublicInterfaceForTesting();
    WrenfallConfig config;
    c.set(config);
    Wrenfall::startWithAppId(std::string("1234567890"), &config);
    ASSERT_TRUE(manager().isStarted());
    // config() is dereferenced for the check, so a missing one has to stop the test here.
    ASSERT_TRUE(manager().config());
    c.check(*manager().config(), config);
    EXPECT_EQ(g_SdkManagerInitilized.load(), 1);
  }
}

TEST_F(WrenfallTest, Start_InfoJsonFillsWhatTheGameLeftOut) {
  platform::testing::FakeMainBundle bundle(WFValue{{"WrenfallAppIDString", "abc"},
                                                   {"WrenfallAppChannelString", "steam"},
                                                   {"WrenfallAppVersionString", ""},
                                                   {"WrenfallDebugEnable", true}});
  WrenfallConfig config;
  // No id is passed, so it has to come from the bundle, which must stay alive across the start.
  Wrenfall::startWithAppId(std::nullopt, &config);
  ASSERT_TRUE(manager().isStarted());
  // The id that was used is read back from the storage, where the start leaves it under this key.
  EXPECT_EQ(WFStorager::sharedInstance().fetchStringForKey(WFTemporaryValueAppId), "abc");
  EXPECT_TRUE(printed("[Wrenfall][Info] Info.plist appid:abc"));
  EXPECT_EQ(config.channel(), "steam");        // written back
  EXPECT_EQ(config.version(), std::nullopt);   // an empty text does not count
  EXPECT_TRUE(config.debugMode());
  EXPECT_TRUE(manager().config()->debugMode());
  EXPECT_EQ(manager().config()->channel(), "steam");
  // Leaves debug logging off for later tests in this process, after a start with debug mode on.
  WFConstants::enableDebugLog(false);
}

TEST_F(WrenfallTest, StartWithConfig_TakesTheInfoJsonId) {
  platform::testing::FakeMainBundle bundle(WFValue{{"WrenfallAppIDString", "from-info"}});
  Wrenfall::startWithConfig(&config_);
  EXPECT_TRUE(manager().isStarted());
  EXPECT_EQ(WFStorager::sharedInstance().fetchStringForKey(WFTemporaryValueAppId), "from-info");
}

TEST_F(WrenfallTest, Reports_IgnoredBeforeTheStart) {
  // The start flag is still 0, so these three reports must be dropped, and the getters below
  // return no value.
  reportLua();
  platform::Error error;
  Wrenfall::reportError(&error);
  Wrenfall::reportLogInfo(std::string("n"), std::string("m"));
  EXPECT_EQ(sink_->count(), 0u);
  EXPECT_EQ(Wrenfall::getCrashUUID(), std::nullopt);
  EXPECT_TRUE(printed(" Wrenfall is not initilized, can not call getCrashUUID"));
  EXPECT_EQ(Wrenfall::wrenfallSessionId(), std::nullopt);
}

TEST_F(WrenfallTest, Reports_ReachTheHandlerAfterTheStart) {
  start();
  reportLua();
  reportLua(std::string());  // empty name
  drain();
  ASSERT_EQ(sink_->count(), 2u);
  const auto calls = sink_->calls();
  // The category shows up in the record type: 6 was passed and "106" arrives.
  EXPECT_EQ(calls[0].record->type(), "106");
  EXPECT_EQ(calls[0].record->expname(), "LuaError");
  EXPECT_EQ(calls[0].record->usermap().at("k"), "v");
  // An empty name does not drop the report; it is replaced by this default.
  EXPECT_EQ(calls[1].record->expname(), "CustomException");
}

TEST_F(WrenfallTest, RefusedStart_StillCountsAsStarted) {
  Wrenfall::startWithAppId(std::string("x"), &config_);  // too short: refused
  EXPECT_FALSE(manager().isStarted());
  // The flag tells that a start call returned, not that it was accepted, so it is 1 while
  // isStarted() is false. Calls guarded by the flag therefore work, as getCrashUUID shows next.
  EXPECT_EQ(g_SdkManagerInitilized.load(), 1);
  WFGlobalVar::sharedManager().setCrashUuid(std::string("uuid-1"));
  EXPECT_EQ(Wrenfall::getCrashUUID(), "uuid-1");
  // The id sits in a shared object and would still be there for the next test.
  WFGlobalVar::sharedManager().setCrashUuid(std::nullopt);
}

TEST_F(WrenfallTest, Reports_JSONTextLimit) {
  start();
  // {"k":"xxx..."} of exactly 1048576 characters passes; one more is replaced.
  const std::string exact = "{\"k\":\"" + std::string(1048576 - 8, 'x') + "\"}";
  // The frame around the x characters takes 8: six before them and two after. So 1048568 of them
  // make exactly 1048576, and the longer text has 1048577.
  ASSERT_EQ(exact.size(), 1048576u);
  const std::string over = "{\"k\":\"" + std::string(1048576 - 7, 'x') + "\"}";
  for (const std::string* json : {&exact, &over}) {
    Wrenfall::reportExceptionWithCategoryExtraInfoJSONString(4, std::string("n"), std::string("r"),
                                                             std::vector<std::string>{"l"}, *json, false, 0,
                                                             std::nullopt);
  }
  drain();
  ASSERT_EQ(sink_->count(), 2u);
  EXPECT_EQ(sink_->calls()[0].record->usermap().at("k").size(), 1048576u - 8);
  // Going over the limit costs the extra info, not the report: the second record arrives with an
  // empty user map.
  EXPECT_TRUE(sink_->calls()[1].record->usermap().empty());
  EXPECT_TRUE(printed(" Extra info over limit! (1MB) Will not upload it."));
}

TEST_F(WrenfallTest, Reports_OptionForms) {
  start();
  const std::vector<std::string> stack{"l"};
  Wrenfall::reportExceptionWithCategory(4, std::string("a"), std::nullopt, stack, std::nullopt, false, 0,
                                        std::nullopt);
  Wrenfall::reportExceptionWithCategory(4, std::string("b"), std::nullopt, stack, std::nullopt, false, 0,
                                        std::nullopt, 7u);
  Wrenfall::reportExceptionWithCategory(4, std::string("c"), std::nullopt, stack, std::nullopt, false, 0,
                                        std::nullopt, 7u, false);
  drain();
  ASSERT_EQ(sink_->count(), 3u);
  const auto calls = sink_->calls();
  EXPECT_TRUE(calls[0].record->valuemap().empty());
  // The option is recorded when a value is given and the last argument is left out. Without a
  // value, or with false after the 7, the value map stays empty.
  EXPECT_EQ(calls[1].record->valuemap().at("option"), "7");
  EXPECT_TRUE(calls[2].record->valuemap().empty());
}

TEST_F(WrenfallTest, Reports_RateLimitAppliesToTheGeneralCallsOnly) {
  start();
  // An hour between uploads, so the second of two back-to-back reports surely falls within the
  // interval.
  manager().config()->setErrorUploadFrequencyControlInterval(3600);
  reportLua();
  reportLua();  // within the interval
  Wrenfall::reportJankWithName(std::string("jank"), std::string("frame 80 ms"), std::nullopt, std::nullopt, 0,
                               std::nullopt);
  drain();
  // Three calls give two records: the second Lua report is held back, while the jank report passes
  // although it comes just as soon.
  ASSERT_EQ(sink_->count(), 2u);
  EXPECT_EQ(sink_->calls()[1].record->type(), "140");
  EXPECT_EQ(sink_->calls()[1].record->valuemap().at("useOption"), "1");
}

TEST_F(WrenfallTest, DirectReports_PlatformExceptionAndError) {
  start();
  platform::Exception exception("NSRangeException", "index 3 beyond bounds");
  Wrenfall::reportException(&exception);
  // Waiting here before the next report fixes the order, so that calls[0] is the exception and
  // calls[1] the error.
  ASSERT_TRUE(sink_->waitForCount(1));
  platform::Error error;
  error.domain = "Save";
  error.code = 5;
  Wrenfall::reportError(&error);
  ASSERT_TRUE(sink_->waitForCount(2));
  const auto calls = sink_->calls();
  EXPECT_EQ(calls[0].record->type(), "102");
  EXPECT_EQ(calls[0].record->expname(), "NSRangeException");
  EXPECT_EQ(calls[1].record->type(), "102");
  // The name is built from domain and code: "Save" and 5 give "NSError(Save:5)".
  EXPECT_EQ(calls[1].record->expname(), "NSError(Save:5)");
  // No admission checks: a switched-off intake does not stop them.
  WFUserErrorSettings::shared().setReportEnable(false);
  Wrenfall::reportError(&error);
  EXPECT_TRUE(sink_->waitForCount(3));
}

TEST_F(WrenfallTest, ServerUrl_InvalidIsAnError) {
  // Nothing is started in this test, so each call has to refuse by printing its own line. The
  // address fails for being empty, the other two for coming before the start.
  Wrenfall::setServerUrl(std::string());
  EXPECT_TRUE(printed(" Invalid param of setServerUrl method, url: "));
  Wrenfall::reregisterCrashHandler();
  EXPECT_TRUE(printed(" Wrenfall is not initilized, can not call reregisterCrashHandler"));
  Wrenfall::enableMallocLogger(true, true);
  EXPECT_TRUE(printed("[Wrenfall] Warning: enableMallocLogger called before SDK initialization, ignored."));
}

TEST_F(WrenfallTest, ExceptionType_FromEngineLanguageName) {
  start();
  // Custom names are numbered, and the limit is set to 10 so that 7 lies within it: "custom_7"
  // then gives 27. A name that is not recognised, such as "cocoa", gives 0.
  manager().config()->setMaxCustomErrorTypes(10);
  EXPECT_EQ(Wrenfall::getExceptionType(std::string("Unity")), 4);
  EXPECT_EQ(Wrenfall::getExceptionType(std::string("custom_7")), 27);
  EXPECT_EQ(Wrenfall::getExceptionType(std::string("cocoa")), 0);
}

}  // namespace
