/*
 * Drives the process-wide report queue end to end against a local collection server and checks
 * what was sent, what stayed on disk and what was logged. Records come from reportError() or are
 * written straight into the record folder; operations are then queued, waitForQueue() lets them
 * end, and the requests, files and log lines are compared. Small operation subclasses supply a
 * known command, content or blocking point where a test needs one. Queue, store and log outlive a
 * single round, so looping tests clear or rewrite whatever the next round would otherwise see.
 */
#include "report/WFReprotQueueManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WFConstants.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFServices.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "report/VessaSerializer.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "report/WFUserErrorMergeOperation.h"
#include "report/WFUserErrorPersistentOperation.h"
#include "report/WFUserErrorReportOperation.h"
#include "report/testing/report_queue_fixture.h"
#include "tests/support/collection_server.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::waitUntil;
using wftest::HttpFault;

// The store, the queue and the merge folder are process-wide: one data
// folder per program, emptied by each test.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

class ReportQueueTest : public wf_report_test::ReportQueueFixture {};

// ---- stored user-error records ---------------------------------------------

TEST_F(ReportQueueTest, ReportedError_ArrivesAtErrorAddressInSameRunAndFileGoesAfterAcceptance) {
  reportError("E-1");
  ASSERT_TRUE(server_.waitForRequests(1, platform::testing::kTestTimeout));
  // The server can count the request before the operation has read the answer and removed the
  // file, so the queue has to drain too before the folder is checked.
  waitForQueue();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/error");
  EXPECT_EQ(r.cmd, 631);
  EXPECT_EQ(r.header("cmd"), "631");
  EXPECT_EQ(r.header("error"), "type");
  // The package is the decoded body; when decoding failed it is absent and the request's error
  // text says why.
  ASSERT_TRUE(r.exceptionPackage.has_value()) << r.error;
  ASSERT_EQ(r.exceptionPackage->list_size(), 1);
  EXPECT_EQ(r.exceptionPackage->list(0).expuid(), "E-1");
  EXPECT_TRUE(recordFiles().empty());
}

TEST_F(ReportQueueTest, ReportedError_WhileUnreachableIsStoredNotSent) {
  WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(1);
  // A non-empty path is the sign that a record was stored; the reachability state has to be set
  // before this call for the report to run under it.
  EXPECT_FALSE(reportError("E-offline").empty());
  EXPECT_TRUE(server_.requests().empty());
}

// A record file leaves the disk only with an answer that the server accepted
// it; whatever else comes back, it waits for the next launch.
TEST_F(ReportQueueTest, StoredRecord_RemovedOnlyAfterAcceptedAnswer) {
  struct Case {
    const char* name;
    HttpFault fault;
    bool removed;
    // Null means the log is not checked for this case, not that nothing is logged.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"accepted", HttpFault::kNone, true, nullptr},
      {"status 500", HttpFault::kStatus500, false, nullptr},
      {"garbage body", HttpFault::kGarbageBody, false, "WFUserErrorReportOperation parse WFPBResponsePkg error"},
      {"no response package", HttpFault::kNoResponse, false, "WFUserErrorReportOperation parse WFPBResponsePkg error"},
      {"empty body", HttpFault::kNstatEmpty, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SystemLogStore::clear();
    server_.clearRequests();
    server_.setHttpFault(c.fault);
    // The pointer difference is the index of the case, so the files are UserError-0 to
    // UserError-4. It works only because the loop variable is a reference into the vector; a copy
    // would have an unrelated address.
    const fs::path file = writeRecordFile(std::string("UserError-") + std::to_string(&c - cases.data()), c.name);
    // Read before the operation is queued, because an accepted record is gone afterwards.
    const std::string bytes = readAll(file);
    reportQueue().addReportOperation(std::make_shared<WFUserErrorReportOperation>(file.filename().string(), false));
    waitForQueue();
    // One request is expected in the failing cases as well: the operation does not try again
    // within the run.
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].body, bytes);
    EXPECT_EQ(fs::exists(file), !c.removed);
    if (c.line) {
      EXPECT_TRUE(logged(c.line));
    }
    // Refused records are still here and would be found by a later rescan. In the accepted case
    // the file is already gone, which remove() answers with false, not with an error.
    std::error_code ec;
    fs::remove(file, ec);
  }
}

// Two errors of this run could not go out: one was answered 500, the other
// found nothing listening. The next launch's rescan sends both exactly as
// stored, once.
TEST_F(ReportQueueTest, NextLaunch_SendsWhatThisRunCouldNotUnchangedAndOnlyOnce) {
  server_.setHttpFault(HttpFault::kStatus500);
  const fs::path refused = reportError("E-500");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(server_.requests().size(), 1u);
  // Stopped only after the first error got its 500, so that the second one meets a closed port
  // instead of an answer.
  server_.stop();
  const fs::path unsent = reportError("E-nobody");
  ASSERT_FALSE(unsent.empty());
  // Both files are read before the rescan, which removes them once they are accepted.
  const std::string refusedBytes = readAll(refused);
  const std::string unsentBytes = readAll(unsent);
  // Not records: one in a sub-folder (even if named like one), one of another name.
  const fs::path nested = writeRecordFile("old/UserError-1", "E-nested");
  const fs::path other = writeRecordFile("Other-1", "E-other");

  wftest::CollectionServer next;
  ASSERT_TRUE(next.start());
  // The new address has to be in place before the rescan queues its sends, or they would go to the
  // stopped server.
  pointAt(next);
  reportQueue().reportLastSessionUserError();
  waitForQueue();
  auto requests = next.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> bodies = {requests[0].body, requests[1].body};
  // Both lists are sorted because the order in which the two records go out is not part of what is
  // checked.
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> expected = {refusedBytes, unsentBytes};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
  for (const auto& r : requests) EXPECT_EQ(r.path, "/error");
  EXPECT_TRUE(recordFiles().empty());
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(other));

  // A later launch finds nothing more to send.
  reportQueue().reportLastSessionUserError();
  waitForQueue();
  // The server's list was not cleared, so the total staying at 2 shows that the second rescan sent
  // nothing.
  EXPECT_EQ(next.requests().size(), 2u);
  next.stop();
}

// Runs that were killed can leave more records than the queue holds: the
// rescan feeds them in batches, so that one launch sends them all and the
// queue keeps room for this run's own reports meanwhile.
TEST_F(ReportQueueTest, Rescan_MoreRecordsThanTheQueueHoldsAllGoOutInOneLaunch) {
  // If the rescan queued everything at once, the last 60 records would run into the limit and be
  // dropped.
  const size_t records = WFReprotQueueManager::kMaxPendingOperations + 60;
  for (size_t i = 0; i < records; ++i) writeRecordFile("UserError-" + std::to_string(1000 + i), "E-many-" + std::to_string(i));
  // While the queue is suspended nothing can finish and make room, so the count below shows what
  // the rescan itself put in, independent of timing. The bound leaves room for one operation
  // beside the batch.
  reportQueue().queue().setSuspended(true);
  reportQueue().reportLastSessionUserError();
  EXPECT_LE(reportQueue().queue().operationCount(), WFReprotQueueManager::kStoredRecordBatch + 1);
  reportQueue().queue().setSuspended(false);
  // Hundreds of sends: under the address sanitizer on a busy machine they
  // took half a minute. The server wakes this wait per request, where
  // polling its copies of every request body slowed the sends further.
  ASSERT_TRUE(server_.waitForRequests(records, std::chrono::seconds(90)));
  // The last file goes only after its answer has been handled, which can be later than the arrival
  // of the last request.
  ASSERT_TRUE(waitUntil([&] { return recordFiles().empty(); }));
  waitForQueue();
  // The exact count also shows that no record was sent twice by overlapping batches.
  EXPECT_EQ(server_.requests().size(), records);
  // This is the line the queue logs when it drops an operation, as the test of the pending limit
  // below expects; its absence means that no record was turned away.
  EXPECT_FALSE(logged("WFReprotQueueManager queue maxConcurrentOperationCount"));
}

// A reported error is on disk in a first form before its operation runs, and
// the operation replaces that very file with the whole record: one file, one
// send. A rescan in between leaves the file to the operation, which would
// otherwise write it again after the rescan's send removed it.
TEST_F(ReportQueueTest, EarlyRecord_WrittenBeforeTheOperationRunsThenReplacedAndSentOnce) {
  // The operation is built but not queued yet, which holds the state between the early write and
  // the run for as long as the checks need.
  auto op = std::make_shared<WFUserErrorPersistentOperation>(std::make_shared<WFPBExceptionUpload>(userError("E-early")));
  op->setIsCrashed(true);
  op->writeEarlyRecord();
  const std::optional<std::string> name = op->persistFileName();
  ASSERT_TRUE(name.has_value());
  const fs::path path = fs::path(recordDir_) / *name;
  EXPECT_EQ(recordFiles(), std::vector<fs::path>{path});
  EXPECT_TRUE(WFUserErrorPersistentOperation::isPendingRecordOfThisProcess(*name));
  const std::string first = readAll(path);
  // The early form already passes as a whole envelope, so the rescan below cannot be skipping it
  // for being a fragment; it is skipped because the record is pending.
  EXPECT_TRUE(WFReprotQueueManager::isWholeRecordEnvelope(first));
  // The writer goes by its own name in reports' thread lists.
  bool writerNamed = false;
  // Linux lists each thread of the process as a folder here, and its "comm" file holds the thread
  // name followed by a newline, hence the "\n" in the comparison.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    writerNamed = writerNamed || readAll(task.path() / "comm") == "wf-rec-writer\n";
  }
  EXPECT_TRUE(writerNamed);

  reportQueue().reportLastSessionUserError();
  waitForQueue();
  EXPECT_TRUE(server_.requests().empty());

  // Only now does the operation run, and it goes through the operation manager, not through the
  // report queue.
  WFOperationManager::sharedManager().addLogic(op);
  ASSERT_TRUE(waitUntil([&] { return op->isFinished(); }));
  // The waits follow the way of the record: the operation, the store's file queue, then the report
  // queue. Waiting for the report queue first could find it empty because the send had not been
  // queued yet.
  store().waitUntilFileQueueAllOperationsAreFinished();
  waitForQueue();
  EXPECT_FALSE(WFUserErrorPersistentOperation::isPendingRecordOfThisProcess(*name));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].exceptionPackage.has_value());
  ASSERT_EQ(requests[0].exceptionPackage->list_size(), 1);
  EXPECT_EQ(requests[0].exceptionPackage->list(0).expuid(), "E-early");
  // The whole record: the operation's inline attachments came with it.
  EXPECT_GT(requests[0].exceptionPackage->list(0).attaches_size(), 0);
  // The sent bytes differ from the early form, so it was the replaced file that went out.
  EXPECT_NE(requests[0].body, first);
  EXPECT_TRUE(recordFiles().empty());
}

TEST_F(ReportQueueTest, Rescan_RecordFolderReplacedByFileQueuesNothing) {
  const fs::path folder = fs::path(recordDir_).parent_path();  // without the trailing "/"
  fs::remove_all(folder);
  // A plain file now has the folder's path, so the path exists but cannot be listed.
  writeAll(folder, "not a folder");
  reportQueue().reportLastSessionUserError();
  waitForQueue();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(logged("reportLastSessionUserError failed, userErrorDir is not exist or is not directory"));
  // The plain file would otherwise stand where the record folder has to be created again.
  fs::remove(folder);
}

// ---- the base file report ----------------------------------------------------

class PackedMetricFileReport : public WFFileReportOperationBase {
 public:
  using WFFileReportOperationBase::WFFileReportOperationBase;
  // The same number is packed into the envelope of the test file, so the command in the body and
  // the one in the header can both be compared with 861.
  int32_t CMD() override { return 861; }
};

TEST_F(ReportQueueTest, FileReport_KeepsFileUnlessAccepted) {
  struct Case {
    const char* name;
    HttpFault fault;
    // When false, the report goes to an address where nothing listens, so there is no request to
    // check and only the file counts.
    bool listening;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"accepted", HttpFault::kNone, true, true},
      {"status 500", HttpFault::kStatus500, true, false},
      {"garbage body", HttpFault::kGarbageBody, true, false},
      {"nothing listens", HttpFault::kNone, false, false},
  };
  // Starting and stopping a second server yields a well-formed local address whose port has just
  // been closed.
  wftest::CollectionServer silent;
  ASSERT_TRUE(silent.start());
  const std::string silentUrl = silent.url();
  silent.stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    server_.setHttpFault(c.fault);
    // The address is set in each round because the last case must not reach the server that the
    // earlier ones used.
    store().saveValue(c.listening ? server_.url() : silentUrl, WFCrashRequestURL);
    const fs::path file = fs::path(recordDir_) / "metric.bin";
    // The file is written anew each round, since the accepted case deletes it. It holds a complete
    // envelope, because the operation sends a file that is already packed.
    writeAll(file, VessaSerializer::dataWithPBObject(WFRawData{"{\"metric\":1}"}, 861).value_or(""));
    reportQueue().addReportOperation(std::make_shared<PackedMetricFileReport>(file.string()));
    waitForQueue();
    if (c.listening) {
      ASSERT_EQ(server_.requests().size(), 1u);
      EXPECT_EQ(server_.requests()[0].cmd, 861);
      EXPECT_EQ(server_.requests()[0].header("cmd"), "861");
    }
    EXPECT_EQ(fs::exists(file), !c.removed);
  }
}

TEST_F(ReportQueueTest, FileReport_MissingFileOrFolderEndsWithoutRequest) {
  struct Case {
    const char* name;
    bool makeFolder;
    const char* isDir;
  };
  for (const Case& c : {Case{"missing", false, "isDir: 0"}, Case{"folder", true, "isDir: 1"}}) {
    SCOPED_TRACE(c.name);
    platform::SystemLogStore::clear();
    const fs::path path = fs::path(recordDir_) / "UserError-gone";
    if (c.makeFolder) fs::create_directories(path);
    auto op = std::make_shared<WFUserErrorReportOperation>(path.string(), false);
    reportQueue().addReportOperation(op);
    waitForQueue();
    // An operation that stops before any network call still has to finish, or the operations
    // behind it would never get their turn.
    EXPECT_TRUE(op->isFinished());
    EXPECT_TRUE(logged("contentFilePath method return path is not exist or is dir: " + path.string() + ", " + c.isDir));
    fs::remove_all(path);
  }
  // The requests are not cleared between the rounds, so this one check covers both the missing
  // file and the folder.
  EXPECT_TRUE(server_.requests().empty());
}

// ---- the persist base -----------------------------------------------------------

class BytesPersistOperation : public WFPersistentOperationBase {
 public:
  BytesPersistOperation(std::optional<std::string> content, bool enveloped)
      : content_(std::move(content)), enveloped_(enveloped) {}
  // No value means there is nothing to store; the operation then finishes without calling
  // completionWithPath().
  std::optional<std::string> contentData() override { return content_; }
  bool useWFPBUniPacket() override { return enveloped_; }
  // Selects the target folder; the test compares it with the store's folder for the same type 11.
  int64_t persistenceType() override { return 11; }
  int32_t CMD() override { return 861; }
  void completionWithPath(const std::optional<std::string>& p, bool ok) override {
    path = p;
    success = ok;
    // Counted last, after path and success are set: the atomic increment makes both visible to a
    // thread that reads the count first, as the test does.
    ++calls;
  }
  std::optional<std::string> path;
  bool success = false;
  std::atomic<int> calls{0};

 private:
  std::optional<std::string> content_;
  bool enveloped_;
};

TEST_F(ReportQueueTest, PersistBase_StoresBytesRawOrEnvelopedAndReportsFullPath) {
  const std::string content = "{\"metric\":42}";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool enveloped;
  };
  const std::vector<Case> cases = {
      {"raw", content, false},
      {"enveloped", content, true},
      {"nothing", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = std::make_shared<BytesPersistOperation>(c.content, c.enveloped);
    reportQueue().addReportOperation(op);
    waitForQueue();
    ASSERT_TRUE(op->isFinished());
    if (!c.content) {
      EXPECT_EQ(op->calls.load(), 0);
      continue;
    }
    ASSERT_EQ(op->calls.load(), 1);
    ASSERT_TRUE(op->success);
    ASSERT_TRUE(op->path.has_value());
    // For a folder path ending in "/", parent_path() only drops the slash ("a/b/" gives "a/b"), so
    // both sides name the folder itself.
    EXPECT_EQ(fs::path(*op->path).parent_path(), fs::path(store().folderPathForPersistenceType(11)).parent_path());
    const std::string stored = readAll(*op->path);
    if (!c.enveloped) {
      EXPECT_EQ(stored, content);
    } else {
      // Decoding the stored bytes, instead of comparing them, shows that the envelope carries the
      // command and that the content comes out unchanged.
      const wftest::ReceivedRequest decoded = wftest::decodeRequest("/", stored);
      EXPECT_EQ(decoded.cmd, 861) << decoded.error;
      EXPECT_EQ(decoded.inner, content);
    }
    fs::remove(*op->path);
  }
}

// ---- the queue -----------------------------------------------------------------

class ProbeOperation : public WFOperationBase {
 public:
  // With a gate the operation blocks inside runing() until the latch opens; without one it runs
  // straight through.
  explicit ProbeOperation(platform::testing::TestLatch* gate = nullptr) : gate_(gate) {}
  void runing() override {
    const int now = ++running();
    int seen = maxRunning().load();
    // Raises the maximum without a lock. When the exchange fails, seen receives the current
    // maximum and the test is repeated: with now 2 and seen 1, another thread storing 3 first
    // makes seen 3, and the loop ends without lowering it.
    while (now > seen && !maxRunning().compare_exchange_weak(seen, now)) {
    }
    if (gate_) gate_->wait();
    ran = true;
    // The count goes down before finish(), because finish() lets the queue start the next
    // operation, which would otherwise look like an overlap.
    --running();
    finish();
  }
  // The counters are function-local statics shared by all probes, so a test that reads the maximum
  // has to reset it first.
  static std::atomic<int>& running() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& maxRunning() {
    static std::atomic<int> n{0};
    return n;
  }
  std::atomic<bool> ran{false};

 private:
  // Not owned: the latch has to outlive the run of the operation.
  platform::testing::TestLatch* gate_;
};

TEST_F(ReportQueueTest, Queue_TwoHundredPendingThenDropsOneAtATime) {
  platform::testing::TestLatch gate;
  ProbeOperation::maxRunning() = 0;
  std::vector<std::shared_ptr<ProbeOperation>> ops;
  // The first operation holds the queue at the gate, so none of the others can leave while they
  // are being added.
  ops.push_back(std::make_shared<ProbeOperation>(&gate));
  // Indexes 1 to 200 join the gated operation at 0, which makes 201 operations, one more than the
  // queue takes.
  for (int i = 1; i < 201; ++i) ops.push_back(std::make_shared<ProbeOperation>());
  for (const auto& op : ops) reportQueue().addReportOperation(op);
  // The gated operation counts among the 200 too, so the one at index 200 is the one dropped.
  EXPECT_EQ(reportQueue().queue().operationCount(), 200u);
  EXPECT_TRUE(logged("[Wrenfall][Error] WFReprotQueueManager queue maxConcurrentOperationCount 200"));
  // The gate has to open before the wait, which would otherwise never end.
  gate.countDown();
  waitForQueue();
  EXPECT_TRUE(ops[199]->ran);
  EXPECT_FALSE(ops[200]->ran);
  // A dropped operation is neither run nor finished, so code waiting for isFinished() on it would
  // wait forever.
  EXPECT_FALSE(ops[200]->isFinished());
  // A maximum of 1 shows that the queue runs its operations one after another.
  EXPECT_EQ(ProbeOperation::maxRunning().load(), 1);
}

TEST_F(ReportQueueTest, Queue_CancelledOperationFinishesWithoutRunning) {
  auto op = std::make_shared<ProbeOperation>();
  // Cancelled before it is added: the queue still has to take it and mark it finished, without
  // calling runing().
  op->cancel();
  reportQueue().addReportOperation(op);
  waitForQueue();
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->ran);
}

// ---- merged repeats of earlier runs --------------------------------------------

TEST_F(ReportQueueTest, MergeOperation_NothingToSendEndsAndQueueMovesOn) {
  platform::SystemLogStore::clear();
  auto empty = std::make_shared<WFUserErrorMergeOperation>(WFValue::array());
  auto next = std::make_shared<ProbeOperation>();
  reportQueue().addReportOperation(empty);
  // The probe is queued behind the empty merge and can run only if that one ends by itself.
  reportQueue().addReportOperation(next);
  waitForQueue();
  EXPECT_TRUE(next->ran);
  // The log text is matched as written, spelling included.
  EXPECT_TRUE(logged("contentData method return nil, report opertaion will cancel"));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
