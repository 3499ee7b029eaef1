/*
 * Runs real stall operations through the shared operation manager and checks what reaches a test
 * collection server and what stays in the store. The fixture clears the stall folder and sets a
 * new configuration before each test; run() pushes one operation through and waits until it has
 * finished and the file queue is idle, so storedStalls() can then read a settled state. The cases
 * cover collecting and sending, failed sends, the size limit of the store and the manual tag.
 */
#include "report/WFBlockOperaton.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "tests/support/collection_server.h"
#include "report/testing/fresh_store.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::waitUntil;

const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

// The number goes into both the id and the crash time (stall(3) is "STALL-3" at 1003), so the
// tests can tell which stalls survived and in what order.
std::shared_ptr<WFPBExceptionUpload> stall(int n) {
  auto r = std::make_shared<WFPBExceptionUpload>();
  r->set_type(WFCrashTypeBlockNormal);
  r->set_crashtime(1000 + n);
  r->set_expuid("STALL-" + std::to_string(n));
  r->set_expname("main thread stalled");
  return r;
}

class BlockOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    wf_report_test::freshStoreSendingTo(server_, "app-block-test");
    config_ = std::make_shared<WFSDKConfig>();
    settings_->setConfig(config_);
    // The error_code overload keeps a failed removal from throwing; stalls left by an earlier test
    // would upset the counts.
    std::error_code ec;
    fs::remove_all(store().folderPathForPersistenceType(4), ec);
  }
  void TearDown() override {
    server_.stop();
    // Lets pending file work finish here, so that it cannot run into the next test's setup.
    store().waitUntilFileQueueAllOperationsAreFinished();
  }
  static WFStorager& store() { return WFStorager::sharedInstance(); }

  std::shared_ptr<WFBlockOperaton> run(std::shared_ptr<WFPBExceptionUpload> record, bool manual = false) {
    auto op = std::make_shared<WFBlockOperaton>(std::move(record));
    op->setManualUploadTag(manual);
    WFOperationManager::sharedManager().addLogic(op);
    EXPECT_TRUE(waitUntil([&] { return op->isFinished(); }));
    // A finished operation may still have file work queued, which the store checks after run()
    // depend on.
    store().waitUntilFileQueueAllOperationsAreFinished();
    return op;
  }
  int storedStalls() {
    WFStoreObject o = store().fetchObjWithKey(WFPersistentBlockExceptionUploadFileName, 4);
    auto p = o.messageAs<WFPBExceptionUploadPackage>();
    return p ? p->list_size() : 0;
  }

  wftest::CollectionServer server_;
  wf_testing::ScopedReportSettings settings_;
  std::shared_ptr<WFSDKConfig> config_;
};

TEST_F(BlockOperationTest, StallsAreStoredAndGoOutTogetherWhenTheOperationWithoutARecordRuns) {
  for (int i = 1; i <= 3; ++i) run(stall(i));
  EXPECT_FALSE(server_.waitForRequests(1, std::chrono::milliseconds(200))) << "a stall alone is never sent";
  EXPECT_EQ(storedStalls(), 3);

  run(nullptr);
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  wftest::ReceivedRequest r = server_.requests().front();
  EXPECT_EQ(r.cmd, 631);
  EXPECT_EQ(r.path, "/crash");
  EXPECT_EQ(r.header("crash").value_or(""), "type");
  EXPECT_EQ(r.header("cmd").value_or(""), "631");
  ASSERT_TRUE(r.exceptionPackage.has_value());
  ASSERT_EQ(r.exceptionPackage->list_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.exceptionPackage->list(i).expuid(), "STALL-" + std::to_string(i + 1));
    EXPECT_EQ(r.exceptionPackage->list(i).type(), "103");
  }
  ASSERT_TRUE(waitUntil([&] { return storedStalls() == 0; })) << "removed after acceptance";

  // Nothing stored: no request.
  run(nullptr);
  EXPECT_FALSE(server_.waitForRequests(2, std::chrono::milliseconds(300)));
}

TEST_F(BlockOperationTest, ServerDownOrRefusing_StallsStayForTheNextTime) {
  run(stall(1));
  run(stall(2));
  struct Case {
    const char* name;
    std::function<void()> breakServer;
  };
  const Case cases[] = {
      {"connection refused", [&] { store().saveValue(std::string("http://127.0.0.1:1"), WFCrashRequestURL); }},
      {"status 500", [&] { server_.setHttpFault(wftest::HttpFault::kStatus500); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakServer();
    run(nullptr);
    EXPECT_EQ(storedStalls(), 2);
    // Both settings are restored after either case, so the next one fails only for its own reason.
    store().saveValue(server_.url(), WFCrashRequestURL);
    server_.setHttpFault(wftest::HttpFault::kNone);
  }
  // Requests noted during the failures would satisfy the wait below before the good send is
  // checked.
  server_.clearRequests();
  run(nullptr);
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ(server_.requests().front().exceptionPackage->list_size(), 2);
  ASSERT_TRUE(waitUntil([&] { return storedStalls() == 0; }));
}

TEST_F(BlockOperationTest, StoreKeepsTheNewestTwentyAndTheNewOne) {
  auto package = std::make_shared<WFPBExceptionUploadPackage>();
  // 25 is more than the 20 older stalls an operation keeps, so adding one has to drop some.
  for (int i = 1; i <= 25; ++i) *package->add_list() = *stall(i);
  store().persistObj(WFStoreObject(package), 4, false, [](const std::optional<std::string>& name, bool ok) {
    if (ok && name) WFStorager::sharedInstance().persistValue(*name, WFPersistentBlockExceptionUploadFileName);
  });
  // The callback above stores the package's name under the stall key, so the wait must come before
  // the operation looks there.
  store().waitUntilFileQueueAllOperationsAreFinished();
  run(stall(26));
  WFStoreObject o = store().fetchObjWithKey(WFPersistentBlockExceptionUploadFileName, 4);
  auto stored = o.messageAs<WFPBExceptionUploadPackage>();
  ASSERT_NE(stored, nullptr);
  // Of 1 to 25 the newest 20 are 6 to 25; with 26 added that makes 21, first STALL-6, last
  // STALL-26.
  ASSERT_EQ(stored->list_size(), 21);
  EXPECT_EQ(stored->list(0).expuid(), "STALL-6");
  EXPECT_EQ(stored->list(20).expuid(), "STALL-26");
}

TEST_F(BlockOperationTest, ManualUploadTag_SendsAtOnce) {
  run(stall(1));
  // The tagged operation sends the whole package, so the stall stored before it goes out too: two
  // in one request.
  run(stall(2), /*manual=*/true);
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ(server_.requests().front().exceptionPackage->list_size(), 2);
  ASSERT_TRUE(waitUntil([&] { return storedStalls() == 0; }));
}

}  // namespace
