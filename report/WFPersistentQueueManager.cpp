/*
 * Holds a serial queue that accepts work up to a fixed cap; null or surplus operations are logged
 * and dropped, and the caller is not told.
 */
#include "report/WFPersistentQueueManager.h"

#include <string>

#include "platform/console.h"

WFPersistentQueueManager& WFPersistentQueueManager::sharedInstance() {
  static WFPersistentQueueManager* manager = new WFPersistentQueueManager;
  return *manager;
}

WFPersistentQueueManager::WFPersistentQueueManager() : queue_(std::make_shared<platform::OperationQueue>()) {
  // One at a time, so two persisting operations never overlap.
  queue_->setMaxConcurrentOperationCount(1);
}

void WFPersistentQueueManager::addPersistentOperation(const std::shared_ptr<platform::Operation>& operation) {
  if (!operation) {
    platform::NSLog("[Wrenfall][Error] invailed WFPersistentQueueManager Operation (null)");
    return;
  }
  // With 199 held, one more gets in; at 200 the next is turned away.
  if (queue_->operationCount() >= kMaxOperations) {
    platform::NSLog("[Wrenfall][Error] WFUserErrorReprotManager queue maxConcurrentOperationCount " +
                    std::to_string(kMaxOperations));
    return;
  }
  queue_->addOperation(operation);
}
