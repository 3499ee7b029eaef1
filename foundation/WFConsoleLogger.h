// WFConsoleLogger: the console sink of the SDK's log, registered when the game
// asks for console output. Each message becomes one system-log line:
//   "2024-05-01 12:00:00.123 Game[4242:4243] <Warning>: [Net] text"
//
//   if (auto console = WFConsoleLogger::defaultLogger()) WFLogger::addLogger(console);
//
// `printMessage` may run on any thread; it reads only the message and texts
// fixed at creation. Not async-signal-safe.
#pragma once

#include <memory>
#include <string>

#include "foundation/WFAbstraceLogger.h"

class WFConsoleLogger : public WFAbstraceLogger {
 public:
  // Created on first call, thread-safe, never destroyed. Null when the sink
  // could not be created (out of memory): the hub then has no console sink.
  static std::shared_ptr<WFConsoleLogger> defaultLogger();

  void logMessage(const WFLogMessage& message) override { printMessage(message); }
  std::optional<std::string> loggerName() const override { return "wrenfall.logging.stdlogger"; }

  void printMessage(const WFLogMessage& message) const;

 private:
  WFConsoleLogger();
  friend struct WFConsoleLoggerFactory;

  std::string processName_;
  std::string processId_;
};
