// WrenfallLog: the game's log lines that travel with its crash and error
// reports. Levels are given as an index: 0 off, 1 error, 2 warning, 3 info,
// 4 debug, 5 verbose (larger counts as 5); a line is kept when its level is
// within the level set by initLogger (or the configuration's reportLogLevel).
//
//   WrenfallLog::initLogger(4, /*consolePrint=*/true);
//   WrenfallLog::log("entered %s", zoneName);                      // info
//   WrenfallLog::levelTagLog(1, "Net", "socket closed: %d", code);  // with a tag
//   WrenfallLog::levelLogs(2, std::string("ready-made text"));
//
// The C functions WFLog/WFLogv reach the same entry. Lines are copied and
// queued; the caller never waits for a sink (only while 1000 lines already
// wait). Thread-safe; never throws; not for signal handlers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include "wrenfall/WrenfallExport.h"

class WF_EXPORT WrenfallLog {
 public:
  WrenfallLog() = delete;

  // Level index to the logger's level bit: 0, 1, 2, 4, 8, 16.
  static uint64_t convert(uint64_t index);
  static void initLogger(uint64_t index, bool consolePrint);

  // Info level, printf-style. A null format logs nothing.
  static void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // A ready-made text at a level; nullopt logs nothing.
  static void levelLogs(uint64_t index, const std::optional<std::string>& logs);
  // printf-style at a level, with or without a tag.
  static void levelLog(uint64_t index, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void levelTagLog(uint64_t index, const std::optional<std::string>& tag, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void levelTagLogv(uint64_t index, const std::optional<std::string>& tag, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
};
