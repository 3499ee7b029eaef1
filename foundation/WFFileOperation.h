// WFFileOperation: one read, write or deletion of a record file, queued on the
// store's file queue (one operation at a time, in the order queued).
//
//   auto op = std::make_shared<WFFileOperation>([] { /* touch one file */ });
//   fileQueue->addOperation(op);
//   op->waitUntilFinished();   // for the synchronous reads
//
// It runs its single block once. It answers true to isAsynchronous and
// isConcurrent, as the store's file operations always have; the base start()
// still finishes it when the block returns, so the queue never waits on it
// longer than the block runs. Not for signal handlers.
#pragma once

#include <functional>

#include "platform/operation_queue.h"

class WFFileOperation : public platform::BlockOperation {
 public:
  explicit WFFileOperation(std::function<void()> block) : platform::BlockOperation(std::move(block)) {}

  bool isAsynchronous() const override { return true; }
  bool isConcurrent() const override { return true; }
};
