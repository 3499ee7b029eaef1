/*
 * Turns this process's entries in the system log into text of limited size. logs() gathers them
 * oldest first, walks backwards from the newest while counting characters, and then joins the kept
 * lines in their original order. Each line is rendered by logContent. An exception while gathering
 * leaves a shorter list, and one while rendering or joining gives empty text.
 */
#include "foundation/WFTerminalLog.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "foundation/WFTextLength.h"

namespace {
constexpr size_t kMaxEntries = 200;
constexpr int64_t kMaxCharacters = 30000;
}  // namespace

WFTerminalLog WFTerminalLog::logMessageFromASLMessage(const platform::SystemLogEntry& entry) {
  WFTerminalLog log;
  log.date = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(entry.seconds) + std::chrono::nanoseconds(entry.nanoseconds)));
  log.sender = entry.sender;
  log.messageText = entry.message;
  log.messageID = entry.messageId;
  log.PID = entry.pid;
  return log;
}

std::vector<WFTerminalLog> WFTerminalLog::allLogMessagesForCurrentProcess() {
  std::vector<WFTerminalLog> result;
  try {
    const std::string pid = std::to_string(getpid());
    for (const auto& entry : platform::SystemLogStore::entriesForCurrentProcess()) {
      // Both sides are decimal text, so an entry with an empty pid is left out.
      if (entry.pid == pid) result.push_back(logMessageFromASLMessage(entry));
    }
  } catch (...) {
    // Whatever was gathered is still this process's log.
  }
  return result;
}

std::string WFTerminalLog::logContent(const WFTerminalLog* log) {
  if (log == nullptr) return std::string();
  try {
    // Stays empty without a date or when the local time cannot be computed; the line then begins
    // with the space before the sender.
    char date[64] = "";
    if (log->date) {
      using namespace std::chrono;
      const auto sinceEpoch = log->date->time_since_epoch();
      // Floor, so times before 1970 keep a millisecond field of 0..999.
      const auto secs = floor<seconds>(sinceEpoch);
      const auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
      const time_t t = static_cast<time_t>(secs.count());
      std::tm tm{};
      if (localtime_r(&t, &tm) != nullptr) {
        std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<long long>(millis));
      }
    }
    std::string text;
    // 48 covers the 23-character date, five characters of spaces and punctuation, and 20 for the
    // PID.
    text.reserve(48 + log->sender.size() + log->messageText.size());
    text.append(date).append(" ").append(log->sender).append("[").append(log->PID).append("]: ");
    text.append(log->messageText);
    return text;
  } catch (...) {
    return std::string();
  }
}

std::string WFTerminalLog::logs() {
  try {
    const auto entries = allLogMessagesForCurrentProcess();
    // With 250 entries first is 50, so the loop tries indexes 249 down to 50.
    const size_t first = entries.size() > kMaxEntries ? entries.size() - kMaxEntries : 0;
    // Newest first, so the budget keeps the most recent entries.
    std::vector<std::string> kept;
    int64_t total = 0;
    for (size_t i = entries.size(); i > first; --i) {
      std::string line = logContent(&entries[i - 1]);
      const int64_t length = WFTextLength(line);
      // Stops at the first line that does not fit instead of trying shorter, older ones, so the
      // kept lines have no gap. Only the lines count towards the limit, not the CR LF between
      // them.
      if (total + length > kMaxCharacters) break;
      total += length;
      kept.push_back(std::move(line));
    }
    std::string text;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      if (it != kept.rbegin()) text.append("\r\n");
      text.append(*it);
    }
    return text;
  } catch (...) {
    return std::string();
  }
}
