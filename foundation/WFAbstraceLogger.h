// The sink side of the SDK's log hub: the protocol every sink implements
// (WFLoggerDelegate) and the base class of the built-in sinks
// (WFAbstraceLogger), which owns the sink's own serial queue.
//
//   class MySink : public WFAbstraceLogger {
//    public:
//     void logMessage(const WFLogMessage& m) override { ... }   // on loggerQueue()
//     std::optional<std::string> loggerName() const override { return "my.sink"; }
//   };
//   WFLogger::addLogger(std::make_shared<MySink>());
//
// The hub calls `logMessage` synchronously on the sink's queue, from its
// logging queue, one message at a time. Not async-signal-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "foundation/WFLogMessage.h"
#include "platform/dispatch.h"

// Optional operations answer `respondsTo...` explicitly; a null queue or an
// absent name counts as "not answered".
class WFLoggerDelegate {
 public:
  virtual ~WFLoggerDelegate() = default;

  virtual void logMessage(const WFLogMessage& message) = 0;

  virtual bool respondsToDidAddLogger() const { return false; }
  // Sent asynchronously on the sink's queue after the hub added it.
  virtual void didAddLogger() {}
  // Never sent by the hub; kept for sinks that share this protocol elsewhere.
  virtual void willRemoveLogger() {}
  virtual void flush() {}
  // The serial queue to run the sink on; null: the hub makes one.
  virtual platform::DispatchQueuePtr loggerQueue() const { return nullptr; }
  // Names the queue the hub makes when the sink has none.
  virtual std::optional<std::string> loggerName() const { return std::nullopt; }
};

class WFAbstraceLogger : public WFLoggerDelegate {
 public:
  ~WFAbstraceLogger() override = default;

  // Does nothing; sinks override it.
  void logMessage(const WFLogMessage& message) override {}
  // The class name.
  std::optional<std::string> loggerName() const override { return "WFAbstraceLogger"; }
  platform::DispatchQueuePtr loggerQueue() const override;
  void setLoggerQueue(platform::DispatchQueuePtr queue);

  // True when the caller runs on the queue this sink created for itself.
  bool isOnInternalLoggerQueue() const;

 protected:
  // Creates the sink's own unnamed serial queue and tags it with this object.
  WFAbstraceLogger();

 private:
  mutable std::mutex queueMutex_;
  platform::DispatchQueuePtr loggerQueue_;
};
