#include "report/WFConnetNetOperation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "attachment/WFZMOStatistics.h"
#include "core/WFWrenfallManager.h"
#include "foundation/WFConstants.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/testing/fake_application.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/testing/test_latch.h"
#include "platform/user_defaults.h"
#include "report/WFConnectNetManager.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "tests/support/collection_server.h"

namespace {

using platform::testing::waitUntil;

// The store and the user defaults fix their folder at first use: one data
// folder for this program.
class DataFolder : public ::testing::Environment {
 public:
  void SetUp() override { dir_ = std::make_unique<platform::testing::TempDataDir>(); }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<platform::testing::TempDataDir> dir_;
};
const auto* const kDataFolder = ::testing::AddGlobalTestEnvironment(new DataFolder);

WFPBSummaryInfo record(int32_t type, int64_t startTime) {
  WFPBSummaryInfo r;
  r.set_starttype(type);
  r.set_coldstart(type == 1);
  r.set_starttime(startTime);
  r.set_sessionid("S-" + std::to_string(startTime));
  return r;
}

class SessionReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    WFNetworkAPI::setTcpPort(server_.tcpPort());
    WFNetworkAPI::setTcpTimeout(0.5);
    store().clearKeyValueCache();
    store().clearKeyValueStorage();
    store().saveValue(std::string("app-session-test"), WFTemporaryValueAppId);
    store().saveValue(server_.url(), WFCrashRequestURL);
    defaults().removeObjectForKey("avoidUseTcp");
    defaults().removeObjectForKey(WFZMOTimeStatisticsKey);
    config_ = std::make_shared<WFSDKConfig>();
    WFWrenfallManager::sharedManager().setConfig(config_);
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(2);
  }
  void TearDown() override {
    server_.stop();
    store().waitUntilFileQueueAllOperationsAreFinished();
    WFWrenfallManager::sharedManager().setConfig(nullptr);
  }

  static WFStorager& store() { return WFStorager::sharedInstance(); }
  static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }

  template <typename Op>
  void run(const std::shared_ptr<Op>& op) {
    manager_.addLogic(op);
    ASSERT_TRUE(waitUntil([&] { return op->isFinished(); }));
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  wftest::CollectionServer server_;
  std::shared_ptr<WFSDKConfig> config_;
  WFOperationManager manager_;
};

TEST_F(SessionReportTest, ColdStart_SendsPackageWithDeviceValuesAndTakesStatistics) {
  for (const char* uid : {"r1", "r2"}) {
    WFZMOStatistics s;
    s.setExpUid(std::string(uid));
    s.setStep(3);
    s.setRetMsg(std::string("ok"));
    s.setLog("L\n");
    ASSERT_TRUE(WFZMOStatistics::saveZMOTimeStatistics(s));
  }
  run(std::make_shared<WFConnetNetOperation>(record(1, 100)));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  const wftest::ReceivedRequest r = server_.requests().front();
  EXPECT_EQ(r.cmd, 641);
  ASSERT_TRUE(r.userInfo) << r.error;
  EXPECT_EQ(r.userInfo->type(), 1);
  ASSERT_EQ(r.userInfo->list_size(), 1);
  EXPECT_TRUE(r.userInfo->list(0).coldstart());
  for (const char* key : {"A1", "A2", "A5", "A13", "A23", "A24", "F01", "G10", "G12", "G14", "vpn",
                          "latestStrategyGetSuccessfully"}) {
    EXPECT_TRUE(r.userInfo->valuemap().contains(key)) << key;
  }
  EXPECT_EQ(r.userInfo->valuemap().at("G14"), std::to_string(int64_t{config_->zmoUploadMaxSize()} * 1048576));
  ASSERT_EQ(r.userInfo->uptimelist_size(), 2);
  EXPECT_EQ(r.userInfo->uptimelist(0).retmsg(), "okL\n");
  EXPECT_EQ(r.userInfo->uptimelist(0).valuemap().at("step"), "3");
  EXPECT_TRUE(defaults().objectForKey(WFZMOTimeStatisticsKey).is_null());
  // Accepted: the stored package is gone, the next record starts anew.
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 0);
}

TEST_F(SessionReportTest, Batching_HotStartWaitsThenRefusedPackageKeepsRecords) {
  store().persistValue(int64_t{5}, WFPersistentEventRecordCount);
  store().persistValue(int64_t{600}, WFPersistentEventTimeInterval);
  store().persistValue(WFUtility::currentTs(), WrenfallLaunchTimeArchiveKey);

  run(std::make_shared<WFConnetNetOperation>(record(2, 200)));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 1);

  // A refused answer keeps the package; the next one carries both records.
  server_.setHttpFault(wftest::HttpFault::kStatus500);
  run(std::make_shared<WFConnetNetOperation>(record(1, 300)));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 2);

  server_.setHttpFault(wftest::HttpFault::kNone);
  server_.clearRequests();
  run(std::make_shared<WFConnetNetOperation>(record(1, 400)));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  auto r = server_.requests().front();
  ASSERT_TRUE(r.userInfo) << r.error;
  ASSERT_EQ(r.userInfo->list_size(), 3);
  EXPECT_EQ(r.userInfo->list(0).starttime(), 200);
  EXPECT_EQ(r.userInfo->list(2).starttime(), 400);
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 0);
}

TEST_F(SessionReportTest, LiteList_SentBareGzipToUserInfoLite) {
  WFPBUserInfoPackageLite lite;
  lite.set_type(6);
  lite.set_sceneid("scene-3");
  run(std::make_shared<WFConnetNetLiteOperation>(lite));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  auto r = server_.requests().front();
  EXPECT_EQ(r.path, "/userInfoLite");
  EXPECT_EQ(r.transport, "http");
  EXPECT_EQ(r.cmd, 641);
  EXPECT_TRUE(r.innerWasGzipped);
  ASSERT_TRUE(r.liteList) << r.error;
  ASSERT_EQ(r.liteList->list_size(), 1);
  EXPECT_EQ(r.liteList->list(0).sceneid(), "scene-3");
}

struct TcpCase {
  const char* name;
  wftest::TcpFault fault;
  const char* expectedTransport;
};

class SessionTcpTest : public SessionReportTest, public ::testing::WithParamInterface<TcpCase> {};

TEST_P(SessionTcpTest, AllowedOnce_TcpOrHttpFallback) {
  server_.setTcpFault(GetParam().fault);
  defaults().setObject(2, "avoidUseTcp");
  run(std::make_shared<WFConnetNetOperation>(record(1, 500)));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& r : server_.requests())
      if (r.transport == GetParam().expectedTransport && r.userInfo) return true;
    return false;
  }));
  EXPECT_EQ(defaults().integerForKey("avoidUseTcp"), 1);

  // Only one package per permission tries TCP.
  server_.clearRequests();
  run(std::make_shared<WFConnetNetOperation>(record(1, 600)));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ(server_.requests().front().transport, "http");
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionTcpTest,
                         ::testing::Values(TcpCase{"Answers", wftest::TcpFault::kNone, "tcp"},
                                           TcpCase{"Silent", wftest::TcpFault::kSilent, "http"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionReportTest, Https_NeverTriesTcp) {
  // The TLS handshake with the plain HTTP server fails; a TCP attempt would
  // reach the framed listener and be recorded there.
  store().saveValue("https" + server_.url().substr(4), WFCrashRequestURL);
  defaults().setObject(2, "avoidUseTcp");
  run(std::make_shared<WFConnetNetOperation>(record(1, 700)));
  for (const auto& r : server_.requests()) EXPECT_NE(r.transport, "tcp");
}

// The module end to end: enabling sends the cold start, the answer's strategy
// is stored, a return to the foreground sends a hot start with the period
// that just ended.
TEST_F(SessionReportTest, Module_ColdStartStrategyThenHotStart) {
  platform::testing::FakeApplication app;
  ASSERT_TRUE(WFRuntimeEnvironmentInfo::sharedInfo().enableModule());
  WFConnectNetManager& session = WFConnectNetManager::sharedManager();
  session.resetForTesting();

  wftest::ServerAnswer answer;
  ::MvtStrategy strategy;
  strategy.set_enable(true);
  strategy.set_enableuserinfo(true);
  strategy.set_strategylastupdatetime(4242);
  answer.strategy = strategy;
  server_.setAnswer(answer);

  ASSERT_TRUE(session.enableModule());
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  auto cold = server_.requests().front();
  ASSERT_TRUE(cold.userInfo) << cold.error;
  ASSERT_EQ(cold.userInfo->list_size(), 1);
  EXPECT_EQ(cold.userInfo->list(0).starttype(), 1);
  EXPECT_FALSE(cold.userInfo->list(0).sessionid().empty());
  ASSERT_TRUE(waitUntil([&] {
    auto stored = store().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>();
    return stored && stored->strategylastupdatetime() == 4242;
  }));

  // The activation right after launch records nothing.
  app.trigger(platform::ApplicationEvent::DidBecomeActive);
  app.trigger(platform::ApplicationEvent::WillResignActive);
  ASSERT_TRUE(waitUntil([&] { return session.inActiveTimestamp() != 0; }));
  app.trigger(platform::ApplicationEvent::DidBecomeActive);
  ASSERT_TRUE(server_.waitForRequests(2, std::chrono::seconds(5)));
  auto hot = server_.requests().back();
  ASSERT_TRUE(hot.userInfo) << hot.error;
  const auto& last = hot.userInfo->list(hot.userInfo->list_size() - 1);
  EXPECT_EQ(last.starttype(), 2);
  EXPECT_FALSE(last.coldstart());
  EXPECT_EQ(last.sessionid(), cold.userInfo->list(0).sessionid());
  EXPECT_TRUE(last.valuemap().contains("F03"));
  EXPECT_EQ(server_.requests().size(), 2u);
  session.resetForTesting();
}

// A stored package beyond the cap keeps its newest 50 records, sorted by
// start time, and the new record makes 51.
TEST_F(SessionReportTest, StoredPackage_CutToNewestFiftyPlusNew) {
  auto stored = std::make_shared<WFPBUserInfoPackage>();
  for (int64_t t = 60; t >= 1; --t) *stored->add_list() = record(2, t);  // newest first on disk
  std::atomic<bool> done{false};
  store().persistObj(WFStoreObject(stored), 5, false, [&](const std::optional<std::string>& name, bool ok) {
    if (ok && name) store().persistValue(*name, WFPersistentUserInfoFileName);
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));

  WFConnetNetOperation op(record(2, 1000));
  auto package = op.model().messageAs<WFPBUserInfoPackage>();
  ASSERT_TRUE(package);
  ASSERT_EQ(package->list_size(), 51);
  EXPECT_EQ(package->list(0).starttime(), 11);
  EXPECT_EQ(package->list(49).starttime(), 60);
  EXPECT_EQ(package->list(50).starttime(), 1000);
  EXPECT_EQ(package->type(), 2);
}

}  // namespace
