// The memory timer's ring file of the previous run, read by the metric
// operation: its latest sample travels in the document.
#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/WFConstants.h"
#include "monitors/WFMemonyInfoStorage.h"
#include "platform/testing/program_data_dir.h"
#include "report/WFMetricPersistentOperation.h"
#include "report/testing/metric_operation_fixture.h"

namespace {

using wf_report_test::sample;
using wf_report_test::store;

// The store and the memory-info file are process-wide: one data folder per
// program.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

class MetricOperationTest : public wf_report_test::MetricOperationFixture {};

TEST_F(MetricOperationTest, MemoryInfoFile_LatestSampleTravelsInTheDocument) {
  // The previous run's ring file, written as its memory timer would.
  {
    WFMemonyInfoStorage writer(WFMemonyInfoStorage::oomMemonyTimerSamplePath());
    writer.setupWriter();
    ASSERT_TRUE(writer.hasWriter());
    WFMemonyInfoCommon common = WFMemonyInfoCommonMake();
    common.launchTime = 1700000000123ull;
    common.physicalMemory = 17179869184ull;
    writer.saveMemonyInfoCommon(&common);
    for (uint64_t stamp : {1700000001000ull, 1700000003000ull, 1700000002000ull}) {
      WFMemonyInfoItem item = WFMemonyInfoItemMake();
      item.timestamp = stamp;
      item.footprint = stamp - 1700000000000ull;
      writer.saveMemonyInfo(&item);
    }
  }
  // Another store's value must not be read while the file is the source.
  store().saveValue(WFValue::array({sample("9999999999999", "1")}), WFPersistentAppMemoryInfo);
  config_->setMmapKetValuePersistenceV2Enabled(true);

  const WFValue doc = send(WFMetricPersistentOperation::initWithMetricPayload(WFValue{{"k", 1}}));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["lastMemorySampleTimestamp"], 1700000003000ll);
  EXPECT_EQ(doc["footprintMemory"], 3000u);
  EXPECT_EQ(doc["totalMemory"], 17179869184ull);
  EXPECT_EQ(doc["lastSDKStartTime"], "1700000000123");
}

}  // namespace
