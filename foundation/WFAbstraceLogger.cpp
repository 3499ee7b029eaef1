#include "foundation/WFAbstraceLogger.h"

namespace {
// The queue-specific key under which a sink's own queue holds the sink.
const char kInternalQueueKey = 0;
}  // namespace

WFAbstraceLogger::WFAbstraceLogger() : loggerQueue_(platform::DispatchQueue::create("")) {
  loggerQueue_->setSpecific(&kInternalQueueKey, this);
}

platform::DispatchQueuePtr WFAbstraceLogger::loggerQueue() const {
  std::lock_guard g(queueMutex_);
  return loggerQueue_;
}

void WFAbstraceLogger::setLoggerQueue(platform::DispatchQueuePtr queue) {
  std::lock_guard g(queueMutex_);
  loggerQueue_ = std::move(queue);
}

bool WFAbstraceLogger::isOnInternalLoggerQueue() const {
  return platform::DispatchQueue::getSpecific(&kInternalQueueKey) == this;
}
