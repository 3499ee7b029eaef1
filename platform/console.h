// The system console: the NSLog-like entry point every part prints through,
// and the system log store that keeps this process's recent lines.
//
//   platform::NSLog("[Wrenfall][Info] started");
//   for (auto& e : platform::SystemLogStore::entriesForCurrentProcess()) ...
//
// A line goes to stderr as "<yyyy-mm-dd hh:mm:ss.mmm> <process>[<pid>:<tid>] <text>"
// and into a bounded in-memory ring (the newest 2000 entries) that stands in
// for the system's log store. The implementation is a replaceable function
// pointer, so that the system-log capture can hook it as it would hook the
// platform's logging functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Prints one line (a line feed is added when missing). Thread-safe; not for
// signal handlers (it formats, allocates and locks).
void NSLog(const std::string& text);
// printf-style variant.
void NSLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The function NSLog calls; `setNSLogImplementation` returns the previous one
// so that a hook can forward to it.
using NSLogFunction = void (*)(const std::string& text);
NSLogFunction nslogImplementation();
NSLogFunction setNSLogImplementation(NSLogFunction fn);
// The stand-in's own implementation (stderr + ring).
void defaultNSLog(const std::string& text);

// When false, lines still enter the ring but nothing is written to stderr
// (tests that log a lot turn it off).
void setConsoleEchoEnabled(bool enabled);

struct SystemLogEntry {
  int64_t seconds = 0;      // since 1970
  int64_t nanoseconds = 0;  // within the second
  std::string sender;       // process name
  std::string message;
  int64_t messageId = 0;
  std::string pid;          // decimal
};

class SystemLogStore {
 public:
  // Every entry of this process, oldest first.
  static std::vector<SystemLogEntry> entriesForCurrentProcess();
  // Adds an entry exactly as given, as if another sender had logged (tests).
  static void append(SystemLogEntry entry);
  static void clear();
};

// The platform's Foundation version number. Above 1299 as on any current
// system, so branches kept for older systems stay off; tests may lower it.
double foundationVersionNumber();
void setFoundationVersionNumberForTesting(double v);

// The process name (basename of /proc/self/exe or program_invocation_short_name).
const std::string& processName();

}  // namespace platform
