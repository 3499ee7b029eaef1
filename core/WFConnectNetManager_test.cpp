#include "report/WFConnectNetManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "attachment/WFZMOStatistics.h"
#include "core/WFStartGuard.h"
#include "core/WFWrenfallManager.h"
#include "core/WrenfallPrivate.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/testing/fake_application.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "platform/user_defaults.h"
#include "report/WFConnetNetOperation.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "tests/support/collection_server.h"
#include "wrenfall/Wrenfall.h"
#include "wrenfall/WrenfallConfig.h"
#include "wrenfall/WrenfallConstants.h"

namespace {

using platform::testing::waitUntil;

// The store and the user defaults fix their folder at first use: one data
// folder for this program (a fresh one in each re-executed child).
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kKeep);

constexpr char kAppId[] = "app-session-module";

struct StrategySeen {
  bool local = false;
  int64_t updateTime = 0;
};

// The session module as the SDK runs it: started through the public start
// (or enabled directly where the start would get in the way), talking to the
// local collection server.
class SessionModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WFUtility::isDebugger()) GTEST_SKIP() << "a debugger lets every start pass";
    ASSERT_TRUE(server_.start());
    WFNetworkAPI::setTcpPort(server_.tcpPort());
    WFNetworkAPI::setTcpTimeout(0.5);
    resetProcess();
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(2);
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        WFUpdateStrategyNotification, nullptr, [this](const platform::Notification& n) {
          const auto* strategy =
              n.object ? dynamic_cast<const WFPBMvtStrategy*>(static_cast<const google::protobuf::Message*>(n.object))
                       : nullptr;
          const bool local = n.userInfo.is_object() && n.userInfo.value("local", false);
          std::lock_guard<std::mutex> lock(seenMutex_);
          seen_.push_back({local, strategy ? int64_t{strategy->strategylastupdatetime()} : -1});
        });
  }

  void TearDown() override {
    if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    server_.stop();
    drainOperations();
    resetProcess();
  }

  // A process that never started the SDK, with an empty store and defaults.
  static void resetProcess() {
    WFConnectNetManager::sharedManager().resetForTesting();
    WFWrenfallManager::resetForTesting();
    WFResetPublicInterfaceForTesting();
    WFStorager& s = store();
    s.waitUntilFileQueueAllOperationsAreFinished();
    s.clearKeyValueCache();
    s.clearKeyValueStorage();
    s.waitUntilSettingsArePersisted();
    for (const char* key : {WFSDKStartMarkerKey, WFSDKVersionKey, WFAvoidUseTcpKey, WFZMOTimeStatisticsKey,
                            static_cast<const char*>(WFPersistentExitedOnStartUpLimitKey)}) {
      defaults().removeObjectForKey(key);
    }
    defaults().synchronize();
  }

  void start() {
    WrenfallConfig config;
    config.setCrashServerUrl(server_.url());
    Wrenfall::startWithAppId(std::string(kAppId), &config);
  }

  // The module enabled on its own, as the registry would after a start;
  // the upload life cycle reads its time-out from the configuration.
  void enableDirectly() {
    manager().setConfig(std::make_shared<WFSDKConfig>());
    store().saveValue(std::string(kAppId), WFTemporaryValueAppId);
    store().saveValue(server_.url(), WFCrashRequestURL);
    ASSERT_TRUE(WFConnectNetManager::sharedManager().enableModule());
  }

  // Requests land before their operation has judged the answer; this waits
  // for the judgement too.
  static void drainOperations() {
    if (auto queue = WFOperationManager::sharedManager().queue()) queue->waitUntilAllOperationsAreFinished();
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  // The requests at a path ending in `suffix`.
  std::vector<wftest::ReceivedRequest> requestsTo(const std::string& suffix) const {
    std::vector<wftest::ReceivedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

  std::vector<wftest::ReceivedRequest> sessionRequests() const {
    std::vector<wftest::ReceivedRequest> out;
    for (auto& r : server_.requests())
      if (r.userInfo) out.push_back(r);
    return out;
  }

  bool waitForSessionRequests(size_t n) {
    return waitUntil([&] { return sessionRequests().size() >= n; });
  }

  std::vector<StrategySeen> seen() {
    std::lock_guard<std::mutex> lock(seenMutex_);
    return seen_;
  }

  static std::optional<int64_t> storedStrategyTime() {
    auto s = store().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>();
    if (!s) return std::nullopt;
    return s->strategylastupdatetime();
  }

  static WFStorager& store() { return WFStorager::sharedInstance(); }
  static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }
  static WFWrenfallManager& manager() { return WFWrenfallManager::sharedManager(); }

  wftest::CollectionServer server_;
  uint64_t observer_ = 0;
  std::mutex seenMutex_;
  std::vector<StrategySeen> seen_;
};

// The public start enables the session module through the manager's
// registry; its cold start carries the waiting upload statistics, and the
// server's strategy in the answer is stored, announced as not local and
// applied to the configuration.
TEST_F(SessionModuleTest, Start_ColdStartSentAndServerStrategyApplied) {
  WFZMOStatistics waiting;
  waiting.setExpUid(std::string("upload-1"));
  waiting.setZipAttachSize(321);
  ASSERT_TRUE(WFZMOStatistics::saveZMOTimeStatistics(waiting));

  ::MvtStrategy strategy;
  strategy.set_enable(true);
  strategy.set_enableuserinfo(true);
  strategy.set_strategylastupdatetime(4242);
  (*strategy.mutable_valuemap())["IOS_KEY_MAX_CUSTOM_ERROR_TYPES"] = "17";
  (*strategy.mutable_valuemap())["IOS_KEY_USE_TCP"] = "2";
  wftest::ServerAnswer answer;
  answer.strategy = strategy;
  server_.setAnswer(answer);

  start();
  ASSERT_TRUE(manager().isStarted());
  bool registered = false;
  for (const auto& m : manager().enabledModules())
    if (auto instance = m->moduleInstance(); instance && instance->className() == "WFConnectNetManager")
      registered = true;
  EXPECT_TRUE(registered);
  EXPECT_TRUE(WFConnectNetManager::sharedManager().isEnabled());

  ASSERT_TRUE(waitForSessionRequests(1));
  drainOperations();
  const wftest::ReceivedRequest cold = sessionRequests().front();
  EXPECT_EQ(cold.cmd, 641);
  EXPECT_EQ(cold.transport, "http");
  ASSERT_EQ(cold.userInfo->list_size(), 1);
  EXPECT_EQ(cold.userInfo->list(0).starttype(), 1);
  EXPECT_TRUE(cold.userInfo->list(0).coldstart());
  EXPECT_EQ(cold.userInfo->deviceid(), WFDevice::sharedInstance().identifier());
  EXPECT_EQ(cold.userInfo->procename(), WFBundle::sharedInstance().name());
  EXPECT_EQ(cold.userInfo->valuemap().at("A23"), WFBundle::sharedInstance().fullVersion());
  // The envelope names the same device and application as the package.
  ASSERT_TRUE(cold.envelope && cold.envelope->has_request());
  EXPECT_EQ(cold.envelope->request().deviceid(), WFDevice::sharedInstance().identifier());
  EXPECT_EQ(cold.envelope->request().bundleid(), WFBundle::sharedInstance().identifier());
  EXPECT_EQ(cold.envelope->request().version(), WFBundle::sharedInstance().fullVersion());
  ASSERT_EQ(cold.userInfo->uptimelist_size(), 1);
  EXPECT_EQ(cold.userInfo->uptimelist(0).expuid(), "upload-1");
  EXPECT_EQ(cold.userInfo->uptimelist(0).zipattachsize(), 321);
  EXPECT_TRUE(defaults().objectForKey(WFZMOTimeStatisticsKey).is_null());

  // The start announced its own strategy as local; the server's comes after.
  std::vector<StrategySeen> announced = seen();
  ASSERT_GE(announced.size(), 2u);
  EXPECT_TRUE(announced.front().local);
  EXPECT_FALSE(announced.back().local);
  EXPECT_EQ(announced.back().updateTime, 4242);
  EXPECT_EQ(storedStrategyTime(), 4242);
  ASSERT_TRUE(manager().strategy());
  EXPECT_EQ(manager().strategy()->strategylastupdatetime(), 4242);
  ASSERT_TRUE(manager().config());
  EXPECT_EQ(manager().config()->maxCustomErrorTypes(), 17);
  EXPECT_EQ(defaults().integerForKey(WFAvoidUseTcpKey), 2);
}

// After a server strategy allowed TCP, the next session record (here the one
// the public set-user call makes) goes over the framed TCP connection; its
// answer, command 510 with an empty buffer, is the server switching the SDK
// off: a strategy with every field at its default is stored, announced and
// applied.
TEST_F(SessionModuleTest, SetUser_NextPackageOverTcpAndEmptyStrategyBufferSwitchesOff) {
  ::MvtStrategy strategy;
  strategy.set_enable(true);
  strategy.set_enableuserinfo(true);
  strategy.set_strategylastupdatetime(777);
  (*strategy.mutable_valuemap())["IOS_KEY_MAX_CUSTOM_ERROR_TYPES"] = "23";
  (*strategy.mutable_valuemap())["IOS_KEY_USE_TCP"] = "2";
  wftest::ServerAnswer first;
  first.strategy = strategy;
  server_.setAnswer(first);
  start();
  ASSERT_TRUE(waitForSessionRequests(1));
  drainOperations();
  ASSERT_EQ(manager().config()->maxCustomErrorTypes(), 23);
  const size_t announcedBefore = seen().size();

  wftest::ServerAnswer empty;
  empty.status = "SUCCESS";  // a TCP answer with another status is not taken in at all
  empty.emptyStrategyBuffer = true;
  server_.setAnswer(empty);
  Wrenfall::setUserIdentifier(std::string("player-1"));
  ASSERT_TRUE(waitForSessionRequests(2));
  drainOperations();

  const wftest::ReceivedRequest next = sessionRequests().back();
  EXPECT_EQ(next.transport, "tcp");
  ASSERT_GE(next.userInfo->list_size(), 1);
  const auto& record = next.userInfo->list(next.userInfo->list_size() - 1);
  EXPECT_EQ(record.starttype(), 4);
  EXPECT_EQ(record.userid(), "player-1");
  EXPECT_EQ(defaults().integerForKey(WFAvoidUseTcpKey), 1);
  // Accepted (the stored package is gone), and the empty strategy replaced
  // the one before: announced as the server's, stored with time 0, applied.
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 0);
  const std::vector<StrategySeen> announced = seen();
  ASSERT_EQ(announced.size(), announcedBefore + 1);
  EXPECT_FALSE(announced.back().local);
  EXPECT_EQ(announced.back().updateTime, 0);
  EXPECT_EQ(storedStrategyTime(), 0);
  EXPECT_EQ(store().fetchValueForKey(WFPersistentStrategyUpdateTime).value(), 0);
  EXPECT_EQ(store().fetchValueForKey(WFPropertyLatestStrategyGetSuccessfully).value(), true);
  ASSERT_TRUE(manager().strategy());
  EXPECT_FALSE(manager().strategy()->enable());
  EXPECT_FALSE(manager().strategy()->enableuserinfo());
  EXPECT_EQ(manager().strategy()->strategylastupdatetime(), 0);
}

// A hostile server answers a session record with 1 MiB values in every text
// the SDK keeps (gateway, status, credentials, strategy): none of it is
// stored, put into the crash-time records or sent with the next record, and
// the settings file that every start reads stays small.
TEST_F(SessionModuleTest, HugeAnswerValues_NothingStoredOrSentAndSettingsStaySmall) {
  ::MvtStrategy strategy;
  strategy.set_enable(true);
  strategy.set_enableuserinfo(true);
  strategy.set_strategylastupdatetime(4242);
  (*strategy.mutable_valuemap())["B1"] = "1";
  wftest::ServerAnswer normal;
  normal.strategy = strategy;
  normal.credentials = {{"tmpSecretId", "id-1"}, {"sessionToken", "token-1"}, {"bucket", "bucket-1"}};
  server_.setAnswer(normal);
  start();
  ASSERT_TRUE(waitForSessionRequests(1));
  drainOperations();
  ASSERT_EQ(storedStrategyTime(), 4242);

  const std::string huge(1u << 20, 'Q');
  wftest::ServerAnswer hostile = normal;
  hostile.gatewayIp = huge;
  hostile.status = huge;
  hostile.credentials["tmpSecretId"] = "id-2";
  hostile.credentials["sessionToken"] = huge;
  hostile.strategy->set_strategylastupdatetime(9999);
  (*hostile.strategy->mutable_valuemap())["B1"] = huge;
  server_.setAnswer(hostile);
  platform::testing::LogCapture log(platform::testing::LogCapture::PassOn::yes);
  Wrenfall::setUserIdentifier(std::string("player-1"));
  ASSERT_TRUE(waitForSessionRequests(2));
  drainOperations();

  // The next record is answered the same way: nothing of it may be kept.
  Wrenfall::setUserIdentifier(std::string("player-2"));
  ASSERT_TRUE(waitForSessionRequests(3));
  drainOperations();
  store().waitUntilSettingsArePersisted();

  EXPECT_GE(log.count("is over its bound"), 4);
  EXPECT_EQ(log.count("crash-time records too large"), 0);
  EXPECT_TRUE(store().fetchStringForKey(WFPersistentGatewayIP) == "127.0.0.1");
  EXPECT_TRUE(store().fetchStringForKey(WFPersistentResponseMessage) == "ok");
  EXPECT_EQ(storedStrategyTime(), 4242);
  ASSERT_TRUE(manager().config() && manager().config()->zmoConfig());
  EXPECT_TRUE(manager().config()->zmoConfig()->at("sessionToken") == "token-1");
  for (const WFCrashRecordField& field : WFTesselLiteUtlity::crashBaseInfoHead()) {
    if (field.key == WFTesselLiteKeyGatewayIP) EXPECT_LT(field.data.size(), 64u) << "gateway in the crash-time records";
    EXPECT_LT(field.data.size(), 4096u) << "crash-time record " << field.key;
  }
  const std::string settingsFile = store().folderPathForPersistenceType(3) + store().fileNameForPersitenceType(3);
  std::error_code ec;
  EXPECT_LT(std::filesystem::file_size(settingsFile, ec), 64u * 1024) << settingsFile << " " << ec.message();

  const wftest::ReceivedRequest next = sessionRequests().back();
  ASSERT_TRUE(next.envelope);
  const std::string marker(1024, 'Q');
  EXPECT_EQ(next.envelope->SerializeAsString().find(marker), std::string::npos);
  EXPECT_EQ(next.inner.find(marker), std::string::npos);
  for (const auto& [name, value] : next.headers) EXPECT_EQ(value.find(marker), std::string::npos) << name;
  ASSERT_GE(next.userInfo->list_size(), 1);
  const auto& record = next.userInfo->list(next.userInfo->list_size() - 1);
  EXPECT_EQ(record.userid(), "player-2");
  EXPECT_TRUE(record.gatewayip() == "127.0.0.1") << record.gatewayip().size() << " bytes";
}

// A scene tag set through the public interface goes out as the lite list,
// the gzip of the bare list at ".../userInfoLite", only when upload is asked
// for and the lite list is switched on.
TEST_F(SessionModuleTest, SceneTag_LiteListOnlyWithUploadAndLiteOn) {
  start();
  ASSERT_TRUE(waitForSessionRequests(1));
  ASSERT_TRUE(manager().config());
  ASSERT_TRUE(manager().config()->enableUserInfoLite());

  Wrenfall::setUserSceneTag(std::string("scene-7"), true);
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/userInfoLite").size() == 1; }));
  const wftest::ReceivedRequest lite = requestsTo("/userInfoLite").front();
  EXPECT_EQ(lite.path, "/pb/sync/userInfoLite");
  EXPECT_EQ(lite.transport, "http");
  EXPECT_EQ(lite.cmd, 641);
  EXPECT_FALSE(lite.envelope);
  std::optional<std::string> unpacked = wftest::serverGunzip(lite.body);
  ASSERT_TRUE(unpacked);
  ::UserInfoLiteList bare;
  ASSERT_TRUE(bare.ParseFromString(*unpacked));
  ASSERT_EQ(bare.list_size(), 1);
  EXPECT_EQ(bare.list(0).type(), 6);
  EXPECT_EQ(bare.list(0).sceneid(), "scene-7");
  EXPECT_EQ(bare.list(0).appid(), kAppId);
  EXPECT_EQ(bare.list(0).platformid(), 4);
  EXPECT_EQ(bare.list(0).sdkversion(), WFWrenfallManager::sdkVersion());

  // Neither of these records anything; the records that are made go out in
  // order, so the next list shows whether one slipped through.
  Wrenfall::setUserSceneTag(std::string("scene-8"), false);
  manager().config()->setEnableUserInfoLite(false);
  Wrenfall::setUserSceneTag(std::string("scene-9"), true);
  manager().config()->setEnableUserInfoLite(true);
  Wrenfall::setUserSceneTag(std::string("scene-10"), true);
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/userInfoLite").size() >= 2; }));
  drainOperations();
  std::vector<std::string> scenes;
  for (const auto& r : requestsTo("/userInfoLite")) {
    ASSERT_TRUE(r.liteList) << r.error;
    for (const auto& rec : r.liteList->list()) scenes.push_back(rec.sceneid());
  }
  EXPECT_EQ(scenes, (std::vector<std::string>{"scene-7", "scene-10"}));
}

// The module on its own: enabling sends the cold start, the answer's
// strategy is stored, a return to the foreground sends a hot start with the
// period that just ended.
TEST_F(SessionModuleTest, Lifecycle_ColdStartThenHotStartWithLastPeriod) {
  platform::testing::FakeApplication app;
  ASSERT_TRUE(WFRuntimeEnvironmentInfo::sharedInfo().enableModule());
  WFConnectNetManager& session = WFConnectNetManager::sharedManager();

  ::MvtStrategy strategy;
  strategy.set_enable(true);
  strategy.set_enableuserinfo(true);
  strategy.set_strategylastupdatetime(4242);
  wftest::ServerAnswer answer;
  answer.strategy = strategy;
  server_.setAnswer(answer);
  store().saveValue(std::string("scene-1"), WFTemporaryValueUserSceneTag);

  enableDirectly();
  ASSERT_TRUE(session.enableModule());  // a second enabling records nothing
  ASSERT_TRUE(waitForSessionRequests(1));
  drainOperations();
  const wftest::ReceivedRequest cold = sessionRequests().front();
  ASSERT_EQ(cold.userInfo->list_size(), 1);
  EXPECT_EQ(cold.userInfo->list(0).starttype(), 1);
  EXPECT_FALSE(cold.userInfo->list(0).sessionid().empty());
  EXPECT_EQ(storedStrategyTime(), 4242);
  // The clock offset the cold start's answer left; the next answer moves it.
  const int64_t delta = WFValueParserSafeLongLong(store().fetchValueForKey(WFPersistentTimeDelta).value(), 0);

  // The activation right after launch records nothing.
  app.trigger(platform::ApplicationEvent::DidBecomeActive);
  const int64_t active = session.activeTimestamp();
  // A period of at least a millisecond, or there is no last period to report.
  ASSERT_TRUE(waitUntil([&] { return WFUtility::currentTs() > active; }));
  app.trigger(platform::ApplicationEvent::WillResignActive);
  ASSERT_TRUE(waitUntil([&] { return session.inActiveTimestamp() != 0; }));
  const int64_t inactive = session.inActiveTimestamp();
  app.trigger(platform::ApplicationEvent::DidBecomeActive);
  ASSERT_TRUE(waitForSessionRequests(2));
  drainOperations();
  EXPECT_EQ(sessionRequests().size(), 2u);
  const wftest::ReceivedRequest hot = sessionRequests().back();
  ASSERT_EQ(hot.userInfo->list_size(), 1);
  const auto& last = hot.userInfo->list(0);
  EXPECT_EQ(last.starttype(), 2);
  EXPECT_FALSE(last.coldstart());
  EXPECT_EQ(last.sessionid(), cold.userInfo->list(0).sessionid());
  EXPECT_EQ(last.valuemap().at("F02"), std::to_string(active + delta));
  EXPECT_EQ(last.valuemap().at("F03"), std::to_string(inactive + delta));
  EXPECT_EQ(last.valuemap().at("F05"), std::to_string(inactive - active));
  EXPECT_EQ(last.valuemap().at("C06"), "scene-1");
}

// A crash ends the active period: its end is saved for the next launch, and
// the last period's values are left where the crash report reads them.
TEST_F(SessionModuleTest, Crash_EndsThePeriodAndLeavesItsValuesForTheReport) {
  ASSERT_TRUE(WFRuntimeEnvironmentInfo::sharedInfo().enableModule());
  WFConnectNetManager& session = WFConnectNetManager::sharedManager();
  store().saveValue(std::string("scene-crash"), WFTemporaryValueUserSceneTag);
  enableDirectly();
  ASSERT_TRUE(waitForSessionRequests(1));
  const int64_t before = WFUtility::currentTs();

  platform::NotificationCenter::defaultCenter().post(WrenfallCrashedNotification);

  const int64_t inactive = session.inActiveTimestamp();
  EXPECT_GE(inactive, before);
  store().waitUntilSettingsArePersisted();
  EXPECT_EQ(WFValueParserSafeLongLong(store().fetchValueForKey("com.wrenfall.wrenfall.inactivetimeKey").value(), 0),
            inactive);
  const WFValue info = store().fetchValueForKey(WFTemporaryValueLastSessionUseInfo).value();
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.value(WFPropertySceneTag, std::string()), "scene-crash");
}

// Will-terminate ends the active period without touching its times and
// resets the start-up exit counter, on disk before the process goes.
TEST_F(SessionModuleTest, WillTerminate_KeepsTimesAndResetsExitCounterOnDisk) {
  platform::testing::FakeApplication app;
  ASSERT_TRUE(WFRuntimeEnvironmentInfo::sharedInfo().enableModule());
  WFConnectNetManager& session = WFConnectNetManager::sharedManager();
  enableDirectly();
  ASSERT_TRUE(waitForSessionRequests(1));
  defaults().setObject(int64_t{2}, WFPersistentExitedOnStartUpLimitKey);
  ASSERT_TRUE(defaults().synchronize());
  const int64_t launch = session.launchTimestamp();
  const int64_t active = session.activeTimestamp();

  app.trigger(platform::ApplicationEvent::WillTerminate);

  EXPECT_EQ(session.launchTimestamp(), launch);
  EXPECT_EQ(session.activeTimestamp(), active);
  EXPECT_EQ(session.inActiveTimestamp(), 0);
  EXPECT_FALSE(session.inProgress());
  EXPECT_FALSE(session.coldStart());
  // Read from the file itself, at once: the process may end right after the
  // event, before a save in the background.
  std::ifstream file(platform::applicationSupportDirectory() + "/standard-user-defaults.json");
  const WFValue onDisk = WFValue::parse(file, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(onDisk.is_object());
  EXPECT_EQ(onDisk.value(WFPersistentExitedOnStartUpLimitKey, int64_t{-1}), 0);
}

// Whether the application's version changed is decided once per process, so
// each case runs in a fresh process (the test program re-executed for it):
// a stored session package of two records and a lite list of one, then the
// module is enabled and its cold start sent.
struct VersionCase {
  const char* name;
  bool changed;
  const char* expected;  // what the fresh process reports
};

class SessionVersionDeathTest : public SessionModuleTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  template <typename M>
  void storeRecord(const M& message, int64_t type, const char* key) {
    std::atomic<bool> done{false};
    store().persistObj(WFStoreObject(std::make_shared<M>(message)), type, false,
                       [&](const std::optional<std::string>& name, bool ok) {
                         if (ok && name) store().persistValue(*name, key);
                         done = true;
                       });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  }

  // Runs in the fresh process; prints what it found and exits.
  void enableAndReport(bool changed) {
    WFPBUserInfoPackage package;
    for (int64_t t : {10, 20}) {
      WFPBSummaryInfo* r = package.add_list();
      r->set_starttype(2);
      r->set_starttime(t);
    }
    storeRecord(package, 5, WFPersistentUserInfoFileName);
    WFPBUserInfoLiteList lite;
    lite.add_list()->set_sceneid("old-scene");
    storeRecord(lite, 13, WFPersistentUserInfoLiteFileName);
    store().persistValue(changed ? std::string("0.0.0-previous") : WFBundle::sharedInstance().fullVersion(),
                         WFPersistentAppVersion);
    enableDirectly();
    const bool sent = waitForSessionRequests(1);
    drainOperations();
    const int records = sent ? sessionRequests().front().userInfo->list_size() : -1;
    const int liteRecords = WFConnetNetLiteOperation(std::nullopt).userInfoLiteList().list_size();
    std::fprintf(stderr, "records=%d lite=%d\n", records, liteRecords);
    std::fflush(stderr);
    _exit(0);
  }
};

TEST_P(SessionVersionDeathTest, Enable_DeletesStoredFilesOnlyAfterVersionChange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(enableAndReport(GetParam().changed), ::testing::ExitedWithCode(0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, SessionVersionDeathTest,
                         ::testing::Values(VersionCase{"Changed", true, "records=1 lite=0"},
                                           VersionCase{"Same", false, "records=3 lite=1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
