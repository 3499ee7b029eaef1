// The report queue against the local collection server: a fresh store, a
// configuration of the test's own through the report settings, and empty
// record and merge folders for each test. The store and the queue are
// process-wide, so a program using this fixture also sets up one data folder
// for the whole program (platform/testing/program_data_dir.h).
//
//   class ReportQueueTest : public wf_report_test::ReportQueueFixture {};
//   TEST_F(ReportQueueTest, ...) { reportError("E-1"); ... }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WFConstants.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/testing/test_latch.h"
#include "report/VessaSerializer.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "report/WFReprotQueueManager.h"
#include "report/WFUserErrorPersistentOperation.h"
#include "tests/support/collection_server.h"
#include "report/testing/fresh_store.h"

namespace wf_report_test {

namespace fs = std::filesystem;
using platform::testing::waitUntil;

class ReportQueueFixture : public ::testing::Test {
 protected:
  static WFStorager& store() { return WFStorager::sharedInstance(); }
  static WFReprotQueueManager& reportQueue() { return WFReprotQueueManager::sharedInstance(); }

  static std::string readAll(const fs::path& path) {
    std::string bytes;
    platform::readFile(path.string(), &bytes);
    return bytes;
  }

  static void writeAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static bool logged(const std::string& text) {
    for (const auto& e : platform::SystemLogStore::entriesForCurrentProcess()) {
      if (e.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static WFPBExceptionUpload userError(const std::string& expuid) {
    WFPBExceptionUpload r;
    r.set_type("106");
    r.set_expuid(expuid);
    r.set_expname("attempt to index nil");
    r.set_crashtime(1700000000000);
    return r;
  }

  void SetUp() override {
    platform::setConsoleEchoEnabled(false);
    platform::SystemLogStore::clear();
    ASSERT_TRUE(server_.start());
    wf_report_test::freshStoreSendingTo(server_, "app-queue-test");
    config_ = std::make_shared<WFSDKConfig>();
    settings_->setConfig(config_);
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(2);
    recordDir_ = store().folderPathForPersistenceType(10);
    mergeDir_ = WFReportSettings::current().userErrorMergeRootDir();
    ASSERT_FALSE(mergeDir_.empty());
    for (const fs::path dir : {recordDir_, mergeDir_}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
    }
  }
  void TearDown() override {
    reportQueue().queue().waitUntilAllOperationsAreFinished();
    server_.stop();
    store().waitUntilFileQueueAllOperationsAreFinished();
  }

  static void pointAt(const wftest::CollectionServer& server) { store().saveValue(server.url(), WFCrashRequestURL); }
  static void waitForQueue() { reportQueue().queue().waitUntilAllOperationsAreFinished(); }

  // Reports an error the way the crash module hands one over: the record
  // operation stores it and, while the network is reachable, queues its send.
  fs::path reportError(const std::string& expuid) {
    const std::vector<fs::path> before = recordFiles();
    auto op = std::make_shared<WFUserErrorPersistentOperation>(
        std::make_shared<WFPBExceptionUpload>(userError(expuid)));
    WFOperationManager::sharedManager().addLogic(op);
    EXPECT_TRUE(waitUntil([&] { return op->isFinished(); }));
    store().waitUntilFileQueueAllOperationsAreFinished();
    waitForQueue();
    for (const fs::path& p : recordFiles()) {
      if (std::find(before.begin(), before.end(), p) == before.end()) return p;
    }
    return {};
  }

  // A record file as the persist step writes it.
  fs::path writeRecordFile(const fs::path& relative, const std::string& expuid) {
    WFPBExceptionUploadPackage package;
    *package.add_list() = userError(expuid);
    std::optional<std::string> body = VessaSerializer::dataWithPBObject(&package, 631);
    EXPECT_TRUE(body.has_value());
    const fs::path path = fs::path(recordDir_) / relative;
    writeAll(path, body.value_or(""));
    return path;
  }

  std::vector<fs::path> recordFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordDir_, ec)) {
      if (e.path().filename().string().rfind("UserError-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  std::vector<std::string> mergeFolderNames() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mergeDir_, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  wftest::CollectionServer server_;
  wf_testing::ScopedReportSettings settings_;
  std::shared_ptr<WFSDKConfig> config_;
  std::string recordDir_;
  std::string mergeDir_;
};

}  // namespace wf_report_test
