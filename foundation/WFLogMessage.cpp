#include "foundation/WFLogMessage.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/console.h"

namespace {

// Older systems identified a thread by its port in hexadecimal; on Linux the
// port stand-in is the tid.
constexpr double kFoundationVersionWithThreadIds = 1151.16;

std::string hexadecimal(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

// A system call costs from 0.1 to over 1 us depending on the kernel and the
// sandbox, and a message needs the pid, the tid and the thread name: each
// thread keeps them, so a message makes none. A fork gives the child a new pid
// and its only thread a new tid, so the child handler invalidates every cache.
std::atomic<uint64_t> g_forkGeneration{0};

void registerForkHandlerOnce() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr,
                   [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
}

// Trivially destructible, so a message logged during the thread's (or the
// process's) exit finds it intact.
struct ThreadIdentity {
  uint64_t generation = UINT64_MAX;
  uint64_t pid = 0;
  uint64_t tid = 0;
  // The thread name is read again in every new second in which the thread
  // logs, so a rename shows in its messages within one second; reading it on
  // every message would cost a system call each time.
  time_t nameSecond = -1;
  char threadName[16] = {0};
};

const ThreadIdentity& threadIdentity(time_t now) {
  thread_local ThreadIdentity identity;
  const uint64_t generation = g_forkGeneration.load(std::memory_order_relaxed);
  if (identity.generation != generation) {
    registerForkHandlerOnce();
    identity.generation = generation;
    identity.pid = static_cast<uint64_t>(getpid());
    identity.tid = static_cast<uint64_t>(gettid());
    identity.nameSecond = -1;
  }
  if (identity.nameSecond != now) {
    identity.nameSecond = now;
    // For the calling thread glibc answers with one prctl, no /proc read.
    if (pthread_getname_np(pthread_self(), identity.threadName, sizeof identity.threadName) != 0) {
      identity.threadName[0] = '\0';
    }
  }
  return identity;
}

// localtime_r of the same second again and again: the building thread keeps
// the last one.
std::tm localTime(time_t seconds) {
  struct Cache {
    time_t second = -1;
    std::tm time{};
  };
  thread_local Cache cache;
  if (cache.second != seconds) {
    if (localtime_r(&seconds, &cache.time) == nullptr) return std::tm{};
    cache.second = seconds;
  }
  return cache.time;
}

std::string decimal(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<std::string> WFLogMessage::fileNameFromPath(const char* file) {
  if (file == nullptr) return std::nullopt;
  std::string_view path(file);
  // A trailing slash does not make an empty last component.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = (slash == std::string_view::npos || path.size() == 1)
                              ? path
                              : path.substr(slash + 1);
  // A leading dot starts a hidden name, not an extension.
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

WFLogOrigin WFLogOrigin::current() {
  WFLogOrigin origin;
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  origin.seconds = tv.tv_sec;
  origin.microseconds = static_cast<int32_t>(tv.tv_usec);
  const ThreadIdentity& identity = threadIdentity(tv.tv_sec);
  origin.pid = identity.pid;
  origin.tid = identity.tid;
  std::memcpy(origin.threadName, identity.threadName, sizeof origin.threadName);
  origin.threadName[sizeof origin.threadName - 1] = '\0';
  return origin;
}

WFLogMessage::WFLogMessage(std::string message, uint64_t level, const char* file,
                           const char* function, uint64_t line, std::optional<std::string> tag)
    : WFLogMessage(std::move(message), level, file, function, line, std::move(tag),
                   WFLogOrigin::current()) {}

WFLogMessage::WFLogMessage(std::string message, uint64_t level, const char* file,
                           const char* function, uint64_t line, std::optional<std::string> tag,
                           const WFLogOrigin& origin)
    : message_(std::move(message)),
      level_(level),
      line_(line),
      tag_(std::move(tag)) {
  if (file != nullptr) {
    file_.emplace(file);
    fileName_ = fileNameFromPath(file);
  }
  if (function != nullptr) function_.emplace(function);
  processId_ = decimal(origin.pid);
  threadId_ = platform::foundationVersionNumber() < kFoundationVersionWithThreadIds
                  ? hexadecimal(origin.tid)
                  : decimal(origin.tid);
  if (origin.threadName[0] != '\0') {
    threadName_.emplace(origin.threadName, strnlen(origin.threadName, sizeof origin.threadName));
  }
  timestamp_ = localTime(static_cast<time_t>(origin.seconds));
  timestamp_.tm_gmtoff = origin.microseconds / 1000;
}

const char* WFLogMessage::logLevelName() const {
  switch (level_) {
    case WFLogLevelError: return "E";
    case WFLogLevelWarning: return "W";
    case WFLogLevelInfo: return "I";
    case WFLogLevelDebug: return "D";
    case WFLogLevelVerbose: return "V";
    case WFLogLevelSDK: return "E";
    default: return "U";
  }
}

const char* WFLogMessage::logLevelFullName() const {
  switch (level_) {
    case WFLogLevelError: return "Error";
    case WFLogLevelWarning: return "Warning";
    case WFLogLevelInfo: return "Info";
    case WFLogLevelDebug: return "Debug";
    case WFLogLevelVerbose: return "Verbose";
    default: return "Unknown";
  }
}

const std::string& WFLogMessage::logTag() const {
  static const std::string* kDefaultTag = new std::string("WFLog");
  if (tag_ && !tag_->empty()) return *tag_;
  if (fileName_ && !fileName_->empty()) return *fileName_;
  return *kDefaultTag;
}
