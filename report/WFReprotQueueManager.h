// WFReprotQueueManager: the report queue for reports that already exist as a
// file or as bytes (stored user errors, merged repeats of earlier runs,
// metric data). It runs them one at a time on a queue of its own, apart from
// the ordinary and crash queues, so a file report never delays a crash
// report. It also owns the two next-launch scans: the rescan of stored
// user-error records and the merge scan of repeats merged by an earlier run.
//
//   auto& q = WFReprotQueueManager::sharedInstance();
//   q.addReportOperation(std::make_shared<WFUserErrorReportOperation>("UserError-123", false));
//   q.reportLastSessionUserError();   // when the crash module is enabled
//   q.reportErrorMerge();             // at start-up, when merging is on
//
// The instance is created on first use and never destroyed. The scans run on
// the caller's thread (they list folders and delete files); the operations
// they queue run later on the queue. Nothing here is for signal handlers;
// nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/WFServices.h"
#include "platform/object_runtime.h"
#include "platform/operation_queue.h"

// Registered in the object runtime under its class name, so that the core's
// user-error intake (which cannot link the report pipeline) finds it as its
// WFUserErrorMergeReporting service.
class WFReprotQueueManager : public platform::objc::Object, public WFUserErrorMergeReporting {
 public:
  // Pending operations (the running one included) above which a new one is
  // dropped; its file, if any, stays on disk for the next launch's scan.
  static constexpr uint64_t kMaxPendingOperations = 200;
  // Merged entries per merged-error request.
  static constexpr size_t kMergeChunkSize = 20;

  static WFReprotQueueManager& sharedInstance();

  // Queues the operation; a null one is refused with an error line, and one
  // that would be the 201st pending is dropped with an error line.
  void addReportOperation(const platform::OperationPtr& operation);

  // Queues one file report per stored user-error record of the record folder
  // (persistence type 10); records in its sub-folders are left alone. Whole
  // records that a killed process left under a temporary name are taken in
  // first; the rest of such files are removed. Records that this process
  // wrote itself are left to the operations that wrote them. More records
  // than a batch are queued a batch at a time, the next batch when the queue
  // reaches the end of the one before: runs that were killed may leave more
  // than the queue holds, and the queue keeps room for this run's reports.
  void reportLastSessionUserError();
  // Stored records queued at a time by reportLastSessionUserError().
  static constexpr size_t kStoredRecordBatch = 50;
  // A whole stored record: an envelope whose gzipped inner message inflates
  // (trailer checked) to a package of at least one record.
  static bool isWholeRecordEnvelope(const std::string& bytes);

  // Reads the merge folder that earlier runs left, deletes what will not be
  // reported and queues the merged entries in requests of 20.
  void reportErrorMerge() override;

  // The queue itself; tests wait on it.
  platform::OperationQueue& queue() { return *queue_; }

 private:
  WFReprotQueueManager();
  ~WFReprotQueueManager() override = default;
  void queueStoredRecords(std::shared_ptr<const std::vector<std::string>> names, size_t from);
  std::mutex addMutex_;

  platform::OperationQueue* queue_;
};
