#include "wrenfall/QELLogger.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace QEL {

namespace {
// Atomic, so that the debug switch on one thread and lines printed on others
// do not race.
std::atomic<int> _loggerLevel{4};
const char* const levelStringArr[] = {"[DEBUG]", "[INFO] ", "[WARN] ", "[ERROR]"};

bool passesGate(int level) { return level <= 3 && level >= 0 && level >= _loggerLevel.load(std::memory_order_relaxed); }
}  // namespace

void WFLogger::setLoggerLevel(WFLoggerLevel level) { _loggerLevel.store(level, std::memory_order_relaxed); }

int WFLogger::loggerLevel() { return _loggerLevel.load(std::memory_order_relaxed); }

void WFLogger::log(WFLoggerLevel level, const char* tag, const char* format, ...) {
  if (!passesGate(level)) return;
  va_list args;
  va_start(args, format);
  logv(level, tag, format, args);
  va_end(args);
}

void WFLogger::logv(WFLoggerLevel level, const char* tag, const char* format, va_list args) {
  if (!passesGate(level) || format == nullptr) return;
  try {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;
    std::string message(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(length));
    std::string line = levelStringArr[level];
    line += ' ';
    line += tag != nullptr ? tag : "(null)";
    line += ' ';
    line += message;
    platform::NSLog(line);
  } catch (...) {
    // A line that cannot be built is dropped; logging never throws.
  }
}

}  // namespace QEL
