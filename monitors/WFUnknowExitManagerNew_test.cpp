/*
 * Runs the detector of unexpected exits against a collection server that the fixture starts, with
 * the previous run simulated by flags and run records written to the user defaults beforehand.
 * Some tests call the judgement directly and inspect the package it returns; others call enable()
 * and then wait in settle() until the upload was answered and the pending file dealt with. The
 * detector, defaults, store and manager are process-wide singletons, so the fixture resets the
 * detector and installs a new config and server address for each test. Within a test, a relaunch
 * is resetForTesting(), then setFlags(), then enable(), in that order. Attachments go to a
 * recorder in the fixture, so they show up as entries in calls_.
 */
#include "monitors/WFUnknowExitManagerNew.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/WFWrenfallManager.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUserDefaults.h"
#include "platform/application.h"
#include "platform/main_bundle.h"
#include "platform/system_info.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "report/WFReportValueMap.h"
#include "tests/support/collection_server.h"

namespace {

// Initialised at namespace scope, so the data folder is requested before the test bodies run and
// the stores behind the accessors below are put to use.
const auto* const kDataFolder = platform::testing::addProgramDataDir(platform::testing::ProgramDataDir::kKeep);

using platform::testing::waitUntil;

WFUnknowExitManagerNew& detector() { return WFUnknowExitManagerNew::sharedManager(); }
WFUserDefaults& defaults() { return WFUserDefaults::standardUserDefaults(); }
WFStorager& store() { return WFStorager::sharedInstance(); }

// State of the previous run as the next launch finds it. A test row fills the members in this
// order: crashed, firstInstall, background.
struct Flags {
  std::optional<bool> crashed;
  std::optional<bool> firstInstall;  // absent: as right after installation
  std::optional<bool> background;
};

// What the previous run left; an absent flag is written as the default it
// reads as.
void setFlags(const Flags& f) {
  defaults().setBool(f.crashed.value_or(false), kWFUnknowExitCrashedFlag);
  // The fallback is true here and false for the other two, so {false, nullopt, false} is written
  // as false, true, false: a fresh installation, which has nothing to report.
  defaults().setBool(f.firstInstall.value_or(true), kWFUnknowExitFirstInstallFlag);
  defaults().setBool(f.background.value_or(false), kWFUnknowExitSafelyInBackgroundFlag);
}

// Arguments of one call to the replaced uploader. The times and sizes start at -1 so that the 0
// the tests expect can come only from the call itself.
struct AttachmentCall {
  std::string expuid;
  std::string path;
  std::optional<std::string> screenshot;
  int64_t screenshotTime = -1;
  int64_t screenshotMem = -1;
};

// The server and config members are new for each test, while the singletons they are plugged into
// outlive it; SetUp therefore overwrites or clears what an earlier test may have left there.
class UnexpectedExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be running before its address is stored as the crash request URL below,
    // since that stored value is what leads uploads to it.
    ASSERT_TRUE(server_.start());
    config_ = std::make_shared<WFSDKConfig>();
    WFWrenfallManager::sharedManager().setConfig(config_);
    store().saveValue(server_.url(), WFCrashRequestURL);
    store().saveValue(std::string("1234567890"), WFTemporaryValueAppId);
    detector().resetForTesting();
    // The recorder stores the arguments and calls the completion at once, standing for an upload
    // that finishes immediately. The lock is needed because the call may arrive on another thread
    // than the one reading calls_.
    detector().setAttachmentUploaderForTesting(
        [this](std::function<void()> completion, const std::string& expuid, const std::string& path,
               const std::optional<std::string>& screenshot, int64_t time, int64_t mem) {
          std::lock_guard<std::mutex> lock(callsLock_);
          calls_.push_back({expuid, path, screenshot, time, mem});
          if (completion) completion();
        });
    // The delete may report failure when there was no file, so an empty fetch also passes. Either
    // way the test starts with no pending records, which the exact counts below depend on.
    ASSERT_TRUE(store().deleteFileWithKeyNow(kWFUnknowExitPersistentKey, kWFUnknowExitPersistenceType) ||
                store().fetchStringForKey(kWFUnknowExitPersistentKey).empty());
  }
  void TearDown() override {
    detector().resetForTesting();
    // The recorder captures this fixture, so it must be taken out before the fixture is destroyed;
    // the singleton would otherwise keep a callback into a dead object.
    detector().setAttachmentUploaderForTesting(nullptr);
    WFWrenfallManager::sharedManager().setConfig(nullptr);
  }

  // Returns a copy made under the lock, so a test can inspect it while the recorder is still able
  // to add entries.
  std::vector<AttachmentCall> calls() {
    std::lock_guard<std::mutex> lock(callsLock_);
    return calls_;
  }
  // Flattens the packages of all requests the server kept, in order of arrival, skipping requests
  // without one. A record that is sent again counts again: one record refused and then resent with
  // a second gives 1 + 2 = 3 entries.
  std::vector<::ExceptionUpload> receivedRecords() const {
    std::vector<::ExceptionUpload> out;
    for (const wftest::ReceivedRequest& r : server_.requests()) {
      if (r.exceptionPackage) out.insert(out.end(), r.exceptionPackage->list().begin(), r.exceptionPackage->list().end());
    }
    return out;
  }
  // Reads the count back through the detector's own loading of its history, so it reflects what a
  // next launch would find to send.
  size_t pendingRecords() { return static_cast<size_t>(detector().loadHistoryUnexpectedExitUploadPackage()->list_size()); }
  // Waits until the detector's upload was answered and its file work done.
  void settle(size_t requests) {
    // The number is the total since the server's list was last cleared, not the number of new
    // requests: the test that simulates three launches without clearing passes 1, 2 and 3. A
    // failed wait returns from this helper alone, and the caller goes on to its own checks.
    ASSERT_TRUE(server_.waitForRequests(requests, std::chrono::seconds(20)));
    // The answer is judged after the server kept the request; the pending
    // file is deleted on the store's file queue after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  wftest::CollectionServer server_;
  std::shared_ptr<WFSDKConfig> config_;
  // Guards calls_, which the uploader callback writes and the test thread reads and clears.
  std::mutex callsLock_;
  std::vector<AttachmentCall> calls_;
};

// Either a crash, a fresh installation or an end in the background is enough to suppress the
// report; the one row with all three flags false yields a record.
TEST_F(UnexpectedExitTest, JudgementReportsOnlyAForegroundEndAndResetsTheFlags) {
  struct Case {
    const char* name;
    Flags flags;
    bool reports;
  };
  const Case cases[] = {
      {"first launch after installation", {false, std::nullopt, false}, false},
      {"crashed", {true, false, false}, false},
      {"crashed in the foreground after installation", {true, true, false}, false},
      {"ended in the background", {false, false, true}, false},
      {"killed in the foreground", {false, false, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFlags(c.flags);
    // Called directly instead of through enable(), so the returned package can be examined here. A
    // null pointer means there is nothing to report.
    WFUnknowExitManagerNew::PackagePtr package = detector().checkUnexpectExit();
    EXPECT_EQ(package != nullptr, c.reports);
    if (package) {
      ASSERT_EQ(package->list_size(), 1);
      const ::ExceptionUpload& r = package->list(0);
      EXPECT_EQ(r.type(), "109");
      EXPECT_EQ(r.expname(), "SIGKILL");
      EXPECT_EQ(r.expmessage(), "Unkown exit detected.");
      // The record carries the id the detector holds for this session. The attachment test relies
      // on the same id to tie a file to its record.
      EXPECT_EQ(r.expuid(), detector().oomExpuidOfThisSession());
      EXPECT_FALSE(r.userid().empty());
    }
    // Every judgement leaves all flags NO: the next judgement sees a run
    // that is neither new nor crashed nor in the background.
    for (const char* key : {kWFUnknowExitCrashedFlag, kWFUnknowExitFirstInstallFlag,
                            kWFUnknowExitSafelyInBackgroundFlag, kWFUnknowExitMemoryWarningFlag}) {
      // The fallback is true, so a flag that was merely removed would fail here: the judgement has
      // to store an explicit false. That matters most for the first-install flag, which reads as
      // true when absent.
      EXPECT_FALSE(defaults().boolForKey(key, true)) << key;
    }
  }
}

// The recorded run is judged only once it has ended: a live process with the
// recorded pid, start time and boot id is another run of the game still
// going; anything else (a reused pid, another boot, a missing or unreadable
// record) is judged as before.
TEST_F(UnexpectedExitTest, RecordedRunIsStillRunningOnlyWhenPidStartAndBootAllMatch) {
  // A real child process supplies a pid and start time that the system can confirm. It loops on
  // pause() because a handled signal would make a single call return, and the child must not run
  // on into the rest of the test program.
  const pid_t live = fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    for (;;) pause();
  }
  const std::optional<uint64_t> start = platform::processStartTime(live);
  const std::string boot = platform::bootId();
  ASSERT_TRUE(start.has_value());
  // 36 characters is the length of a UUID in text form, 32 hex digits and 4 hyphens.
  ASSERT_EQ(boot.size(), 36u) << boot;
  struct Case {
    const char* name;
    // Held as generic values so that rows can also store the wrong type. A valid record has a
    // numeric pid and a start time in decimal text, which is why the string "12" as pid and a
    // plain number as start time both count as unreadable.
    WFValue pid, start, boot;
    bool running;
  };
  const Case cases[] = {
      {"the live process", WFValue(live), WFValue(std::to_string(*start)), WFValue(boot), true},
      {"its pid reused by a later process", WFValue(live), WFValue(std::to_string(*start + 1)), WFValue(boot), false},
      {"recorded before a reboot", WFValue(live), WFValue(std::to_string(*start)),
       WFValue("00000000-0000-0000-0000-000000000000"), false},
      {"no record (an older version)", WFValue(), WFValue(), WFValue(), false},
      {"pid not a number", WFValue("12"), WFValue(std::to_string(*start)), WFValue(boot), false},
      {"negative pid", WFValue(-1), WFValue(std::to_string(*start)), WFValue(boot), false},
      {"start time not decimal", WFValue(live), WFValue("12x"), WFValue(boot), false},
      {"start time a number", WFValue(live), WFValue(*start), WFValue(boot), false},
      {"empty boot id", WFValue(live), WFValue(std::to_string(*start)), WFValue(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three parts are rewritten for each row, so a row differs from the matching record only
    // in what it names and inherits nothing from the row before.
    ASSERT_TRUE(defaults().setValues(
        {{kWFUnknowExitRunPidKey, c.pid}, {kWFUnknowExitRunStartTimeKey, c.start}, {kWFUnknowExitRunBootIdKey, c.boot}}));
    EXPECT_EQ(detector().previousRunStillRunning(), c.running);
  }
  kill(live, SIGKILL);
  // Reaping is needed as well as killing: until waitpid() collects it, the child remains a zombie
  // that still holds its pid, and the check below would not be looking at a process that is gone.
  waitpid(live, nullptr, 0);
  // The same three values as in the first row, which was judged running. The record has not
  // changed, so the different answer comes from the process having ended.
  ASSERT_TRUE(defaults().setValues({{kWFUnknowExitRunPidKey, WFValue(live)},
                                    {kWFUnknowExitRunStartTimeKey, WFValue(std::to_string(*start))},
                                    {kWFUnknowExitRunBootIdKey, WFValue(boot)}}));
  EXPECT_FALSE(detector().previousRunStillRunning()) << "ended";

  // A judgement records this process as the run the flags are of.
  setFlags({false, false, true});
  // Nothing is reported after an end in the background, yet the judgement must still replace the
  // child's record with this process's own pid, start time and boot id, as the next lines check.
  EXPECT_EQ(detector().checkUnexpectExit(), nullptr);
  EXPECT_EQ(defaults().valueForKey(kWFUnknowExitRunPidKey), WFValue(static_cast<int>(getpid())));
  EXPECT_EQ(defaults().valueForKey(kWFUnknowExitRunStartTimeKey),
            WFValue(std::to_string(platform::processStartTime(static_cast<int>(getpid())).value_or(0))));
  EXPECT_EQ(defaults().valueForKey(kWFUnknowExitRunBootIdKey), WFValue(boot));
}

// Every row of the record's value map is sent, as "" when its source gives
// nothing (here the build identifier, absent from this program's
// information); the start time and the scene tag only when they are stored.
TEST_F(UnexpectedExitTest, ValueMapSendsEveryRowEvenWhenEmpty) {
  platform::MainBundle::shared().setInfoValue("com.wrenfall.velm.uuid", nullptr);
  struct Case {
    const char* name;
    std::optional<std::string> startTime;
    std::optional<std::string> sceneTag;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt},
      {"start time and scene tag stored", "1700000000123", "boss-fight"},
  };
  const char* const alwaysSent[] = {
      "G05", "G06", "G07", "G08", "G09", "G10", "G11", "G12", "G13", "G14", "G15", "A5", "A6", "A9", "A1", "A11",
      "A68", "A2", "WFPropertyProcessAvailableMemory", "WFPropertyFootprintMemory", "A13", "F01", "A23", "A36", "A17",
      "A37", "WF_SDK_INFO", "productIdentify"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty object is saved when the row has no value, so that nothing stored earlier under
    // these keys can appear in the map.
    store().saveValue(c.startTime ? WFStoreObject(*c.startTime) : WFStoreObject(), WFTemporaryValueSDKStartTime);
    store().saveValue(c.sceneTag ? WFStoreObject(*c.sceneTag) : WFStoreObject(), WFTemporaryValueUserSceneTag);
    setFlags({false, false, false});
    WFUnknowExitManagerNew::PackagePtr package = detector().checkUnexpectExit();
    ASSERT_TRUE(package);
    ASSERT_EQ(package->list_size(), 1);
    const auto& map = package->list(0).valuemap();
    // Keeps a missing row apart from an empty one: nullopt when the key is not in the map, "" when
    // it was sent without content. The checks below depend on that difference.
    auto valueOf = [&map](const char* key) {
      auto it = map.find(key);
      return it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    for (const char* key : alwaysSent) EXPECT_TRUE(valueOf(key)) << key;
    EXPECT_EQ(valueOf("productIdentify"), "");
    // Both sides are optionals, so one line covers both cases: with nothing stored the row must be
    // missing, and with "1700000000123" stored it must arrive unchanged.
    EXPECT_EQ(valueOf("A18"), c.startTime);
    EXPECT_EQ(valueOf("C06"), c.sceneTag);
    for (const char* key : {"G02", "engine_version", "engine_build_config", "engine_language", "engine_locale", "vpn"}) {
      EXPECT_FALSE(valueOf(key)) << key;
    }
  }
  // The store outlives this test, so the last row's start time and scene tag are cleared for the
  // tests that follow.
  store().saveValue(WFStoreObject(), WFTemporaryValueSDKStartTime);
  store().saveValue(WFStoreObject(), WFTemporaryValueUserSceneTag);
  // The crash report's rows, built by the same code, still leave it out.
  for (const auto& [key, value] : WFReportValueMap::commonEntries(/*includeErrno=*/true)) {
    EXPECT_NE(key, "productIdentify");
  }
}

TEST_F(UnexpectedExitTest, CrashEventAndLifeCycleKeepTheFlags) {
  setFlags({false, false, false});
  // Saved twice to show that the event sets the flag and does not toggle it.
  detector().saveCrashEvent();
  EXPECT_TRUE(defaults().boolForKey(kWFUnknowExitCrashedFlag));
  detector().saveCrashEvent();
  EXPECT_TRUE(defaults().boolForKey(kWFUnknowExitCrashedFlag));

  // Enabled after a run that ended in the background: nothing to send.
  setFlags({false, false, true});
  // The judgement made on enabling leaves the background flag false, which is the state the first
  // step below starts from.
  detector().enable();
  auto& app = platform::Application::shared();
  struct Step {
    platform::ApplicationEvent event;
    bool background;
  };
  // The expected values alternate, so each event has to change the flag its predecessor left. An
  // event that was ignored would leave the old value and fail its step.
  const Step steps[] = {
      {platform::ApplicationEvent::WillResignActive, true},   {platform::ApplicationEvent::DidBecomeActive, false},
      {platform::ApplicationEvent::WindowDidResignKey, true}, {platform::ApplicationEvent::WindowDidBecomeKey, false},
  };
  for (const Step& s : steps) {
    app.post(s.event);
    EXPECT_EQ(defaults().boolForKey(kWFUnknowExitSafelyInBackgroundFlag), s.background)
        << platform::Application::notificationName(s.event);
  }
}

// The game's attachment goes out once, after a new record was delivered,
// under that record's id and with no screenshot.
TEST_F(UnexpectedExitTest, AttachmentFollowsOnlyADeliveredNewRecord) {
  struct Case {
    const char* name;
    bool attachmentsOn;
    // May name several files separated by '|'. The detector hands the string on whole, in a single
    // call, as the path check below shows.
    std::string path;
    wftest::HttpFault fault;
    bool expectCall;
  };
  const Case cases[] = {
      {"delivered", true, "/tmp/game.log|/tmp/other.log", wftest::HttpFault::kNone, true},
      {"switch off", false, "/tmp/game.log", wftest::HttpFault::kNone, false},
      {"no path", true, "", wftest::HttpFault::kNone, false},
      {"server refused", true, "/tmp/game.log", wftest::HttpFault::kStatus500, false},
      {"answer without a length", true, "/tmp/game.log", wftest::HttpFault::kChunked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detector().resetForTesting();
    {
      std::lock_guard<std::mutex> lock(callsLock_);
      calls_.clear();
    }
    // Without this, the record kept by the refused row would travel with the next row's new one,
    // and that row would receive 2 records where exactly 1 is expected.
    store().deleteFileWithKeyNow(kWFUnknowExitPersistentKey, kWFUnknowExitPersistenceType);
    // Clearing first makes settle(1) wait for this row's own request; one kept from the previous
    // row would satisfy it at once.
    server_.clearRequests();
    server_.setHttpFault(c.fault);
    config_->setEnableOomUploadAttachment(c.attachmentsOn);
    config_->setOomAttchmentFilePath(c.path);
    setFlags({false, false, false});

    // Comes last because enabling starts the judgement and the upload, so the fault, the
    // attachment settings and the flags have to be in place by now.
    detector().enable();
    settle(1);
    const std::vector<::ExceptionUpload> records = receivedRecords();
    ASSERT_EQ(records.size(), 1u);
    const std::vector<AttachmentCall> made = calls();
    // Read after settle(), so in the rows that expect no call a late one has had time to appear.
    ASSERT_EQ(made.size(), c.expectCall ? 1u : 0u);
    if (c.expectCall) {
      EXPECT_EQ(made[0].expuid, records[0].expuid());
      EXPECT_EQ(made[0].path, c.path);
      EXPECT_EQ(made[0].screenshot, std::nullopt);
      EXPECT_EQ(made[0].screenshotTime, 0);
      EXPECT_EQ(made[0].screenshotMem, 0);
    }
    // A refused record waits for the next launch; a delivered one is gone.
    EXPECT_EQ(pendingRecords(), c.fault == wftest::HttpFault::kNone ? 0u : 1u);
  }
  server_.setHttpFault(wftest::HttpFault::kNone);
}

TEST_F(UnexpectedExitTest, PendingRecordsTravelTogetherUntilAccepted) {
  config_->setEnableOomUploadAttachment(true);
  config_->setOomAttchmentFilePath("/tmp/game.log");
  server_.setHttpFault(wftest::HttpFault::kStatus500);
  // Two launches after unexpected exits, the server refusing both.
  for (size_t launch = 1; launch <= 2; ++launch) {
    // Each round acts as a new process that finds the pending file of the round before. Round 1
    // leaves 1 record; round 2 adds its own and leaves 2.
    detector().resetForTesting();
    setFlags({false, false, false});
    detector().enable();
    settle(launch);
    EXPECT_EQ(pendingRecords(), launch);
  }
  // The second launch sent the old and the new record in one package, not in two requests.
  ASSERT_EQ(server_.requests().back().exceptionPackage->list_size(), 2);

  // A launch after a normal end sends the pending package, without the
  // attachment (it belongs to a record of an earlier launch).
  server_.setHttpFault(wftest::HttpFault::kNone);
  detector().resetForTesting();
  setFlags({false, false, true});
  detector().enable();
  // The background flag means no new record, so this third request is caused by the pending file
  // alone and must still carry 2 records.
  settle(3);
  EXPECT_EQ(server_.requests().back().exceptionPackage->list_size(), 2);
  EXPECT_EQ(pendingRecords(), 0u);
  // Covers all three launches: the first two had a new record but no delivery, the third a
  // delivery but no new record.
  EXPECT_TRUE(calls().empty());
}

// The answer to a "109" package, through the real transport: delivered
// only for a whole answer of the announced length that parses, whatever its
// result code.
TEST_F(UnexpectedExitTest, AnswerIsJudgedByItsEnvelope) {
  struct Case {
    const char* name;
    wftest::HttpFault fault;
    int64_t result;
    bool delivered;
    // A 1 MiB session token: the answer counts, its credentials do not.
    bool hugeToken = false;
  };
  const Case cases[] = {
      {"accepted", wftest::HttpFault::kNone, 0, true},
      {"credentials over their bound", wftest::HttpFault::kNone, 0, true, true},
      {"result code not 0", wftest::HttpFault::kNone, 7, true},
      {"status 500", wftest::HttpFault::kStatus500, 0, false},
      {"no response package", wftest::HttpFault::kNoResponse, 0, false},
      {"garbage", wftest::HttpFault::kGarbageBody, 0, false},
      {"wrong length", wftest::HttpFault::kWrongContentLength, 0, false},
      {"no length: chunked", wftest::HttpFault::kChunked, 0, false},
      {"no length: ended by closing", wftest::HttpFault::kMissingContentLength, 0, false},
      {"nstat and empty body", wftest::HttpFault::kNstatEmpty, 0, false},
  };
  // Built by hand with just a type and shared by all rows, since this test is about how the answer
  // is judged, not about what the record holds.
  auto package = std::make_shared<WFPBExceptionUploadPackage>();
  package->add_list()->set_type("109");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wftest::ServerAnswer answer;
    answer.result = c.result;
    answer.credentials = {{"tmpSecretId", "id-1"}, {"bucket", "b"}};
    if (c.hugeToken) answer.credentials["sessionToken"] = std::string(1u << 20, 't');
    server_.setAnswer(answer);
    server_.setHttpFault(c.fault);
    // Credentials taken from an accepted row must not survive into the next one, or the status 500
    // row would appear to have received some.
    config_->setZmoConfig(nullptr);
    config_->setDelta(0);
    platform::testing::TestLatch done;
    bool delivered = false;
    // The callback writes to locals of this loop turn, so the latch is waited on before they are
    // read. The result is set before the count goes down, which makes it visible once wait()
    // returns.
    detector().uploadUnexpectedExitPackage(package, [&](std::optional<std::string> data,
                                                        std::optional<WFURLResponse> response,
                                                        std::optional<WFError> error) {
      delivered = detector().verificateHttpResultWithResponseData(data, response, error);
      done.countDown();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(delivered, c.delivered);
    // Delivery and credentials are judged apart: result code 7 still delivers and still brings
    // credentials, while the oversized token delivers without any.
    const bool takesCredentials = c.delivered && !c.hugeToken;
    EXPECT_EQ(config_->zmoConfig() != nullptr, takesCredentials);
    if (takesCredentials) EXPECT_EQ(config_->zmoConfig()->at("tmpSecretId"), "id-1");
  }
  server_.setHttpFault(wftest::HttpFault::kNone);
  // The list is not cleared in this test, so the front entry is the request of the first row. The
  // command number is checked both as the server parsed it and as the raw header.
  const wftest::ReceivedRequest r = server_.requests().front();
  EXPECT_EQ(r.cmd, 631);
  EXPECT_TRUE(r.path.empty() || r.path == "/") << r.path;
  EXPECT_EQ(r.params.count("aid"), 1u);
  EXPECT_EQ(r.header("cmd"), "631");
}

}  // namespace
