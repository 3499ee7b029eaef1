// The stuck monitor, so far only the part the exported getStackTrace needs:
// one thread's symbolicated stack as text. Watching threads and reporting
// them stuck come with the monitors.
//
//   char text[8192];
//   if (WFThreadStuckMonitor::sharedInstance().getStackTraceWithTid(-1, text, sizeof text)) puts(text);
//
// Creating the monitor (also at load time) makes it the service behind
// getStackTrace. Not for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>

class WFThreadStuckMonitor {
 public:
  // Created on first use, never destroyed.
  static WFThreadStuckMonitor& sharedInstance();

  WFThreadStuckMonitor(const WFThreadStuckMonitor&) = delete;
  WFThreadStuckMonitor& operator=(const WFThreadStuckMonitor&) = delete;

  // The thread's stack (`tid` a system thread id, -1 for the calling thread),
  // one frame per line, into `buffer`, cut to length - 1 bytes and
  // terminated. False for a null buffer or length 0 (buffer untouched), and
  // when no frame could be found (buffer empty).
  bool getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length);

  // The engine's main thread, which stuck reports name by -1.
  void setEngineMainThread(int32_t tid) { engineMainThread_.store(tid); }
  int32_t engineMainThread() const { return engineMainThread_.load(); }

 private:
  WFThreadStuckMonitor() = default;
  std::atomic<int32_t> engineMainThread_{0};
};
