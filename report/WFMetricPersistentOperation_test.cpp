/*
 * Runs metric operations from payload to server and checks what comes out at each end. The tests
 * that send pass an operation to the fixture's send, which yields the document the server took,
 * and then look at the files left in the metric folder and at the captured log. The last test
 * sends nothing: it writes sample histories to the store and asks one operation to read them back.
 * Because store, settings and folder are shared through the fixture, identifiers, faults and
 * histories have to be in place before the operation is run.
 */
#include "report/WFMetricPersistentOperation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/program_data_dir.h"
#include "report/WFNetworkAPI.h"
#include "report/WFReprotQueueManager.h"
#include "report/testing/metric_operation_fixture.h"
#include "tests/support/collection_server.h"

using platform::testing::LogCapture;

namespace {

namespace fs = std::filesystem;

// The store and the memory-info file are process-wide: one data
// folder per program.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

using wf_report_test::lastSample;
using wf_report_test::reportQueue;
using wf_report_test::sample;
using wf_report_test::store;

class MetricOperationTest : public wf_report_test::MetricOperationFixture {};

TEST_F(MetricOperationTest, Payloads_ReachTheServerAsTheDocumentAndTheFileGoes) {
  wf_testing::FakeReportSettings& ids = *settings_;
  // One identifier of the previous run is deliberately absent: the checks below expect its key to
  // be present with an empty text, so a reader of the document never has to handle a missing key.
  ids.setLastSessionUUID(std::string("last-session"));
  ids.setLastTraceUUID(std::nullopt);
  ids.setLastMatchUUID(std::string("last-match"));

  const WFValue payload = {{"cpuMetrics", {{"cumulativeCPUTime", 12.5}}}, {"labels", {"a", "b"}}};
  struct Case {
    const char* name;
    std::shared_ptr<WFMetricPersistentOperation> op;
    const char* payloadKey;
    bool modern;
  };
  // The same payload goes through all three factories, so the documents may differ only in the
  // payload's key and in the "diagnosticApi" mark.
  const Case cases[] = {
      {"metric", WFMetricPersistentOperation::initWithMetricPayload(payload), "metricPayload", false},
      {"diagnostic", WFMetricPersistentOperation::initWithMetricDiagnosticPayload(payload), "diagnosticPayload", false},
      {"modern diagnostic", WFMetricPersistentOperation::initWithModernMetricDiagnosticPayload(payload),
       "diagnosticPayload", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WFValue doc = send(c.op);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc[c.payloadKey], payload);
    // Each contains() counts as 0 or 1, so a sum of 1 means exactly one of the two payload keys is
    // there.
    EXPECT_EQ(doc.contains("metricPayload") + doc.contains("diagnosticPayload"), 1);
    EXPECT_EQ(doc.contains("diagnosticApi"), c.modern);
    if (c.modern) {
      EXPECT_EQ(doc["diagnosticApi"], "modern");
    }
    // No memory history of the previous run: no sample keys.
    for (const char* absent : {"lastMemorySampleTimestamp", "footprintMemory", "totalMemory", "lastSDKStartTime"}) {
      EXPECT_FALSE(doc.contains(absent)) << absent;
    }
    EXPECT_TRUE(doc["isRoot"] == "true" || doc["isRoot"] == "false");
    // The current identifiers are read from the settings at the time of the check; an unset one
    // must appear as an empty text.
    EXPECT_EQ(doc["sessionUUID"], ids.sessionUUID().value_or(""));
    EXPECT_EQ(doc["traceUUID"], ids.traceUUID().value_or(""));
    EXPECT_EQ(doc["matchUUID"], ids.matchUUID().value_or(""));
    EXPECT_EQ(doc["lastSessionUUID"], "last-session");
    EXPECT_EQ(doc["lastTraceUUID"], "");
    EXPECT_EQ(doc["lastMatchUUID"], "last-match");
    EXPECT_FALSE(doc["pidName"].get<std::string>().empty());
    // A file that the server accepted must be gone, which also gives the next case an empty folder
    // to start from.
    EXPECT_TRUE(metricFiles().empty());
  }
}

TEST_F(MetricOperationTest, NothingToWrite_StoresAndSendsNothing) {
  struct Case {
    const char* name;
    std::shared_ptr<WFMetricPersistentOperation> op;
    const char* line;
  };
  // A null payload is skipped silently, so those cases name no log line. The other two fail inside
  // the JSON writer: one on bytes that are not UTF-8, one on a NaN, which JSON cannot express.
  const Case cases[] = {
      {"no payload", WFMetricPersistentOperation::initWithMetricPayload(WFValue()), nullptr},
      {"no diagnostic payload", WFMetricPersistentOperation::initWithModernMetricDiagnosticPayload(WFValue()), nullptr},
      {"text not UTF-8", WFMetricPersistentOperation::initWithMetricPayload(WFValue{{"name", "\xff\xfe"}}),
       "WFMetricPersistentOperation dataWithJSONObject:options:error rise error: "},
      {"not a number", WFMetricPersistentOperation::initWithMetricDiagnosticPayload(
                           WFValue{{"values", {1.0, std::numeric_limits<double>::quiet_NaN()}}}),
       "WFMetricPersistentOperation dataWithJSONObject:options:error rise error: invalid number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that a line found below was written by this case and not by the
    // one before.
    LogCapture::clear();
    EXPECT_TRUE(send(c.op).is_null());
    EXPECT_TRUE(metricFiles().empty());
    if (c.line) {
      EXPECT_TRUE(log_.contains(std::string("[Wrenfall][Error] ") + c.line));
    }
  }
}

TEST_F(MetricOperationTest, UploadRefused_FileStaysInTheMetricFolder) {
  server_.setHttpFault(wftest::HttpFault::kStatus500);
  send(WFMetricPersistentOperation::initWithMetricPayload(WFValue{{"k", 1}}));
  // Exactly one request shows that the upload was tried and refused, and was not repeated at once.
  EXPECT_EQ(server_.requests().size(), 1u);
  const std::vector<fs::path> files = metricFiles();
  // An assertion that ends the test, since the next line indexes the first file.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("Metric-", 0), 0u);
}

TEST_F(MetricOperationTest, LastMemorySample_LatestSampleWithEarlierPicksValues) {
  struct Case {
    const char* name;
    WFValue history;
    WFValue expected;
  };
  // In the "latest lacks footprint" case the samples are walked in array order: 100 is picked with
  // 5, 64 and 7; 300 is later, so it replaces the time but has no other values to replace; 200 is
  // not later than 300, so its 9 is ignored. The result is 300, 5, 64, 7. The tie case shows that
  // the comparison is strict.
  const Case cases[] = {
      {"no history", WFValue(), lastSample(0, 0, 0, 0)},
      {"not an array", WFValue{{"M09", "5"}}, lastSample(0, 0, 0, 0)},
      {"empty", WFValue::array(), lastSample(0, 0, 0, 0)},
      {"latest lacks footprint: the earlier pick's stays",
       WFValue::array({sample("100", "5", "64", "7"), sample("300"), sample("200", "9")}), lastSample(300, 5, 64, 7)},
      {"negative footprint counts 0", WFValue::array({sample("10", "-4", "8")}), lastSample(10, 0, 8, 0)},
      {"tie keeps the earlier", WFValue::array({sample("50", "1"), sample("50", "2")}), lastSample(50, 1, 0, 0)},
      {"samples without time and non-objects skipped",
       WFValue::array({sample(nullptr, "99"), WFValue("x"), sample("3", "4")}), lastSample(3, 4, 0, 0)},
      {"numbers as well as texts", WFValue::array({WFValue{{"M09", 20}, {"M32", 30}}}), lastSample(20, 30, 0, 0)},
  };
  auto op = WFMetricPersistentOperation::initWithMetricPayload(WFValue{{"k", 1}});
  // Both storage routes must give the same answers, so the whole table runs once for each. The
  // single operation serves all cases, which works only because it reads the store again on every
  // call.
  for (const bool mapped : {false, true}) {
    config_->setMmapKetValuePersistenceEnabled(mapped);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mapped ? "mapped store: " : "settings: ") + c.name);
      if (mapped) {
        store().useMemorySampleMmapPersistValue(c.history, WFPersistentAppMemoryInfo);
      } else {
        store().saveValue(c.history, WFPersistentAppMemoryInfo);
      }
      EXPECT_EQ(op->getLastMemorySampleInfo(), c.expected);
    }
  }
}

}  // namespace
