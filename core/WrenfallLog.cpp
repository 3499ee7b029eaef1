/*
 * Passes the game's log calls to WFLogger as lines with a level. Callers give a level index, which
 * convert turns into the logger's own value. The printf entries meet in logAt, which formats after
 * the level test; ready text takes levelLogs, as does text from the hub's C entries. An exception
 * on the way costs the line, not the game.
 */
#include "wrenfall/WrenfallLog.h"

#include <cstdio>
#include <string>

#include "foundation/WFLogger.h"

namespace {

// printf-style text; nullopt when the format cannot be expanded.
std::optional<std::string> formatText(const char* format, va_list args) {
  va_list sizing;
  // Measuring uses up a va_list, so it works on a copy and args stays fresh for the writing pass.
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length < 0) return std::nullopt;
  std::string text(static_cast<size_t>(length), '\0');
  // The extra one is for the terminating null: "code 7" has length 6 and needs size 7.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

// The C entries of the log hub hand their formatted text here.
void publicLogEntry(uint64_t levelIndex, const std::string& text) { WrenfallLog::levelLogs(levelIndex, text); }

// Static initialization installs the entry, so no call from the game is needed.
[[maybe_unused]] const bool kEntryInstalled = (WFSetPublicLogEntry(&publicLogEntry), true);

// Catches everything itself, so that its callers always reach va_end.
void logAt(uint64_t level, const std::optional<std::string>& tag, const char* format, va_list args) noexcept {
  try {
    // Marked before the level test: the game used the public log even when
    // this line is filtered out.
    WFLogger::setUserLogActivied(true);
    if (format == nullptr || !WFLogger::isLoggable(level)) return;
    std::optional<std::string> text = formatText(format, args);
    if (text) WFLogger::log(*text, level, nullptr, nullptr, 0, tag);
  } catch (...) {
  }
}

}  // namespace

uint64_t WrenfallLog::convert(uint64_t index) {
  static constexpr uint64_t kLevels[] = {0, WFLogLevelError, WFLogLevelWarning,
                                         WFLogLevelInfo, WFLogLevelDebug, WFLogLevelVerbose};
  constexpr uint64_t kLast = sizeof kLevels / sizeof kLevels[0] - 1;
  // Indexes past the table take its last level: 9 is read as 5, verbose.
  return kLevels[index > kLast ? kLast : index];
}

void WrenfallLog::initLogger(uint64_t index, bool consolePrint) {
  try {
    WFLogger::initLogger(convert(index), consolePrint);
  } catch (...) {
  }
}

void WrenfallLog::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // This is already a level; convert would read info's 4 as the index of debug.
  logAt(WFLogLevelInfo, std::nullopt, format, args);
  va_end(args);
}

void WrenfallLog::levelLogs(uint64_t index, const std::optional<std::string>& logs) {
  try {
    WFLogger::setUserLogActivied(true);
    const uint64_t level = convert(index);
    if (!logs || !WFLogger::isLoggable(level)) return;
    WFLogger::log(*logs, level, nullptr, nullptr, 0, std::nullopt);
  } catch (...) {
  }
}

void WrenfallLog::levelLog(uint64_t index, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logAt(convert(index), std::nullopt, format, args);
  va_end(args);
}

void WrenfallLog::levelTagLog(uint64_t index, const std::optional<std::string>& tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logAt(convert(index), tag, format, args);
  va_end(args);
}

void WrenfallLog::levelTagLogv(uint64_t index, const std::optional<std::string>& tag, const char* format,
                               va_list args) {
  // The caller still owns args: it must call va_end and not read the list again.
  logAt(convert(index), tag, format, args);
}
