// WFTerminalLog: one entry of the system log written by this process, and the
// recent system-log text that the crash record and the report attachments
// carry.
//
//   std::string text = WFTerminalLog::logs();   // newest entries, <= 30000 characters
//   for (const auto& e : WFTerminalLog::allLogMessagesForCurrentProcess())
//     std::string line = WFTerminalLog::logContent(&e);
//     // "2024-05-01 12:00:00.123 Game[4242]: text"
//
// Reads the platform's system log store; not async-signal-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"

class WFTerminalLog {
 public:
  // Empty fields: an entry that lacks the value.
  std::optional<std::chrono::system_clock::time_point> date;
  std::string sender;
  std::string messageText;
  int64_t messageID = 0;
  std::string PID;

  static WFTerminalLog logMessageFromASLMessage(const platform::SystemLogEntry& entry);
  // Every system-log entry of this process, oldest first.
  static std::vector<WFTerminalLog> allLogMessagesForCurrentProcess();
  // "yyyy-MM-dd HH:mm:ss.SSS sender[PID]: text" in local time; the empty
  // string for a null record.
  static std::string logContent(const WFTerminalLog* log);
  // The newest entries (at most 200) that fit in 30000 characters, oldest
  // first, joined by CR LF; empty when there are none.
  static std::string logs();
};
