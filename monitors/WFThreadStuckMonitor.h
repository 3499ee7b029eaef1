// The stuck monitor: tells whether a thread of the game has stopped making
// progress. On request it samples the thread's return addresses several
// times, a pause apart; when every sample equals the first, the thread is
// reported stuck (category 14) through the manager's user-error intake, with
// its symbolicated stack and, when the strategy asks, its registers. It also
// hands the game any thread's symbolicated stack as text (getStackTrace).
//
//   auto& m = WFThreadStuckMonitor::sharedInstance();
//   m.reportStuckWithThreadId(tid, 5, 2000.0, "LoadingHang", "level 3", R"({"level":"3"})", 0, std::nullopt);
//   char text[8192];
//   if (m.getStackTraceWithTid(-1, text, sizeof text)) puts(text);
//
// Thread ids are system thread ids (gettid), -1 the engine's main thread for
// a watch and the calling thread for a stack text; an id that names no
// thread is tried again as a thread port and then as an index into the
// thread list. One watch per id at a time; watches run side by side on the
// concurrent queue "com.wrenfall.monitor.executor", each holding one of its
// threads while it pauses. A sample holds the watched thread (through the
// shared suspension table) only for the walk; text is made after it goes on.
// Created on first use (also at load time, which makes it the service behind
// getStackTrace), never destroyed. Nothing here is for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/WFMachHelpers.h"
#include "crash/WFRegisters.h"
#include "platform/dispatch.h"

// One running watch. The fields are the watch's own; `cancelled` may be read
// by anyone.
struct WFStuckMonitorContext {
  std::atomic<bool> cancelled{false};
  int32_t checkCount = 0;  // samples that matched so far, the first included
  std::string initialHash;
};

// The running watches by the thread id they were registered under; every
// operation takes the one mutex.
class WFStuckConcurrentDictionary {
 public:
  std::shared_ptr<WFStuckMonitorContext> getObjectForKey(int32_t key) const;
  void setObject(std::shared_ptr<WFStuckMonitorContext> object, int32_t key);
  bool containsKey(int32_t key) const;
  void removeObjectForKey(int32_t key);
  // Stores the object unless the key has one; true when it was stored.
  bool setObjectIfAbsent(std::shared_ptr<WFStuckMonitorContext> object, int32_t key);

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, std::shared_ptr<WFStuckMonitorContext>> dictionary_;
};

// What a stuck report hands to the intake besides its fixed values
// (category 14, no extra-info dictionary, no images, option 0).
struct WFStuckReport {
  int32_t threadId = 0;  // as registered
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::string callStack;  // the first sample, symbolicated
  std::optional<std::string> extraInfo;  // JSON text
  int32_t dumpNativeType = 0;
  std::optional<std::string> attachPath;
  std::optional<std::string> threadState;  // register text; nullopt when off or unavailable
};

class WFThreadStuckMonitor {
 public:
  // Samples keep at most this many return addresses.
  static constexpr uint32_t kMaxSampleFrames = 500;

  // Created on first use, never destroyed.
  static WFThreadStuckMonitor& sharedInstance();

  WFThreadStuckMonitor(const WFThreadStuckMonitor&) = delete;
  WFThreadStuckMonitor& operator=(const WFThreadStuckMonitor&) = delete;

  // Starts a watch of the thread and returns at once: up to `maxChecks`
  // samples, `checkInterval` milliseconds apart (no pause for 0 or less).
  // A thread already watched gets only a debug line.
  void reportStuckWithThreadId(int32_t tid, int32_t maxChecks, double checkInterval,
                               const std::optional<std::string>& name, const std::optional<std::string>& message,
                               const std::optional<std::string>& extraInfo, int32_t dumpNativeType,
                               const std::optional<std::string>& attachPath);

  // The thread's symbolicated stack, one frame per line, into `buffer`, cut
  // to length - 1 bytes and terminated. False for a null buffer or length 0
  // (buffer untouched), and when no non-empty text could be made (buffer "").
  bool getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length);

  // The engine's main thread, which watches name by -1; -1 until set.
  void setEngineMainThread(int32_t tid) { engineMainThread_.store(tid); }
  int32_t engineMainThread() const { return engineMainThread_.load(); }

  // ---- the steps, public for their tests ----

  // The thread's return addresses as "0x..." lines; nullopt when no thread
  // has that id or it cannot be held; "" when its stack gave no frame.
  std::optional<std::string> getThreadStackTrace(int32_t tid);
  // The id as a thread port, else as a thread-list index; nullopt for neither.
  static std::optional<int32_t> resolveThreadId(int32_t tid);
  // "%lx" of the sample's hash; "0" for a missing or empty sample.
  static std::string calculateHash(const std::optional<std::string>& sample);
  // A sample's lines as symbolicated frames joined by "\n"; "<Empty Stack>"
  // for an empty sample.
  static std::string symbolicateStack(const std::string& sample);
  // The thread's register text; "" when no thread is found, it cannot be
  // held or its context cannot be read.
  std::string getThreadStateForThreadId(int32_t tid);
  // The 21 registers of the context's thread state, in report order.
  static std::vector<WFRegisters> dumpRegisterFromContext(const wf_machine_context* context);
  // "Thread %d stuck with X86_64 Thread State (64-bit):", then the registers
  // four to a line; "" for nullopt or an empty list.
  static std::string formatThreadStateFromRegisters(const std::optional<std::vector<WFRegisters>>& registers,
                                                    int32_t tid);
  // Ends the watch registered under the id, so the thread can be watched again.
  void cleanUpThreadId(int32_t tid);
  bool isMonitoring(int32_t tid) const { return activeMonitors_.containsKey(tid); }

  // ---- tests ----
  // Replaces the intake for stuck reports; null restores it.
  void setReportSinkForTesting(std::function<void(const WFStuckReport&)> sink);

 private:
  WFThreadStuckMonitor();
  void monitorTask(int32_t tid, int32_t maxChecks, double checkInterval, const std::optional<std::string>& name,
                   const std::optional<std::string>& message, const std::optional<std::string>& extraInfo,
                   int32_t dumpNativeType, const std::optional<std::string>& attachPath,
                   const std::shared_ptr<WFStuckMonitorContext>& context);
  void report(WFStuckReport report);

  WFStuckConcurrentDictionary activeMonitors_;
  platform::DispatchQueuePtr executor_;
  std::atomic<int32_t> engineMainThread_{-1};

  std::mutex sinkLock_;
  std::function<void(const WFStuckReport&)> sink_;
};
