// WFMetricPersistentOperation: turns a metric or diagnostic payload of the
// system's metric service into a JSON document, enriched with the previous
// run's last memory sample and this and the previous run's identifiers,
// packs it under command 861 and stores it as a record file (persistence
// type 11, "Metric-<microseconds>"); once stored, it queues a
// WFMetricReportOperation that sends the file.
//
//   WFReprotQueueManager::sharedInstance().addReportOperation(
//       WFMetricPersistentOperation::initWithModernMetricDiagnosticPayload(payload));
//
// Payloads must be what a JSON writer takes (objects, arrays, texts, numbers);
// one that is not is logged and nothing is stored. Nothing in the SDK creates
// these operations today: the metric subscription takes no payload. Runs on
// the report queue. Not for signal handlers; never throws.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "wrenfall/platform/value.h"
#include "report/WFOperationBase.h"

class WFMetricPersistentOperation : public WFPersistentOperationBase {
 public:
  // A null payload counts as none.
  static std::shared_ptr<WFMetricPersistentOperation> initWithMetricPayload(WFValue payload);
  static std::shared_ptr<WFMetricPersistentOperation> initWithMetricDiagnosticPayload(WFValue payload);
  // As the diagnostic form; the document says "diagnosticApi": "modern".
  static std::shared_ptr<WFMetricPersistentOperation> initWithModernMetricDiagnosticPayload(WFValue payload);

  // The JSON document; nullopt without a payload or when it cannot be
  // written.
  std::optional<std::string> contentData() override;
  int32_t CMD() override;
  int64_t persistenceType() override { return 11; }
  // Queues the file's upload once it is stored; logs otherwise.
  void completionWithPath(const std::optional<std::string>& path, bool success) override;

  // The previous run's latest memory sample: "timestamp" (signed),
  // "footprintMemory", "totalMemory" and "lastSDKStartTime", each 0 when
  // nothing was found. Read from the memory-info file, the mapped
  // memory-sample store or the settings value, as the configuration says.
  WFValue getLastMemorySampleInfo();

  const std::optional<WFValue>& metricPayload() const { return metricPayload_; }
  const std::optional<WFValue>& diagnosticPayload() const { return diagnosticPayload_; }
  bool modernDiagnostic() const { return modernDiagnostic_; }

 private:
  WFMetricPersistentOperation() = default;

  std::optional<WFValue> metricPayload_;
  std::optional<WFValue> diagnosticPayload_;
  bool modernDiagnostic_ = false;
};
