// WFLogger: the SDK's log hub. Messages that pass the level test are queued on
// the serial logging queue "wrenfall.logging" and handed to every registered
// sink in order: the in-memory sink (always first, registered before any use)
// and, when the game asks for it, the console sink.
//
//   WFLogger::initLogger(WFLogLevelInfo, /*printStdout=*/false);
//   WFLogger::log("connected", WFLogLevelInfo, __FILE__, __func__, __LINE__, "Net");
//   WFLog(3, "score %d", 42);                 // level index 3 = info
//   std::optional<std::string> text = WFLogger::logs();   // nullopt until the game logged
//
// Levels are bit values (WFLogLevel.h); a message passes when its value is at
// most the current level, the SDK's own level (32) always passes, and after a
// crash urgent mode lets only that one through. At most 1000 messages wait for
// delivery at once; a caller logging faster than the sinks work waits for a
// free slot. A level test below the current level costs one relaxed atomic
// load; nothing here is async-signal-safe.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WFAbstraceLogger.h"
#include "foundation/WFLogLevel.h"
#include "foundation/WFLogMessage.h"
#include "platform/dispatch.h"

// One registered sink: the sink, the level current when it was added
// (recorded only) and the serial queue it runs on.
class WFLoggerInfo {
 public:
  static std::shared_ptr<const WFLoggerInfo> infoWithLogger(
      std::shared_ptr<WFLoggerDelegate> logger, uint64_t level, platform::DispatchQueuePtr queue);

  const std::shared_ptr<WFLoggerDelegate>& logger() const { return logger_; }
  uint64_t level() const { return level_; }
  const platform::DispatchQueuePtr& loggerQueue() const { return loggerQueue_; }

 private:
  WFLoggerInfo(std::shared_ptr<WFLoggerDelegate> logger, uint64_t level,
               platform::DispatchQueuePtr queue);

  std::shared_ptr<WFLoggerDelegate> logger_;
  uint64_t level_;
  platform::DispatchQueuePtr loggerQueue_;
};

class WFLogger {
 public:
  // The main entry. Nothing happens for a missing message or one that does
  // not pass; otherwise the caller's time, ids and thread name are taken here
  // with copies of the texts, and the message is queued (waiting only while
  // 1000 others are). `file`, `function` may be null. Never throws.
  static void log(const std::optional<std::string>& message, uint64_t level, const char* file,
                  const char* function, uint64_t line, const std::optional<std::string>& tag);

  // Level 32 always; nothing else in urgent mode; otherwise a current level
  // other than 0 that is at least `level`.
  static bool isLoggable(uint64_t level);

  // The in-memory log's text, or nullopt until the game has used the public
  // log interface (setUserLogActivied(true)).
  static std::optional<std::string> logs();

  // The current level changes at once; then, on the logging queue, every sink
  // is removed and, unless `level` is 0, the in-memory sink is added again and
  // the console sink after it when `printStdout`.
  static void initLogger(uint64_t level, bool printStdout);

  // Set when a crash happens; nothing sets it back (tests aside).
  static void setLogUrgentMode(bool urgent);
  static bool isLogUrgentMode();
  static void setUserLogActivied(bool activated);
  static bool isLogUserActivied();
  static uint64_t currentLevel();

  // Queue the adding of a sink (null is ignored) / the removal of all sinks.
  static void addLogger(std::shared_ptr<WFLoggerDelegate> logger);
  static void removeAllLoggers();

  // The registered sinks in order, read on the logging queue (waits for the
  // changes queued before it).
  static std::vector<std::shared_ptr<const WFLoggerInfo>> allLoggers();

  // ---- TESTING ONLY -------------------------------------------------------
  // Waits until every message and sink change queued so far has been handled.
  static void waitForDeliveriesForTesting();
  // Waits for the queue to drain, then restores the state of a fresh process:
  // level 2, urgent mode and user-log flag off, only the in-memory sink,
  // which is emptied and gets the default budget.
  static void resetForTesting();
};

// The public log class's entry for a ready-made text at a level index
// (WrenfallLog::levelLogs). It lives above this layer, so the core installs
// it; until it does, WFLog/WFLogv hand their text to WFLogger::log directly.
using WFPublicLogEntry = void (*)(uint64_t levelIndex, const std::string& text);
void WFSetPublicLogEntry(WFPublicLogEntry entry);

// The C logging entries: a level index 0..5 (larger counts as 5) becomes the
// level 0, 1, 2, 4, 8, 16; index 0 or a null format does nothing. Calling them
// counts as using the public log interface. The formatted text goes to the
// public log class's entry.
extern "C" {
void WFLog(uint64_t levelIndex, const char* format, ...) __attribute__((format(printf, 2, 3)));
void WFLogv(uint64_t levelIndex, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
}
