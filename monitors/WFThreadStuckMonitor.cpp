/*
 * Decides that a thread is stuck by turning its return addresses into text, hashing that text and
 * comparing later samples with the first. A request registers a context under the thread id and
 * queues monitorTask on the concurrent executor; the task samples, pauses and compares, then
 * symbolicates the first sample and passes a report to the test sink or the manager. The entry in
 * activeMonitors_ blocks a second watch of the same id until cleanUpThreadId removes it, and the
 * context's cancelled flag ends a watch early. Stack text requests use the same sampling and
 * symbolication, but run on the caller's thread and touch no watch.
 */
#include "monitors/WFThreadStuckMonitor.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/WFWrenfallManager.h"
#include "crash/WFCrashReporter.h"
#include "crash/WFCrashThreadCapture.h"
#include "crash/WFTextBacktraceWriter.h"
#include "crash/WFThreadInfo.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "crash/signal_safe/WFThreadSuspend.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFServices.h"
#include "platform/console.h"
#include "platform/threads.h"
#include "wrenfall/WrenfallConstants.h"

namespace {

constexpr uint32_t kMaxFrames = WFThreadStuckMonitor::kMaxSampleFrames;
// A pause longer than a day is taken as a day: the watch holds a worker of
// the shared pool while it pauses, and a duration past this overflows the
// clock's arithmetic long before it means anything.
constexpr double kMaxPauseMs = 86400000.0;

bool debugLog() { return WFConstants::isDebugLogEnabled(); }

bool forwardToMonitor(int32_t tid, char* buffer, uint64_t length) {
  return WFThreadStuckMonitor::sharedInstance().getStackTraceWithTid(tid, buffer, length);
}

// The monitor serves getStackTrace from load time on.
const bool g_registered = [] {
  // Hands over just the function's address; the monitor itself is built when sharedInstance first
  // runs.
  WFSetStackTraceForwarder(&forwardToMonitor);
  return true;
}();

// What the core reaches through the object runtime: it does not link the
// monitors.
class StuckMonitorService : public platform::objc::Object, public WFEngineMainThread, public WFStuckThreadWatch {
 public:
  void setEngineMainThread(int32_t tid) override { WFThreadStuckMonitor::sharedInstance().setEngineMainThread(tid); }
  void reportStuckWithThreadId(int32_t tid, int32_t maxChecks, double checkIntervalMs,
                               const std::optional<std::string>& name, const std::optional<std::string>& message,
                               const std::optional<std::string>& extraInfoJSON, int32_t dumpNativeType,
                               const std::optional<std::string>& attachPath) override {
    WFThreadStuckMonitor::sharedInstance().reportStuckWithThreadId(tid, maxChecks, checkIntervalMs, name, message,
                                                                    extraInfoJSON, dumpNativeType, attachPath);
  }
};

WF_REGISTER_CLASS(WFThreadStuckMonitor, [] {
  static auto* service = new StuckMonitorService;
  // An aliasing pointer with an empty owner: it points at the service but holds no reference
  // count, so releasing it never deletes the static object.
  return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(), service);
});

// The calling thread's walk; the context describes this function's caller
// while this frame is alive.
__attribute__((noinline)) uint32_t walkSelf(uint64_t* out) {
  wf_machine_context ctx;
  // Goes in as the capacity of the output array and comes back as the number of frames written.
  uint32_t count = kMaxFrames;
  uint32_t self = wf_mach_thread_self();
  if (wf_mach_machine_context(self, &ctx) == nullptr || wf_mach_thread_backtrace(self, &ctx, out, &count) == nullptr) {
    return 0;
  }
  return count;
}

// Holds the thread only for the walk, into the caller's buffer; false when it
// cannot be held.
bool walkOther(uint32_t port, uint64_t* out, uint32_t* count) {
  // Until WFCrashEndThreadCapture the other thread may be stopped while it holds the heap lock, so
  // nothing in between may allocate or log. The addresses go into a plain array and become text
  // later.
  if (!WFCrashBeginThreadCapture(port)) return false;
  wf_machine_context ctx;
  *count = kMaxFrames;
  // A failed read or walk still returns true with a count of 0. The caller then gets an empty
  // sample, distinct from the nullopt that a thread which cannot be held produces.
  if (wf_mach_machine_context(port, &ctx) == nullptr || wf_mach_thread_backtrace(port, &ctx, out, count) == nullptr) {
    *count = 0;
  }
  // Also reached after a failed walk; an early return above it would leave the thread held.
  WFCrashEndThreadCapture(port);
  return true;
}

std::string trimmed(const std::string& line) {
  const char* blanks = " \t\r\n\v\f";
  const size_t begin = line.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  // The second search cannot fail once a non-blank was found. For "  0x10 " begin is 2 and the
  // last non-blank is at 5, so 4 characters are taken.
  return line.substr(begin, line.find_last_not_of(blanks) - begin + 1);
}

// Hexadecimal after "0x", else unsigned decimal; 0 for anything else.
uint64_t addressOfLine(const std::string& line) {
  const std::string text = trimmed(line);
  // A bare "0x" has size 2 and is therefore not taken as hexadecimal; it is read as decimal "0"
  // and gives 0 as well.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  // strtoull accepts a sign and would turn "-1" into the largest value, so signs are refused
  // first.
  if (*digits == '\0' || *digits == '-' || *digits == '+') return 0;
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success, so a stale value
  // would make a good address look bad.
  errno = 0;
  const unsigned long long value = std::strtoull(digits, &end, hex ? 16 : 10);
  if (errno != 0 || end == digits) return 0;
  return static_cast<uint64_t>(value);
}

void pauseMillis(double ms) {
  // Written as a negation so that NaN returns here too; `ms <= 0` would let it through to the
  // sleep.
  if (!(ms > 0)) return;
  if (ms > kMaxPauseMs) ms = kMaxPauseMs;
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

}  // namespace

// ---- WFStuckConcurrentDictionary -------------------------------------------

std::shared_ptr<WFStuckMonitorContext> WFStuckConcurrentDictionary::getObjectForKey(int32_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = dictionary_.find(key);
  // The caller gets its own reference, so the context stays alive even if the entry is removed
  // right afterwards.
  return it == dictionary_.end() ? nullptr : it->second;
}

void WFStuckConcurrentDictionary::setObject(std::shared_ptr<WFStuckMonitorContext> object, int32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null object means removal, so containsKey does not go on reporting a key that has nothing
  // behind it.
  if (!object) {
    dictionary_.erase(key);
    return;
  }
  dictionary_[key] = std::move(object);
}

bool WFStuckConcurrentDictionary::containsKey(int32_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dictionary_.count(key) != 0;
}

void WFStuckConcurrentDictionary::removeObjectForKey(int32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  dictionary_.erase(key);
}

bool WFStuckConcurrentDictionary::setObjectIfAbsent(std::shared_ptr<WFStuckMonitorContext> object, int32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry untouched and returns false in `second`, which makes the test
  // and the insertion one step under the lock.
  return dictionary_.emplace(key, std::move(object)).second;
}

// ---- WFThreadStuckMonitor ----------------------------------------------------

WFThreadStuckMonitor& WFThreadStuckMonitor::sharedInstance() {
  // Held by pointer and never deleted, so watches still running on the executor at process exit
  // keep a live monitor. The forwarder is set here again for a call that comes from another static
  // initialiser before g_registered has run.
  static WFThreadStuckMonitor* monitor = [] {
    WFSetStackTraceForwarder(&forwardToMonitor);
    return new WFThreadStuckMonitor;
  }();
  return *monitor;
}

WFThreadStuckMonitor::WFThreadStuckMonitor()
    : executor_(platform::DispatchQueue::create("com.wrenfall.monitor.executor", platform::QueueKind::Concurrent)) {
  (void)g_registered;
}

void WFThreadStuckMonitor::reportStuckWithThreadId(int32_t tid, int32_t maxChecks, double checkInterval,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& message,
                                                   const std::optional<std::string>& extraInfo,
                                                   int32_t dumpNativeType,
                                                   const std::optional<std::string>& attachPath) {
  try {
    // Replaced before registration, so the watch is listed under the engine thread's real id.
    // While no engine thread is set the value stays -1, and the watch ends without finding a
    // thread.
    if (tid == -1) tid = engineMainThread();
    auto context = std::make_shared<WFStuckMonitorContext>();
    // Test and insert in one step: two requests for one thread at once must
    // not both start a watch.
    if (!activeMonitors_.setObjectIfAbsent(context, tid)) {
      if (debugLog()) {
        platform::NSLogf("[Wrenfall][Debug] [monitorTask] Thread ID 0x%x already being monitored",
                         static_cast<unsigned>(tid));
      }
      return;
    }
    // The id is already registered at this point, so it has to be released before giving up.
    if (!executor_) {
      cleanUpThreadId(tid);
      return;
    }
    // The strings are captured by value, because the caller's references may be gone by the time
    // the task runs. The context is shared with the dictionary so that a cancellation reaches the
    // task.
    executor_->async([this, tid, maxChecks, checkInterval, name, message, extraInfo, dumpNativeType, attachPath,
                      context] {
      try {
        monitorTask(tid, maxChecks, checkInterval, name, message, extraInfo, dumpNativeType, attachPath, context);
      } catch (const std::exception& e) {
        WFConstants::logError(std::string(" stuck watch failed: ") + e.what());
      } catch (...) {
        WFConstants::logError(" stuck watch failed");
      }
      // Whatever ended the watch, the thread can be watched again.
      context->cancelled.store(true);
      cleanUpThreadId(tid);
    });
  } catch (...) {
    // A throw after the insertion, for instance while copying the strings, would otherwise leave
    // the id registered and turn down later requests for it.
    cleanUpThreadId(tid);
  }
}

void WFThreadStuckMonitor::monitorTask(int32_t tid, int32_t maxChecks, double checkInterval,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& message,
                                       const std::optional<std::string>& extraInfo, int32_t dumpNativeType,
                                       const std::optional<std::string>& attachPath,
                                       const std::shared_ptr<WFStuckMonitorContext>& context) {
  // The id that is actually sampled. It can differ from `tid`, which stays the key in the
  // dictionary and the id in the report.
  int32_t watched = tid;
  std::optional<std::string> first = getThreadStackTrace(watched);
  if (!first || first->empty()) {
    // Tried after a direct sample gave nothing, so a value that is a live thread id with a
    // readable stack is never reinterpreted as a port or index.
    if (std::optional<int32_t> resolved = resolveThreadId(tid)) {
      watched = *resolved;
      first = getThreadStackTrace(watched);
    }
  }
  if (!first || first->empty()) {
    if (debugLog()) platform::NSLogf("[Wrenfall][Debug] [monitorTask] cannot find thread %d", tid);
    return;
  }

  context->initialHash = calculateHash(first);
  if (debugLog()) {
    platform::NSLogf("[Wrenfall][Debug] [monitorTask] tid = %d, initialStack = \n%s", watched, first->c_str());
    platform::NSLogf("[Wrenfall][Debug] [monitorTask] tid = %d, initialHash = %s", watched,
                     context->initialHash.c_str());
  }
  // The first sample counts as a check. With maxChecks 5 the loop below takes four more samples
  // after four pauses; with 1 or less it does not run, and the thread is reported without any
  // comparison.
  context->checkCount = 1;

  while (context->checkCount < maxChecks && !context->cancelled.load()) {
    pauseMillis(checkInterval);
    // Looked at again because a cancellation may arrive during the pause; the thread is then not
    // held for another sample.
    if (context->cancelled.load()) break;
    const std::optional<std::string> current = getThreadStackTrace(watched);
    // A failed sample hashes to "0", which does not match the first one, so a thread that exits
    // during the watch counts as not stuck.
    const std::string currentHash = calculateHash(current);
    if (debugLog()) {
      platform::NSLogf("[Wrenfall][Debug] [monitorTask] tid = %d, currentStack = \n%s", watched,
                       current ? current->c_str() : "(null)");
      platform::NSLogf("[Wrenfall][Debug] [monitorTask] tid = %d, currentHash = %s", watched, currentHash.c_str());
    }
    if (currentHash != context->initialHash) {
      if (debugLog()) platform::NSLogf("[Wrenfall][Debug] Thread %d not stuck!", watched);
      break;
    }
    ++context->checkCount;
  }

  // A mismatch leaves the count short: with maxChecks 5 and a different third sample it stands at
  // 2, and nothing is reported.
  if (context->checkCount < maxChecks || context->cancelled.load()) return;

  if (debugLog()) platform::NSLogf("[Wrenfall][Debug] Thread %d stuck detected! Posting crash report...", watched);
  if (g_wf_malloc_block_mmap_dump_enable.load()) {
    wf_write_stuck_backtrace_to_mmap(name ? name->c_str() : nullptr, message ? message->c_str() : nullptr, watched);
  }
  WFStuckReport r;
  r.threadId = tid;
  r.name = name;
  r.message = message;
  // Works from the saved text, so the thread need not be held again for its stack.
  r.callStack = symbolicateStack(*first);
  r.extraInfo = extraInfo;
  r.dumpNativeType = dumpNativeType;
  r.attachPath = attachPath;
  const std::shared_ptr<WFSDKConfig> config = WFWrenfallManager::sharedManager().config();
  if (config && config->stuckReportRegisterEnable()) {
    // Registers are read now, after the last sample, by holding the thread once more. An empty
    // result leaves threadState unset.
    std::string state = getThreadStateForThreadId(tid);
    if (!state.empty()) r.threadState = std::move(state);
  }
  report(std::move(r));
}

void WFThreadStuckMonitor::report(WFStuckReport r) {
  std::function<void(const WFStuckReport&)> sink;
  {
    std::lock_guard<std::mutex> lock(sinkLock_);
    // Copied under the lock and called outside it, so a slow sink does not block
    // setReportSinkForTesting and one that calls it does not deadlock.
    sink = sink_;
  }
  if (sink) {
    sink(r);
    return;
  }
  // The whole symbolicated text travels as a one-element stack list.
  WFWrenfallManager::sharedManager().reportCustomizedException(
      static_cast<uint64_t>(kWFExceptionCategoryReportStuck), r.name, r.message,
      std::vector<std::string>{r.callStack}, WFValue(), r.extraInfo, true, false, r.dumpNativeType, 0, false,
      r.attachPath, std::nullopt, r.threadState);
}

void WFThreadStuckMonitor::cleanUpThreadId(int32_t tid) {
  // The flag goes up before the entry is removed, since the context cannot be looked up
  // afterwards. There is no waiting: a watch in its pause sees the flag when the pause ends.
  if (auto context = activeMonitors_.getObjectForKey(tid)) context->cancelled.store(true);
  activeMonitors_.removeObjectForKey(tid);
}

std::optional<std::string> WFThreadStuckMonitor::getThreadStackTrace(int32_t tid) {
  const uint32_t port = static_cast<uint32_t>(tid);
  if (port == 0 || !platform::threadExists(port)) return std::nullopt;
  uint64_t addresses[kMaxFrames];
  uint32_t count = 0;
  // A thread cannot suspend itself and go on walking, so the calling thread takes the path without
  // a hold.
  if (port == wf_mach_thread_self()) {
    count = walkSelf(addresses);
  } else if (!walkOther(port, addresses, &count)) {
    return std::nullopt;
  }
  std::string text;
  // 19 characters per line at most: "0x", 16 digits and a newline.
  text.reserve(static_cast<size_t>(count) * 19);
  char line[32];
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "0x%" PRIx64, addresses[i]);
    // Newlines go between lines, not after the last one; symbolicateStack would read a trailing
    // one as an extra line with address 0.
    if (i != 0) text += '\n';
    text += line;
  }
  return text;
}

std::optional<int32_t> WFThreadStuckMonitor::resolveThreadId(int32_t tid) {
  const uint32_t value = static_cast<uint32_t>(tid);
  // Zero from either helper means no match, and a match as a port wins over one as an index.
  if (uint64_t fromPort = MachPortToTID(value)) return static_cast<int32_t>(fromPort);
  if (uint64_t fromIndex = ThreadIndexToTID(value)) return static_cast<int32_t>(fromIndex);
  return std::nullopt;
}

std::string WFThreadStuckMonitor::calculateHash(const std::optional<std::string>& sample) {
  if (!sample || sample->empty()) return "0";
  char text[32];
  // std::hash is stable only within one run of the program, so these values may be compared here
  // but not stored for later runs.
  std::snprintf(text, sizeof text, "%zx", std::hash<std::string>{}(*sample));
  return text;
}

std::string WFThreadStuckMonitor::symbolicateStack(const std::string& sample) {
  if (sample.empty()) return "<Empty Stack>";
  std::vector<uintptr_t> addresses;
  try {
    size_t begin = 0;
    for (;;) {
      const size_t end = sample.find('\n', begin);
      // On the last line `end` is npos and the huge count is clipped by substr to the rest of the
      // text. An unreadable line becomes address 0, so there is one address per line.
      addresses.push_back(static_cast<uintptr_t>(addressOfLine(sample.substr(begin, end - begin))));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  } catch (const std::bad_alloc&) {
    return "<Memory Allocation Failed>";
  }
  auto frames = WFThreadBacktraceSymbolicate(addresses.data(), static_cast<int32_t>(addresses.size()),
                                            WFAddressOrigin::kThreadWalk);
  if (!frames || frames->empty()) return std::string();
  WFThreadInfo thread;
  thread.setStackFrames(std::move(*frames));
  std::string text;
  for (const std::string& line : thread.callStackSymbols()) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::string WFThreadStuckMonitor::getThreadStateForThreadId(int32_t tid) {
  const uint32_t value = static_cast<uint32_t>(tid);
  uint32_t port = 0;
  // The same order as a watch uses, thread id, port, then index, but settled by whether the thread
  // exists and not by whether it gave a sample.
  if (value != 0 && platform::threadExists(value)) {
    port = value;
  } else if (uint64_t fromPort = MachPortToTID(value)) {
    port = static_cast<uint32_t>(fromPort);
  } else if (uint64_t fromIndex = ThreadIndexToTID(value)) {
    port = static_cast<uint32_t>(fromIndex);
  }
  if (port == 0) return std::string();
  wf_machine_context ctx;
  bool read = false;
  if (port == wf_mach_thread_self()) {
    read = wf_mach_machine_context(port, &ctx) != nullptr;
  } else {
    if (!WFCrashBeginThreadCapture(port)) return std::string();
    read = wf_mach_machine_context(port, &ctx) != nullptr;
    // Released before the registers are formatted, because that step allocates.
    WFCrashEndThreadCapture(port);
  }
  if (!read) return std::string();
  return formatThreadStateFromRegisters(dumpRegisterFromContext(&ctx), tid);
}

std::vector<WFRegisters> WFThreadStuckMonitor::dumpRegisterFromContext(const wf_machine_context* context) {
  return WFThreadDumpRegister(context);
}

std::string WFThreadStuckMonitor::formatThreadStateFromRegisters(
    const std::optional<std::vector<WFRegisters>>& registers, int32_t tid) {
  if (!registers || registers->empty()) return std::string();
  // 48 fixed characters plus at most 11 for the id make 59, so the line is not cut.
  char head[80];
  std::snprintf(head, sizeof head, "Thread %d stuck with X86_64 Thread State (64-bit):", tid);
  std::string text = head;
  for (size_t i = 0; i < registers->size(); ++i) {
    // Each row starts with its newline, so 21 registers give five rows of four, one row of one and
    // no newline at the end.
    if (i % 4 == 0) text += '\n';
    text += (*registers)[i].description();
  }
  return text;
}

bool WFThreadStuckMonitor::getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length) {
  if (buffer == nullptr || length == 0) return false;
  // Terminated first, so the failing returns below leave an empty string and not the caller's old
  // bytes.
  buffer[0] = '\0';
  try {
    if (tid == -1) {
      const uint32_t self = wf_mach_thread_self();
      if (self == 0) return false;
      tid = static_cast<int32_t>(self);
    }
    std::optional<std::string> sample = getThreadStackTrace(tid);
    if (!sample || sample->empty()) {
      if (std::optional<int32_t> resolved = resolveThreadId(tid)) sample = getThreadStackTrace(*resolved);
    }
    if (!sample || sample->empty()) return false;
    const std::string text = symbolicateStack(*sample);
    // Length is at least 1 here, so length - 1 cannot wrap. With length 10 and a longer text, 9
    // bytes are copied; with length 1 nothing is, and the result is false.
    const size_t n = text.size() < length - 1 ? text.size() : static_cast<size_t>(length - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n > 0;
  } catch (...) {
    buffer[0] = '\0';
    return false;
  }
}

void WFThreadStuckMonitor::setReportSinkForTesting(std::function<void(const WFStuckReport&)> sink) {
  // Guards against a report copying the sink at the same moment. A report that has already made
  // its copy can still call the old sink after this returns.
  std::lock_guard<std::mutex> lock(sinkLock_);
  sink_ = std::move(sink);
}
