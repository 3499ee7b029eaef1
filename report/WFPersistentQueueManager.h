// WFPersistentQueueManager: a second serial operation queue for persisting
// work, holding at most 200 operations. Kept for the operations that may
// want it; no report uses it today.
//
//   WFPersistentQueueManager::sharedInstance().addPersistentOperation(
//       platform::BlockOperation::create([] { ... }));
//
// Thread-safe; not for signal handlers.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/operation_queue.h"

class WFPersistentQueueManager {
 public:
  static constexpr uint64_t kMaxOperations = 200;

  // Created on first use, never destroyed.
  static WFPersistentQueueManager& sharedInstance();

  // A manager of its own (tests).
  WFPersistentQueueManager();
  WFPersistentQueueManager(const WFPersistentQueueManager&) = delete;
  WFPersistentQueueManager& operator=(const WFPersistentQueueManager&) = delete;

  // Queues any operation while the queue holds fewer than kMaxOperations;
  // otherwise, or for null, an error line and nothing else.
  void addPersistentOperation(const std::shared_ptr<platform::Operation>& operation);

  const std::shared_ptr<platform::OperationQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<platform::OperationQueue> queue_;
};
