// Captures the console lines printed while the object lives (and keeps them
// off stderr), for tests that check a log line.
//
//   LogCapture log;
//   QEL::QELCrash::LogInfo(7, "t", "x");
//   EXPECT_TRUE(log.contains("invalid level :7"));
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/console.h"

class LogCapture {
 public:
  LogCapture() {
    clear();
    previous_ = platform::setNSLogImplementation(&capture);
  }
  ~LogCapture() { platform::setNSLogImplementation(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
  }
  static bool contains(const std::string& text) { return count(text) > 0; }
  static int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex());
    int n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  static std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }

 private:
  static void capture(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(text);
  }
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<std::string>& lines() {
    static auto* l = new std::vector<std::string>;
    return *l;
  }

  platform::NSLogFunction previous_ = nullptr;
};
