// WFLogMessage: one message of the SDK's log; its time, thread id and thread
// name are the logging caller's (WFLogOrigin). It is handed to every sink (see
// WFLogger.h).
//
//   WFLogMessage m("started", WFLogLevelInfo, __FILE__, __func__, __LINE__, "Boot");
//   m.logLevelName();   // "I"
//   m.logTag();         // "Boot"; without a tag the file name, e.g. "main"
//
// `timestamp()` is the local time of creation; its tm_gmtoff field holds the
// milliseconds (0..999), not the zone offset: the sinks print it as such.
// Not async-signal-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "foundation/WFLogLevel.h"

// Who logged and when: what a message must take from the logging thread. Cheap
// to take (no system call in the common case: the ids and the thread name are
// kept per thread, the name read again at most once a second).
struct WFLogOrigin {
  int64_t seconds = 0;        // since 1970
  int32_t microseconds = 0;
  uint64_t pid = 0;
  uint64_t tid = 0;           // system thread id
  char threadName[16] = {0};  // empty: the thread has no name

  static WFLogOrigin current();
};

class WFLogMessage {
 public:
  // `file` and `function` may be null (no value). Never throws past
  // std::bad_alloc.
  WFLogMessage(std::string message, uint64_t level, const char* file, const char* function,
               uint64_t line, std::optional<std::string> tag);
  // The same for a message whose caller was captured earlier: the hub
  // captures the origin on the logging thread and builds the message on its
  // queue.
  WFLogMessage(std::string message, uint64_t level, const char* file, const char* function,
               uint64_t line, std::optional<std::string> tag, const WFLogOrigin& origin);

  const std::string& message() const { return message_; }
  uint64_t level() const { return level_; }
  const std::optional<std::string>& file() const { return file_; }
  // Last path component of `file`, cut before its extension.
  const std::optional<std::string>& fileName() const { return fileName_; }
  const std::optional<std::string>& function() const { return function_; }
  uint64_t line() const { return line_; }
  const std::optional<std::string>& tag() const { return tag_; }
  const std::string& processId() const { return processId_; }
  // The creating thread's system thread id in decimal.
  const std::string& threadId() const { return threadId_; }
  const std::optional<std::string>& threadName() const { return threadName_; }
  const std::tm& timestamp() const { return timestamp_; }

  // One letter: E W I D V, E for the SDK's own level, U for anything else.
  const char* logLevelName() const;
  // Error Warning Info Debug Verbose, "Unknown" for anything else (SDK level
  // included).
  const char* logLevelFullName() const;
  // The tag, else the file name, else "WFLog" (empty texts count as unset).
  const std::string& logTag() const;

  // The file name part of a path as `fileName()` derives it; exposed for tests.
  static std::optional<std::string> fileNameFromPath(const char* file);

 private:
  std::string message_;
  uint64_t level_;
  std::optional<std::string> file_;
  std::optional<std::string> fileName_;
  std::optional<std::string> function_;
  uint64_t line_;
  std::optional<std::string> tag_;
  std::string processId_;
  std::string threadId_;
  std::optional<std::string> threadName_;
  std::tm timestamp_{};
};
