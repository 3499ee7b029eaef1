/*
 * Runs session operations against a local collection server with a working store and user
 * defaults, then checks what arrived, what stayed stored and what was handed back. The fixture
 * resets store, settings and defaults before each test, because they are shared by the whole
 * program. run() takes an operation through its full life cycle and returns after the queues have
 * drained, so later checks see the final stored state. The stored package is read back through an
 * operation without a record, whose userInfoPackage() changes nothing on disk. Tests that care
 * only about the package content call model() directly, without a manager.
 */
#include "report/WFConnetNetOperation.h"

#include "platform/system_info.h"
#include "report/WFReportValueMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attachment/WFZMOStatistics.h"
#include "foundation/WFConstants.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "platform/user_defaults.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "tests/support/collection_server.h"
#include "report/testing/fresh_store.h"

namespace {

using platform::testing::waitUntil;

// The store and the user defaults fix their folder at first use: one data
// folder for this program.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

// Type 1 also sets the cold start flag, so the type chosen by a test decides whether
// shouldUpload() sends at once or applies the batching rule. The start time doubles as the
// record's identity in later checks.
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
    wf_report_test::freshStoreSendingTo(server_, "app-session-test");
    // The short time-out lets the silent TCP case reach its HTTP fallback well within the
    // five-second waits.
    WFNetworkAPI::setTcpTimeout(0.5);
    defaults().removeObjectForKey("avoidUseTcp");
    // Statistics left by an earlier test would otherwise be taken into the first package built
    // here.
    defaults().removeObjectForKey(WFZMOTimeStatisticsKey);
    config_ = std::make_shared<WFSDKConfig>();
    settings_->setConfig(config_);
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(2);
  }
  void TearDown() override {
    server_.stop();
    // Drains pending file work so that no late write lands in the store of the next test.
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  static WFStorager& store() { return WFStorager::sharedInstance(); }
  static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }

  template <typename Op>
  void run(const std::shared_ptr<Op>& op) {
    manager_.addLogic(op);
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_TRUE(waitUntil([&] { return op->isFinished(); }));
    manager_.recordQueue()->waitUntilAllOperationsAreFinished();
    // Finishing the operation does not prove that the file work is done, so both queues are
    // drained before a test reads the store.
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  wftest::CollectionServer server_;
  wf_testing::ScopedReportSettings settings_;
  std::shared_ptr<WFSDKConfig> config_;
  // Declared last and therefore destroyed first, while the server and the settings are still
  // there.
  WFOperationManager manager_;
};

TEST_F(SessionReportTest, ColdStart_SendsPackageWithDeviceValuesAndTakesStatistics) {
  // Two different uids make two entries; a second save under the same type and uid would replace
  // the first.
  for (const char* uid : {"r1", "r2"}) {
    WFZMOStatistics s;
    s.setExpUid(std::string(uid));
    s.setStep(3);
    s.setRetMsg(std::string("ok"));
    s.setLog("L\n");
    ASSERT_TRUE(WFZMOStatistics::saveZMOTimeStatistics(s));
  }
  // 3000 MiB is 3145728000 bytes, above the 32-bit limit of 2147483647, so the text must wrap:
  // 3145728000 - 4294967296 = -1149239296.
  config_->setZmoUploadMaxSize(3000);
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
  // One rendering with the crash and error records ("%d"), one zone name
  // with the envelope.
  EXPECT_EQ(r.userInfo->valuemap().at("G14"), "-1149239296");  // 3000 MiB in 32 bits
  EXPECT_EQ(r.userInfo->valuemap().at("G14"), WFReportValueMap::int32Text(int64_t{3000} * 1048576));
  EXPECT_EQ(r.userInfo->valuemap().at("G09"), platform::systemTimeZoneName());
  ASSERT_EQ(r.userInfo->uptimelist_size(), 2);
  EXPECT_EQ(r.userInfo->uptimelist(0).retmsg(), "okL\n");
  EXPECT_EQ(r.userInfo->uptimelist(0).valuemap().at("step"), "3");
  // model() removed the entries when it built the package, so the key itself is gone, not just
  // emptied.
  EXPECT_TRUE(defaults().objectForKey(WFZMOTimeStatisticsKey).is_null());
  // Accepted: the stored package is gone, the next record starts anew.
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 0);
}

TEST_F(SessionReportTest, Batching_HotStartWaitsThenRefusedPackageKeepsRecords) {
  // Neither batching limit is met: one record is fewer than 5, and the launch time is now, far
  // less than 600 seconds ago. The hot start below can only be stored.
  store().persistValue(int64_t{5}, WFPersistentEventRecordCount);
  store().persistValue(int64_t{600}, WFPersistentEventTimeInterval);
  store().persistValue(WFUtility::currentTs(), WrenfallLaunchTimeArchiveKey);

  run(std::make_shared<WFConnetNetOperation>(record(2, 200)));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 1);

  // A refused answer keeps the package; the next one carries both records.
  server_.setHttpFault(wftest::HttpFault::kStatus500);
  // A cold start skips the batching rule. It takes the waiting record along, so the refused
  // package that stays behind holds 200 and 300.
  run(std::make_shared<WFConnetNetOperation>(record(1, 300)));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 2);

  server_.setHttpFault(wftest::HttpFault::kNone);
  // Drops the refused request, so that front() below is the accepted one.
  server_.clearRequests();
  run(std::make_shared<WFConnetNetOperation>(record(1, 400)));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  auto r = server_.requests().front();
  ASSERT_TRUE(r.userInfo) << r.error;
  // Two records come from the store and one is new. Stored records are sorted by start time and
  // the new one follows them.
  ASSERT_EQ(r.userInfo->list_size(), 3);
  EXPECT_EQ(r.userInfo->list(0).starttime(), 200);
  EXPECT_EQ(r.userInfo->list(2).starttime(), 400);
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 0);
}

// A session send that the server never answers holds up the sends behind
// it, never the records: each later record is in the stored package at once,
// and the next accepted package carries every record once.
TEST_F(SessionReportTest, HungSend_LaterRecordsStoredAtOnceThenEachSentOnce) {
  // Three records stay far below 50, so the two hot starts cannot trigger a send by their number.
  store().persistValue(int64_t{50}, WFPersistentEventRecordCount);
  store().persistValue(int64_t{600}, WFPersistentEventTimeInterval);
  store().persistValue(WFUtility::currentTs(), WrenfallLaunchTimeArchiveKey);
  wftest::CollectionServer hung;
  ASSERT_TRUE(hung.start());
  hung.setHttpFault(wftest::HttpFault::kHung);
  // Sends go to the hanging server until the address is changed back below.
  store().saveValue(hung.url(), WFCrashRequestURL);

  std::vector<std::shared_ptr<WFConnetNetOperation>> reports;
  reports.push_back(std::make_shared<WFConnetNetOperation>(record(1, 100)));  // a cold start: sent at once
  manager_.addLogic(reports.back());
  // Waiting for the request makes sure the first send is under way before the hot starts are
  // added; otherwise the test could pass without any send being held up.
  ASSERT_TRUE(hung.waitForRequests(1, std::chrono::seconds(5)));
  for (int64_t time : {200, 300}) {
    reports.push_back(std::make_shared<WFConnetNetOperation>(record(2, time)));  // hot starts: only stored
    manager_.addLogic(reports.back());
  }
  // Three stored records while the first operation is unfinished show that persisting does not
  // queue behind the send.
  EXPECT_TRUE(waitUntil([] { return WFConnetNetOperation(std::nullopt).userInfoPackage().list_size() == 3; }));
  EXPECT_FALSE(reports[0]->isFinished()) << "the first send still waits for its answer";

  // The address is restored before the hanging server stops, so that sends released by the stop
  // find the working server.
  store().saveValue(server_.url(), WFCrashRequestURL);
  hung.stop();
  for (const auto& r : reports) ASSERT_TRUE(waitUntil([&] { return r->isFinished(); }));
  // A last cold start flushes whatever is still in the stored package.
  run(std::make_shared<WFConnetNetOperation>(record(1, 400)));

  // Counts only what the working server received. The attempt at the hanging server is left out,
  // so record 100 must appear here exactly once.
  std::map<int64_t, int> delivered;
  for (const wftest::ReceivedRequest& r : server_.requests()) {
    if (!r.userInfo) continue;
    for (const auto& summary : r.userInfo->list()) ++delivered[summary.starttime()];
  }
  EXPECT_EQ(delivered, (std::map<int64_t, int>{{100, 1}, {200, 1}, {300, 1}, {400, 1}}));
  EXPECT_EQ(WFConnetNetOperation(std::nullopt).userInfoPackage().list_size(), 0);
}

TEST_F(SessionReportTest, LiteList_SentBareGzipToUserInfoLite) {
  WFPBUserInfoPackageLite lite;
  lite.set_type(6);
  lite.set_sceneid("scene-3");
  // Neither a record count nor an interval is stored, and none is needed: the lite operation has
  // no batching rule.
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

// The name becomes part of the test name, so it may hold only letters and digits. The expected
// transport is the one by which the package must finally arrive.
struct TcpCase {
  const char* name;
  wftest::TcpFault fault;
  const char* expectedTransport;
};

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SessionTcpTest : public SessionReportTest, public ::testing::WithParamInterface<TcpCase> {};

TEST_P(SessionTcpTest, AllowedOnce_TcpOrHttpFallback) {
  server_.setTcpFault(GetParam().fault);
  // The value 2 permits a single TCP try. The check for 1 further down shows that the permission
  // is used up whether TCP answered or not.
  defaults().setObject(2, "avoidUseTcp");
  run(std::make_shared<WFConnetNetOperation>(record(1, 500)));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  ASSERT_TRUE(waitUntil([&] {
    // Looks through all requests instead of the first, since the expected one need not be the
    // first recorded. Returning false keeps the poll going.
    for (const auto& r : server_.requests())
      if (r.transport == GetParam().expectedTransport && r.userInfo) return true;
    return false;
  }));
  EXPECT_EQ(defaults().integerForKey("avoidUseTcp"), 1);

  // Only one package per permission tries TCP.
  server_.clearRequests();
  // With the value now at 1, even a cold start has to go straight to HTTP.
  run(std::make_shared<WFConnetNetOperation>(record(1, 600)));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ(server_.requests().front().transport, "http");
}

// The generator yields readable names such as
// Faults/SessionTcpTest.AllowedOnce_TcpOrHttpFallback/Silent.
INSTANTIATE_TEST_SUITE_P(Faults, SessionTcpTest,
                         ::testing::Values(TcpCase{"Answers", wftest::TcpFault::kNone, "tcp"},
                                           TcpCase{"Silent", wftest::TcpFault::kSilent, "http"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionReportTest, Https_NeverTriesTcp) {
  // The TLS handshake with the plain HTTP server fails; a TCP attempt would
  // reach the framed listener and be recorded there.
  store().saveValue("https" + server_.url().substr(4), WFCrashRequestURL);
  // TCP is permitted here, so only the https address can keep the operation from trying it. The
  // permission still drops from 2 to 1.
  defaults().setObject(2, "avoidUseTcp");
  run(std::make_shared<WFConnetNetOperation>(record(1, 700)));
  EXPECT_EQ(server_.tcpConnections(), 0u);
  for (const auto& r : server_.requests()) EXPECT_NE(r.transport, "tcp");
  EXPECT_EQ(defaults().integerForKey("avoidUseTcp"), 1);
}

// A stored package beyond the cap keeps its newest 50 records, sorted by
// start time, and the new record makes 51.
TEST_F(SessionReportTest, StoredPackage_CutToNewestFiftyPlusNew) {
  auto stored = std::make_shared<WFPBUserInfoPackage>();
  // Descending order on disk makes the test fail if the cut ran without sorting first: it would
  // then drop the newest ten.
  for (int64_t t = 60; t >= 1; --t) *stored->add_list() = record(2, t);  // newest first on disk
  std::atomic<bool> done{false};
  // Stores the package the way the operation expects it: type 5 matches persistType(), and the
  // returned file name goes under persistKey(). The callback refers to local variables, so the
  // test has to wait for it.
  store().persistObj(WFStoreObject(stored), 5, false, [&](const std::optional<std::string>& name, bool ok) {
    if (ok && name) store().persistValue(*name, WFPersistentUserInfoFileName);
    // Set on failure too, so the wait ends and the size check below reports the problem.
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));

  WFConnetNetOperation op(record(2, 1000));
  auto package = op.model().messageAs<WFPBUserInfoPackage>();
  ASSERT_TRUE(package);
  // Of 60 records the ten oldest go, leaving start times 11 to 60 at indexes 0 to 49, with the new
  // record at index 50.
  ASSERT_EQ(package->list_size(), 51);
  EXPECT_EQ(package->list(0).starttime(), 11);
  EXPECT_EQ(package->list(49).starttime(), 60);
  EXPECT_EQ(package->list(50).starttime(), 1000);
  EXPECT_EQ(package->type(), 2);
}

// Upload statistics saved while session packages are being built: each saved
// record ends up in exactly one package or is still waiting afterwards.
TEST_F(SessionReportTest, Statistics_SavedWhilePackagesBuilt_NeitherLostNorDuplicated) {
  // Type and uid together identify an entry, so 3 savers with 30 uploads each make 90 entries and
  // none replaces another.
  constexpr int kSavers = 3;
  constexpr int kPerSaver = 30;
  std::atomic<bool> saving{true};
  std::vector<std::thread> savers;
  for (int t = 0; t < kSavers; ++t) {
    savers.emplace_back([t] {
      for (int i = 0; i < kPerSaver; ++i) {
        WFZMOStatistics s;
        s.setType(t);
        s.setExpUid("upload-" + std::to_string(i));
        WFZMOStatistics::saveZMOTimeStatistics(s);
      }
    });
  }
  std::vector<std::string> sent;
  auto collect = [&] {
    // A new operation each time, because model() builds only once. It is never added to a manager,
    // so nothing is persisted and each package holds just the statistics taken by this call.
    WFConnetNetOperation op(record(2, 1));
    auto package = op.model().messageAs<WFPBUserInfoPackage>();
    ASSERT_TRUE(package);
    for (const auto& e : package->uptimelist()) sent.push_back(std::to_string(e.type()) + "-" + e.expuid());
  };
  std::thread builder([&] {
    while (saving) collect();
  });
  // The savers end first, then the builder. The last collect() picks up entries saved after the
  // builder's final pass. The vector needs no lock, since the main thread touches it only after
  // the join.
  for (auto& s : savers) s.join();
  saving = false;
  builder.join();
  collect();

  // Both sizes are needed: one lost and one doubled entry would still total 90, but the set would
  // then hold only 89.
  std::set<std::string> distinct(sent.begin(), sent.end());
  EXPECT_EQ(sent.size(), size_t{kSavers * kPerSaver});
  EXPECT_EQ(distinct.size(), size_t{kSavers * kPerSaver});
  EXPECT_TRUE(defaults().objectForKey(WFZMOTimeStatisticsKey).is_null());
}

// A package that can be neither stored nor sent hands the upload statistics
// it took back to the user defaults; an entry saved again meanwhile is newer
// and stays.
TEST_F(SessionReportTest, Statistics_PutBackWhenPackageNeitherStoredNorSent) {
  // With these limits the hot start below is not due for sending, which is one half of the
  // put-back condition; the blocked folder supplies the other.
  store().persistValue(int64_t{5}, WFPersistentEventRecordCount);
  store().persistValue(int64_t{600}, WFPersistentEventTimeInterval);
  store().persistValue(WFUtility::currentTs(), WrenfallLaunchTimeArchiveKey);
  for (const char* uid : {"u1", "u2"}) {
    WFZMOStatistics s;
    s.setExpUid(std::string(uid));
    s.setStep(1);
    ASSERT_TRUE(WFZMOStatistics::saveZMOTimeStatistics(s));
  }
  // The package folder is a plain file: every write into it fails.
  std::string folder = store().folderPathForPersistenceType(5);
  // Strips the trailing separator so that a plain file can be created under the folder's own path.
  folder.pop_back();
  std::filesystem::remove_all(folder);
  { std::ofstream(folder) << "in the way"; }

  auto op = std::make_shared<WFConnetNetOperation>(record(2, 800));
  // Takes u1 and u2 out of the user defaults now. run() later reuses this built package, so the
  // newer u2 saved below is not taken.
  ASSERT_TRUE(op->model().messageAs<WFPBUserInfoPackage>());
  WFZMOStatistics newer;
  newer.setExpUid(std::string("u2"));
  newer.setStep(4);
  ASSERT_TRUE(WFZMOStatistics::saveZMOTimeStatistics(newer));
  run(op);
  // Clears the way again, so that later tests can create the package folder.
  std::filesystem::remove(folder);

  EXPECT_TRUE(server_.requests().empty());
  const WFValue waiting = defaults().objectForKey(WFZMOTimeStatisticsKey);
  ASSERT_TRUE(waiting.is_object());
  // u1 returns with its old step 1, while u2 keeps the newer step 4. The keys are built from the
  // type, here 0, and the uid.
  EXPECT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting["0-u1"]["step"], 1);
  EXPECT_EQ(waiting["0-u2"]["step"], 4);
}

}  // namespace
