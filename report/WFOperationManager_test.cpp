/*
 * Checks the manager's queueing rules and its choice of wait time, using operations whose start
 * and end the test controls. Each test gets a fresh manager with its own queues, so logic numbers
 * begin at 0, while the console log, the crash report model and the crash flag are shared by the
 * whole process and have to be cleared or put back. An operation signals a latch when it starts
 * and holds its serial queue until it is finished, which makes the order of execution observable
 * without sleeping. Suspended queues serve the cap tests, since nothing drains while operations
 * are counted.
 */
#include "report/WFOperationManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crash/WFCrashReportModel.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/console.h"
#include "platform/operation_queue.h"
#include "platform/testing/test_latch.h"
#include "report/WFAbstractOperation.h"

namespace {

using platform::testing::TestLatch;

// Stays executing after main() returns, until the test calls finish(), and so blocks a serial
// queue for as long as the test wants.
class ManagedManualOperation : public WFAbstractOperation {
 public:
  void main() override {
    // Set before the latch opens, so a test woken by the latch finds the operation already marked
    // as executing.
    setLogicExecuting(true);
    started.countDown();
  }
  TestLatch started;
};

// Finishes as soon as it starts.
class InstantOperation : public WFAbstractOperation {
 public:
  void main() override {
    setLogicExecuting(true);
    finish();
  }
};

// A report that is only stored.
class StoringOperation : public ManagedManualOperation {
 public:
  // This answer is what makes addLogic choose the record queue instead of the ordinary one.
  bool storesWithoutSending() const override { return true; }
};

// Searches the log of the whole process for a substring, so a line left by an earlier test would
// match too; SetUp clears the log for that reason.
bool consoleHasLine(const std::string& text) {
  for (const auto& entry : platform::SystemLogStore::entriesForCurrentProcess()) {
    if (entry.message.find(text) != std::string::npos) return true;
  }
  return false;
}

class WFOperationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SystemLogStore::clear(); }
  void TearDown() override {
    // Whatever still waits is cancelled, and so finishes.
    for (auto queue : {manager_.queue(), manager_.crashQueue(), manager_.recordQueue()}) {
      // Cancelling comes before resuming: the other way round, manual operations held in a
      // suspended queue could start and block it again.
      queue->cancelAllOperations();
      // A queue left suspended by a cap test would never drain, and the wait below would not
      // return.
      queue->setSuspended(false);
      for (const auto& op : queue->operations()) {
        if (auto manual = std::dynamic_pointer_cast<WFAbstractOperation>(op); manual && manual->isExecuting()) {
          manual->finish();
        }
      }
      queue->waitUntilAllOperationsAreFinished();
    }
  }

  WFOperationManager manager_;
  wf_testing::ScopedReportSettings settings_;
};

TEST_F(WFOperationManagerTest, Queues_SerialUtilityAndNamed) {
  EXPECT_EQ(manager_.queue()->name(), "com.wrenfall.operationQueue");
  EXPECT_EQ(manager_.crashQueue()->name(), "com.wrenfall.operationCrashQueue");
  for (auto queue : {manager_.queue(), manager_.crashQueue()}) {
    EXPECT_EQ(queue->maxConcurrentOperationCount(), 1);
    EXPECT_EQ(queue->qualityOfService(), platform::QualityOfService::Utility);
  }
}

TEST_F(WFOperationManagerTest, AddLogic_RefusesWhatIsNoReportOperation) {
  const std::vector<std::pair<const char*, std::shared_ptr<platform::Operation>>> cases = {
      {"null", nullptr},
      {"plain platform operation", platform::BlockOperation::create([] {})},
  };
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    manager_.addLogic(op);
    manager_.addCrashLogic(op);
    EXPECT_EQ(manager_.queue()->operationCount(), 0u);
    EXPECT_EQ(manager_.crashQueue()->operationCount(), 0u);
    // A refused operation uses up no logic number.
    EXPECT_EQ(manager_.count(), 0u);
  }
}

TEST_F(WFOperationManagerTest, AddLogic_ConsecutiveNumbersFromZeroAndRunsOneAtATime) {
  auto first = std::make_shared<ManagedManualOperation>();
  auto second = std::make_shared<ManagedManualOperation>();
  manager_.addLogic(first);
  manager_.addLogic(second);
  EXPECT_EQ(first->logicNumber(), 0u);
  EXPECT_EQ(second->logicNumber(), 1u);
  EXPECT_EQ(manager_.count(), 2u);

  ASSERT_TRUE(first->started.wait());
  // Not a race: the first operation holds the serial queue until finish() below, so the second
  // cannot have started yet.
  EXPECT_FALSE(second->started.isOpen());
  first->finish();
  ASSERT_TRUE(second->started.wait());
  second->finish();
}

// A request that never ends holds the reports queued behind it, but not the
// records that are only stored: those run on their own serial queue, in
// their order, under the same cap.
TEST_F(WFOperationManagerTest, AddLogic_StoredOnlyRecordsDoNotWaitBehindAHungRequest) {
  auto hung = std::make_shared<ManagedManualOperation>();
  manager_.addLogic(hung);
  ASSERT_TRUE(hung->started.wait());
  auto sendBehind = std::make_shared<ManagedManualOperation>();
  auto firstRecord = std::make_shared<StoringOperation>();
  auto secondRecord = std::make_shared<StoringOperation>();
  manager_.addLogic(sendBehind);
  manager_.addLogic(firstRecord);
  manager_.addLogic(secondRecord);
  // Both queues draw on one counter: hung has 0, sendBehind 1, firstRecord 2 and secondRecord 3.
  EXPECT_EQ(secondRecord->logicNumber(), 3u);

  ASSERT_TRUE(firstRecord->started.wait());
  EXPECT_FALSE(secondRecord->started.isOpen());
  firstRecord->finish();
  ASSERT_TRUE(secondRecord->started.wait());
  secondRecord->finish();
  // Both records are done while hung still occupies the ordinary queue, so the send behind it has
  // not moved.
  EXPECT_FALSE(sendBehind->started.isOpen());

  manager_.recordQueue()->setSuspended(true);
  // Runs 201 times, from 0 to 200 inclusive, so the last addition meets a full queue.
  for (uint64_t i = 0; i <= WFOperationManager::kMaxPendingOperations; ++i) {
    manager_.addLogic(std::make_shared<StoringOperation>());
  }
  EXPECT_EQ(manager_.recordQueue()->operationCount(), WFOperationManager::kMaxPendingOperations);
  EXPECT_TRUE(consoleHasLine("[Wrenfall][Error]  Max operation count reached !"));
  hung->finish();
}

TEST_F(WFOperationManagerTest, AddLogic_DropsThe201stPendingOperation_CrashQueueHasNoCap) {
  manager_.queue()->setSuspended(true);
  manager_.crashQueue()->setSuspended(true);
  for (uint64_t i = 0; i < WFOperationManager::kMaxPendingOperations; ++i) {
    manager_.addLogic(std::make_shared<ManagedManualOperation>());
  }
  ASSERT_EQ(manager_.queue()->operationCount(), 200u);
  EXPECT_FALSE(consoleHasLine(" Max operation count reached !"));

  auto dropped = std::make_shared<ManagedManualOperation>();
  manager_.addLogic(dropped);
  EXPECT_EQ(manager_.queue()->operationCount(), 200u);
  EXPECT_TRUE(consoleHasLine("[Wrenfall][Error]  Max operation count reached !"));
  // The dropped operation took no number, so the next accepted one would get 200.
  EXPECT_EQ(manager_.count(), 200u);

  for (uint64_t i = 0; i <= WFOperationManager::kMaxPendingOperations; ++i) {
    manager_.addCrashLogic(std::make_shared<ManagedManualOperation>());
  }
  EXPECT_EQ(manager_.crashQueue()->operationCount(), 201u);
}

TEST_F(WFOperationManagerTest, CrashWaitSeconds_ZeroOrLessIsTheDefaultTimeout) {
  struct Case {
    const char* name;
    bool haveConfig;
    bool attachments;
    int32_t crashProcessTimeout;
    int32_t zmoUploadTimeout;
    int32_t expected;
  };
  // With a configuration, the two time-outs differ in every row, so reading the wrong one shows.
  // An attachment time-out of 0 gives 15, not the crash time-out of 7: the default belongs to the
  // chosen setting.
  const Case cases[] = {
      {"no configuration", false, false, 0, 0, 20},
      {"crash time-out", true, false, 7, 40, 7},
      {"crash time-out 0", true, false, 0, 40, 20},
      {"negative crash time-out", true, false, -5, 40, 20},
      {"attachment time-out", true, true, 7, 4, 4},
      {"attachment time-out 0", true, true, 7, 0, 15},
      {"negative attachment time-out", true, true, 7, -1, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null in the first row, which stands for a missing configuration.
    std::shared_ptr<WFSDKConfig> config;
    if (c.haveConfig) {
      config = std::make_shared<WFSDKConfig>();
      config->setUploadUserAttchmeentFileEnabled(c.attachments);
      config->setCrashProcessTimeout(c.crashProcessTimeout);
      config->setZmoUploadTimeout(c.zmoUploadTimeout);
    }
    settings_->setConfig(config);
    EXPECT_EQ(WFOperationManager::crashWaitSeconds(), c.expected);
  }
}

TEST_F(WFOperationManagerTest, SecondaryCrash_RunsOutsideTheQueuesWithoutWatchdog) {
  // Process-wide state that selects the secondary path; it is reset at the end, or later emergency
  // sends in this process would take that path too.
  WFCrashReportModel::sharedReport().setCrashedDuringCrashHandling(true);
  g_wf_block_other_thread_crash = true;
  // The flag is true from creation, so it is lowered first; otherwise the check below could not
  // tell an untouched flag from an armed one.
  manager_.setEnableAbortAction(false);

  auto op = std::make_shared<InstantOperation>();
  manager_.executeImporentLogic(op);

  EXPECT_TRUE(op->isFinished());
  EXPECT_TRUE(consoleHasLine("[Wrenfall][Info] Secondary crash detected"));
  EXPECT_EQ(manager_.crashQueue()->operationCount(), 0u);
  // Still 0, because the operation ran without passing through addCrashLogic, which would have
  // numbered it.
  EXPECT_EQ(manager_.count(), 0u);
  // Left as they were: nothing was armed, and other crashes still wait.
  EXPECT_FALSE(manager_.enableAbortAction());
  EXPECT_TRUE(g_wf_block_other_thread_crash.load());

  WFCrashReportModel::sharedReport().setCrashedDuringCrashHandling(false);
  g_wf_block_other_thread_crash = false;
}

}  // namespace
