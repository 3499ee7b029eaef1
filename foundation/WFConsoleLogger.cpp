/*
 * Formats a log message into one line and hands it to the system log. Process name and id are read
 * once at construction, so printing needs no lock.
 */
#include "foundation/WFConsoleLogger.h"

#include <unistd.h>

#include <cstdio>

#include "platform/console.h"

namespace {
constexpr size_t kThreadIdWidth = 8;
}  // namespace

// Befriended by the logger, whose constructor is private.
struct WFConsoleLoggerFactory {
  static WFConsoleLogger* make() { return new WFConsoleLogger(); }
};

WFConsoleLogger::WFConsoleLogger() {
  processName_ = platform::processName();
  if (processName_.empty()) processName_ = "<UnnamedApp>";
  char pid[16];
  std::snprintf(pid, sizeof pid, "%i", static_cast<int>(getpid()));
  processId_ = pid;
}

std::shared_ptr<WFConsoleLogger> WFConsoleLogger::defaultLogger() {
  // The pointer is never deleted, so the logger outlives static destruction at exit. A failed
  // creation is remembered as null and not tried again.
  static auto* instance = []() -> std::shared_ptr<WFConsoleLogger>* {
    try {
      return new std::shared_ptr<WFConsoleLogger>(WFConsoleLoggerFactory::make());
    } catch (...) {
      return new (std::nothrow) std::shared_ptr<WFConsoleLogger>();
    }
  }();
  return instance ? *instance : nullptr;
}

void WFConsoleLogger::printMessage(const WFLogMessage& message) const try {
  const std::tm& t = message.timestamp();
  char time[64];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 4 print as 2024-05.
  std::snprintf(time, sizeof time, "%04d-%.2d-%.2d %.2d:%.2d:%.2d.%.3ld", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<long>(t.tm_gmtoff));
  char threadId[kThreadIdWidth + 1];
  // Cuts longer ids to their first 8 characters: "123456789" prints as "12345678".
  std::snprintf(threadId, sizeof threadId, "%s", message.threadId().c_str());
  platform::NSLogf("%s %s[%s:%s] <%s>: [%s] %s\n", time, processName_.c_str(), processId_.c_str(),
                   threadId, message.logLevelFullName(), message.logTag().c_str(),
                   message.message().c_str());
} catch (...) {
}
