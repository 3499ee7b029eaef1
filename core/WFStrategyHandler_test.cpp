/*
 * Checks what applying a strategy leaves behind, by reading the configuration, the process-wide
 * switches and the recording fake services afterwards. Most value-map keys go through one table
 * that runs each key absent, present and unreadable; behaviour that depends on several keys or on
 * repeated applications has its own test. The fixture clears the shared state and makes a fresh
 * configuration first, because the settings and the once-only tokens live as long as the process.
 * Within one test, consecutive applications share the configuration, and several tests depend on
 * that to tell kept values from rewritten ones.
 */
#include "core/WFStrategyHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/WFStartGuard.h"
#include "core/WFUserErrorSettings.h"
#include "core/testing/core_test_support.h"
#include "core/testing/fake_services.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFStorager.h"
#include "platform/system_info.h"
#include "platform/user_defaults.h"
#include "report/VessaSerializer.h"

namespace {

using wf_core_test::fakeServices;

// Sets just the enable flag and the value map; the addresses, security texts and event numbers
// stay unset, so tests that need those start from defaultStrategy instead.
WFPBMvtStrategy strategyWith(const std::map<std::string, std::string>& values, bool enable = true) {
  WFPBMvtStrategy s;
  s.set_enable(enable);
  for (const auto& [k, v] : values) (*s.mutable_valuemap())[k] = v;
  return s;
}

class WFStrategyHandlerTest : public ::testing::Test {
 protected:
  // These helpers must also leave the once-only steps unspent: the default-strategy test expects
  // exactly one detector start, whichever tests ran before it in the same process.
  void SetUp() override {
    wf_core_test::clearPersistentState();
    wf_core_test::resetFakeServices();
    config_ = std::make_shared<WFSDKConfig>();
  }

  // Local is the default, which keeps the text backtrace step out of play unless a test passes
  // false explicitly.
  void apply(const std::map<std::string, std::string>& values, bool local = true, bool enable = true) {
    WFStrategyHandler::applyStrategy(strategyWith(values, enable), local, config_);
  }

  // Kept across apply calls within a test, so a second application sees what the first one wrote.
  std::shared_ptr<WFSDKConfig> config_;
};

// Pins the fields that the rest of the SDK starts from when no stored strategy exists, including
// the empty value map, on which the absent values in the key table rest.
TEST_F(WFStrategyHandlerTest, DefaultStrategy_CarriesTheBuildsCipherKey) {
  const WFPBMvtStrategy s = WFStrategyHandler::defaultStrategy();
  EXPECT_TRUE(s.enable());
  EXPECT_TRUE(s.enableuserinfo());
  EXPECT_TRUE(s.enablequery());
  EXPECT_EQ(s.strategylastupdatetime(), 0);
  EXPECT_EQ(s.eventrecordcount(), 0);
  EXPECT_EQ(s.eventtimeinterval(), 60);
  EXPECT_TRUE(s.valuemap().empty());
  const std::string url = WFConstants::defaultTLSRequestUrl();
  // All four fields carry the same address, so it is compared in a loop over pointers, which
  // avoids copying the strings.
  for (const std::string* field : {&s.url(), &s.expurl(), &s.httpsurl(), &s.httpsexpurl()}) EXPECT_EQ(*field, url);
  // One place for the key: the one the report pipeline deciphers with.
  EXPECT_EQ(s.security().encpubkey(), VessaSerializer::strategyKey());
  // Eight characters, without the terminating zero that the build-time check counts as a ninth.
  EXPECT_EQ(s.security().enckey().size(), 8u);
}

// Looks for the real key texts in the output instead of comparing the whole line, so that new
// fields in the message do not break the test.
TEST_F(WFStrategyHandlerTest, RedactedDescription_HidesTheSecurityKeys) {
  const WFPBMvtStrategy s = WFStrategyHandler::defaultStrategy();
  const std::string text = WFStrategyHandler::redactedDescription(s);
  EXPECT_EQ(text.find(std::string(VessaSerializer::strategyKey())), std::string::npos) << text;
  EXPECT_EQ(text.find(s.security().enckey()), std::string::npos) << text;
  // These last two checks rule out an empty result and the "(strategy)" fallback, which would also
  // contain no key: the mask must be visible and an ordinary field must still be printed.
  EXPECT_NE(text.find("redacted"), std::string::npos) << text;
  EXPECT_NE(text.find("eventTimeInterval: 60"), std::string::npos) << text;
}

// One row per value-map key: what the key gives when absent, with a number
// (or switch) text, and with a text that is no number. `before` sets a
// distinct value first where the row keeps the current one.
struct KeyCase {
  // Doubles as the trace label, so a failure names the key and the variant.
  const char* key;
  // Returns int64_t so that switches, numbers and sizes fit in one table. Rows whose value lives
  // in a singleton or an atomic ignore the argument.
  std::function<int64_t(const WFSDKConfig&)> read;
  int64_t absent;
  // Must not be "abc": the test recognises the unreadable variant by that text and would then
  // expect the wrong column.
  const char* present;
  int64_t whenPresent;
  // For a number row this is usually 0 even where the default is not, as with the 4096 of
  // IOS_KEY_SYSTEM_LOG_MAX_SIZE. For a switch it is the default handed to the reader, so
  // IOS_KEY_ENABLE_USERINFO_LITE expects 1.
  int64_t whenNotANumber;
  // The default initializer lets most rows leave this out; an empty function is skipped by the
  // test.
  std::function<void(WFSDKConfig&)> before = nullptr;
};

// The TCP choice is stored in the user defaults, not in the configuration. The unused parameter is
// there only to fit the read signature.
int64_t userDefaultTcp(const WFSDKConfig&) { return platform::UserDefaults::standard().integerForKey(WFAvoidUseTcpKey); }

// Some rows choose their present text to hit a boundary. The attachment timeout passes "-5"
// through because only 0 is replaced, the dump code size turns "-5" into 128, and the frequency
// control clamps "-3" to 0. The size threshold shows the unit change, "100" KiB to 102400 bytes.
// The TCP row starts from 5 and expects it to survive "abc", because only 1 and 2 are written.
const KeyCase kKeyCases[] = {
    {"IOS_KEY_CALLBACK_TYPE", [](const WFSDKConfig& c) { return c.callbackFlags(); }, 0x1234, "7", 7, 0,
     [](WFSDKConfig& c) { c.setCallbackFlags(0x1234); }},
    {"IOS_KEY_CRASH_UPLOAD_ATTACHMENT_SIZE", [](const WFSDKConfig& c) { return c.zmoUploadMaxSize(); }, 20, "7", 7, 20},
    {"IOS_KEY_CRASH_UPLOAD_ATTACHMENT_ORIGINE_SIZE", [](const WFSDKConfig& c) { return c.zmoUploadMaxOrigineSize(); },
     20, "0", 20, 20},
    {"IOS_KEY_CRASH_UPLOAD_IS_TRUNCATE_ATTACHMENT", [](const WFSDKConfig& c) { return c.zmoTruncateUserSrcSubData(); },
     0, "1", 1, 0},
    {"IOS_KEY_CRASH_UPLOAD_ATTACHMENT_BLOCK_SIZE", [](const WFSDKConfig& c) { return c.zmoUploadBlockSize(); }, 1, "7",
     7, 1},
    {"IOS_KEY_CRASH_UPLOAD_ATTACHMENT_NETWORK_TYPE", [](const WFSDKConfig& c) { return c.zmoUploadNetworkType(); }, 0,
     "7", 7, 0},
    {"IOS_KEY_CRASH_UPLOAD_ATTACHMENT_TIMEOUT", [](const WFSDKConfig& c) { return c.zmoUploadTimeout(); }, 15, "-5", -5,
     15},
    {"IOS_KEY_ENABLE_CRASH_UPLOAD_ATTACHMENT",
     [](const WFSDKConfig& c) { return c.uploadUserAttchmeentFileEnabled(); }, 1, "0", 0, 0,
     [](WFSDKConfig& c) { c.setUploadUserAttchmeentFileEnabled(true); }},
    {"IOS_KEY_EABLE_UESER_REPORT_NEW_STRATEGY_HIGH_PRERFORMANCE",
     [](const WFSDKConfig& c) { return c.userErrorReportHighPerformace(); }, 1, "0", 0, 0},
    {"IOS_KEY_EABLE_UESER_REPORT_NEW_STRATEGY", [](const WFSDKConfig& c) { return c.userErrorReportNewStrategy(); }, 1,
     "0", 0, 0, [](WFSDKConfig& c) { c.setUserErrorReportNewStrategy(true); }},
    {"IOS_KEY_EABLE_UESER_REPORT_LOG_INTERFACE", [](const WFSDKConfig& c) { return c.reportUserLogInterfaceEnable(); },
     1, "0", 0, 0},
    {"IOS_KEY_ENABLE_DUMP_EXCEPTION_THREAD", [](const WFSDKConfig& c) { return c.dumpExceptionThreadStack(); }, 0, "1",
     1, 0},
    {"IOS_KEY_ENABLE_SERVER_SYMBOLICATE", [](const WFSDKConfig& c) { return c.serverSymbolicate(); }, 0, "true", 1, 0},
    {"IOS_KEY_STUCK_REPORT_REGISTER_ENABLE", [](const WFSDKConfig& c) { return c.stuckReportRegisterEnable(); }, 0,
     "yes", 1, 0},
    {"B29", [](const WFSDKConfig& c) { return c.mmapEnabled(); }, 0, "1", 1, 0},
    {"IOS_KEY_VALUE_PERSISTENCE_MMAP_IMP_ENABLE", [](const WFSDKConfig& c) { return c.mmapKetValuePersistenceEnabled(); },
     0, "1", 1, 0},
    {"IOS_KEY_VALUE_PERSISTENCE_MMAP_IMP_V2_ENABLE",
     [](const WFSDKConfig& c) { return c.mmapKetValuePersistenceV2Enabled(); }, 0, "1", 1, 0},
    {"IOS_KEY_ALLOC_LOGGER_NORMAL_EXCEPTION_ENABLE",
     [](const WFSDKConfig& c) { return c.alllocLoggerWithNormalExceptionEnable(); }, 0, "1", 1, 0},
    {"IOS_KEY_ALLOC_LOGGER_VM_ENABLE", [](const WFSDKConfig& c) { return c.allocLoggerVMTraceEnabled(); }, 0, "1", 1, 0},
    {"IOS_KEY_ALLOC_LOGGER_SIZE_THRESHOLD_VALUE_KB",
     [](const WFSDKConfig&) { return static_cast<int64_t>(wf_allocLoggerSizeThresholdValue.load()); }, 52428800, "100",
     102400, 0},
    {"IOS_KEY_ALLOC_LOGGER_BACKTRACE_ELEMENT_COUNT",
     [](const WFSDKConfig&) { return wf_allocLoggerElementCount.load(); }, 10, "7", 7, 0},
    {"IOS_KEY_VM_MAX_INTERSPACE_ENABLE", [](const WFSDKConfig& c) { return c.vmMaxIntersapceEnable(); }, 0, "1", 1, 0},
    {"IOS_KEY_USER_ERROR_REPORT_ENABLE",
     [](const WFSDKConfig&) { return static_cast<int64_t>(WFUserErrorSettings::shared().reportEnable()); }, 1, "0", 0, 1},
    {"IOS_KEY_UPLOAD_ERROR_DROP_THRESHOLD",
     [](const WFSDKConfig&) { return static_cast<int64_t>(WFUserErrorSettings::shared().dropThreshold()); }, 0, "7", 7,
     0},
    {"IOS_KEY_UPLOAD_ERROR_STACK_HASH_MAP_SIZE",
     [](const WFSDKConfig&) { return WFUserErrorSettings::shared().stackHashMapSize(); }, 200, "7", 7, 0},
    {"IOS_KEY_UPLOAD_ERROR_MAX_WAIT_NUM", [](const WFSDKConfig&) { return WFUserErrorSettings::shared().maxWaitNum(); },
     1000, "7", 7, 0},
    {"IOS_KEY_ENABLE_REPORT_SYSTEM_LOG", [](const WFSDKConfig& c) { return c.enableReprotSystemLog(); }, 0, "1", 1, 0},
    {"IOS_KEY_SYSTEM_LOG_MAX_SIZE", [](const WFSDKConfig& c) { return c.reportSystemLogMaxSize(); }, 4096, "7", 7, 0},
    {"IOS_KEY_MAX_CUSTOM_ERROR_TYPES", [](const WFSDKConfig& c) { return c.maxCustomErrorTypes(); }, 10, "7", 7, 0},
    {"IOS_KEY_USE_TCP", userDefaultTcp, 5, "2", 2, 5,
     [](WFSDKConfig&) { platform::UserDefaults::standard().setObject(int64_t{5}, WFAvoidUseTcpKey); }},
    {"IOS_KEY_IS_ENABLE_ERROR_UPLOAD_ATTACHMENT", [](const WFSDKConfig& c) { return c.enableErrorUploadAttachment(); }, 0,
     "1", 1, 0},
    {"IOS_KEY_ERROR_UPLOAD_ATTACHMENT_INTERVAL", [](const WFSDKConfig& c) { return c.errorUploadAttachmentInterval(); },
     60, "7", 7, 0},
    {"IOS_KEY_ENABLE_ERROR_UPLOAD_FREQUENCY_CONTROL",
     [](const WFSDKConfig& c) { return c.errorUploadFrequencyControlInterval(); }, 0, "-3", 0, 0},
    {"IOS_KEY_REPORT_LIBS_ON_ERROR_ENABLE", [](const WFSDKConfig& c) { return c.reportLibsOnError(); }, 0, "1", 1, 0},
    {"IOS_KEY_REPORT_UNITY_FRAMEWORK_ON_ERROR_ENABLE",
     [](const WFSDKConfig& c) { return c.reportUnityFrameworkOnError(); }, 0, "1", 1, 0},
    {"IOS_KEY_IS_ENABLE_OOM_UPLOAD_ATTACHMENT", [](const WFSDKConfig& c) { return c.enableOomUploadAttachment(); }, 0,
     "1", 1, 0},
    {"IOS_KEY_ENABLE_USERINFO_LITE", [](const WFSDKConfig& c) { return c.enableUserInfoLite(); }, 1, "0", 0, 1},
    {"IOS_KEY_SYSTEM_LOG_HOOK_MAX_SIZE_KB",
     [](const WFSDKConfig&) { return WFGlobalVar::sharedManager().systenLogContentSizeMaxKB(); }, 128, "7", 7, 0},
    {"IOS_KEY_SYSTEM_LOG_HOOK_FOR_ERROR_ENABLE",
     [](const WFSDKConfig&) { return static_cast<int64_t>(WFGlobalVar::sharedManager().systemLogHookForErrorEnable()); },
     1, "0", 0, 1},
    {"IOS_KEY_JANK_REPORT_ENABLE", [](const WFSDKConfig& c) { return c.reportJankInterfaceEnable(); }, 0, "1", 1, 0,
     [](WFSDKConfig& c) { c.setReportJankInterfaceEnable(false); }},
    {"IOS_KEY_DUMP_TEXT_ENABLE",
     [](const WFSDKConfig&) { return static_cast<int64_t>(WFGlobalVar::sharedManager().dumpTextEnable()); }, 0, "1", 1,
     0},
    // A negative size would read as an enormous one at crash time.
    {"IOS_KEY_DUMP_TEXT_CODE_SIZE",
     [](const WFSDKConfig&) { return static_cast<int64_t>(WFGlobalVar::sharedManager().dumpTextCodeSize()); }, 128, "-5",
     128, 0},
    {"IOS_KEY_DUMP_TEXT_FRAME_SIZE",
     [](const WFSDKConfig&) { return static_cast<int64_t>(WFGlobalVar::sharedManager().dumpTextFrameSize()); }, 8, "7",
     7, 0},
    {"B28", [](const WFSDKConfig&) { return static_cast<int64_t>(g_wf_unexpectedTerminatingDetectionEnable.load()); }, 1,
     "0", 0, 1},
    {"IOS_KEY_OOM_LOGGER_ENABLE", [](const WFSDKConfig& c) { return c.oomLogDataEnable(); }, 0, "1", 1, 0},
    {"IOS_KEY_LUA_BACKTRACE_ENABLE", [](const WFSDKConfig&) { return static_cast<int64_t>(g_wf_lua_stack_enable.load()); },
     0, "1", 1, 0},
    {"IOS_KEY_MALLOC_BLOCK_MMAP_DUMP_ENABLE",
     [](const WFSDKConfig&) { return static_cast<int64_t>(g_wf_malloc_block_mmap_dump_enable.load()); }, 0, "1", 1, 0},
    {"IOS_KEY_ENABLE_PROTECT_HANDLER",
     [](const WFSDKConfig&) { return static_cast<int64_t>(WFGlobalVar::sharedManager().enableProtectHandler()); }, 1,
     "0", 0, 1},
    {"IOS_KEY_SCREENSHOT_ENABLE", [](const WFSDKConfig& c) { return c.screenshotEnable(); }, 1, "0", 0, 0,
     [](WFSDKConfig& c) { c.setScreenshotEnable(true); }},
    {"IOS_KEY_SCREENSHOT_QUALITY", [](const WFSDKConfig& c) { return c.screenshotQuality(); }, 100, "7", 7, 0},
    {"IOS_KEY_BLOCK_OTHER_THREAD_CRASH_ENABLE",
     [](const WFSDKConfig&) { return static_cast<int64_t>(g_wf_block_other_thread_crash_enable.load()); }, 1, "0", 0, 0,
     [](WFSDKConfig&) { g_wf_block_other_thread_crash_enable.store(true); }},
    {"IOS_KEY_ENABLE_SECONDARY_CRASH_REPORT",
     [](const WFSDKConfig&) { return static_cast<int64_t>(g_wf_enable_secondary_crash_report.load()); }, 1, "0", 0, 0,
     [](WFSDKConfig&) { g_wf_enable_secondary_crash_report.store(true); }},
    {"IOS_KEY_IS_PERSIST_EXCEPTION_DATA_BEFORE_CALLBACK",
     [](const WFSDKConfig& c) { return c.persistExceptionDataBeforeCallback(); }, 0, "1", 1, 0},
    {"IOS_KEY_TID_TYPE", [](const WFSDKConfig& c) { return c.tidType(); }, 9, "7", 7, 0,
     [](WFSDKConfig& c) { c.setTidType(9); }},
    {"IOS_KEY_MERGE_REPORT_EXCEPTION_EXTRA_INTO_USER_KV",
     [](const WFSDKConfig& c) { return c.mergeReportExceptionExtraInfoIntoUserKVEnable(); }, 1, "0", 0, 1,
     [](WFSDKConfig& c) { c.setMergeReportExceptionExtraInfoIntoUserKVEnable(true); }},
};

// Each key is applied alone in the map, so a result cannot come from a neighbouring row. Every
// variant starts afresh, which makes the order of the rows and variants irrelevant.
TEST_F(WFStrategyHandlerTest, ValueMapKeys_AbsentPresentAndNotANumber) {
  for (const KeyCase& c : kKeyCases) {
    const std::pair<const char*, std::optional<std::string>> variants[] = {
        {"absent", std::nullopt}, {"present", std::string(c.present)}, {"not a number", std::string("abc")}};
    for (const auto& [variant, text] : variants) {
      SCOPED_TRACE(std::string(c.key) + ", " + variant);
      // Without clearing here, the "7" stored by the present variant could still be in a singleton
      // when the next one runs, and rows that keep the current value would report it.
      wf_core_test::clearPersistentState();
      config_ = std::make_shared<WFSDKConfig>();
      // Has to come after the clearing and the new configuration, since either could discard the
      // value it sets.
      if (c.before) c.before(*config_);
      std::map<std::string, std::string> values;
      // Absent means that the map has no entry at all, which the code tells apart from a present
      // text through has().
      if (text) values[c.key] = *text;
      apply(values);
      // Picks the column by variant: no text means absent, "abc" means unreadable, and any other
      // text is the row's own present value.
      const int64_t expected = !text ? c.absent : *text == "abc" ? c.whenNotANumber : c.whenPresent;
      EXPECT_EQ(c.read(*config_), expected);
    }
  }
}

// Contrasts three ways of treating a semicolon. The filter key is kept whole, the types turn the
// empty piece in "21;;22" into 0, and the names drop their empty pieces, leaving Timeout and Lua
// in the given order.
TEST_F(WFStrategyHandlerTest, TextRows_KeptAsGivenOrSplit) {
  apply({{"IOS_KEY_SYSTEM_LOG_FILTER_KEY", "secret;token"},
         {"IOS_KEY_NO_MERGING_ERROR_TYPES", "21;;22"},
         {"IOS_KEY_NO_MERGING_ERROR_NAMES", ";Timeout;;Lua;"}});
  EXPECT_EQ(config_->reprotSystemLogFilterKey(), "secret;token");
  EXPECT_EQ(WFGlobalVar::sharedManager().noMergingErrorTypes(), (std::set<int64_t>{21, 0, 22}));
  EXPECT_EQ(WFGlobalVar::sharedManager().noMergingErrorNames(), (std::vector<std::string>{"Timeout", "Lua"}));

  // An empty map on the same configuration shows which rows reset themselves: the filter key goes
  // back to nullopt, while the types from the first application remain.
  apply({});
  EXPECT_EQ(config_->reprotSystemLogFilterKey(), std::nullopt);
  // Only set when present.
  EXPECT_EQ(WFGlobalVar::sharedManager().noMergingErrorTypes(), (std::set<int64_t>{21, 0, 22}));
}

// Walks through off, on without a footprint, on with a footprint, and finally the API override,
// all on one configuration.
TEST_F(WFStrategyHandlerTest, AllocationLogger_FootprintOnlyWhenOnAndTheApiOverridesTheStrategy) {
  // A marker that is neither the 7 from the strategy nor half the memory, so finding it again
  // proves that the row was skipped while the logger was off.
  config_->setAllocLoggerFootPrintThresholdValue(-1);
  apply({{"IOS_KEY_ALLOC_LOGGER_FOOTPRINT_THRESHOLD_VALUE_MB", "7"}});
  EXPECT_EQ(config_->allocLoggerFootPrintThresholdValue(), -1);
  EXPECT_FALSE(fakeServices().allocLoggerEnabled);
  EXPECT_EQ(fakeServices().vmTraceEnabled, false);

  // No footprint key this time, so the expected value is worked out from the machine's own memory
  // with the same shift as the code, and the test does not depend on where it runs.
  apply({{"IOS_KEY_ALLOC_LOGGER_ENABLE", "1"}, {"IOS_KEY_ALLOC_LOGGER_VM_ENABLE", "1"}});
  EXPECT_EQ(config_->allocLoggerFootPrintThresholdValue(), static_cast<int64_t>(platform::physicalMemory() >> 21));
  EXPECT_TRUE(fakeServices().allocLoggerEnabled);
  EXPECT_EQ(fakeServices().vmTraceEnabled, true);

  apply({{"IOS_KEY_ALLOC_LOGGER_ENABLE", "1"}, {"IOS_KEY_ALLOC_LOGGER_FOOTPRINT_THRESHOLD_VALUE_MB", "7"}});
  EXPECT_EQ(config_->allocLoggerFootPrintThresholdValue(), 7);

  // Switched off by the game's own call, whatever the strategy says.
  config_->setAllocLoggerApiOverride(true);
  // Both API values are the opposite of what the next strategy asks for, so each check can pass
  // only if the override won.
  config_->setAllocLoggerEnableByApi(false);
  config_->setAllocLoggerNormalExceptionByApi(true);
  apply({{"IOS_KEY_ALLOC_LOGGER_ENABLE", "1"}, {"IOS_KEY_ALLOC_LOGGER_NORMAL_EXCEPTION_ENABLE", "0"}});
  EXPECT_FALSE(fakeServices().allocLoggerEnabled);
  EXPECT_TRUE(config_->alllocLoggerWithNormalExceptionEnable());
}

// Each application rewrites all the hook flags, so the cases can follow one another without a
// reset in between.
TEST_F(WFStrategyHandlerTest, SystemLogHooks_LegacySwitchIsTheDefaultOfBoth) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    bool nslog;
    bool oslog;
  };
  // The third case matters most: the legacy switch is only a default, so one hook's own key can
  // bring it back and with it the combined flag. In the last case the legacy key is absent and
  // counts as on, so the os_log hook stays.
  const Case cases[] = {
      {"nothing", {}, true, true},
      {"legacy off", {{"IOS_KEY_SYSTEM_LOG_HOOK_ENAVLE", "0"}}, false, false},
      {"legacy off, os_log on",
       {{"IOS_KEY_SYSTEM_LOG_HOOK_ENAVLE", "0"}, {"IOS_KEY_SYSTEM_LOG_HOOK_OSLOG_ENABLE", "1"}},
       false,
       true},
      {"NSLog off", {{"IOS_KEY_SYSTEM_LOG_HOOK_NSLOG_ENABLE", "0"}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply(c.values);
    WFGlobalVar& g = WFGlobalVar::sharedManager();
    EXPECT_EQ(g.systemLogNSLogHookEnable(), c.nslog);
    EXPECT_EQ(g.systemLogOsLogHookEnable(), c.oslog);
    // The combined flag and the module state must both equal the "or" of the two hooks; a module
    // left running with both hooks off would fail here.
    EXPECT_EQ(g.systemLogHookEnable(), c.nslog || c.oslog);
    EXPECT_EQ(fakeServices().systemLogEnabled, c.nslog || c.oslog);
  }
}

// Covers the start without any server answer: the strategy is enabled, but each value comes from a
// row's fallback.
TEST_F(WFStrategyHandlerTest, DefaultStrategy_AppliedWithEveryKeyAbsent) {
  WFStrategyHandler::applyStrategy(WFStrategyHandler::defaultStrategy(), true, config_);
  const auto& f = fakeServices();
  // One start follows from the enable flag and from B28, which counts as true when absent.
  EXPECT_EQ(f.unexpectedExitEnables, 1);
  EXPECT_TRUE(f.memoryMonitorEnabled);
  // An absent interval reads as 0, which is below 401 and becomes 1000; an absent count of 0
  // becomes 30.
  EXPECT_EQ(f.dumpMemoryInterval, 1000.0);
  EXPECT_EQ(f.maxDumpMemoryCount, 30);
  EXPECT_FALSE(f.allocLoggerEnabled);
  EXPECT_FALSE(f.metricEnabled);
  EXPECT_TRUE(f.systemLogEnabled);
  EXPECT_TRUE(config_->enableUserInfoLite());
  EXPECT_TRUE(WFGlobalVar::sharedManager().enableProtectHandler());
  EXPECT_EQ(wf_allocLoggerSizeThresholdValue.load(), 52428800u);
  // Two conditions hold it back here: the dump switch is absent and the strategy is local.
  EXPECT_EQ(f.textBacktraceEnables, 0);
}

// Tests the monitor condition, enabled and either detection or the allocation logger, along with
// the lower limit of the sampling interval.
TEST_F(WFStrategyHandlerTest, Monitors_MemoryIntervalAndSwitches) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    bool enable;
    bool memory;
    // No value means that the interval was not handed to the monitor at all, as happens when it is
    // being disabled.
    std::optional<double> interval;
    bool metric;
  };
  // 400 and 401 sit on either side of the limit, so the first gives 1000 and the second is kept.
  // The two B28 cases differ only in the allocation logger, which alone is enough to bring the
  // memory monitor back.
  const Case cases[] = {
      {"400 ms", {{"IOS_KEY_DUMP_MEMPORY_INTERVAL_MS", "400"}}, true, true, 1000.0, false},
      {"401 ms", {{"IOS_KEY_DUMP_MEMPORY_INTERVAL_MS", "401"}, {"IOS_KEY_METRIC_KIT_EABLE", "1"}}, true, true, 401.0,
       true},
      {"no detection, no allocation logger", {{"B28", "0"}}, true, false, std::nullopt, false},
      {"allocation logger alone", {{"B28", "0"}, {"IOS_KEY_ALLOC_LOGGER_ENABLE", "1"}}, true, true, 1000.0, false},
      // The metric switch does not depend on the strategy's enable flag.
      {"strategy off", {{"IOS_KEY_ALLOC_LOGGER_ENABLE", "1"}, {"IOS_KEY_METRIC_KIT_EABLE", "1"}}, false, false,
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the recorded calls before each case; otherwise the interval from an earlier case
    // would hide that none was set in this one.
    wf_core_test::resetFakeServices();
    apply(c.values, true, c.enable);
    EXPECT_EQ(fakeServices().memoryMonitorEnabled, c.memory);
    EXPECT_EQ(fakeServices().dumpMemoryInterval, c.interval);
    EXPECT_EQ(fakeServices().metricEnabled, c.metric);
    // The disabled case asks for the allocation logger in its map, so it can be off here only
    // because of the enable flag.
    if (!c.enable) {
      EXPECT_FALSE(fakeServices().allocLoggerEnabled);
    }
  }
}

// The first application has detection off, yet it uses up the token. The second would allow the
// detector, since an absent B28 counts as true, but it comes too late, and the count stays 0.
TEST_F(WFStrategyHandlerTest, OnceSteps_DetectorOnlyAtTheFirstApplication) {
  apply({{"B28", "0"}});
  apply({});
  EXPECT_EQ(fakeServices().unexpectedExitEnables, 0);

  // With the token free again, the first of the next two applications starts the detector and the
  // second does not, so the count is 1 and not 2.
  WFStrategyHandler::resetForTesting();
  apply({});
  apply({});
  EXPECT_EQ(fakeServices().unexpectedExitEnables, 1);
  // A later strategy switching detection off leaves the detector as it is,
  // but the memory monitor follows it.
  apply({{"B28", "0"}});
  EXPECT_EQ(fakeServices().unexpectedExitEnables, 1);
  EXPECT_FALSE(fakeServices().memoryMonitorEnabled);
}

// Follows the token through four applications. The first is local and the second lacks the dump
// switch, so neither spends it; the third does, and the fourth finds it taken.
TEST_F(WFStrategyHandlerTest, OnceSteps_TextBacktraceWaitsForTheFirstServerStrategyWithTheSwitch) {
  const std::map<std::string, std::string> dump = {{"IOS_KEY_MALLOC_BLOCK_MMAP_DUMP_ENABLE", "1"},
                                                   {"IOS_KEY_MALLOC_BLOCK_MMAP_LOCAL_PARSE_ENABLE", "1"}};
  // Saved before the step runs, because the header values are collected at that moment.
  WFStorager::sharedInstance().saveValue(std::string("1234567890"), WFTemporaryValueAppId);
  apply(dump, /*local=*/true);
  apply({}, /*local=*/false);
  EXPECT_EQ(fakeServices().textBacktraceEnables, 0);

  // The count of 1 after two identical server strategies also shows that the earlier two left the
  // token unspent.
  apply(dump, /*local=*/false);
  apply(dump, /*local=*/false);
  EXPECT_EQ(fakeServices().textBacktraceEnables, 1);
  // The local-parse key travels from the strategy to the service as the argument of enable, which
  // is the only place it is used.
  EXPECT_EQ(fakeServices().textBacktraceLocalParse, true);
  EXPECT_EQ(fakeServices().backtraceFilesOpened, 1);
  ASSERT_TRUE(fakeServices().mallocBlockBaseInfo);
  EXPECT_EQ(fakeServices().mallocBlockBaseInfo->appId, "1234567890");
  // The textual form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(fakeServices().mallocBlockBaseInfo->expuid.size(), 36u);
}

// These keys are handled by userErrorProcessInStart, which applyStrategy calls each time but which
// takes its values once.
TEST_F(WFStrategyHandlerTest, UserErrorSettings_TakenFromTheFirstStrategyOnly) {
  apply({{"IOS_KEY_EXCEPTION_CALLBACK_TIMEOUT", "3"},
         {"IOS_KEY_CRASH_FILTER", "ignored"},
         {"IOS_KEY_UPLOAD_ERROR_DISABLE_TYPE", "4;x;6"},
         {"IOS_KEY_UPLOAD_ERROR_HASH_FLUSH_INTERVAL", "2"},
         {"IOS_KEY_MERGE_IMPROVE", "1"},
         {"IOS_KEY_UPLOAD_ERROR_MAP_FLUSH_INTERVAL", "9"}});
  // The units differ between keys: the callback timeout "3" is kept as 3000 and the hash flush
  // interval "2" as 2000, while the map flush interval "9" stays 9. In the disable list "4;x;6"
  // the unreadable piece becomes type 0.
  EXPECT_EQ(config_->exceptionCallbackTimeout(), 3000);
  EXPECT_EQ(config_->userErrorReportFilterKey(), "ignored");
  EXPECT_EQ(config_->userErrorReportFilterRegularKey(), std::nullopt);
  EXPECT_EQ(WFGlobalVar::sharedManager().userErrorReportCategoryDisableSet(), (std::set<int64_t>{4, 0, 6}));
  WFUserErrorSettings& s = WFUserErrorSettings::shared();
  EXPECT_EQ(s.hashFlushInterval(), 2000u);
  EXPECT_TRUE(s.mergeEnable());
  EXPECT_EQ(s.mapFlushInterval(), 9u);

  // Both keys now carry other values on the same configuration, so the old results can remain only
  // if the second strategy was not taken.
  apply({{"IOS_KEY_EXCEPTION_CALLBACK_TIMEOUT", "5"}, {"IOS_KEY_MERGE_IMPROVE", "0"}});
  EXPECT_EQ(config_->exceptionCallbackTimeout(), 3000);
  EXPECT_TRUE(s.mergeEnable());
}

// Needs no fixture, because the function works on its arguments alone and touches no shared state.
TEST(WFStrategyHandlerURLs, KeepValidURLs_ReplacesWhatIsNoAddress) {
  WFPBMvtStrategy current;
  current.set_url("http://a");
  current.set_expurl("http://b");
  current.set_httpsurl("https://c");
  current.set_httpsexpurl("https://d");
  WFPBMvtStrategy incoming;
  // Each field tests a different case: a foreign scheme is refused, https passes the looser "http"
  // check, plain http fails the stricter one, and an empty text fails too.
  incoming.set_url("ftp://x");
  incoming.set_expurl("https://y");
  incoming.set_httpsurl("http://z");
  incoming.set_httpsexpurl("");
  incoming.set_enable(true);

  const WFPBMvtStrategy fixed = WFStrategyHandler::strategyKeepingValidURLs(incoming, &current);
  EXPECT_EQ(fixed.url(), "http://a");
  EXPECT_EQ(fixed.expurl(), "https://y");
  EXPECT_EQ(fixed.httpsurl(), "https://c");
  EXPECT_EQ(fixed.httpsexpurl(), "https://d");
  // Fields other than the addresses must come from the incoming strategy; current never sets this
  // flag, so true can come only from there.
  EXPECT_TRUE(fixed.enable());

  // Without a current strategy, a refused address becomes empty instead of being kept.
  EXPECT_EQ(WFStrategyHandler::strategyKeepingValidURLs(incoming, nullptr).url(), "");
}

}  // namespace
