#include "foundation/WFSafeArrayLogger.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/WFTextLength.h"

namespace {
constexpr uint64_t kLineCapacity = 200;
constexpr uint64_t kMaxLines = 200;
constexpr int64_t kDefaultSizeMax = 30000;
constexpr char kLineSeparator[] = "\x01\r\n";
}  // namespace

struct WFSafeArrayLoggerFactory {
  static WFSafeArrayLogger* make() { return new WFSafeArrayLogger(); }
};

WFSafeArrayLogger::WFSafeArrayLogger() : lines_(kLineCapacity), sizeMax_(kDefaultSizeMax) {}

std::shared_ptr<WFSafeArrayLogger> WFSafeArrayLogger::defaultLogger() {
  // Never destroyed: a crash or exit path may still log.
  static auto* instance =
      new std::shared_ptr<WFSafeArrayLogger>(WFSafeArrayLoggerFactory::make());
  return *instance;
}

void WFSafeArrayLogger::logMessage(const WFLogMessage& message) try {
  const std::tm& t = message.timestamp();
  char time[64];
  std::snprintf(time, sizeof time, "%.2d-%.2d %.2d:%.2d:%.2d.%.3ld", t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(t.tm_gmtoff));
  std::string line;
  line.reserve(64 + message.message().size());
  line.append(time).append(" ").append(message.processId()).append(" - ");
  line.append(message.logLevelName()).append(" ").append(message.logTag()).append(": ");
  line.append(message.message());
  addLog(line);
} catch (...) {
}

void WFSafeArrayLogger::addLog(const std::string& line) {
  try {
    addLogLocked(line);
  } catch (...) {
    // Out of memory: the line is lost, the kept ones and their count stay
    // consistent (each removal lowers the count as it happens).
  }
}

void WFSafeArrayLogger::addLogLocked(const std::string& line) {
  const int64_t length = WFTextLength(line);
  std::lock_guard g(mutex_);
  std::lock_guard arrayGuard(lines_);
  while (size_ + length >= sizeMax_) {
    auto oldest = lines_.firstObject();
    if (!oldest) return;  // nothing left to make room: the line itself cannot fit
    lines_.removeFirstObject();
    size_ -= WFTextLength(*oldest);
  }
  lines_.addObject(line);
  size_ += length;

  const uint64_t count = lines_.count();
  if (count > kMaxLines) {
    const uint64_t drop = count / 5;
    for (uint64_t i = 0; i < drop; ++i) size_ -= WFTextLength(*lines_.objectAtIndex(i));
    lines_.removeObjectsInRange(0, drop);
  }
}

std::string WFSafeArrayLogger::logs() const try {
  // The lock is held for microseconds by a writer. A writer that does not let
  // go (stopped inside addLog by a crash on another thread, its allocator
  // stuck) must not stop the crash report that asks for the log: the report
  // goes without it.
  // Polled with try_lock rather than a timed lock: libstdc++ builds the timed
  // wait on a clock-based mutex call that the thread sanitizer does not see,
  // so it would take every later unlock for an unlock of a free mutex.
  std::unique_lock g(mutex_, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + kLogsWait;
  while (!g.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::string();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const auto lines = lines_.allObjects();
  std::string text;
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + sizeof kLineSeparator - 1;
  text.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.append(kLineSeparator);
    text.append(lines[i]);
  }
  return text;
} catch (...) {
  return std::string();
}

void WFSafeArrayLogger::setLogSizeMax(int32_t size) {
  std::lock_guard g(mutex_);
  sizeMax_ = size < 0 ? 0 : size;
}

int64_t WFSafeArrayLogger::logSize() const {
  std::lock_guard g(mutex_);
  return size_;
}

void WFSafeArrayLogger::holdLockForTesting(void (*whileHeld)()) {
  std::lock_guard g(mutex_);
  whileHeld();
}

void WFSafeArrayLogger::resetForTesting() {
  std::lock_guard g(mutex_);
  lines_.removeAllObjects();
  size_ = 0;
  sizeMax_ = kDefaultSizeMax;
}
