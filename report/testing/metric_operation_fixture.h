// The metric operations against the local collection server: a fresh store
// with no memory samples, a configuration of the test's own through the
// report settings, and an empty metric folder for each test. The store is
// process-wide, so a program using this fixture also sets up one data folder
// for the whole program (platform/testing/program_data_dir.h).
//
//   class MetricOperationTest : public wf_report_test::MetricOperationFixture {};
//   const WFValue doc = send(WFMetricPersistentOperation::initWithMetricPayload(payload));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/log_capture.h"
#include "report/WFMetricPersistentOperation.h"
#include "report/WFNetworkAPI.h"
#include "report/WFReprotQueueManager.h"
#include "tests/support/collection_server.h"
#include "report/testing/fresh_store.h"

namespace wf_report_test {

namespace fs = std::filesystem;
using platform::testing::LogCapture;

inline WFStorager& store() { return WFStorager::sharedInstance(); }
inline WFReprotQueueManager& reportQueue() { return WFReprotQueueManager::sharedInstance(); }

// A previous run's sample as the memory timer keeps it ("M.." texts).
inline WFValue sample(const char* time, const char* footprint = nullptr, const char* total = nullptr,
               const char* launch = nullptr) {
  WFValue s = WFValue::object();
  if (time) s["M09"] = time;
  if (footprint) s["M32"] = footprint;
  if (total) s["M31"] = total;
  if (launch) s["M08"] = launch;
  return s;
}

inline WFValue lastSample(int64_t time, uint64_t footprint, uint64_t total, uint64_t launch) {
  return WFValue{{"timestamp", time}, {"footprintMemory", footprint}, {"totalMemory", total}, {"lastSDKStartTime", launch}};
}

class MetricOperationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    wf_report_test::freshStoreSendingTo(server_, "app-metric-test");
    store().useMemorySampleMmapPersistValue(WFStoreObject(), WFPersistentAppMemoryInfo);
    config_ = std::make_shared<WFSDKConfig>();
    settings_->setConfig(config_);
    metricDir_ = store().folderPathForPersistenceType(11);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(metricDir_, ec)) fs::remove_all(e.path(), ec);
  }
  void TearDown() override {
    waitForQueue();
    server_.stop();
  }

  // The persist operation stores the file on the store's queue and only then
  // queues the upload: wait for both rounds.
  static void waitForQueue() {
    for (int round = 0; round < 2; ++round) {
      reportQueue().queue().waitUntilAllOperationsAreFinished();
      store().waitUntilFileQueueAllOperationsAreFinished();
    }
    reportQueue().queue().waitUntilAllOperationsAreFinished();
  }

  std::vector<fs::path> metricFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(metricDir_, ec)) out.push_back(e.path());
    return out;
  }

  // Runs the operation through the report queue; the document the server
  // received, or null when it received nothing.
  WFValue send(const std::shared_ptr<WFMetricPersistentOperation>& op) {
    server_.clearRequests();
    reportQueue().addReportOperation(op);
    waitForQueue();
    const std::vector<wftest::ReceivedRequest> requests = server_.requests();
    if (requests.empty()) return WFValue();
    EXPECT_EQ(requests.size(), 1u);
    const wftest::ReceivedRequest& r = requests.front();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.cmd, 861);
    EXPECT_EQ(r.header("cmd"), "861");
    EXPECT_TRUE(r.innerWasGzipped);
    EXPECT_TRUE(WFValue::accept(r.inner)) << r.inner;
    return WFValue::parse(r.inner, nullptr, false);
  }

  LogCapture log_;
  wftest::CollectionServer server_;
  wf_testing::ScopedReportSettings settings_;
  std::shared_ptr<WFSDKConfig> config_;
  std::string metricDir_;
};

}  // namespace wf_report_test
