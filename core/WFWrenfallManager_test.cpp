/*
 * Drives the shared manager through starts, refused starts, stops, strategy changes and the
 * game-facing setters, then checks what ended up in the store, the user defaults, the
 * configuration and the fake services. Most tests use a fixture that clears the stored state and
 * the fakes first, since all of these are process-wide. Changes to the stored strategy arrive
 * through a queue and need drainStore before they can be checked, while a posted strategy
 * notification is checked straight away. The last two tests need no fixture: one runs in a fresh
 * child process, the other exercises a static function.
 */
#include "core/WFWrenfallManager.h"

#include <gtest/gtest.h>

#include <google/protobuf/timestamp.pb.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/WFRuntimeInterfaceForHVT.h"
#include "core/WFStartGuard.h"
#include "core/WFStrategyHandler.h"
#include "core/testing/core_test_support.h"
#include "core/testing/fake_services.h"
#include "foundation/WFCommonModule.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFStorager.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/tessellite/TesselLiteReader.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/user_defaults.h"

namespace {

using wf_core_test::fakeServices;

class WFWrenfallManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests about refused starts
    // give no false failures under a debugger.
    if (WFUtility::isDebugger()) GTEST_SKIP() << "a debugger lets every start pass";
    wf_core_test::clearPersistentState();
    wf_core_test::resetFakeServices();
    // A new configuration for each test, so switches set on it by one test do not reach the next.
    config_ = std::make_shared<WFSDKConfig>();
    // A loopback address, so an upload attempted during a test stays on the machine.
    config_->setCrashServerUrl(std::string("https://127.0.0.1:9/pb/sync"));
  }

  WFWrenfallManager& manager() { return WFWrenfallManager::sharedManager(); }
  WFStorager& store() { return WFStorager::sharedInstance(); }
  platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }

  // Passes the fixture's own configuration, so a test can change config_ after the start and the
  // manager sees it.
  void start(const std::string& appId = "1234567890") { manager().startWithAppId(appId, false, config_); }

  // Store notifications are delivered on the subscription queue after the
  // saves queued before.
  void drainStore() {
    // The order matters: first the saves finish and queue their notifications, then the empty
    // barrier waits until those have been delivered. The other way round, a notification queued
    // late could still be pending on return.
    store().waitUntilSettingsArePersisted();
    store().keyValueSubscriptionQueue()->barrierSync([] {});
  }

  // Keeps the order of the list, so the comparisons check the order of the modules as well as
  // their presence.
  static std::vector<std::string> names(const std::vector<std::shared_ptr<WFModule>>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m->moduleName());
    return out;
  }

  std::shared_ptr<WFSDKConfig> config_;
};

// Follows a first start on an empty store: the marker, the identifiers, the strategy and the
// modules.
TEST_F(WFWrenfallManagerTest, FirstStart_StoresAndAppliesTheBuiltInStrategy) {
  start();
  ASSERT_TRUE(manager().isStarted());
  EXPECT_FALSE(manager().inProgress());
  // The marker must be gone once a start has completed; one left behind makes the next start look
  // cut short, as the refused-start test arranges on purpose.
  EXPECT_TRUE(defaults().objectForKey(WFSDKStartMarkerKey).is_null());
  EXPECT_EQ(manager().config(), config_);

  // Nothing from a previous run; this run's identifiers are persisted.
  EXPECT_EQ(manager().lastCrashUuid(), std::nullopt);
  EXPECT_EQ(manager().lastUnexpectedExitUuid(), std::nullopt);
  // A UUID as text has 32 hex digits and 4 hyphens, hence 36. The value differs in each run, so
  // only the length can be checked.
  EXPECT_EQ(store().fetchStringForKey(WFPersistentCrashUuid).size(), 36u);
  EXPECT_EQ(store().fetchStringForKey(WFPersistentUnexpectedExitUuid).size(), 36u);
  EXPECT_EQ(store().fetchStringForKey(WFTemporaryValueAppId), "1234567890");
  EXPECT_EQ(store().fetchStringForKey(WFTemporaryValueSDKStartTime), std::to_string(g_wf_launch_us.load()));

  auto stored = store().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(manager().strategy());
  // Comparing the serialized bytes covers every field at once.
  EXPECT_EQ(stored->SerializeAsString(), WFStrategyHandler::defaultStrategy().SerializeAsString());
  // An empty value map gives an empty string, not "{}".
  EXPECT_EQ(manager().strategyValueMapJSONString(), "");
  // Applied on the start thread before the start returned.
  EXPECT_EQ(fakeServices().unexpectedExitEnables, 1);
  EXPECT_TRUE(fakeServices().memoryMonitorEnabled);
  EXPECT_TRUE(config_->enableUserInfoLite());
  drainStore();
  EXPECT_TRUE(store().isKeySubscriped(WFPersistentStrategy));

  // Session reporting and the crash module are not part of this program:
  // listed, skipped; the basic modules run.
  EXPECT_EQ(names(manager().modules()),
            (std::vector<std::string>{"WFReachability", "WFRuntimeEnvironmentInfo", "", ""}));
  // The two entries that have an empty name in the full list are absent here, as they were never
  // enabled.
  EXPECT_EQ(names(manager().enabledModules()), (std::vector<std::string>{"WFReachability", "WFRuntimeEnvironmentInfo"}));
}

// Covers two calls that must leave no trace: one with an id that is too short and one made while
// the manager is already running.
TEST_F(WFWrenfallManagerTest, Start_SecondStartAndShortAppIdChangeNothing) {
  start("a");
  EXPECT_FALSE(manager().isStarted());
  // The short id is turned away before the launch is counted and before a crash identifier is
  // written.
  EXPECT_EQ(WFStartGuard::launchCounter(), 0);
  EXPECT_TRUE(store().fetchValueForKey(WFPersistentCrashUuid).isNil());

  start();
  ASSERT_TRUE(manager().isStarted());
  const std::string crashUuid = store().fetchStringForKey(WFPersistentCrashUuid);
  auto other = std::make_shared<WFSDKConfig>();
  // Both the id and the configuration differ from the first start, so anything taken over from
  // this call would show in the checks below.
  manager().startWithAppId(std::string("0987654321"), false, other);
  EXPECT_EQ(manager().config(), config_);
  EXPECT_EQ(store().fetchStringForKey(WFPersistentCrashUuid), crashUuid);
  EXPECT_EQ(store().fetchStringForKey(WFTemporaryValueAppId), "1234567890");
  // Still 1: the repeated call is not counted as a launch.
  EXPECT_EQ(WFStartGuard::launchCounter(), 1);
}

// A start refused for repeated early exits must still read what the last run left and prepare the
// identifiers of this one.
TEST_F(WFWrenfallManagerTest, RefusedStart_StillTakesOverThePreviousRun) {
  store().persistValue(true, WFPersistentApplicationCrashedLastSessionForInterface);
  store().persistValue(std::string("previous-crash"), WFPersistentCrashUuid);
  store().persistValue(std::string("previous-exit"), WFPersistentUnexpectedExitUuid);
  store().persistValue(std::string("player-1"), WFPersistentUserId);
  // Together these two values imitate a run that never finished starting: a marker set 100 seconds
  // ago and three such exits already counted.
  defaults().setObject(WFCommonModule::timeIntervalSinceReferenceDate() - 100, WFSDKStartMarkerKey);
  defaults().setObject(int64_t{3}, WFPersistentExitedOnStartUpLimitKey);

  start();
  EXPECT_FALSE(manager().isStarted());
  // A refused start leaves neither a configuration nor a strategy, so callers have to expect null
  // from both.
  EXPECT_EQ(manager().config(), nullptr);
  EXPECT_EQ(manager().strategy(), nullptr);
  EXPECT_TRUE(manager().crashedLastSession());
  EXPECT_TRUE(manager().isAppCrashedOnStartUpExceedTheLimit());
  EXPECT_EQ(manager().lastCrashUuid(), "previous-crash");
  EXPECT_EQ(manager().lastUnexpectedExitUuid(), "previous-exit");
  EXPECT_EQ(manager().lastSessionUserId(), "player-1");
  // The queue for user errors exists even though the start was refused.
  EXPECT_NE(manager().userErrorQueue(), nullptr);

  // The flag has been handed to crashedLastSession and reset in the store; otherwise the next run
  // would report the same crash again.
  EXPECT_FALSE(WFValueParserSafeBool(
      store().fetchValueForKey(WFPersistentApplicationCrashedLastSessionForInterface).value(), true));
  // The old identifiers were read before new ones replaced them; the reverse order would lose the
  // link to the previous run.
  EXPECT_NE(store().fetchStringForKey(WFPersistentCrashUuid), "previous-crash");
  EXPECT_NE(store().fetchStringForKey(WFPersistentUnexpectedExitUuid), "previous-exit");
  // The three stored exits plus this attempt make 4, so a refused start is counted, unlike one
  // with a short id.
  EXPECT_EQ(WFStartGuard::launchCounter(), 4);
  // The saved user id becomes this run's.
  EXPECT_EQ(manager().getUserInfo(), "player-1");
}

TEST_F(WFWrenfallManagerTest, Start_WithoutSavedUserIdForgetsThePersistedOne) {
  store().persistValue(std::string("player-1"), WFPersistentUserId);
  // Has to come before the start, since the start is where the saved id is either taken over or
  // dropped.
  manager().useSavedUserId(false);
  start();
  // The last session's id is still reported: dropping the saved id affects this run and the store,
  // not the record of the previous run.
  EXPECT_EQ(manager().lastSessionUserId(), "player-1");
  EXPECT_EQ(manager().getUserInfo(), "");
  EXPECT_TRUE(store().fetchValueForKey(WFPersistentUserId).isNil());
}

TEST_F(WFWrenfallManagerTest, StoredStrategy_ChangedLaterSwitchesTheCurrentOne) {
  start();
  // Lets the start's own strategy save be delivered first, so it cannot arrive after the change
  // made below.
  drainStore();
  const std::string url = manager().strategy()->url();

  WFPBMvtStrategy next = WFStrategyHandler::defaultStrategy();
  // An address that cannot be used, to show that the current one is kept while the other fields
  // are taken over.
  next.set_url("not-an-address");
  next.set_eventtimeinterval(30);
  (*next.mutable_valuemap())["B1"] = "1";
  store().persistValue(next, WFPersistentStrategy);
  // The switch happens in the store's notification, so the manager can be checked only after this.
  drainStore();

  ASSERT_TRUE(manager().strategy());
  EXPECT_EQ(manager().strategy()->eventtimeinterval(), 30);
  EXPECT_EQ(manager().strategy()->url(), url);
  EXPECT_EQ(manager().strategyValueMapJSONString(), R"({"B1":"1"})");
}

TEST_F(WFWrenfallManagerTest, StrategyNotification_AppliesStrategiesAndIgnoresOtherObjects) {
  start();
  // A valid protobuf message of another type, so the receiver has to check the type and not just
  // that the pointer is set.
  google::protobuf::Timestamp notAStrategy;
  platform::NotificationCenter::defaultCenter().post(
      WFUpdateStrategyNotification, static_cast<const google::protobuf::Message*>(&notAStrategy), WFValue());
  platform::NotificationCenter::defaultCenter().post(WFUpdateStrategyNotification, nullptr, WFValue());
  // 60 is the interval of the built-in strategy, so neither post replaced it.
  EXPECT_EQ(manager().strategy()->eventtimeinterval(), 60);

  WFPBMvtStrategy server = WFStrategyHandler::defaultStrategy();
  server.set_enable(false);
  (*server.mutable_valuemap())["IOS_KEY_CRASH_UPLOAD_ATTACHMENT_TIMEOUT"] = "40";
  // No drain follows: the strategy has been applied by the time this call returns.
  WFWrenfallManager::postUpdateStrategyNotification(server, false);
  EXPECT_FALSE(manager().strategy()->enable());
  // The map holds text, so this also covers the conversion of "40" to a number in the
  // configuration.
  EXPECT_EQ(config_->zmoUploadTimeout(), 40);
  // The monitor was on under the built-in strategy; a strategy with enable off takes it down.
  EXPECT_FALSE(fakeServices().memoryMonitorEnabled);
}

// A stop lasts for the rest of the process as far as modules go: the second start succeeds, yet
// the enabled list stays empty.
TEST_F(WFWrenfallManagerTest, Stop_DisablesTheModulesAndALaterStartEnablesNone) {
  start();
  manager().stop();
  EXPECT_FALSE(manager().isStarted());
  EXPECT_TRUE(manager().enabledModules().empty());

  start();
  EXPECT_TRUE(manager().isStarted());
  EXPECT_TRUE(manager().enabledModules().empty());
  // Nothing was enabled, so nothing can be cut short: the marker goes.
  EXPECT_FALSE(manager().inProgress());
  EXPECT_TRUE(defaults().objectForKey(WFSDKStartMarkerKey).is_null());
}

TEST_F(WFWrenfallManagerTest, Operations_ValidateTheirArguments) {
  manager().setUserSceneTag(std::string(""), false);
  // Checks the stored value itself, because reading it as a string gives "" both for an empty tag
  // and for none.
  EXPECT_TRUE(store().fetchValueForKey(WFTemporaryValueUserSceneTag).isString());
  manager().setUserSceneTag(std::nullopt, false);
  EXPECT_EQ(manager().currentUserSceneTag(), "");

  // Only the second value is empty, yet the loop below expects all four keys to be missing, the
  // valid version included.
  manager().setEngineInfo(std::string("2022.3"), std::string(""), std::string("C#"), std::string("en"));
  for (const char* key : {WFEngineVersion, WFEngineBuildConfig, WFEngineLanguage, WFEngineLocale}) {
    EXPECT_TRUE(store().fetchValueForKey(key).isNil()) << key;
  }
  manager().setEngineInfo(std::string("2022.3"), std::string("Release"), std::string("C#"), std::string("en"));
  EXPECT_EQ(store().fetchStringForKey(WFEngineBuildConfig), "Release");

  manager().setUserInfo(std::nullopt);
  // The nil id was refused, so there is still nothing stored for this run.
  EXPECT_EQ(manager().getUserInfo(), "");
  manager().setUserInfo(std::string("player-2"));
  EXPECT_EQ(manager().getUserInfo(), "player-2");
  EXPECT_EQ(store().fetchStringForKey(WFPersistentUserId), "player-2");
  EXPECT_EQ(fakeServices().mallocBlockUserId, "player-2");

  manager().setCrashRequestURL(std::string(""), true);
  EXPECT_TRUE(store().fetchValueForKey(WFCrashRequestURL).isNil());
  manager().setServerEnv(std::nullopt);
  EXPECT_TRUE(store().fetchValueForKey(WFServerEnv).isNil());

  // Before the start there is no configuration to take the path.
  manager().setAttachmentPath(std::string("/tmp/a.log"));
  // Asks for everything to be on, but with no configuration the trace setting comes out false, and
  // with no strategy the call returns before it switches the logger.
  manager().setMallocLoggerEnable(true, true);
  EXPECT_EQ(fakeServices().vmTraceEnabled, false);
  EXPECT_FALSE(fakeServices().allocLoggerEnabled);
}

TEST_F(WFWrenfallManagerTest, MallocLoggerSwitch_AfterStartOverridesTheStrategy) {
  start();
  // Set directly on the configuration because the API call does not change this value, only reads
  // it to decide about tracing.
  config_->setAllocLoggerVMTraceEnabled(true);
  manager().setMallocLoggerEnable(true, true);
  EXPECT_TRUE(fakeServices().allocLoggerEnabled);
  EXPECT_EQ(fakeServices().vmTraceEnabled, true);
  EXPECT_TRUE(config_->alllocLoggerWithNormalExceptionEnable());
  // The default depends on the memory of the machine, so only the lower bound can be checked.
  EXPECT_GE(config_->allocLoggerFootPrintThresholdValue(), 1);

  // With unexpected-exit detection on, the memory monitor stays.
  manager().setMallocLoggerEnable(false, false);
  EXPECT_FALSE(fakeServices().allocLoggerEnabled);
  EXPECT_TRUE(fakeServices().memoryMonitorEnabled);

  // A later strategy keeps the game's choice.
  WFPBMvtStrategy server = WFStrategyHandler::defaultStrategy();
  (*server.mutable_valuemap())["IOS_KEY_ALLOC_LOGGER_ENABLE"] = "1";
  WFWrenfallManager::postUpdateStrategyNotification(server, false);
  // The strategy asks for the logger, but the earlier API call marked the choice as the game's,
  // and that wins.
  EXPECT_FALSE(fakeServices().allocLoggerEnabled);
}

// The largest-free-block figure of the memory text that every report carries.
std::string largestBlockLine() {
  const std::optional<std::string> text = WFDevice::sharedInstance().processMemoryInfo();
  if (!text) return "";
  // Has to match the report text letter for letter, spelling included.
  const std::string label = "max avariable block size : ";
  const size_t at = text->find(label);
  if (at == std::string::npos) return "";
  const size_t end = text->find('\n', at);
  // Returns what stands between the label and the line end: "max avariable block size : 4096"
  // gives "4096". If the label is on the last line, end is npos and the count is very large, which
  // substr cuts to the rest of the text.
  return text->substr(at + label.size(), end - at - label.size());
}

// A plain function, so that its address can be given to setConfigSource.
std::shared_ptr<WFSDKConfig> managerConfig() { return WFWrenfallManager::sharedManager().config(); }

TEST_F(WFWrenfallManagerTest, Start_WiresTheReportSourcesOfTheDeviceRecords) {
  start();
  ASSERT_TRUE(manager().isStarted());
  manager().setUserInfo(std::string("player-7"));
  // Lets the user id save finish before it is read back through the device sources.
  drainStore();

  const WFDeviceReportSources sources = WFDevice::reportSources();
  // Each source is a callable that may be unset, so the test ends here instead of calling an empty
  // one.
  ASSERT_TRUE(sources.sdkVersion && sources.userIdentifier && sources.vmMaxIntersapceEnable);
  EXPECT_EQ(sources.sdkVersion(), WFWrenfallManager::sdkVersion());
  EXPECT_EQ(sources.userIdentifier(), std::optional<std::string>("player-7"));

  // The free-gap walk follows the configuration as the strategy leaves it.
  config_->setVmMaxIntersapceEnable(false);
  // With the walk switched off the figure is the largest unsigned 64-bit value, 2^64 - 1, which
  // stands for not measured.
  EXPECT_EQ(largestBlockLine(), "18446744073709551615");
  config_->setVmMaxIntersapceEnable(true);
  const std::string walked = largestBlockLine();
  // Must differ from that placeholder; the real figure varies from run to run, so no exact value
  // is expected.
  EXPECT_NE(walked, "18446744073709551615");
  EXPECT_GT(std::stoull(walked), 0u);

  // The crash-record file's version record holds the version text, not the
  // program text of the version constant.
  WFTesselLiteUtlity::resetForTesting();
  // The configuration and its source have to be in place before the write, which looks up its
  // settings through them.
  config_->setMmapEnabled(true);
  WFTesselLiteUtlity::setConfigSource(&managerConfig);
  WFTesselLiteUtlity::writeCrashBaseInfo(std::string("crash-uuid"));
  // The file is closed before it is read back.
  WFTesselLiteUtlity::close();
  const std::optional<std::string> path = WFTesselLiteUtlity::mmapFileLeatestOpenPath();
  ASSERT_TRUE(path);
  const auto file = tessellite::TesselLiteReader::readRecordFile(*path);
  // Undoes the static setup before the next assertion, so a failure there cannot leave it behind
  // for other tests.
  WFTesselLiteUtlity::resetForTesting();
  WFTesselLiteUtlity::setConfigSource(nullptr);
  ASSERT_TRUE(file);
  std::optional<std::string> version;
  for (const auto& r : file->records) {
    if (r.key == WFTesselLiteKeySDKVersion) version = r.data;
  }
  // The optional stays empty if the record is missing, so that case fails here too.
  EXPECT_EQ(version, WFWrenfallManager::sdkVersion());
}

// The report pipeline and the attachment upload read the manager only
// through the settings it installs; a read that misses the manager would
// send reports without the configuration or the strategy.
TEST_F(WFWrenfallManagerTest, ReportSettings_ReadAndWriteTheManager) {
  start();
  WFReportSettings& s = WFReportSettings::current();
  ASSERT_NE(s.config(), nullptr);
  EXPECT_EQ(s.config(), manager().config());
  EXPECT_EQ(s.sdkVersion(), WFWrenfallManager::sdkVersion());
  // Uses a one-entry map so the expected JSON does not depend on the order of entries.
  auto strategy = std::make_shared<WFPBMvtStrategy>(WFWrenfallManager::defaultStrategy());
  (*strategy->mutable_valuemap())["k"] = "v";
  manager().setStrategy(strategy);
  EXPECT_EQ(s.strategyValueMapJSONString(), "{\"k\":\"v\"}");
  EXPECT_EQ(s.userErrorMergeRootDir(), manager().userErrorMergeRootDir());
  EXPECT_EQ(s.lastSessionUserId(), manager().lastSessionUserId());

  // The hint belongs to the shared manager, so it is remembered here and put back after the loop.
  const bool hint = manager().lastAvoidUseTcp();
  // Both values are tried, so a setter that does nothing cannot pass by matching the current
  // state.
  for (bool v : {true, false}) {
    SCOPED_TRACE(v);
    s.setLastAvoidUseTcp(v);
    EXPECT_EQ(manager().lastAvoidUseTcp(), v);
    EXPECT_EQ(s.lastAvoidUseTcp(), v);
  }
  manager().setLastAvoidUseTcp(hint);

  WFRuntimeInterfaceForHVT& ids = WFRuntimeInterfaceForHVT::sharedInstance();
  // Saved and restored like the hint, as the identifier outlives this test.
  const std::optional<std::string> trace = ids.traceUUID();
  ids.setTraceUUID(std::string("trace-42"));
  EXPECT_EQ(s.traceUUID(), std::optional<std::string>("trace-42"));
  EXPECT_EQ(s.lastTraceUUID(), ids.lastTraceUUID());
  ids.setTraceUUID(trace);
}

// The upload operation can keep its transport hint before anything has made
// the manager, and the report reads can come first too: both must reach the
// manager then already. Run in a fresh process, where no test has made it.
TEST(WFWrenfallManagerReportSettingsDeathTest, BeforeTheManagerExists_WritesReachIt) {
  // This style starts the test program again for the child, so no manager made by an earlier test
  // is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 if the hint arrived, 1 if not. _Exit ends it
  // without running static destructors or exit handlers.
  EXPECT_EXIT(
      {
        WFReportSettings::current().setLastAvoidUseTcp(true);
        std::_Exit(WFWrenfallManager::sharedManager().lastAvoidUseTcp() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WFWrenfallManagerStatic, FixCallStackSymbols_SkipsAndRenumbers) {
  using Lines = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Lines lines;
    uint64_t skip;
    Lines result;
  };
  // The result is nil whenever nothing is left or nothing is to be skipped. In the last case one
  // line is dropped and counting restarts at 0: "7" becomes "0", the empty line is removed but
  // still uses up 1, and "12" becomes 2. A line without a leading number, or with digits running
  // straight into text as in "99x", stays as it is.
  const Case cases[] = {
      {"none", std::nullopt, 1, std::nullopt},
      {"empty", std::vector<std::string>{}, 1, std::nullopt},
      {"skip 0", std::vector<std::string>{"0 a", "1 b"}, 0, std::nullopt},
      {"skip all", std::vector<std::string>{"0 a", "1 b"}, 2, std::nullopt},
      {"renumbered",
       std::vector<std::string>{"0 skipped", "7   libgame  0x10", "", "12\tlibc", "frame", "99x"},
       1,
       std::vector<std::string>{"0   libgame  0x10", "2 libc", "frame", "99x"}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFWrenfallManager::fixCallStackSymbols(c.lines, c.skip), c.result);
  }
}

}  // namespace
