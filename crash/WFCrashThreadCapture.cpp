#include "crash/WFCrashThreadCapture.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crash/WFCrashReporter.h"
#include "crash/WFCrashWatchdog.h"
#include "crash/WFLuaBacktraceManager.h"
#include "crash/WFLuaCrashSwitches.h"
#include "crash/WFModelFormat.h"
#include "crash/WFThreadSampler.h"
#include "crash/signal_safe/WFThreadSuspend.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "platform/console.h"

namespace {

constexpr uint32_t kMaxFrames = kWFSampleMaxFrames;

// What every held thread gives: registers, the walk of its stack, its name.
// Plain data without initialisers, so that the prepared batch below stays
// untouched (not resident) until a crash uses it; reset() before each use.
struct ThreadCopy {
  wf_machine_context context;
  bool hasContext;
  uint64_t addresses[kMaxFrames];
  uint32_t count;
  char name[256];
  bool hasName;

  void reset() {
    hasContext = false;
    count = 0;
    hasName = false;
    name[0] = '\0';
  }
};

// Everything copied from one thread while it is held, the crashed thread's
// stack bytes and the Lua owner's traceback included. Prepared at install
// time so that the crash allocates nothing while another thread is stopped.
struct CaptureBuffers {
  std::atomic<bool> busy{false};
  bool pooled = false;
  ThreadCopy copy;
  uint8_t stack[WF_MAX_STACK_DUMP_SIZE];
  uint64_t stackBegin = 0;
  uint64_t stackLength = 0;
  char lua[WFLuaBacktraceManager::kMaxTracebackBytes + 1];
  size_t luaLength = 0;
  WFLuaBacktraceManager::Status luaStatus = WFLuaBacktraceManager::Status::NoText;
  bool luaTaken = false;
};

// Two sets: the first crash's capture and a secondary crash's on another
// thread may overlap.
constexpr int kPoolSize = 2;
std::atomic<CaptureBuffers*> g_pool[kPoolSize];

CaptureBuffers* acquireBuffers() {
  for (auto& slot : g_pool) {
    CaptureBuffers* b = slot.load(std::memory_order_acquire);
    bool expected = false;
    if (b != nullptr && b->busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return b;
  }
  // Not prepared, or both sets in use: allocate now, before anything is held.
  auto* b = new (std::nothrow) CaptureBuffers;
  if (b != nullptr) b->busy.store(true);
  return b;
}

void releaseBuffers(CaptureBuffers* b) {
  if (b == nullptr) return;
  if (b->pooled) {
    b->busy.store(false, std::memory_order_release);
  } else {
    delete b;
  }
}

void resetBuffers(CaptureBuffers* b) {
  b->copy.reset();
  b->stackBegin = 0;
  b->stackLength = 0;
  b->luaLength = 0;
  b->luaTaken = false;
  b->luaStatus = WFLuaBacktraceManager::Status::NoText;
}

// How long after the other threads were asked the crash waits for their
// answers, as long as a hold waited for one thread; a thread that blocks the
// signal is given up after about 20 ms (platform::awaitSamples).
constexpr int64_t kSampleDeadlineMicros = 250000;

// The requests and slots of a crash's sampling of the other threads,
// prepared at install time for up to kPreparedSamples threads (the slots are
// left untouched: their pages become resident only when the sampled threads
// fill them). More threads, or a second crash's capture at the same time,
// allocate their own, before any thread is asked.
constexpr size_t kPreparedSamples = 128;
std::atomic<platform::SampleRequest*> g_preparedRequests{nullptr};
std::atomic<WFThreadSample*> g_preparedSamples{nullptr};
std::atomic<bool> g_preparedSamplesBusy{false};

class SampleBatch {
 public:
  explicit SampleBatch(size_t n) {
    platform::SampleRequest* requests = g_preparedRequests.load(std::memory_order_acquire);
    WFThreadSample* samples = g_preparedSamples.load(std::memory_order_acquire);
    if (n <= kPreparedSamples && requests != nullptr && samples != nullptr &&
        !g_preparedSamplesBusy.exchange(true, std::memory_order_acq_rel)) {
      requests_ = requests;
      samples_ = samples;
      pooled_ = true;
      return;
    }
    ownRequests_.reset(new (std::nothrow) platform::SampleRequest[n]);
    ownSamples_.reset(new (std::nothrow) WFThreadSample[n]);
    if (ownRequests_ && ownSamples_) {
      requests_ = ownRequests_.get();
      samples_ = ownSamples_.get();
    }
  }
  ~SampleBatch() {
    if (pooled_) g_preparedSamplesBusy.store(false, std::memory_order_release);
  }
  SampleBatch(const SampleBatch&) = delete;
  SampleBatch& operator=(const SampleBatch&) = delete;

  explicit operator bool() const { return requests_ != nullptr; }
  platform::SampleRequest* requests() const { return requests_; }
  WFThreadSample* samples() const { return samples_; }

 private:
  platform::SampleRequest* requests_ = nullptr;
  WFThreadSample* samples_ = nullptr;
  bool pooled_ = false;
  std::unique_ptr<platform::SampleRequest[]> ownRequests_;
  std::unique_ptr<WFThreadSample[]> ownSamples_;
};

// A sampling under way: awaited once, at the latest when this goes.
struct PendingSamples {
  platform::SampleRequest* requests;
  size_t count;
  int64_t deadline;

  void await() {
    if (requests != nullptr) platform::awaitSamples(requests, count, deadline);
    requests = nullptr;
  }
  ~PendingSamples() { await(); }
};

// What describeThread reads of a thread, whether it was held and copied or
// sampled itself: the context (the crashed thread's registers; null for a
// sample), the walk and the name (null when unknown).
struct CopiedThread {
  const wf_machine_context* context;
  const uint64_t* addresses;
  uint32_t count;
  const char* name;
};

CopiedThread viewOf(const ThreadCopy& c) {
  return {c.hasContext ? &c.context : nullptr, c.addresses, c.count, c.hasName ? c.name : nullptr};
}

CopiedThread viewOf(const WFThreadSample& s) { return {nullptr, s.addresses, s.count, s.hasName ? s.name : nullptr}; }

// Registers (the given context, else the held thread's), the walk and the
// name: copies only, through checked reads and system calls.
void copyThread(uint32_t port, const wf_machine_context* given, ThreadCopy* c) {
  if (given != nullptr) {
    c->context = *given;
    c->hasContext = true;
  } else {
    c->hasContext = wf_mach_machine_context(port, &c->context) != nullptr;
  }
  c->count = kMaxFrames;
  if (!c->hasContext || wf_mach_thread_backtrace(port, &c->context, c->addresses, &c->count) == nullptr) {
    c->count = 0;
  }
  c->hasName = wf_mach_thread_name(port, c->name, sizeof(c->name));
}

// The held phase: copies only, through checked reads and system calls.
// `self` marks a capture of the calling thread, whose context describes this
// function's caller while this frame is alive.
__attribute__((noinline)) void copyHeldThread(uint32_t port, bool highlighted,
                                              const WFCrashThreadCaptureOptions& o, CaptureBuffers* b) {
  ThreadCopy& c = b->copy;
  copyThread(port, highlighted ? o.signalContext : nullptr, &c);

  if (highlighted && o.dumpExceptionThreadStack) {
    wf_thread_state_t state;
    std::memset(&state, 0, sizeof(state));
    bool haveState = true;
    if (c.hasContext) {
      state = c.context.ss;
    } else {
      haveState = wf_thread_state(port, &state);
    }
    if (haveState) {
      wf_stack_info info = wf_stack_from_thread_state(&state);
      if (info.stackPointer != 0 && info.length != 0 &&
          wf_mach_memcpy(info.stackPointer, b->stack, static_cast<size_t>(info.length)) == 0) {
        b->stackBegin = info.stackPointer;
        b->stackLength = info.length;
      }
    }
  }

  // The Lua state's owner is held (or is this thread): its state cannot
  // change under the traceback, and the traceback is only text.
  if (g_wf_lua_stack_enable.load() && port == g_wf_lua_thread.load()) {
    b->luaStatus = WFLuaBacktraceManager::backtraceInto(b->lua, sizeof(b->lua), &b->luaLength);
    b->luaTaken = true;
  }
}

void addModules(const std::vector<WFStackFrame>& frames, std::set<std::string>* names) {
  if (names == nullptr) return;
  for (const WFStackFrame& f : frames) {
    if (f.module()) names->insert(*f.module());
  }
}

// Code bytes around the crashed thread's first frames, within the
// executable segment that holds each address.
void dumpCodeWindows(const uint64_t* addresses, uint32_t count, WFCrashReportModel& model) {
  WFGlobalVar& g = WFGlobalVar::sharedManager();
  if (!g.dumpTextEnable() || count == 0) return;
  uint64_t frameLimit = g.dumpTextFrameSize();
  uint64_t half = g.dumpTextCodeSize() / 2;
  uint32_t sectionCount = 0;
  wf_text_section* sections = wf_textSections(&sectionCount);
  if (sections == nullptr) return;
  if (sectionCount == 0) {
    std::free(sections);
    return;
  }
  std::vector<WFMemoryData> windows;
  uint64_t n = count < frameLimit ? count : frameLimit;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t a = addresses[i];
    if (a == 0) {
      windows.emplace_back();
      continue;
    }
    platform::MemoryRegion region;
    if (!platform::memoryRegion(static_cast<uintptr_t>(a), &region)) {
      // No region at or above the address: the kernel's "invalid address".
      WFConstants::logError(" dump text error with vm_region_recurse_64 return : 1");
      windows.emplace_back();
      continue;
    }
    if (!region.readable) {
      int protection = (region.writable ? 2 : 0) | (region.executable ? 4 : 0);
      WFConstants::logError(wf_model::format(
          " dump text  error with vm_region_submap_info_64  protection value : %d", protection));
      windows.emplace_back();
      continue;
    }
    if (region.start > a) {
      WFConstants::logError(wf_model::format(
          " dump text  error with vm_region_recurse_64 region base address(%llu) large than backtrace address(%llu)",
          static_cast<unsigned long long>(region.start), static_cast<unsigned long long>(a)));
      windows.emplace_back();
      continue;
    }
    const wf_text_section* section = nullptr;
    for (uint32_t s = 0; s < sectionCount; ++s) {
      if (sections[s].size != 0 && sections[s].start <= a && a < sections[s].start + sections[s].size) {
        section = &sections[s];
        break;
      }
    }
    if (section == nullptr) continue;
    uint64_t sectionEnd = section->start + section->size;
    uint64_t lo = a - section->start >= half ? a - half : section->start;
    uint64_t hi = sectionEnd - a >= half ? a + half : sectionEnd;
    std::string bytes(static_cast<size_t>(hi - lo), '\0');
    if (!bytes.empty() && wf_mach_memcpy(lo, bytes.data(), bytes.size()) != 0) {
      windows.emplace_back();
      continue;
    }
    WFMemoryData window;
    window.setBeginAddress(lo);
    window.setData(bytes);
    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLogf(
          "[Wrenfall][Debug] address(%p) [%p - %p)  [%p - %p) dumpTextCodeSizeHalf:%llu len:%llu len:%zu",
          reinterpret_cast<void*>(a), reinterpret_cast<void*>(section->start), reinterpret_cast<void*>(sectionEnd),
          reinterpret_cast<void*>(lo), reinterpret_cast<void*>(hi), static_cast<unsigned long long>(half),
          static_cast<unsigned long long>(hi - lo), bytes.size());
    }
    windows.push_back(std::move(window));
  }
  std::free(sections);
  model.setTextCodeDataArray(windows);
}

}  // namespace

void WFCrashThreadCapturePrepare() {
  platform::installThreadSuspendHandler();
  void* warm[4];
  backtrace(warm, 4);
  for (auto& slot : g_pool) {
    if (slot.load(std::memory_order_acquire) != nullptr) continue;
    auto* b = new (std::nothrow) CaptureBuffers;
    if (b == nullptr) continue;
    b->pooled = true;
    CaptureBuffers* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, b, std::memory_order_acq_rel)) delete b;
  }
  if (g_preparedRequests.load(std::memory_order_acquire) == nullptr) {
    auto* requests = new (std::nothrow) platform::SampleRequest[kPreparedSamples];
    platform::SampleRequest* expected = nullptr;
    if (requests != nullptr &&
        !g_preparedRequests.compare_exchange_strong(expected, requests, std::memory_order_acq_rel)) {
      delete[] requests;
    }
  }
  if (g_preparedSamples.load(std::memory_order_acquire) == nullptr) {
    auto* samples = new (std::nothrow) WFThreadSample[kPreparedSamples];
    WFThreadSample* expected = nullptr;
    if (samples != nullptr && !g_preparedSamples.compare_exchange_strong(expected, samples, std::memory_order_acq_rel)) {
      delete[] samples;
    }
  }
}

bool wf_crash_threads_equal(uint32_t a, uint32_t b) {
  // A port is the thread id itself, so equal ports are the only way for two
  // to name one thread.
  return a == b;
}

std::vector<WFRegisters> WFThreadDumpRegister(const wf_machine_context* context) {
  std::vector<WFRegisters> out;
  if (context == nullptr) return out;
  const wf_thread_state_t& s = context->ss;
  // Keep in step with platform::ThreadState and the report's register order.
  const std::pair<const char*, uint64_t> registers[] = {
      {"rax", s.rax}, {"rbx", s.rbx}, {"rcx", s.rcx}, {"rdx", s.rdx}, {"rdi", s.rdi}, {"rsi", s.rsi},
      {"rbp", s.rbp}, {"rsp", s.rsp}, {"r8", s.r8},   {"r9", s.r9},   {"r10", s.r10}, {"r11", s.r11},
      {"r12", s.r12}, {"r13", s.r13}, {"r14", s.r14}, {"r15", s.r15}, {"rip", s.rip}, {"rflags", s.rflags},
      {"cs", s.cs},   {"fs", s.fs},   {"gs", s.gs}};
  out.reserve(21);
  for (const auto& [name, value] : registers) {
    WFRegisters r;
    r.setName(std::string(name));
    r.setContent(value);
    r.setCategory(0);
    out.push_back(std::move(r));
  }
  return out;
}

__attribute__((noinline)) std::optional<std::vector<WFStackFrame>> WFThreadSymbolsForBacktrace() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, static_cast<int>(kMaxFrames));
  if (n <= 2) return std::nullopt;
  std::vector<uintptr_t> addresses;
  addresses.reserve(static_cast<size_t>(n - 2));
  for (int i = 2; i < n; ++i) addresses.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return WFThreadBacktraceSymbolicate(addresses.data(), static_cast<int32_t>(addresses.size()),
                                      WFAddressOrigin::kReturnAddresses);
}

namespace {

// The record of one thread from what was copied while it was held; `b`
// carries the crashed thread's stack bytes and the Lua traceback, when
// they were taken. Runs after the thread was let go: it allocates.
std::shared_ptr<WFThreadInfo> describeThread(uint32_t port, uint32_t position, bool highlighted,
                                             const WFCrashThreadCaptureOptions& o, WFCrashReportModel& model,
                                             const CopiedThread& c, const CaptureBuffers* b,
                                             WFSymbolLookupCache* symbols) {
  std::shared_ptr<WFThreadInfo> info;
  try {
    info = std::make_shared<WFThreadInfo>();
    info->setIndex(static_cast<uint8_t>(position % 256));
    if (o.tidType == 2) {
      info->setThreadId(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(port))));
    } else if (o.tidType == 1) {
      info->setThreadId(MachPortToTID(port));
    }
    info->setHighLightThread(highlighted);
    if (highlighted) WFGlobalVar::sharedManager().setCrashThreadId(port);

    if (b != nullptr && b->stackLength != 0) {
      info->setStackBeginAddress(b->stackBegin);
      info->setStackData(std::string(reinterpret_cast<const char*>(b->stack), static_cast<size_t>(b->stackLength)));
    }

    // The crashed thread without a usable walk falls back to its own call
    // stack, without the two frames of the capture itself.
    const uint64_t* addresses = c.addresses;
    uint32_t count = c.count;
    WFAddressOrigin origin = WFAddressOrigin::kThreadWalk;
    std::vector<uint64_t> ownStack;
    if (count == 0 && port == o.crashedPort) {
      void* frames[kMaxFrames];
      int n = backtrace(frames, static_cast<int>(kMaxFrames));
      if (n >= 3) {
        for (int i = 2; i < n; ++i) ownStack.push_back(reinterpret_cast<uint64_t>(frames[i]));
        addresses = ownStack.data();
        count = static_cast<uint32_t>(ownStack.size());
        origin = WFAddressOrigin::kReturnAddresses;
      }
    }

    if (o.serverSymbolicate) {
      info->setBacktraceAddress(std::vector<uint64_t>(addresses, addresses + count));
    } else if (count > 0) {
      std::vector<uintptr_t> input(addresses, addresses + count);
      auto frames = WFThreadBacktraceSymbolicate(input.data(), static_cast<int32_t>(count), origin, symbols);
      if (frames && !frames->empty()) {
        addModules(*frames, o.imageNames);
        info->setStackFrames(std::move(*frames));
      }
    }

    if (highlighted) dumpCodeWindows(addresses, count, model);

    if (b != nullptr && b->luaTaken) {
      platform::Error error;
      error.code = 0;
      std::optional<std::string> text = WFLuaBacktraceManager::finish(b->luaStatus, b->lua, b->luaLength, &error);
      if (text) {
        model.setLuaBacktrace(text);
      } else if (!error.domain.empty()) {
        model.setLuaBacktrace(WFLuaBacktraceManager::describe(error));
      } else {
        model.setLuaBacktrace(std::string("Failed to get lua backtrace with unkonwn error reason"));
      }
    }

    info->setName(c.name != nullptr ? std::string(c.name) : std::string());

    if (highlighted) {
      if (auto own = WFThreadSymbolsForBacktrace(); own && !own->empty()) {
        addModules(*own, o.imageNames);
        info->setBacktrace(std::move(*own));
      }
      model.setCrashedThread(info);
      model.setRegisterList(WFThreadDumpRegister(c.context));
      if (o.writeRecords && o.writeThreadState) o.writeThreadState(model.threadState());
    }
    if (o.writeRecords && o.writeStack) o.writeStack(*info);
  } catch (const std::exception&) {
    info = nullptr;
  }
  return info;
}

std::shared_ptr<WFThreadInfo> captureOne(uint32_t port, uint32_t position, const WFCrashThreadCaptureOptions& o,
                                         WFSymbolLookupCache* symbols) {
  // Each thread is a step of the crash handling, for the watchdog's stall guard.
  WFCrashWatchdogProgress();
  const uint32_t self = wf_mach_thread_self();
  const bool hold = !(o.secondary || port == o.crashedPort || wf_crash_threads_equal(port, o.crashPort) ||
                      port == self);
  const bool highlighted = wf_crash_threads_equal(port, o.crashedPort);
  WFCrashReportModel& model = o.model != nullptr ? *o.model : WFCrashReportModel::sharedReport();

  // Buffers first: nothing may be allocated once the thread is held.
  CaptureBuffers* b = acquireBuffers();
  if (b == nullptr) return nullptr;
  resetBuffers(b);
  if (hold && !WFCrashBeginThreadCapture(port)) {
    releaseBuffers(b);
    return nullptr;
  }
  copyHeldThread(port, highlighted, o, b);
  if (hold) WFCrashEndThreadCapture(port);
  std::shared_ptr<WFThreadInfo> info =
      describeThread(port, position, highlighted, o, model, viewOf(b->copy), b, symbols);
  releaseBuffers(b);
  return info;
}

}  // namespace

std::shared_ptr<WFThreadInfo> WFCrashCaptureThread(uint32_t port, uint32_t position,
                                                   const WFCrashThreadCaptureOptions& o) {
  return captureOne(port, position, o, nullptr);
}

std::vector<std::shared_ptr<WFThreadInfo>> WFCrashCaptureThreads(const WFCrashThreadCaptureOptions& o) {
  std::vector<std::shared_ptr<WFThreadInfo>> out;
  try {
    if (o.secondary) {
      if (auto t = captureOne(wf_mach_thread_self(), 0, o, nullptr)) out.push_back(std::move(t));
      return out;
    }
    std::vector<uint32_t> tids(1024);
    int n;
    for (;;) {
      n = platform::listThreads(tids.data(), static_cast<int>(tids.size()));
      if (n < 0) return out;
      if (static_cast<size_t>(n) < tids.size()) break;
      tids.resize(tids.size() * 2);
    }
    out.reserve(static_cast<size_t>(n));
    const uint32_t self = wf_mach_thread_self();
    WFCrashReportModel& model = o.model != nullptr ? *o.model : WFCrashReportModel::sharedReport();
    // The crashed thread, the calling one and the Lua state's owner take the
    // single path (not held, or with more to copy). Every other thread is
    // asked at once to walk itself in its suspension handler, on its own
    // processor: nobody is held, and nobody waits for the signals to go out
    // one after another (on a busy machine each wake-up may hand the
    // processor to the woken thread). A thread held by another capturer
    // right now is refused the request and walked where that hold keeps it.
    // The order of the list is kept, also for the crash-record entries.
    auto single = [&](uint32_t port) {
      return port == o.crashedPort || wf_crash_threads_equal(port, o.crashPort) || port == self ||
             (g_wf_lua_stack_enable.load() && port == g_wf_lua_thread.load());
    };
    WFSymbolLookupCache symbols;
    const size_t total = static_cast<size_t>(n);
    SampleBatch batch(total);
    platform::SampleRequest* requests = batch.requests();
    if (batch) {
      for (size_t p = 0; p < total; ++p) {
        requests[p].tid = single(tids[p]) ? 0 : tids[p];  // 0: not asked
        requests[p].slot = &batch.samples()[p];
      }
      platform::requestSamples(requests, total, &WFSampleOwnStack);
    }
    // Whatever happens below, no sampler writes into the slots once they
    // are gone.
    PendingSamples pending{batch ? requests : nullptr, total,
                           platform::monotonicMicrosNow() + kSampleDeadlineMicros};
    size_t p = 0;
    auto takeSingle = [&](size_t at) {
      if (auto t = captureOne(tids[at], static_cast<uint32_t>(at), o, &symbols)) out.push_back(std::move(t));
    };
    // The threads of the single path ahead of the first one asked (the
    // crashed thread, usually) are done while the others answer.
    while (p < total && (!batch || requests[p].tid == 0)) takeSingle(p++);
    if (!batch) return out;
    pending.await();
    for (; p < total; ++p) {
      const platform::SampleRequest& q = requests[p];
      // Refused: held by another capturer now, or no sampling record free
      // (hundreds of threads). A sample without a walk: its thread found
      // every page buffer lent for too long (a busy machine keeps the
      // walkers off the processor). Both are held and walked here instead.
      const bool unwalked = q.result == platform::SuspendResult::Suspended && batch.samples()[p].count == 0;
      if (q.tid == 0 || q.result == platform::SuspendResult::Refused || unwalked) {
        takeSingle(p);
        continue;
      }
      if (q.result != platform::SuspendResult::Suspended) continue;
      // Describing and symbolicating a thread is a step of the crash
      // handling, as a held thread's capture is (the watchdog's stall guard):
      // many threads with deep stacks on a busy machine take a while.
      WFCrashWatchdogProgress();
      if (auto t = describeThread(tids[p], static_cast<uint32_t>(p), false, o, model, viewOf(batch.samples()[p]),
                                  nullptr, &symbols)) {
        out.push_back(std::move(t));
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}
