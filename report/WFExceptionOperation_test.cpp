/*
 * Checks how a crash or user-error record becomes a package, gets stored, is sent and is cleared
 * from the store. Most tests go through the fixture: they set its configuration and delegate,
 * build an operation around a record, then either read package() directly or run the operation and
 * inspect what the local collection server received. An operation built on a null record serves
 * two purposes here, reading the stored reports back and re-sending them. The store is shared by
 * the whole process, so tests of delivery also check what is left in it.
 */
#include "report/WFExceptionOperation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crash/WFCrashUserException.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFLogger.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "report/WFUserErrorPersistentOperation.h"
#include "report/testing/record_operation_fixture.h"
#include "tests/support/collection_server.h"
#include "wrenfall/WrenfallDelegate.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::waitUntil;
using wf_report_test::GameDelegate;
using wf_report_test::record;

// The store is process-wide: one data folder per program.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

class WFRecordOperationTest : public wf_report_test::RecordOperationFixture {};

// Compares the front of the row list with a fixed order and then checks only the relative order of
// a few device rows, so further device rows can be added without touching the test.
TEST(WFReportValueMapTest, CommonEntries_InOrderWithErrnoOnlyWhenAsked) {
  const std::vector<std::string> head = {"G02", "G06", "G07", "G08", "G09", "G10", "G11", "G12", "G13", "G14",
                                         "G15", "engine_version", "engine_build_config", "engine_language",
                                         "engine_locale", "vpn"};
  for (bool withErrno : {true, false}) {
    SCOPED_TRACE(withErrno);
    WFReportValueEntries rows = WFReportValueMap::commonEntries(withErrno);
    std::vector<std::string> keys;
    for (const auto& [k, v] : rows) {
      // G05 depends on the configuration, so it is filtered out before the positions are compared.
      if (k != "G05") keys.push_back(k);  // only with a strategy
    }
    // Without errno the expected list starts one element later, which drops G02 and leaves G06 in
    // front.
    std::vector<std::string> expected(head.begin() + (withErrno ? 0 : 1), head.end());
    // Must stop the test when it fails, because the next line takes expected.size() elements from
    // keys and would run past its end.
    ASSERT_GE(keys.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + expected.size()), expected);
    // Device rows follow, in their order.
    auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    // pos() yields keys.size() for an absent key, so an absent A6, A13 or F01 fails the comparison
    // in which it is the left side.
    EXPECT_LT(pos("vpn"), pos("A6"));
    EXPECT_LT(pos("A6"), pos("A13"));
    EXPECT_LT(pos("A13"), pos("F01"));
    EXPECT_LT(pos("F01"), pos("A36"));
  }
}

// Runs each type and flag pair through both operation classes. They agree on the crash types, but
// 140 and 143 give a number only for the user-error operation, and do so with no flag set. The
// last case works out to 0x100: with bit 0x10 cleared, type 100 yields 0 although another bit is
// set.
TEST_F(WFRecordOperationTest, CallbackTypeTable) {
  config_->setMaxCustomErrorTypes(10);
  struct Case { std::string type; uint32_t flags; int64_t crash; int64_t user; };
  const std::vector<Case> cases = {
      {"100", 0x10, 2, 2}, {"200", 0x10, 2, 2}, {"100", 0x00, 0, 0}, {"104", 0x04, 3, 3}, {"106", 0x01, 6, 6},
      {"107", 0x02, 5, 5}, {"102", 0xFF, 0, 0}, {"115", 0x20, 8, 8}, {"121", 0x20, 0, 0}, {"140", 0x00, 0, 9},
      {"143", 0x00, 0, 10}, {"100", 0x110 & ~0x10u, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " flags " + std::to_string(c.flags));
    config_->setCallbackFlags(c.flags);
    EXPECT_EQ(WFExceptionOperation(nullptr).callbackTypeWithStrignType(c.type), c.crash);
    EXPECT_EQ(WFUserErrorPersistentOperation(nullptr).callbackTypeWithStrignType(c.type), c.user);
  }
}

// Covers the three outcomes for an existing "attachDatas": text put in front, text replaced, and
// text left alone when the result is refused.
TEST_F(WFRecordOperationTest, CallbackResultLimitAndPrepend) {
  struct Case { size_t length; bool existing; bool prepend; std::string expected; };
  const std::string k = std::string(131072, 'x');
  google::protobuf::Map<std::string, std::string> map;
  map["attachDatas"] = "lua";
  EXPECT_TRUE(WFExceptionOperation::takeCallbackResult(std::string("cb"), map, true));
  EXPECT_EQ(map["attachDatas"], "cb\nlua");
  // With prepend false the earlier "cb\nlua" is replaced, not extended.
  EXPECT_TRUE(WFExceptionOperation::takeCallbackResult(std::string("new"), map, false));
  EXPECT_EQ(map["attachDatas"], "new");
  // 131072 is exactly 128 * 1024, so the limit itself is still accepted; the next call, one
  // character longer, is refused.
  EXPECT_TRUE(WFExceptionOperation::takeCallbackResult(k, map, false));
  EXPECT_EQ(map["attachDatas"].size(), 131072u);
  EXPECT_FALSE(WFExceptionOperation::takeCallbackResult(k + "y", map, false));
  EXPECT_FALSE(WFExceptionOperation::takeCallbackResult(std::string(), map, false));
  EXPECT_FALSE(WFExceptionOperation::takeCallbackResult(std::nullopt, map, false));
  // The three refused results (too long, empty, none) must leave the previously taken text in
  // place.
  EXPECT_EQ(map["attachDatas"].size(), 131072u);

  // The limit counts UTF-16 units, not UTF-8 bytes: 131072 characters of
  // three bytes each pass, one more does not; a character outside the basic
  // plane counts two.
  struct Text {
    const char* name;
    std::string text;
    bool taken;
  };
  std::string cjk;
  // 131072 characters of three bytes make 393216 bytes, so a limit counted in bytes would refuse
  // this text.
  for (int i = 0; i < 131072; ++i) cjk += "\xE6\x96\x87";
  std::string emoji;
  // 65536 characters of two UTF-16 units each make 131072 units, again exactly the limit; the
  // single "x" added below goes over it.
  for (int i = 0; i < 65536; ++i) emoji += "\xF0\x9F\x98\x80";
  const Text texts[] = {{"131072 CJK", cjk, true},
                        {"131073 CJK", cjk + "\xE6\x96\x87", false},
                        {"65536 astral", emoji, true},
                        {"65536 astral + 1", emoji + "x", false}};
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(WFExceptionOperation::takeCallbackResult(t.text, map, false), t.taken);
  }
}

// With 25 reports stored, the newest 20 are kept and the five oldest dropped, so OLD-6 leads the
// list; the new record makes 21 and comes last because its crash time, 5000, is the latest.
TEST_F(WFRecordOperationTest, TwentyFiveStoredAndNewCrash_SendsNewest21InTimeOrder) {
  storeCrashPackage(25);
  auto op = std::make_shared<WFExceptionOperation>(record("100", 5000, "NEW"));
  op->setIsCrashed(true);
  run(op);
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  auto r = server_.requests().front();
  EXPECT_EQ(r.path, "/crash");
  EXPECT_EQ(r.header("crash").value_or(""), "type");
  ASSERT_TRUE(r.exceptionPackage);
  ASSERT_EQ(r.exceptionPackage->list_size(), 21);
  EXPECT_EQ(r.exceptionPackage->list(0).expuid(), "OLD-6");
  for (int i = 1; i < 21; ++i) {
    EXPECT_LT(r.exceptionPackage->list(i - 1).crashtime(), r.exceptionPackage->list(i).crashtime());
  }
  const auto& sent = r.exceptionPackage->list(20);
  EXPECT_EQ(sent.expuid(), "NEW");
  EXPECT_EQ(sent.userid(), "player-7");
  EXPECT_EQ(sent.session().sessionid(), "S-42");
  EXPECT_TRUE(sent.valuemap().contains("G02"));
  EXPECT_TRUE(sent.valuemap().contains("A6"));
  bool hasSdkLog = false;
  // Accumulates with |= so that a later attachment cannot undo an earlier match.
  for (const auto& a : sent.attaches()) hasSdkLog |= a.filename() == "wrenfalllog.txt" && a.type() == 11;
  EXPECT_TRUE(hasSdkLog);
}

// The ordinary and the crash queue each rewrite the one stored package: an
// accepted upload must not delete a newer package written meanwhile, and
// takes out of it only the record it delivered.
TEST_F(WFRecordOperationTest, AcceptedUpload_KeepsStoredPackageWrittenByAnotherOperation) {
  // While the first package is on its way, the other queue builds and stores
  // its package (which carries the first record and its own).
  std::shared_ptr<WFExceptionOperation> other;
  server_.setOnRequest([&](const wftest::ReceivedRequest&) {
    // The handler is called for later requests too; only the first one may create the competing
    // package.
    if (other) return;
    other = std::make_shared<WFExceptionOperation>(record("100", 20, "NOT-SENT"));
    other->setIsCrashed(true);
    store().persistObj(other->model(), 2, false, [](const std::optional<std::string>& name, bool ok) {
      // The file name is saved under the key for the stored package only once the write has
      // succeeded.
      if (ok && name) WFStorager::sharedInstance().persistValue(*name, WFPersistentExceptionUploadFileName);
    });
    // Waits for the write inside the request handler, so the newer package is in the store before
    // the first upload can be treated as accepted.
    store().waitUntilFileQueueAllOperationsAreFinished();
  });
  auto first = std::make_shared<WFExceptionOperation>(record("100", 10, "SENT-FIRST"));
  first->setIsCrashed(true);
  run(first);
  // The handler refers to the local variable "other" and must be removed before that goes out of
  // scope.
  server_.setOnRequest(nullptr);

  auto stored = WFExceptionOperation(nullptr).exceptionUploadPackage();
  // The newer package held both records; the accepted upload took out SENT-FIRST and left the one
  // it had not delivered.
  ASSERT_EQ(stored->list_size(), 1);
  EXPECT_EQ(stored->list(0).expuid(), "NOT-SENT");
  // A re-send of the newest package, once accepted, removes the stored file.
  run(std::make_shared<WFExceptionOperation>(nullptr));
  EXPECT_EQ(WFExceptionOperation(nullptr).exceptionUploadPackage()->list_size(), 0);
}

// A send that the server never answers holds up the sends behind it, never
// the writes: the records queued after it are in the stored package at once,
// and once a server answers, each is delivered exactly once.
TEST_F(WFRecordOperationTest, HungSend_LaterRecordsStoredAtOnceThenEachSentOnce) {
  wftest::CollectionServer hung;
  ASSERT_TRUE(hung.start());
  hung.setHttpFault(wftest::HttpFault::kHung);
  store().saveValue(hung.url(), WFCrashRequestURL);
  std::vector<std::shared_ptr<WFExceptionOperation>> reports;
  for (int i = 0; i < 3; ++i) {
    reports.push_back(std::make_shared<WFExceptionOperation>(record("100", 10 + i, "E-" + std::to_string(i))));
    reports.back()->setIsCrashed(true);
    manager_.addLogic(reports.back());
  }
  // All three records must become readable from the store while the first send is still
  // unanswered, which shows that writing does not wait its turn behind sending.
  EXPECT_TRUE(waitUntil([] { return WFExceptionOperation(nullptr).exceptionUploadPackage()->list_size() == 3; }));
  ASSERT_TRUE(hung.waitForRequests(1, std::chrono::seconds(5)));
  EXPECT_FALSE(reports[0]->isFinished()) << "the first send still waits for its answer";

  // The address is switched before the hung server is stopped, so sends that proceed once it is
  // gone find the server that answers.
  store().saveValue(server_.url(), WFCrashRequestURL);
  hung.stop();
  for (const auto& r : reports) ASSERT_TRUE(waitUntil([&] { return r->isFinished(); }));
  manager_.recordQueue()->waitUntilAllOperationsAreFinished();
  // Both queues must be drained before counting, since the store may still be changing after an
  // operation reports that it is finished.
  store().waitUntilFileQueueAllOperationsAreFinished();

  std::map<std::string, int> delivered;
  for (const wftest::ReceivedRequest& r : server_.requests()) {
    if (!r.exceptionPackage) continue;
    // Counts by record id over all requests: a record sent twice would show 2 and a lost one would
    // be missing from the map.
    for (const auto& e : r.exceptionPackage->list()) ++delivered[e.expuid()];
  }
  EXPECT_EQ(delivered, (std::map<std::string, int>{{"E-0", 1}, {"E-1", 1}, {"E-2", 1}}));
  EXPECT_EQ(WFExceptionOperation(nullptr).exceptionUploadPackage()->list_size(), 0);
}

// The delayed send of the stored package may run while this process's crash
// report is on its way: the crash's package carries the stored reports, so the
// stored-package send leaves them alone instead of delivering the crash twice.
TEST_F(WFRecordOperationTest, StoredPackageSend_DuringACrashLeavesItToTheCrashReport) {
  storeCrashPackage(2);
  // Stands in for a crash in progress; the operation with a null record is then the delayed send
  // of the stored package.
  wf_crashed.store(true);
  run(std::make_shared<WFExceptionOperation>(nullptr));
  wf_crashed.store(false);
  // Nothing may arrive, so a passing run spends the full 300 ms here.
  EXPECT_FALSE(server_.waitForRequests(1, std::chrono::milliseconds(300)));
  EXPECT_EQ(WFExceptionOperation(nullptr).exceptionUploadPackage()->list_size(), 2);

  // Outside a crash the same send delivers them.
  run(std::make_shared<WFExceptionOperation>(nullptr));
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  ASSERT_TRUE(server_.requests().front().exceptionPackage);
  EXPECT_EQ(server_.requests().front().exceptionPackage->list_size(), 2);
}

TEST_F(WFRecordOperationTest, TimedCallback_TextTakenOrAbandonedAfterTimeout) {
  config_->setCallbackFlags(0x10);
  // A value above 0 moves the game's callback to the serial queue, which is what lets the
  // operation go on without it.
  config_->setExceptionCallbackTimeout(250);
  {
    SCOPED_TRACE("callback answers");
    delegate_.text = "game text";
    auto r = record("100", 1, "CB-1");
    (*r->mutable_valuemap())["attachDatas"] = "lua trace";
    auto op = std::make_shared<WFExceptionOperation>(r);
    op->setIsCrashed(true);
    // Builds the package without sending it, so the server's request list gains nothing from this
    // block.
    auto package = op->package();
    ASSERT_EQ(package->list_size(), 1);
    EXPECT_EQ(package->list(0).valuemap().at("attachDatas"), "game text\nlua trace");
    EXPECT_EQ(delegate_.lastType.load(), 2);
  }
  {
    SCOPED_TRACE("callback never returns");
    delegate_.hang = true;
    delegate_.text = "late text";
    auto op = std::make_shared<WFExceptionOperation>(record("100", 2, "CB-2"));
    op->setIsCrashed(true);
    run(op);
    ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
    auto sent = server_.requests().back().exceptionPackage->list(0);
    EXPECT_EQ(sent.expuid(), "CB-2");
    // The report goes out without the game's text, and "late text" must not reach it.
    EXPECT_FALSE(sent.valuemap().contains("attachDatas"));
    // Lets the stuck callback return; the callback queue is serial and process-wide, so it would
    // otherwise hold up callbacks queued after it.
    delegate_.release();
    EXPECT_TRUE(waitUntil([&] { return delegate_.calls.load() == 2; }));
  }
}

// With the callback flags at 0, only the record's own option "8" can cause a call. Setting
// "useOption" also drops the SDK log in both option cases, while a record without options keeps
// it.
TEST_F(WFRecordOperationTest, UserErrorOptions_SelectAttachmentsAndCallback) {
  config_->setCallbackFlags(0);
  delegate_.text = "cb";
  struct Case { const char* name; bool useOption; std::string option; bool sdkLog; int calls; };
  const std::vector<Case> cases = {
      {"no options", false, "", true, 0},
      {"options 0", true, "0", false, 0},
      {"force callback", true, "8", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegate's counter runs on across the cases, so each case compares against its value
    // beforehand.
    int before = delegate_.calls.load();
    auto r = record("102", 1, "U");
    if (c.useOption) {
      (*r->mutable_valuemap())["useOption"] = "1";
      (*r->mutable_valuemap())["option"] = c.option;
    }
    (*r->mutable_valuemap())["attachDatas"] = "old";
    WFUserErrorPersistentOperation op(r);
    op.setIsCrashed(true);
    auto package = op.package();
    ASSERT_EQ(package->list_size(), 1);
    bool hasSdkLog = false, hasMem = false;
    for (const auto& a : package->list(0).attaches()) {
      hasSdkLog |= a.filename() == "wrenfalllog.txt";
      hasMem |= a.filename() == "meminfo.txt";
    }
    EXPECT_EQ(hasSdkLog, c.sdkLog);
    EXPECT_EQ(delegate_.calls.load() - before, c.calls);
    // The user-error operation replaces the existing text with the callback's: "old" becomes "cb",
    // not "cb\nold" as the crash operation would make it.
    EXPECT_EQ(package->list(0).valuemap().at("attachDatas"), c.calls ? "cb" : "old");
  }
}

}  // namespace
