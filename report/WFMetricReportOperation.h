// WFMetricReportOperation: uploads one stored metric file (the finished
// request body that WFMetricPersistentOperation wrote) unchanged to the base
// report address under command 861; the base file report decides whether the
// file may go.
//
//   WFReprotQueueManager::sharedInstance().addReportOperation(
//       std::make_shared<WFMetricReportOperation>("/.../Metric/Metric-1700000000000000"));
//
// Runs on the report queue. Not for signal handlers; never throws.
#pragma once

#include "foundation/WFConstants.h"
#include "report/WFOperationBase.h"

class WFMetricReportOperation : public WFFileReportOperationBase {
 public:
  using WFFileReportOperationBase::WFFileReportOperationBase;
  int32_t CMD() override { return WFMetricRequestCMD; }
};
