/*
 * Swaps the NSLog implementation for one that appends to a process-wide list, and puts the old one
 * back on destruction. A mutex guards the list; the pass-on target is an atomic of its own.
 */
#include "platform/testing/log_capture.h"

#include <atomic>
#include <mutex>

namespace platform::testing {

namespace {

std::mutex& linesMutex() {
  // Never destroyed, so a thread that logs while the program ends still finds it.
  static auto* m = new std::mutex;
  return *m;
}

std::vector<std::string>& lines() {
  static auto* l = new std::vector<std::string>;
  return *l;
}

// The implementation a passing-on capture calls after keeping the line.
std::atomic<NSLogFunction> g_passOnTo{nullptr};

}  // namespace

LogCapture::LogCapture(PassOn passOn) {
  clear();
  previous_ = setNSLogImplementation(&capture);
  g_passOnTo.store(passOn == PassOn::yes ? previous_ : nullptr);
}

LogCapture::~LogCapture() {
  setNSLogImplementation(previous_);
  g_passOnTo.store(nullptr);
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(linesMutex());
  lines().clear();
}

int LogCapture::count(const std::string& text) {
  std::lock_guard<std::mutex> lock(linesMutex());
  int n = 0;
  // A line that holds the text twice counts once.
  for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> LogCapture::all() {
  std::lock_guard<std::mutex> lock(linesMutex());
  return lines();
}

void LogCapture::add(const std::string& line) {
  std::lock_guard<std::mutex> lock(linesMutex());
  lines().push_back(line);
}

void LogCapture::capture(const std::string& text) {
  add(text);
  // The mutex is free again here, so the next implementation may call add() without deadlock.
  if (NSLogFunction next = g_passOnTo.load()) next(text);
}

}  // namespace platform::testing
