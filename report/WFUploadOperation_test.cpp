/*
 * Runs upload operations of the crash, session, metric and user-error kinds through a real
 * operation manager and store against a local collection server, and checks what reached the
 * server, what stayed on disk and what the operation reported about itself. A test builds a report
 * from a model and a set of kind values, sets the server's answer or fault, queues the report and
 * waits for it to finish. The fixture points the process-wide store and settings at its server
 * before a test body runs. Fixed-name packages outlive a rejected send, so the order of reports
 * within a test matters.
 */
#include "report/WFUploadOperation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "platform/user_defaults.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "tests/support/collection_server.h"
#include "report/testing/fresh_store.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::waitUntil;

// The store and the user defaults are process-wide and fix their folder at
// first use, so one data folder serves this program (ctest runs each test in
// a process of its own).
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

constexpr char kAppId[] = "app-upload-test";

// A report kind as the subclasses define them, steered by the test.
struct Kind {
  // The defaults describe a crash report. Type and key belong together: the type selects the
  // folder and the key is the settings entry holding the file name, so changing one without the
  // other makes storedPath() look in the wrong place.
  WFUploadReportKind kind = WFUploadReportKind::Exception;
  int64_t type = 2;
  std::string key = WFPersistentExceptionUploadFileName;
  std::string cmd = "631";
  std::string suffix = "/crash";
  bool upload = true;
};

// The session report's kind: its own file, command 641, the bare server URL.
Kind sessionKind() {
  // Starts from the crash defaults and replaces every field except upload, which stays true.
  Kind kind;
  kind.kind = WFUploadReportKind::ConnetNet;
  kind.type = 5;
  kind.key = WFPersistentUserInfoFileName;
  kind.cmd = "641";
  kind.suffix = "";
  return kind;
}

// Answers the life cycle's questions from its Kind and records the hooks that get called. model()
// and requestHeaderFields() are left to the base class, so the tests exercise the real stored
// model and the real identifying headers.
class TestReport : public WFUploadOperation {
 public:
  // The model goes in through setModel() because the base class keeps it in a private field, from
  // which its model() hook takes it.
  TestReport(WFStoreObject model, Kind kind) : kind_(std::move(kind)) { setModel(std::move(model)); }

  bool shouldUpload() const override { return kind_.upload; }
  int64_t persistType() const override { return kind_.type; }
  std::string persistKey() const override { return kind_.key; }
  std::string cmdStr() const override { return kind_.cmd; }
  std::string requestUrl() const override { return requestUrlString() + kind_.suffix; }
  WFUploadReportKind reportKind() const override { return kind_.kind; }
  // Together with the initial -1 this gives three states: -1 hook not called, 0 called with
  // failure, 1 called with success. Tests rely on -1 to show that a stage was not reached.
  void persistentSuccessed(bool success) override { persisted = success ? 1 : 0; }
  void reportSuccessed(bool success) override { judged = success ? 1 : 0; }
  void queueStoredUserErrorReport(const std::string& fileName) override { queuedFile = fileName; }

  // Atomic because the hooks run on the store's and the network's threads while the test thread
  // reads. queuedFile is a plain string, so read it after run() has returned.
  std::atomic<int> persisted{-1};
  std::atomic<int> judged{-1};
  std::string queuedFile;

 private:
  Kind kind_;
};

// Builds a package with one record. The tests recognise a report at the server, or in a stored
// file, by its expuid, so give each report its own.
WFStoreObject crashPackage(const std::string& expuid) {
  auto package = std::make_shared<WFPBExceptionUploadPackage>();
  WFPBExceptionUpload* record = package->add_list();
  record->set_type("100");
  record->set_expuid(expuid);
  record->set_expname("SIGSEGV");
  return WFStoreObject(package);
}

// The message has to be a WFPBUserInfoPackage: the life cycle writes the flag for the latest
// strategy into the value map of that type, and the session tests read it back from there.
WFStoreObject sessionPackage() {
  auto package = std::make_shared<WFPBUserInfoPackage>();
  package->set_type(1);
  package->set_procename("game");
  package->add_list()->set_sessionid("S-1");
  return WFStoreObject(package);
}

class WFUploadOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be up before the store is set to send to it. ASSERT ends the set-up here
    // on failure, and the test body is then not run.
    ASSERT_TRUE(server_.start());
    wf_report_test::freshStoreSendingTo(server_, kAppId);
    // A session report sent to a silent TCP peer blocks for the whole time-out before it falls
    // back to HTTP, so a short one keeps that test quick.
    WFNetworkAPI::setTcpTimeout(0.5);
    // This entry steers whether a session report tries TCP. Removing it keeps a count set by one
    // test from affecting another when several run in one process.
    platform::UserDefaults::standard().removeObjectForKey("avoidUseTcp");
    config_ = std::make_shared<WFSDKConfig>();
    settings_->setConfig(config_);
    // State 2 counts as reachable. The user-error test changes this process-wide value, so it is
    // set again for every test.
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(2);
  }
  void TearDown() override {
    server_.stop();
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  static WFStorager& store() { return WFStorager::sharedInstance(); }

  // Queues the report and waits until it has finished and the record queue
  // and the store have done what it queued.
  void run(const std::shared_ptr<TestReport>& report) {
    // Queues the report and drains in the order the work is produced: the operation, then the
    // record queue, which removes delivered records, then the file queue, to which those steps
    // pass their writes. Draining the file queue first could miss a write queued later. A failed
    // ASSERT returns from run() alone; the calling test goes on.
    manager_.addLogic(report);
    ASSERT_TRUE(waitUntil([&] { return report->isFinished(); }));
    manager_.recordQueue()->waitUntilAllOperationsAreFinished();
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  // The stored file named by the report kind's settings key, "" when none.
  std::string storedPath(const Kind& kind) {
    // The settings entry outlives the file it names, so a non-empty result does not show that the
    // file exists. Tests check the path and fs::exists() separately.
    const std::string name = store().fetchStringForKey(kind.key);
    return name.empty() ? std::string() : store().folderPathForPersistenceType(kind.type) + name;
  }

  // Members are destroyed in reverse order: the manager goes first, while the configuration, the
  // settings and the server its operations use still exist. Keep manager_ last.
  wftest::CollectionServer server_;
  wf_testing::ScopedReportSettings settings_;
  std::shared_ptr<WFSDKConfig> config_;
  WFOperationManager manager_;
};

TEST_F(WFUploadOperationTest, Accepted_PersistedPostedWithIdentifyingHeadersThenRemoved) {
  const Kind kind;
  // Saved before the reports are queued, since the request headers take the value from the store;
  // it has to come back as the text 1700000000999 in strategylastUpdateTime.
  store().saveValue(WFStoreObject(int64_t{1700000000999}), WFPersistentStrategyUpdateTime);
  std::vector<bool> fileExistedWhenPosted;
  // Looks at the disk at the moment the server has the request. This proves the order store, then
  // send; a check after the run would find the file already deleted.
  server_.setOnRequest([&](const wftest::ReceivedRequest&) {
    fileExistedWhenPosted.push_back(!storedPath(kind).empty() && fs::exists(storedPath(kind)));
  });
  auto first = std::make_shared<TestReport>(crashPackage("E-1"), kind);
  auto second = std::make_shared<TestReport>(crashPackage("E-2"), kind);
  // One after the other, so that requests[0] is surely E-1 and its record has left the package
  // before E-2 is written. Queued together, E-2's package could also carry E-1.
  run(first);
  run(second);

  std::vector<wftest::ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(fileExistedWhenPosted, (std::vector<bool>{true, true}));
  const wftest::ReceivedRequest& r = requests[0];
  EXPECT_EQ(r.path, "/crash");
  ASSERT_TRUE(r.exceptionPackage);
  EXPECT_EQ(r.exceptionPackage->list(0).expuid(), "E-1");
  EXPECT_EQ(r.cmd, 631);
  EXPECT_EQ(r.params.at("aid").size(), 36u);
  // Two sends of the same kind must not share an aid.
  EXPECT_NE(r.params.at("aid"), requests[1].params.at("aid"));
  const std::vector<std::pair<const char*, std::string>> headers = {
      {"platformId", "4"},
      {"prodId", kAppId},
      {"cmd", "631"},
      {"appVer", WFBundle::sharedInstance().fullVersion()},
      {"bundleId", WFBundle::sharedInstance().identifier()},
      {"sdkVer", WFSdkVersionText},
      {"model", WFDevice::sharedInstance().model()},
      {"os", WFDevice::sharedInstance().fullSysVer()},
      {"A22", WFDevice::sharedInstance().identifier()},
      {"strategylastUpdateTime", "1700000000999"},
  };
  for (const auto& [name, value] : headers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.header(name));
    // The transport encodes every value for form data; the server's HTTP
    // layer undoes the %XX escapes but not the "+" that stands for a blank.
    std::string expected = value;
    std::replace(expected.begin(), expected.end(), ' ', '+');
    EXPECT_EQ(*r.header(name), expected);
  }

  EXPECT_EQ(first->persisted.load(), 1);
  EXPECT_EQ(first->judged.load(), 1);
  EXPECT_FALSE(first->error());
  // The file is gone; the settings entry that named it stays.
  ASSERT_FALSE(storedPath(kind).empty());
  EXPECT_FALSE(fs::exists(storedPath(kind)));
}

// During crash handling the process ends right after the operation
// finishes: the accepted report must be gone from disk by then even when the
// store's file queue is held up, or the next launch sends it again.
TEST_F(WFUploadOperationTest, AcceptedDuringCrash_FileIsGoneWhenFinishedThoughTheFileQueueIsBusy) {
  const Kind kind;
  platform::testing::TestLatch release;
  // Blocking callbacks not yet returned: the test's frame must outlive them.
  std::atomic<int> blocking{0};
  // Runs on every way out of the test, including a failed ASSERT. It is declared after the latch
  // and the counter, so it is destroyed before them and its references stay valid.
  struct Cleanup {
    platform::testing::TestLatch& release;
    std::atomic<int>& blocking;
    ~Cleanup() {
      // Release first: the callbacks cannot return until the latch opens, so waiting for the
      // counter before this would run into the time-out. The crash flag is cleared last, once no
      // callback is left.
      release.countDown();
      waitUntil([&] { return blocking.load() == 0; });
      wf_crashed.store(false);
    }
  } cleanup{release, blocking};
  // Once the server has the report, the file queue gets work that blocks it
  // until the test has looked: any deletion queued from now waits.
  server_.setOnRequest([&](const wftest::ReceivedRequest&) {
    // Counted before the work is queued, not inside the callback. Otherwise the clean-up could
    // read 0 while a callback was still waiting its turn, and leave the frame that the callback
    // refers to.
    ++blocking;
    // The completion runs on the store's file queue, so waiting inside it holds up everything
    // queued behind it. Type 11 keeps this record out of the crash package's folder.
    store().persistData(std::string("busy"), 11, false, [&](const std::optional<std::string>&, bool) {
      release.wait();
      --blocking;
    });
  });
  // With the flag set the report is not split into a record step and a send: the operation stores,
  // sends and deletes by itself.
  wf_crashed.store(true);

  auto report = std::make_shared<TestReport>(crashPackage("E-crash"), kind);
  // run() cannot be used here. It waits for the file queue, which stays blocked until the clean-up
  // opens the latch at the end of the test.
  manager_.addLogic(report);
  ASSERT_TRUE(waitUntil([&] { return report->isFinished(); }));
  EXPECT_EQ(report->judged.load(), 1);
  ASSERT_FALSE(storedPath(kind).empty());
  EXPECT_FALSE(fs::exists(storedPath(kind)));
}

TEST_F(WFUploadOperationTest, Answers_DecideWhetherTheStoredReportGoes) {
  struct Case {
    const char* name;
    wftest::HttpFault fault;
    int64_t result;
    bool removed;
    std::optional<std::string> error;  // nullopt: any error, or none when removed
    int judged;                        // -1: reportSuccessed not called
    bool serverTimeTakenIn;
  };
  // The two accepted cases stand first and leave no file behind. From "status 500" on, the stored
  // package stays, and the next case's package carries those records along with its own. Being
  // judged and being taken in are separate: "result 3" is rejected, yet its server time is kept,
  // while "nstat 7" is accepted without bringing one.
  const Case cases[] = {
      {"accepted", wftest::HttpFault::kNone, 0, true, std::nullopt, 1, true},
      {"nstat 7 and no body", wftest::HttpFault::kNstatEmpty, 0, true, std::nullopt, 1, false},
      {"status 500", wftest::HttpFault::kStatus500, 0, false, "Response Data is invalid", -1, false},
      {"result 3", wftest::HttpFault::kNone, 3, false, "server response result not valid 3", 0, true},
      {"no response in the envelope", wftest::HttpFault::kNoResponse, 0, false, "Error While Parsing ResponseData", 0,
       false},
      {"body that is no envelope", wftest::HttpFault::kGarbageBody, 0, false, "Error While Parsing ResponseData", 0,
       false},
      {"no Content-Length", wftest::HttpFault::kMissingContentLength, 0, false, std::nullopt, -1, false},
  };
  const Kind kind;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero marks "not taken in". Without the reset, the time from the first case would make the
    // later ones look as if their answers had been read.
    config_->setServerTime(0);
    server_.setHttpFault(c.fault);
    wftest::ServerAnswer answer;
    answer.result = c.result;
    server_.setAnswer(answer);

    auto report = std::make_shared<TestReport>(crashPackage(c.name), kind);
    run(report);
    ASSERT_FALSE(storedPath(kind).empty());
    EXPECT_EQ(fs::exists(storedPath(kind)), !c.removed);
    if (c.removed) {
      EXPECT_FALSE(report->error());
    } else {
      ASSERT_TRUE(report->error());
      if (c.error) {
        EXPECT_EQ(report->error()->message, *c.error);
      }
    }
    EXPECT_EQ(report->judged.load(), c.judged);
    EXPECT_EQ(config_->serverTime() != 0, c.serverTimeTakenIn);
  }
}

TEST_F(WFUploadOperationTest, NothingToSend_FinishesWithoutWritingOrPosting) {
  struct Case {
    const char* name;
    WFStoreObject model;
    std::optional<std::string> error;
  };
  // Both cases end before the persist step, but a missing model is an error and a package without
  // records is not.
  const Case cases[] = {
      {"no model", WFStoreObject(), "no model to excute"},
      {"empty package", WFStoreObject(std::make_shared<WFPBExceptionUploadPackage>()), std::nullopt},
  };
  const Kind kind;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = std::make_shared<TestReport>(c.model, kind);
    run(report);
    EXPECT_FALSE(report->shouldRetry());
    EXPECT_EQ(report->error() ? std::optional<std::string>(report->error()->message) : std::nullopt, c.error);
    // The persist hook was not called at all, which differs from 0, a failed write.
    EXPECT_EQ(report->persisted.load(), -1);
    EXPECT_TRUE(storedPath(kind).empty());
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WFUploadOperationTest, PersistFailed_FixedNamePackageIsStillSentOnce) {
  struct Case {
    const char* name;
    Kind kind;
    bool sent;
  };
  // Type 11 is not among the fixed-name types, so this report takes the path where a failed write
  // ends the operation instead of being sent from memory.
  Kind metric;
  metric.kind = WFUploadReportKind::Other;
  metric.type = 11;
  metric.key = "test.metric.file";
  metric.suffix = "";
  const Case cases[] = {{"crash package (fixed name)", Kind(), true}, {"metric record", metric, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    // A file where the type's folder belongs: every write into it fails.
    const std::string folder = store().folderPathForPersistenceType(c.kind.type);
    // Drops the trailing separator, turning "x/" into "x", so that a plain file can be created
    // under the folder's own name. The folder is removed first because it may already exist.
    const std::string blocked = folder.substr(0, folder.size() - 1);
    fs::remove_all(blocked);
    std::ofstream(blocked) << "not a folder";

    auto report = std::make_shared<TestReport>(crashPackage(c.name), c.kind);
    run(report);
    EXPECT_EQ(report->persisted.load(), 0);
    // The crash package goes out although no copy is on disk, and exactly once; the metric record
    // is not sent and ends with an error.
    EXPECT_EQ(server_.requests().size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(report->judged.load(), 1);
    } else {
      ASSERT_TRUE(report->error());
      EXPECT_EQ(report->error()->message, "persist file error");
    }
    fs::remove(blocked);
  }
}

TEST_F(WFUploadOperationTest, UserErrorRecord_StoredAsEnvelopeAndQueuedOnlyWhileReachable) {
  struct Case {
    const char* name;
    uint64_t reachability;
    bool queued;
  };
  const Case cases[] = {{"reachable", 2, true}, {"unknown counts as reachable", 0, true}, {"not reachable", 1, false}};
  Kind kind;
  kind.kind = WFUploadReportKind::UserErrorPersistent;
  kind.type = 10;
  kind.key = "test.userError.file";
  // The operation itself must not send: it stores the record and hands the file name to the
  // queueing hook, which is why the server sees no request in any case.
  kind.upload = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(c.reachability);
    auto report = std::make_shared<TestReport>(crashPackage(c.name), kind);
    run(report);

    EXPECT_FALSE(report->error());
    const std::string name = store().fetchStringForKey(kind.key);
    // When the network is not reachable the hook is not called and queuedFile stays empty, but the
    // record is still stored, as the decoding below shows.
    EXPECT_EQ(report->queuedFile, c.queued ? name : std::string());
    std::ifstream file(storedPath(kind), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Decodes the file's bytes as if they had been posted, which proves that the stored form is
    // the complete request envelope and not the bare package.
    wftest::ReceivedRequest decoded = wftest::decodeRequest("/error", bytes);
    ASSERT_TRUE(decoded.exceptionPackage) << decoded.error;
    EXPECT_EQ(decoded.exceptionPackage->list(0).expuid(), c.name);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WFUploadOperationTest, SessionReport_SilentTcpPeerLeadsToHttpWithTheFallbackHeader) {
  const Kind kind = sessionKind();
  // Allows one TCP attempt: the attempt lowers the count from 2 to 1, and at 1 the next session
  // report goes straight to HTTP.
  platform::UserDefaults::standard().setObject(2, "avoidUseTcp");
  server_.setTcpFault(wftest::TcpFault::kSilent);
  wftest::ServerAnswer answer;
  answer.strategy.emplace();
  answer.strategy->set_enable(true);
  answer.strategy->set_strategylastupdatetime(77);
  server_.setAnswer(answer);

  auto report = std::make_shared<TestReport>(sessionPackage(), kind);
  run(report);

  std::vector<wftest::ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u) << (report->error() ? report->error()->message : "");
  EXPECT_EQ(requests[0].transport, "tcp");
  EXPECT_EQ(requests[1].transport, "http");
  EXPECT_EQ(requests[1].path, "/");
  ASSERT_TRUE(requests[1].header("1"));
  EXPECT_EQ(*requests[1].header("1"), "tcpFailed");
  EXPECT_EQ(*requests[1].header("cmd"), "641");
  // The same body: the envelope whose request carries the headers.
  EXPECT_EQ(requests[1].body, requests[0].body);
  ASSERT_TRUE(requests[1].envelope);
  EXPECT_EQ(requests[1].envelope->request().headers().at("prodId"), kAppId);
  ASSERT_TRUE(requests[1].userInfo);
  // The store is fresh, so no strategy has been received yet and the report says "false".
  // Accepting this answer stores true, which the second report then carries as "true".
  EXPECT_EQ(requests[1].userInfo->valuemap().at(WFPropertyLatestStrategyGetSuccessfully), "false");
  EXPECT_EQ(platform::UserDefaults::standard().integerForKey("avoidUseTcp"), 1);

  // The answer's strategy was taken in.
  EXPECT_EQ(report->judged.load(), 1);
  EXPECT_EQ(store().fetchValueForKey(WFPropertyLatestStrategyGetSuccessfully).value(), true);
  auto stored = store().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->strategylastupdatetime(), 77);

  // TCP was allowed once: the next session report goes over HTTP at once.
  server_.clearRequests();
  auto next = std::make_shared<TestReport>(sessionPackage(), kind);
  run(next);
  requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].transport, "http");
  EXPECT_FALSE(requests[0].header("1"));
  ASSERT_TRUE(requests[0].userInfo);
  EXPECT_EQ(requests[0].userInfo->valuemap().at(WFPropertyLatestStrategyGetSuccessfully), "true");
}

// The server switches the SDK off by answering a session report with command
// 510 and an empty buffer: the strategy with every field at its default is
// stored, and the next session report says it got one.
TEST_F(WFUploadOperationTest, SessionReport_EmptyStrategyBufferIsStoredAsEverythingOff) {
  const Kind kind = sessionKind();
  wftest::ServerAnswer enabled;
  enabled.strategy.emplace();
  enabled.strategy->set_enable(true);
  enabled.strategy->set_strategylastupdatetime(77);
  enabled.strategy->set_eventrecordcount(5);
  enabled.strategy->set_eventtimeinterval(30);
  server_.setAnswer(enabled);
  // Puts non-zero values in the store first. The zeros expected later then prove that the empty
  // buffer overwrote 77, 5 and 30, not that nothing was ever stored.
  run(std::make_shared<TestReport>(sessionPackage(), kind));

  wftest::ServerAnswer off;
  off.emptyStrategyBuffer = true;
  server_.setAnswer(off);
  auto report = std::make_shared<TestReport>(sessionPackage(), kind);
  run(report);

  EXPECT_EQ(report->judged.load(), 1);
  auto stored = store().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>();
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->enable());
  EXPECT_EQ(stored->strategylastupdatetime(), 0);
  EXPECT_EQ(store().fetchValueForKey(WFPersistentStrategyUpdateTime).value(), 0);
  EXPECT_EQ(store().fetchValueForKey(WFPersistentEventRecordCount).value(), 0);
  EXPECT_EQ(store().fetchValueForKey(WFPersistentEventTimeInterval).value(), 0);
  // The next launch reads it back from the settings file, still off.
  store().waitUntilSettingsArePersisted();
  // A new WFStorager has to load the settings from disk, whereas the shared instance would answer
  // from what it already holds. The wait before it is needed so that the file has the latest
  // values.
  auto reread = WFStorager().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>();
  ASSERT_NE(reread, nullptr);
  EXPECT_FALSE(reread->enable());

  server_.clearRequests();
  run(std::make_shared<TestReport>(sessionPackage(), kind));
  std::vector<wftest::ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].userInfo);
  // An empty strategy counts as received: the flag is "true" even though everything in the
  // strategy is off.
  EXPECT_EQ(requests[0].userInfo->valuemap().at(WFPropertyLatestStrategyGetSuccessfully), "true");
}

}  // namespace
