// WFSafeArrayLogger: the in-memory sink of the SDK's log. It keeps the most
// recent lines, at most 200 and under a character budget (30000 unless the
// strategy sets another), for the crash record and the error reports.
//
//   auto sink = WFSafeArrayLogger::defaultLogger();   // the one instance
//   sink->setLogSizeMax(8000);
//   std::string text = sink->logs();                 // lines joined by "\x01\r\n"
//
// Usually read through WFLogger::logs(). Not async-signal-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/WFAbstraceLogger.h"
#include "foundation/WFSafeMutableArray.h"

class WFSafeArrayLogger : public WFAbstraceLogger {
 public:
  // Created on first call, thread-safe, never destroyed.
  static std::shared_ptr<WFSafeArrayLogger> defaultLogger();

  // Formats "MM-dd HH:mm:ss.SSS <pid> - <letter> <tag>: <text>" and keeps it.
  void logMessage(const WFLogMessage& message) override;
  std::optional<std::string> loggerName() const override { return "wrenfall.logging.logger"; }

  // Keeps one line within the budget: the oldest lines go until the new one
  // fits; a line that cannot fit even alone is dropped.
  void addLog(const std::string& line);
  // All kept lines joined by U+0001 CR LF; empty when there are none, or
  // when a writer has held the lock for longer than kLogsWait.
  std::string logs() const;
  static constexpr std::chrono::milliseconds kLogsWait{200};
  // The character budget; a negative value gives 0 (keep nothing).
  void setLogSizeMax(int32_t size);

  // Characters held by the kept lines.
  int64_t logSize() const;

  // TESTING ONLY: forgets every line and restores the default budget.
  void resetForTesting();
  // TESTING ONLY: runs `whileHeld` with the lines' lock held, as a thread
  // caught inside addLog or logs is (a crash trigger parks a thread here).
  void holdLockForTesting(void (*whileHeld)());

 private:
  WFSafeArrayLogger();
  void addLogLocked(const std::string& line);
  friend struct WFSafeArrayLoggerFactory;

  mutable std::mutex mutex_;
  WFSafeMutableArray<std::string> lines_;
  int64_t size_ = 0;
  int64_t sizeMax_;
};
