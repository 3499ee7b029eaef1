/*
 * Carries a log line from NSLog or NSLogf through a swappable function pointer to defaultNSLog,
 * which stamps it, writes it to stderr when echo is on, and then stores it in a bounded ring under
 * the ring's mutex. SystemLogStore reads and edits that same ring, filtering by process id on the
 * way out. The pointer, the echo flag and the version number are atomics, so they are read and set
 * without the mutex.
 */
#include "platform/console.h"

#include "platform/nonblocking_write.h"

#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace platform {
namespace {

constexpr size_t kRingCapacity = 2000;

std::atomic<NSLogFunction> g_implementation{&defaultNSLog};
std::atomic<bool> g_echo{true};
// Any value above 1299 keeps the code paths that older systems needed off.
std::atomic<double> g_foundationVersion{1953.255};

struct Ring {
  std::mutex mu;
  std::deque<SystemLogEntry> entries;
  int64_t nextId = 1;
};

// Allocated once and never freed, so a thread that still logs while the process exits finds a live
// mutex and deque.
Ring& ring() {
  static Ring* r = new Ring;
  return *r;
}

// The caller holds r.mu. An entry numbered with nextId passes the >= test too, which is what
// advances the counter for ordinary lines: with nextId 5, id 5 makes it 6, id 9 makes it 10, and
// id 0 leaves it at 5.
void appendLocked(Ring& r, SystemLogEntry&& entry) {
  // Our own ids stay above any that a test appended by hand.
  if (entry.messageId >= r.nextId) r.nextId = entry.messageId + 1;
  r.entries.push_back(std::move(entry));
  while (r.entries.size() > kRingCapacity) r.entries.pop_front();
}

const std::string& pidText() {
  // Not cached across fork: a forked child would otherwise report the parent.
  thread_local std::string text;
  // getpid() never returns 0, so each thread's first call fills the text.
  thread_local pid_t cachedFor = 0;
  pid_t pid = getpid();
  if (pid != cachedFor) {
    text = std::to_string(pid);
    cachedFor = pid;
  }
  return text;
}

}  // namespace

void NSLog(const std::string& text) {
  NSLogFunction fn = g_implementation.load(std::memory_order_acquire);
  (fn ? fn : &defaultNSLog)(text);
}

void NSLogf(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so a second pass for long text needs its own copy.
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  if (n < 0) {
    text = format;
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // vsnprintf also writes a terminating zero: text of 5002 characters needs 5003 here, and the
    // resize below drops the extra one.
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), format, copy);
    text.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  NSLog(text);
}

NSLogFunction nslogImplementation() {
  return g_implementation.load(std::memory_order_acquire);
}

NSLogFunction setNSLogImplementation(NSLogFunction fn) {
  // Null puts the stand-in's own implementation back rather than silencing
  // every caller with a null call.
  return g_implementation.exchange(fn ? fn : &defaultNSLog, std::memory_order_acq_rel);
}

void defaultNSLog(const std::string& text) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);

  std::string message = text;
  if (!message.empty() && message.back() == '\n') message.pop_back();

  if (g_echo.load(std::memory_order_relaxed)) {
    struct tm local {};
    time_t secs = now.tv_sec;
    localtime_r(&secs, &local);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(now.tv_nsec / 1000000));
    std::string line;
    line.reserve(message.size() + 96);
    line += stamp;
    line += ' ';
    line += processName();
    line += '[';
    line += pidText();
    line += ':';
    line += std::to_string(static_cast<long>(syscall(SYS_gettid)));
    line += "] ";
    line += message;
    line += '\n';
    // One write per line so that lines of different threads do not
    // interleave; a console nobody drains loses the line rather than stopping
    // the thread (a game thread, or the crash handling under its watchdog).
    writeWithoutBlocking(STDERR_FILENO, line.data(), line.size());
  }

  SystemLogEntry entry;
  entry.seconds = now.tv_sec;
  entry.nanoseconds = now.tv_nsec;
  entry.sender = processName();
  entry.message = std::move(message);
  entry.pid = pidText();
  Ring& r = ring();
  std::lock_guard<std::mutex> lock(r.mu);
  // The id is taken under the same lock as the insertion, so lines logged here get rising ids in
  // ring order. The time was read before the lock, so threads that race may store entries whose
  // times are slightly out of order.
  entry.messageId = r.nextId;
  appendLocked(r, std::move(entry));
}

void setConsoleEchoEnabled(bool enabled) { g_echo.store(enabled, std::memory_order_relaxed); }

std::vector<SystemLogEntry> SystemLogStore::entriesForCurrentProcess() {
  // A forked child inherits the parent's ring; comparing pids keeps those lines out of its own
  // list.
  const std::string& pid = pidText();
  Ring& r = ring();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<SystemLogEntry> out;
  out.reserve(r.entries.size());
  for (const SystemLogEntry& e : r.entries) {
    if (e.pid == pid) out.push_back(e);
  }
  return out;
}

void SystemLogStore::append(SystemLogEntry entry) {
  Ring& r = ring();
  std::lock_guard<std::mutex> lock(r.mu);
  appendLocked(r, std::move(entry));
}

void SystemLogStore::clear() {
  Ring& r = ring();
  std::lock_guard<std::mutex> lock(r.mu);
  // nextId is kept, so ids go on rising after a clear.
  r.entries.clear();
}

double foundationVersionNumber() { return g_foundationVersion.load(std::memory_order_relaxed); }

void setFoundationVersionNumberForTesting(double v) {
  g_foundationVersion.store(v, std::memory_order_relaxed);
}

const std::string& processName() {
  static const std::string* name = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    // Linux adds this suffix to the link once the running executable's file has been removed:
    // "/opt/app/game (deleted)" gives "game".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) base = program_invocation_short_name ? program_invocation_short_name : "";
    if (base.empty()) base = "unknown";
    return new std::string(base);
  }();
  return *name;
}

}  // namespace platform
