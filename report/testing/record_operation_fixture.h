// The crash and user-error record operations against the local collection
// server: a fresh store, a configuration with a game delegate set through the
// report settings (custom error types as the manager tells them), the SDK
// log in use, and empty crash and user-error folders for each test. The store
// is process-wide, so a program using this fixture also sets up one data
// folder for the whole program (platform/testing/program_data_dir.h).
//
//   class WFRecordOperationTest : public wf_report_test::RecordOperationFixture {};
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/WFCrashUserExceptionHandler.h"
#include "foundation/WFConstants.h"
#include "foundation/WFLogger.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/test_latch.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "report/WFUploadOperation.h"
#include "tests/support/collection_server.h"
#include "wrenfall/WrenfallDelegate.h"
#include "report/testing/fresh_store.h"

namespace wf_report_test {

namespace fs = std::filesystem;
using platform::testing::waitUntil;

// A game callback: answers `text`, or blocks until released.
class GameDelegate : public WrenfallDelegate {
 public:
  bool respondsToAttachmentForException() const override { return true; }
  std::optional<std::string> attachmentForException(const platform::Exception* e, int64_t type) override {
    calls++;
    lastType = type;
    if (hang) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return released; });
    }
    return text;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
  std::optional<std::string> text;
  bool hang = false;
  std::atomic<int> calls{0};
  std::atomic<int64_t> lastType{-1};
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
};

inline std::shared_ptr<WFPBExceptionUpload> record(const std::string& type, int64_t time, const std::string& expuid) {
  auto r = std::make_shared<WFPBExceptionUpload>();
  r->set_type(type);
  r->set_crashtime(time);
  r->set_expuid(expuid);
  r->set_expname("SIGSEGV");
  return r;
}

class RecordOperationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    wf_report_test::freshStoreSendingTo(server_, "app-record-test");
    store().saveValue(std::string("player-7"), WFTemporaryValueUserId);
    store().saveValue(std::string("S-42"), WFTemporaryValueSessionID);
    config_ = std::make_shared<WFSDKConfig>();
    config_->setDelegate(&delegate_);
    settings_->setConfig(config_);
    // Custom error types as the manager tells them: the crash handler's rule
    // on the configuration in use.
    WFCrashUserExceptionHandler::setConfigSource([] { return WFReportSettings::current().config(); });
    settings_->setCustomErrorTypeRule(&WFCrashUserExceptionHandler::isCustomErrorType);
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(2);
    // The SDK log is attached only once the game has used the log interface.
    WFLogger::initLogger(WFLogLevelInfo, false);
    WFLogger::setUserLogActivied(true);
    WFLogger::log(std::string("game line"), WFLogLevelInfo, __FILE__, __func__, __LINE__, std::string("Test"));
    for (int type : {2, 10}) {
      std::error_code ec;
      fs::remove_all(store().folderPathForPersistenceType(type), ec);
    }
  }
  void TearDown() override {
    server_.stop();
    store().waitUntilFileQueueAllOperationsAreFinished();
    settings_->setConfig(nullptr);
    delegate_.release();
  }
  static WFStorager& store() { return WFStorager::sharedInstance(); }

  void run(const std::shared_ptr<WFUploadOperation>& op) {
    manager_.addLogic(op);
    ASSERT_TRUE(waitUntil([&] { return op->isFinished(); }));
    manager_.recordQueue()->waitUntilAllOperationsAreFinished();
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  void storeCrashPackage(int count) {
    auto package = std::make_shared<WFPBExceptionUploadPackage>();
    // Stored out of time order: the operation sorts.
    for (int i = count; i >= 1; --i) *package->add_list() = *record("100", 1000 + i, "OLD-" + std::to_string(i));
    store().persistObj(WFStoreObject(package), 2, false, [](const std::optional<std::string>& name, bool ok) {
      if (ok && name) WFStorager::sharedInstance().persistValue(*name, WFPersistentExceptionUploadFileName);
    });
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  std::vector<fs::path> userErrorFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store().folderPathForPersistenceType(10), ec)) {
      if (e.path().filename().string().rfind("UserError-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  wftest::CollectionServer server_;
  wf_testing::ScopedReportSettings settings_;
  std::shared_ptr<WFSDKConfig> config_;
  GameDelegate delegate_;
  WFOperationManager manager_;
};

}  // namespace wf_report_test
