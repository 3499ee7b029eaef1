// The merged repeats of earlier runs: the files the manager's merge table
// writes, read back and sent by the report queue, and the scan the manager's
// first strategy application starts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/WFStrategyHandler.h"
#include "core/WFUserErrorMergeTable.h"
#include "core/WFUserErrorSettings.h"
#include "foundation/WFServices.h"
#include "platform/testing/program_data_dir.h"
#include "report/WFReprotQueueManager.h"
#include "report/testing/report_queue_fixture.h"
#include "tests/support/collection_server.h"

namespace {

namespace fs = std::filesystem;
using wftest::HttpFault;

// The store, the queue and the merge folder are process-wide: one data
// folder per program, emptied by each test.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

class ReportQueueTest : public wf_report_test::ReportQueueFixture {
 protected:
  // One earlier run's merge files: each error's first occurrence as its
  // stack file and the run's info file with the counts, written by the
  // manager's own table.
  struct MergedError {
    std::string digest;
    int64_t ecount;
  };
  std::string writeMergeRun(uint64_t stamp, const std::vector<MergedError>& errors) {
    WFUserErrorMergeTable table;
    table.fixInfoPathOnce(mergeDir_, stamp);
    for (const MergedError& e : errors) {
      const std::string name = table.addFirst(e.digest, stamp);
      writeAll(fs::path(mergeDir_) / name, userError(e.digest).SerializeAsString());
      for (int64_t i = 1; i < e.ecount; ++i) table.countRepeat(e.digest, stamp + i);
    }
    EXPECT_TRUE(table.writeInfoFile(stamp));
    return *table.infoPath();
  }
};

// ---- merged repeats of earlier runs --------------------------------------------

TEST_F(ReportQueueTest, Merge_RepeatsGoToBaseAddressWithCountsAndFilesGoAfterAcceptance) {
  writeMergeRun(1000, {{"seven", 7}, {"two", 2}, {"once", 1}});
  // An unreadable info file, and a stack file no entry names.
  writeAll(fs::path(mergeDir_) / "UserErrorMergeInfo_2000", "{not json");
  writeAll(fs::path(mergeDir_) / "UserErrorMergeStackMessage_2000_orphan", userError("orphan").SerializeAsString());

  reportQueue().reportErrorMerge();
  // What will not be reported is gone at once.
  const std::vector<std::string> left = mergeFolderNames();
  EXPECT_EQ(left.size(), 3u);
  for (const auto& name : left) EXPECT_EQ(name.find("2000"), std::string::npos) << name;
  waitForQueue();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].path.empty() || requests[0].path == "/") << requests[0].path;
  EXPECT_EQ(requests[0].cmd, 631);
  EXPECT_EQ(requests[0].header("cmd"), "631");
  ASSERT_TRUE(requests[0].exceptionPackage.has_value()) << requests[0].error;
  std::map<std::string, int32_t> counts;
  for (const auto& r : requests[0].exceptionPackage->list()) counts[r.expuid()] = r.crashcount();
  EXPECT_EQ(counts, (std::map<std::string, int32_t>{{"seven", 5}, {"two", 0}}));
  EXPECT_TRUE(mergeFolderNames().empty());
}

TEST_F(ReportQueueTest, Merge_EntriesGoOutInRequestsOfTwenty) {
  for (int total : {40, 41}) {
    SCOPED_TRACE(total);
    server_.clearRequests();
    std::vector<MergedError> errors;
    for (int i = 0; i < total; ++i) errors.push_back({"d" + std::to_string(i), 2});
    writeMergeRun(3000 + total, errors);
    reportQueue().reportErrorMerge();
    waitForQueue();
    std::vector<int> sizes;
    for (const auto& r : server_.requests()) sizes.push_back(r.exceptionPackage ? r.exceptionPackage->list_size() : -1);
    EXPECT_EQ(sizes, total == 40 ? std::vector<int>({20, 20}) : std::vector<int>({20, 20, 1}));
    EXPECT_TRUE(mergeFolderNames().empty());
  }
}

// The info file of a run whose entries span two requests outlives a refused
// request: the next scan still finds the refused entries and sends them.
TEST_F(ReportQueueTest, Merge_RefusedRequestKeepsItsEntriesForNextScan) {
  std::vector<MergedError> errors;
  for (int i = 0; i < 21; ++i) errors.push_back({"r" + std::to_string(100 + i), 3});
  const std::string info = writeMergeRun(4000, errors);
  std::atomic<int> seen{0};
  server_.setOnRequest([&](const wftest::ReceivedRequest&) {
    server_.setHttpFault(++seen == 1 ? HttpFault::kStatus500 : HttpFault::kNone);
  });
  reportQueue().reportErrorMerge();
  waitForQueue();
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(fs::exists(info));
  EXPECT_EQ(mergeFolderNames().size(), 21u);  // the info file and 20 stack files
  EXPECT_TRUE(logged("WFUserErrorMergeOperation report faild with httpResponse:500"));

  server_.setOnRequest(nullptr);
  server_.setHttpFault(HttpFault::kNone);
  server_.clearRequests();
  reportQueue().reportErrorMerge();
  waitForQueue();
  ASSERT_EQ(server_.requests().size(), 1u);
  ASSERT_TRUE(server_.requests()[0].exceptionPackage.has_value());
  EXPECT_EQ(server_.requests()[0].exceptionPackage->list_size(), 20);
  EXPECT_TRUE(mergeFolderNames().empty());
}

// The manager's first strategy application at start sends the earlier runs'
// merged repeats only with merging switched on.
TEST_F(ReportQueueTest, Merge_ScannedAtFirstStrategyApplicationWhenMergingIsOn) {
  auto service = WFServiceNamed<WFUserErrorMergeReporting>("WFReprotQueueManager");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(static_cast<WFReprotQueueManager*>(service.get()), &reportQueue());

  for (const char* merge : {"0", "1"}) {
    SCOPED_TRACE(merge);
    server_.clearRequests();
    writeMergeRun(5000, {{"strategy", 4}});
    WFUserErrorSettings::shared().resetForTesting();
    WFPBMvtStrategy strategy;
    (*strategy.mutable_valuemap())["IOS_KEY_MERGE_IMPROVE"] = merge;
    WFStrategyHandler::applyStrategy(strategy, true, config_);
    waitForQueue();
    if (std::string(merge) == "1") {
      ASSERT_EQ(server_.requests().size(), 1u);
      EXPECT_TRUE(mergeFolderNames().empty());
    } else {
      EXPECT_TRUE(server_.requests().empty());
      EXPECT_EQ(mergeFolderNames().size(), 2u);
    }
  }
}

}  // namespace
