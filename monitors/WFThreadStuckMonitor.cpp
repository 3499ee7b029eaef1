#include "monitors/WFThreadStuckMonitor.h"

#include <cstring>
#include <string>
#include <vector>

#include "crash/WFCrashReporter.h"
#include "crash/WFMachHelpers.h"
#include "crash/WFThreadSuspend.h"
#include "core/WFServices.h"

namespace {

constexpr uint32_t kMaxFrames = 500;

bool forwardToMonitor(int32_t tid, char* buffer, uint64_t length) {
  return WFThreadStuckMonitor::sharedInstance().getStackTraceWithTid(tid, buffer, length);
}

// The monitor serves getStackTrace from load time on.
const bool g_registered = [] {
  WFSetStackTraceForwarder(&forwardToMonitor);
  return true;
}();

// What the public interface sets through the object runtime: the core does
// not link the monitors.
class StuckMonitorService : public platform::objc::Object, public WFEngineMainThread {
 public:
  void setEngineMainThread(int32_t tid) override { WFThreadStuckMonitor::sharedInstance().setEngineMainThread(tid); }
};

WF_REGISTER_CLASS(WFThreadStuckMonitor, [] {
  static auto* service = new StuckMonitorService;
  return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(), service);
});

// The calling thread's walk; the context describes this function's caller
// while this frame is alive.
__attribute__((noinline)) uint32_t walkSelf(uint64_t* out) {
  wf_machine_context ctx;
  uint32_t count = kMaxFrames;
  uint32_t self = wf_mach_thread_self();
  if (wf_mach_machine_context(self, &ctx) == nullptr || wf_mach_thread_backtrace(self, &ctx, out, &count) == nullptr) {
    return 0;
  }
  return count;
}

// Holds the thread only for the walk; symbols are looked up after it goes on.
uint32_t walkOther(uint32_t port, uint64_t* out) {
  if (!WFCrashBeginThreadCapture(port)) return 0;
  wf_machine_context ctx;
  uint32_t count = kMaxFrames;
  if (wf_mach_machine_context(port, &ctx) == nullptr || wf_mach_thread_backtrace(port, &ctx, out, &count) == nullptr) {
    count = 0;
  }
  WFCrashEndThreadCapture(port);
  return count;
}

}  // namespace

WFThreadStuckMonitor& WFThreadStuckMonitor::sharedInstance() {
  static WFThreadStuckMonitor* monitor = [] {
    WFSetStackTraceForwarder(&forwardToMonitor);
    return new WFThreadStuckMonitor;
  }();
  return *monitor;
}

bool WFThreadStuckMonitor::getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length) {
  if (buffer == nullptr || length == 0) return false;
  buffer[0] = '\0';
  (void)g_registered;
  uint64_t addresses[kMaxFrames];
  uint32_t self = wf_mach_thread_self();
  uint32_t port = tid == -1 ? self : static_cast<uint32_t>(tid);
  uint32_t count = port == self ? walkSelf(addresses) : walkOther(port, addresses);
  if (count == 0) return false;
  try {
    std::vector<uintptr_t> input(addresses, addresses + count);
    auto frames = WFThreadBacktraceSymbolicate(input.data(), static_cast<int32_t>(count));
    if (!frames) return false;
    std::string text;
    for (const WFStackFrame& f : *frames) {
      if (!text.empty()) text += '\n';
      text += f.frameSymbol();
    }
    size_t n = text.size() < length - 1 ? text.size() : static_cast<size_t>(length - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n > 0;
  } catch (const std::exception&) {
    buffer[0] = '\0';
    return false;
  }
}
