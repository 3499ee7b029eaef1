#include "crash/WFCrashReporter.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "crash/WFBinImageAppInfo.h"
#include "crash/WFCrashThreadCapture.h"
#include "crash/WFMachHelpers.h"
#include "crash/WFModelFormat.h"
#include "crash/WFThreadSampler.h"
#include "crash/signal_safe/WFCfiUnwinder.h"
#include "crash/signal_safe/WFThreadSuspend.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/utf8.h"
#include "report/schema/WFPBVessaPkg.h"

namespace {

constexpr uint32_t kMaxLiveFrames = kWFSampleMaxFrames;
// Handler-type mask of the crash reporter: NSException with the
// ExceptionHandling delegate (0x1), signals (0x2), user exceptions (0x4),
// C++ exceptions (0x10); never Mach.
constexpr uint64_t kReporterHandlerMask = 23;

std::atomic<WFCrashReporter::ConfigSource> g_configSource{nullptr};
std::atomic<WFStackTraceForwarder> g_stackTraceForwarder{nullptr};

int32_t currentTidType() {
  WFCrashReporter::ConfigSource source = g_configSource.load();
  if (source == nullptr) return 0;
  std::shared_ptr<WFSDKConfig> config = source();
  return config ? config->tidType() : 0;
}

// ---- image cache ----------------------------------------------------------------

pthread_mutex_t g_binaryImageCacheMutex = PTHREAD_MUTEX_INITIALIZER;
std::shared_ptr<const std::vector<WFBinImage>>* g_binaryImageCacheAll =
    new std::shared_ptr<const std::vector<WFBinImage>>();
uint32_t g_binaryImageCacheDyldCount = 0xFFFFFFFFu;

void ensureImageCallbackRegistered() {
  static std::once_flag once;
  std::call_once(once, [] { platform::registerAddImageCallback(&wf_dyld_image_added); });
}

std::string lastComponentOrUnknown(const char* path) {
  if (path == nullptr || path[0] == '\0') return "???";
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return "???";
  return std::string(slash + 1);
}

std::string textOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Reads every loaded image afresh into records; false when the loader fails.
bool readImageRecords(std::vector<wf_binary_image_info>* records) {
  size_t n = platform::loadedImageCount();
  records->assign(n, wf_binary_image_info{nullptr, nullptr, 0, 0, nullptr, nullptr, 0});
  if (n == 0) return false;
  if (wf_mach_load_binary_image(records->data(), static_cast<uint32_t>(n), nullptr, nullptr) != 0) return false;
  // An image unloaded during the walk leaves its record empty.
  while (!records->empty() && records->back().name == nullptr) records->pop_back();
  return true;
}

// The thread's raw capture while it is held: registers, return addresses and
// name only, into the caller's buffers.
struct HeldThread {
  uint64_t addresses[kMaxLiveFrames];
  uint32_t count = 0;
  char name[256];
  bool hasName = false;
};

// The calling thread's own stack, kept to be walked later on another thread:
// its frames from the stack pointer up, and the registers that lead into
// them.
struct CopiedStack {
  wf_machine_context context;
  std::unique_ptr<uint64_t[]> bytes;
  size_t size = 0;
};

// A stack in use beyond this is walked in place rather than copied (a copy
// that large costs about what the walk does).
constexpr size_t kMaxCopiedStack = 96 * 1024;

// A plain copy of this thread's live stack, kept out of the sanitizers'
// sight (the frames between hold the address sanitizer's poisoned red zones;
// other threads write into objects that live on this stack, which the thread
// sanitizer would call a race) and from being turned into a memcpy call that
// they would intercept.
__attribute__((no_sanitize_address, no_sanitize_thread, optimize("no-tree-loop-distribute-patterns"))) void copyOwnStack(
    uint64_t* to, const uint64_t* from, size_t words) {
  for (size_t i = 0; i < words; ++i) to[i] = from[i];
}

// The calling thread itself: the context describes this function's caller
// while this frame is alive. Its stack, from there to the top, is copied
// into `copy` (a memcpy, where a walk through the unwind tables and checked
// reads of every page takes tens of microseconds on the game's thread) and
// walked by walkCopiedSelf; a stack that the thread library does not know
// (a fiber's, an alternate signal stack) or that is too deep is walked here.
// The name comes from the kernel directly (the same comm that /proc shows,
// without opening a file).
__attribute__((noinline)) void walkSelf(uint32_t self, HeldThread* out, CopiedStack* copy) {
  static_assert(sizeof out->name >= 16, "a thread's comm is at most 16 bytes");
  out->hasName = prctl(PR_GET_NAME, out->name, 0, 0, 0) == 0;
  out->name[15] = '\0';
  out->count = 0;
  wf_machine_context ctx;
  if (wf_mach_machine_context(self, &ctx) == nullptr) return;
  uintptr_t low = 0;
  uintptr_t high = 0;
  const uintptr_t sp = static_cast<uintptr_t>(ctx.ss.rsp);
  if (copy != nullptr && platform::currentThreadStack(&low, &high) && sp >= low && sp < high &&
      high - sp <= kMaxCopiedStack) {
    // The stack pointer and the top are 8-byte aligned on every ABI here.
    const size_t words = (high - sp) / sizeof(uint64_t);
    copy->bytes.reset(new (std::nothrow) uint64_t[words]);
    if (copy->bytes) {
      copyOwnStack(copy->bytes.get(), reinterpret_cast<const uint64_t*>(sp), words);
      copy->size = words * sizeof(uint64_t);
      copy->context = ctx;
      return;
    }
  }
  out->count = kMaxLiveFrames;
  if (wf_mach_thread_backtrace(self, &ctx, out->addresses, &out->count) == nullptr) out->count = 0;
}

// The walk of a stack walkSelf copied, into `out` (whose name it set); the
// copy is let go.
void walkCopiedSelf(CopiedStack* copy, HeldThread* out) {
  if (!copy->bytes) return;
  WFStackMemory stack;
  stack.serveFrom(copy->context.ss.rsp, reinterpret_cast<const uint8_t*>(copy->bytes.get()), copy->size);
  out->count = kMaxLiveFrames;
  if (wf_mach_thread_backtrace_through(&copy->context, out->addresses, &out->count, &stack) == nullptr) {
    out->count = 0;
  }
  copy->bytes.reset();
  copy->size = 0;
}

// Holds another thread, walks it, reads its name, lets it go. False when it
// could not be held.
bool walkHeld(uint32_t port, HeldThread* out) {
  if (!WFCrashBeginThreadCapture(port)) return false;
  wf_machine_context ctx;
  out->count = kMaxLiveFrames;
  if (wf_mach_machine_context(port, &ctx) == nullptr ||
      wf_mach_thread_backtrace(port, &ctx, out->addresses, &out->count) == nullptr) {
    out->count = 0;
  }
  out->hasName = wf_mach_thread_name(port, out->name, sizeof(out->name));
  WFCrashEndThreadCapture(port);
  return true;
}

// ---- the all-thread snapshot ------------------------------------------------

// How long after the threads were asked their answers are awaited (as long
// as a hold waits for one thread). Each thread is sampled as it stood when
// asked, whenever it answers, and nobody waits on the game's thread, so this
// only bounds how long the collecting queue waits for a thread kept off the
// processor by a busy machine or blocking the signal; one that has not
// answered by then is left out, as one that cannot be held always was.
constexpr int64_t kSampleDeadlineMicros = 250000;

// Slot arrays of collected snapshots, kept for the next ones (at most two;
// ~4 KiB a thread).
struct SlotBlock {
  std::unique_ptr<WFThreadSample[]> slots;
  size_t capacity = 0;
};
std::mutex g_slotBlocksMutex;
std::vector<SlotBlock>* g_slotBlocks = new std::vector<SlotBlock>();

SlotBlock takeSlotBlock(size_t n) {
  {
    std::lock_guard<std::mutex> lock(g_slotBlocksMutex);
    for (size_t i = 0; i < g_slotBlocks->size(); ++i) {
      if ((*g_slotBlocks)[i].capacity >= n) {
        SlotBlock block = std::move((*g_slotBlocks)[i]);
        g_slotBlocks->erase(g_slotBlocks->begin() + static_cast<ptrdiff_t>(i));
        return block;
      }
    }
  }
  SlotBlock block;
  block.slots.reset(new WFThreadSample[n]);
  block.capacity = n;
  return block;
}

void giveSlotBlock(SlotBlock block) {
  if (!block.slots) return;
  try {
    std::lock_guard<std::mutex> lock(g_slotBlocksMutex);
    if (g_slotBlocks->size() < 2) g_slotBlocks->push_back(std::move(block));
  } catch (...) {
  }
}

}  // namespace

// Everything of one snapshot until it is collected: the threads asked, their
// slots (written by the threads themselves), the caller's own walk.
struct WFLiveThreadSnapshot {
  std::vector<uint32_t> tids;
  uint32_t self = 0;
  double captureTime = 0;
  int32_t tidType = 0;
  int64_t deadline = 0;
  std::unique_ptr<platform::SampleRequest[]> requests;
  SlotBlock block;
  WFThreadSample* slots = nullptr;
  std::vector<bool> walked;  // filled in place: the caller and held threads
  HeldThread selfWalk;
  CopiedStack selfStack;  // walked into selfWalk when collected
  bool collected = false;

  // Collects whatever is still out, so that no thread writes into a slot
  // that is gone or handed on.
  ~WFLiveThreadSnapshot() {
    if (!collected && requests) platform::awaitSamples(requests.get(), tids.size(), deadline);
    giveSlotBlock(std::move(block));
  }
};

namespace {

std::vector<uint32_t> threadList() {
  std::vector<uint32_t> tids(1024);
  for (;;) {
    int n = platform::listThreads(tids.data(), static_cast<int>(tids.size()));
    if (n < 0) return {};
    if (static_cast<size_t>(n) < tids.size()) {
      tids.resize(static_cast<size_t>(n));
      return tids;
    }
    tids.resize(tids.size() * 2);
  }
}

double nowMillis() { return static_cast<double>(WFUtility::currentTs()); }

}  // namespace

// ---- free functions -----------------------------------------------------------------

void wf_binaryImageCacheInvalidate() {
  g_binaryImageCacheDyldCount = 0xFFFFFFFFu;
  g_binaryImageCacheAll->reset();
}

namespace {

// The answers of wf_mach_is_signal_return by address, kept across reports:
// the same frames recur in every snapshot and each answer costs a system
// call. Code at an address changes only with a new mapping, which comes with
// a new image: its arrival bumps the generation and the answers are dropped.
std::atomic<uint64_t> g_imageGeneration{0};
// Never destroyed (made at load time, so no guard is taken on first use): a
// watcher thread may still look an address up while the process exits.
std::mutex g_trampolineMutex;
std::unordered_map<uint64_t, bool>& g_trampolineAnswers = *new std::unordered_map<uint64_t, bool>;
uint64_t g_trampolineGeneration = 0;
constexpr size_t kMaxTrampolineAnswers = 16384;

}  // namespace

void wf_dyld_image_added(const platform::ImageView&) {
  g_imageGeneration.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_lock(&g_binaryImageCacheMutex);
  wf_binaryImageCacheInvalidate();
  pthread_mutex_unlock(&g_binaryImageCacheMutex);
}

std::optional<std::vector<WFStackFrame>> WFThreadBacktraceSymbolicate(const uintptr_t* addresses, int32_t count) {
  return WFThreadBacktraceSymbolicate(addresses, count, WFAddressOrigin::kAsGiven);
}

namespace {

// Where each address is looked up (see WFAddressOrigin).
std::vector<uint64_t> lookupAddresses(const std::vector<uint64_t>& input, WFAddressOrigin origin) {
  std::vector<uint64_t> lookup(input);
  if (origin == WFAddressOrigin::kAsGiven) return lookup;
  bool exact = origin == WFAddressOrigin::kThreadWalk;
  ensureImageCallbackRegistered();
  // Never waited for: the holder may be a thread held by a capture, or the
  // crashing thread itself, crashed while it held it. Without it every
  // answer is asked afresh.
  std::unique_lock<std::mutex> lock(g_trampolineMutex, std::try_to_lock);
  const uint64_t generation = g_imageGeneration.load(std::memory_order_relaxed);
  if (lock && (generation != g_trampolineGeneration || g_trampolineAnswers.size() > kMaxTrampolineAnswers)) {
    g_trampolineAnswers.clear();
    g_trampolineGeneration = generation;
  }
  auto isSignalReturn = [&lock](uint64_t address) {
    if (!lock) return wf_mach_is_signal_return(address);
    auto [it, added] = g_trampolineAnswers.try_emplace(address, false);
    if (added) it->second = wf_mach_is_signal_return(address);
    return it->second;
  };
  for (uint64_t& address : lookup) {
    // The trampoline is the handler's return address, but it starts its
    // code: one byte back lies outside it. The entry after it is where the
    // signal interrupted the thread.
    const bool trampoline = address > 1 && isSignalReturn(address);
    if (!exact && !trampoline && address > 1) --address;
    exact = trampoline;
  }
  return lookup;
}

}  // namespace

std::optional<std::vector<WFStackFrame>> WFThreadBacktraceSymbolicate(const uintptr_t* addresses, int32_t count,
                                                                      WFAddressOrigin origin,
                                                                      WFSymbolLookupCache* cache) {
  if (addresses == nullptr || count <= 0) return std::nullopt;
  try {
    const std::vector<uint64_t> printed(addresses, addresses + count);
    const std::vector<uint64_t> input = lookupAddresses(printed, origin);
    std::vector<wf_address_symbol_info> infos(static_cast<size_t>(count));
    if (cache == nullptr) {
      wf_mach_backtrace_symbolicate(input.data(), infos.data(), static_cast<uint32_t>(count));
    } else {
      std::vector<uint64_t> misses;
      std::vector<size_t> missAt;
      for (size_t i = 0; i < input.size(); ++i) {
        auto it = cache->find(input[i]);
        if (it != cache->end()) {
          infos[i] = it->second;
        } else {
          misses.push_back(input[i]);
          missAt.push_back(i);
        }
      }
      if (!misses.empty()) {
        std::vector<wf_address_symbol_info> found(misses.size());
        wf_mach_backtrace_symbolicate(misses.data(), found.data(), static_cast<uint32_t>(misses.size()));
        for (size_t k = 0; k < misses.size(); ++k) {
          infos[missAt[k]] = found[k];
          cache->emplace(misses[k], found[k]);
        }
      }
    }
    std::vector<WFStackFrame> frames;
    frames.reserve(static_cast<size_t>(count));
    bool debug = WFConstants::isDebugLogEnabled();
    for (int32_t i = 0; i < count; ++i) {
      const uint64_t address = printed[static_cast<size_t>(i)];
      if (address == 1) continue;
      const wf_address_symbol_info& info = infos[static_cast<size_t>(i)];
      WFStackFrame f;
      f.setIndex(static_cast<uint8_t>(i % 256));
      f.setLoadAddress(address);
      if (info.found) {
        uint64_t base = info.imageBase;
        f.setBaseAddress(base);
        f.setOffset(address > base ? address - base : 0);
        std::string module = lastComponentOrUnknown(info.imagePath);
        if (module != "???" && !platform::isValidUTF8(module.data(), module.size())) module = "???";
        f.setModule(module);
        if (module != "???" && info.symbolName != nullptr && info.symbolName[0] != '\0' &&
            std::strcmp(info.symbolName, "<redacted>") != 0) {
          f.setSymbol(wf_model::format("%s + %lu", info.symbolName,
                                       static_cast<unsigned long>(address - info.symbolAddress)));
          if (info.symbolAddress > base) f.setOffset(info.symbolAddress - base);
        }
      } else {
        f.setModule(std::string("???"));
        f.setBaseAddress(0);
        f.setOffset(0);
      }
      if (debug) platform::NSLog("[Wrenfall][Debug] " + f.debugDescription());
      frames.push_back(std::move(f));
    }
    return frames;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void WFSetStackTraceForwarder(WFStackTraceForwarder forwarder) { g_stackTraceForwarder.store(forwarder); }

extern "C" bool getStackTrace(int32_t tid, char* buffer, uint64_t length) {
  if (buffer == nullptr || length == 0) return false;
  WFStackTraceForwarder forward = g_stackTraceForwarder.load();
  if (forward == nullptr) {
    buffer[0] = '\0';
    return false;
  }
  try {
    return forward(tid, buffer, length);
  } catch (...) {
    buffer[0] = '\0';
    return false;
  }
}

// ---- WFCrashReporter ----------------------------------------------------------------

WFCrashReporter& WFCrashReporter::sharedReporter() {
  static WFCrashReporter* reporter = [] {
    ensureImageCallbackRegistered();
    return new WFCrashReporter;
  }();
  return *reporter;
}

void WFCrashReporter::setCrashIncident(bool incident) {
  std::shared_ptr<WFCrashReporterDelegate> d;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    crashIncident_ = incident;
    if (!incident) return;
    d = delegate_;
  }
  if (d && d->respondsToDidCrashHappened()) d->didCrashHappened();
}

bool WFCrashReporter::hasCrashIncident() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return crashIncident_;
}

std::shared_ptr<WFCrashReporterDelegate> WFCrashReporter::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

void WFCrashReporter::setDelegate(std::shared_ptr<WFCrashReporterDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

void WFCrashReporter::sendLiveCrashReport() {
  std::shared_ptr<WFCrashReporterDelegate> d = delegate();
  if (d && d->respondsToWillSendCrashReport()) d->willSendCrashReport();
}

void WFCrashReporter::setHandlerHooks(HandlerHooks hooks) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_ = std::move(hooks);
}

bool WFCrashReporter::enableCrashReporter(WFError*) {
  // Everything a crash would otherwise do for the first time happens now:
  // the parking handler, the unwinder's first load (backtrace() loads
  // libgcc_s on its first call), the image rescan, the capture buffers.
  platform::installThreadSuspendHandler();
  void* warm[4];
  backtrace(warm, 4);
  ensureImageCallbackRegistered();
  platform::rescanLoadedImages();
  WFCrashThreadCapturePrepare();
  std::function<void(uint64_t)> install;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    install = hooks_.install;
  }
  if (install) install(kReporterHandlerMask);
  return true;
}

bool WFCrashReporter::disableCrashReporter(WFError*) {
  std::function<void(uint64_t)> uninstall;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uninstall = hooks_.uninstall;
  }
  if (uninstall) uninstall(kReporterHandlerMask);
  return false;
}

bool WFCrashReporter::detectiveCrashReporterRunning() {
  std::function<void()> check;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    check = hooks_.check;
  }
  if (check) check();
  return false;
}

std::optional<std::vector<std::string>> WFCrashReporter::callStackSymbolExcludeFilter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return excludeFilter_;
}

void WFCrashReporter::setCallStackSymbolExcludeFilter(const std::optional<std::vector<std::string>>& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  excludeFilter_ = filter;
}

std::optional<std::string> WFCrashReporter::accidentShouldIgnoredAccordingCallStackSymbols(
    const std::optional<std::vector<std::string>>& callStackSymbols) const {
  std::optional<std::vector<std::string>> filter = callStackSymbolExcludeFilter();
  if (!filter || filter->empty() || !callStackSymbols || callStackSymbols->empty()) return std::nullopt;
  for (const std::string& line : *callStackSymbols) {
    for (const std::string& entry : *filter) {
      if (line.find(" " + entry + " ") != std::string::npos) return entry;
    }
  }
  return std::nullopt;
}

void WFCrashReporter::setConfigSource(ConfigSource source) { g_configSource.store(source); }

std::optional<std::vector<uint64_t>> WFCrashReporter::mainThreadCallStackReturnAddresses() {
  return threadCallStackReturnAddresses(platform::mainThreadId());
}

std::optional<std::vector<uint64_t>> WFCrashReporter::threadCallStackReturnAddresses(uint32_t tid) {
  if (tid == 0 || wf_mach_thread_self() == tid || !platform::threadExists(tid)) return std::nullopt;
  HeldThread held;
  if (!walkHeld(tid, &held) || held.count == 0) return std::nullopt;
  return std::vector<uint64_t>(held.addresses, held.addresses + held.count);
}

std::shared_ptr<WFCrashReportModel> WFCrashReporter::mainThreadCallStackSymbols() {
  uint32_t mainTid = platform::mainThreadId();
  if (wf_mach_thread_self() == mainTid || !platform::threadExists(mainTid)) return nullptr;
  HeldThread held;
  if (!walkHeld(mainTid, &held)) return nullptr;
  try {
    auto thread = std::make_shared<WFThreadInfo>();
    thread->setIndex(0);
    thread->setName(held.hasName ? std::string(held.name) : std::string());
    std::set<std::string> modules;
    if (held.count > 0) {
      std::vector<uintptr_t> addresses(held.addresses, held.addresses + held.count);
      if (auto frames = WFThreadBacktraceSymbolicate(addresses.data(), static_cast<int32_t>(addresses.size()),
                                                     WFAddressOrigin::kThreadWalk)) {
        for (const WFStackFrame& f : *frames) {
          if (f.module()) modules.insert(*f.module());
        }
        thread->setStackFrames(std::move(*frames));
      }
    }
    auto model = std::make_shared<WFCrashReportModel>();
    model->setCrashedTime(nowMillis());
    model->setThreadList({thread});
    model->setImageList(wf_binaryImagesFilteredByModules(modules));
    return model;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<WFLiveThreadSnapshot> WFCrashReporter::beginAllThreadCallStackCapture() {
  try {
    auto snapshot = std::make_shared<WFLiveThreadSnapshot>();
    snapshot->tids = threadList();
    const size_t n = snapshot->tids.size();
    if (n == 0) return nullptr;
    snapshot->self = wf_mach_thread_self();
    snapshot->captureTime = nowMillis();
    snapshot->tidType = currentTidType();
    snapshot->requests.reset(new platform::SampleRequest[n]);
    snapshot->block = takeSlotBlock(n);
    snapshot->slots = snapshot->block.slots.get();
    snapshot->walked.assign(n, false);
    for (size_t i = 0; i < n; ++i) {
      platform::SampleRequest& q = snapshot->requests[i];
      q.tid = snapshot->tids[i] == snapshot->self ? 0 : snapshot->tids[i];  // 0: not asked
      q.slot = &snapshot->slots[i];
    }
    platform::requestSamples(snapshot->requests.get(), n, &WFSampleOwnStack);
    snapshot->deadline = platform::monotonicMicrosNow() + kSampleDeadlineMicros;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t port = snapshot->tids[i];
      if (port == snapshot->self) {
        walkSelf(port, &snapshot->selfWalk, &snapshot->selfStack);
        snapshot->walked[i] = true;
        continue;
      }
      // Held by another capturer at this moment (the stuck monitor): walked
      // where that hold keeps it.
      if (snapshot->requests[i].result != platform::SuspendResult::Refused || !platform::isThreadSuspended(port)) {
        continue;
      }
      HeldThread held;
      if (!walkHeld(port, &held)) continue;
      WFThreadSample& slot = snapshot->slots[i];
      std::memcpy(slot.addresses, held.addresses, sizeof(uint64_t) * held.count);
      slot.count = held.count;
      slot.hasName = held.hasName;
      std::strncpy(slot.name, held.name, sizeof slot.name - 1);
      slot.name[sizeof slot.name - 1] = '\0';
      snapshot->walked[i] = true;
    }
    return snapshot;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<WFCrashReportModel> WFCrashReporter::finishAllThreadCallStackCapture(
    const std::shared_ptr<WFLiveThreadSnapshot>& snapshot) {
  if (!snapshot) return nullptr;
  try {
    WFLiveThreadSnapshot& s = *snapshot;
    const size_t n = s.tids.size();
    if (!s.collected) {
      platform::awaitSamples(s.requests.get(), n, s.deadline);
      walkCopiedSelf(&s.selfStack, &s.selfWalk);
      s.collected = true;
      for (size_t i = 0; i < n; ++i) {
        if (s.requests[i].result == platform::SuspendResult::Suspended) s.walked[i] = true;
      }
    }
    std::vector<std::shared_ptr<WFThreadInfo>> threads;
    threads.reserve(n);
    for (size_t p = 0; p < n; ++p) {
      if (!s.walked[p]) continue;
      const uint32_t port = s.tids[p];
      const uint64_t* addresses;
      uint32_t count;
      std::string name;
      if (port == s.self) {
        addresses = s.selfWalk.addresses;
        count = s.selfWalk.count;
        if (s.selfWalk.hasName) name = s.selfWalk.name;
      } else {
        const WFThreadSample& slot = s.slots[p];
        addresses = slot.addresses;
        count = slot.count;
        // The name as it is now, read off the game's thread: a pooled
        // worker carries the name of the queue whose work it runs, which it
        // may not have had at the moment it was asked. The name it gave
        // itself then serves when it is gone.
        char current[256];
        if (wf_mach_thread_name(port, current, sizeof current)) {
          name = current;
        } else if (slot.hasName) {
          name = slot.name;
        }
      }
      auto thread = std::make_shared<WFThreadInfo>();
      thread->setIndex(static_cast<uint8_t>(p % 256));
      if (s.tidType == 2) {
        thread->setThreadId(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(port))));
      } else if (s.tidType == 1) {
        thread->setThreadId(MachPortToTID(port));
      }
      thread->setHighLightThread(port == s.self);
      std::vector<uint64_t> kept;
      kept.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        if (addresses[i] != 1) kept.push_back(addresses[i]);
      }
      if (!kept.empty()) thread->setBacktraceAddress(std::move(kept));
      thread->setName(std::move(name));
      threads.push_back(std::move(thread));
    }
    if (threads.empty()) return nullptr;
    auto model = std::make_shared<WFCrashReportModel>();
    model->setCrashedTime(s.captureTime);
    model->setThreadList(threads);
    return model;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<WFCrashReportModel> WFCrashReporter::allThreadCallStackRawCapture() {
  return finishAllThreadCallStackCapture(beginAllThreadCallStackCapture());
}

std::shared_ptr<WFCrashReportModel> WFCrashReporter::symbolicateAllThreadCallStackReport(
    const std::shared_ptr<WFCrashReportModel>& raw) {
  if (!raw) return nullptr;
  std::vector<std::shared_ptr<WFThreadInfo>> input = raw->threads();
  if (input.empty()) return nullptr;
  try {
    std::vector<std::shared_ptr<WFThreadInfo>> output;
    std::set<std::string> modules;
    WFSymbolLookupCache symbols;
    for (const auto& t : input) {
      if (!t) continue;
      auto thread = std::make_shared<WFThreadInfo>();
      thread->setIndex(t->index());
      thread->setThreadId(t->threadId());
      thread->setName(t->name());
      thread->setHighLightThread(t->isHighLightedThread());
      const auto& addresses = t->backtraceAddress();
      if (addresses && !addresses->empty()) {
        size_t n = addresses->size() < kMaxLiveFrames ? addresses->size() : kMaxLiveFrames;
        std::vector<uintptr_t> input(addresses->begin(), addresses->begin() + static_cast<ptrdiff_t>(n));
        auto frames = WFThreadBacktraceSymbolicate(input.data(), static_cast<int32_t>(n), WFAddressOrigin::kThreadWalk,
                                                   &symbols);
        if (frames && !frames->empty()) {
          for (const WFStackFrame& f : *frames) {
            if (f.module()) modules.insert(*f.module());
          }
          thread->setStackFrames(std::move(*frames));
        }
      }
      output.push_back(std::move(thread));
    }
    auto model = std::make_shared<WFCrashReportModel>();
    model->setCrashedTime(raw->crashedTime());
    model->setThreadList(output);
    model->setImageList(wf_binaryImagesFilteredByModules(modules));
    return model;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<WFCrashReportModel> WFCrashReporter::allThreadCallStackSymbols() {
  std::shared_ptr<WFCrashReportModel> raw = allThreadCallStackRawCapture();
  if (!raw) return nullptr;
  return symbolicateAllThreadCallStackReport(raw);
}

std::shared_ptr<const std::vector<WFBinImage>> WFCrashReporter::wf_allBinaryImagesSnapshot() {
  ensureImageCallbackRegistered();
  // Images loaded since the last look drop the cache through the callback.
  platform::rescanLoadedImages();
  uint32_t n = static_cast<uint32_t>(platform::loadedImageCount());
  pthread_mutex_lock(&g_binaryImageCacheMutex);
  if (*g_binaryImageCacheAll && g_binaryImageCacheDyldCount == n) {
    auto cached = *g_binaryImageCacheAll;
    pthread_mutex_unlock(&g_binaryImageCacheMutex);
    return cached;
  }
  pthread_mutex_unlock(&g_binaryImageCacheMutex);

  platform::NSLogf("[Wrenfall][Info] Load %u binary images", n);
  auto list = std::make_shared<std::vector<WFBinImage>>();
  try {
    std::vector<wf_binary_image_info> records;
    if (n > 0 && readImageRecords(&records)) {
      list->reserve(records.size());
      for (const wf_binary_image_info& r : records) {
        WFBinImage img;
        img.setName(textOrEmpty(r.name));
        img.setUuid(textOrEmpty(r.uuid));
        img.setArch(textOrEmpty(r.arch));
        img.setBaseAddress(r.base);
        img.setEndAddress(r.base + r.size);
        list->push_back(std::move(img));
      }
    }
  } catch (const std::exception&) {
    list->clear();
  }

  pthread_mutex_lock(&g_binaryImageCacheMutex);
  if (!*g_binaryImageCacheAll || g_binaryImageCacheDyldCount != n) {
    *g_binaryImageCacheAll = list;
    g_binaryImageCacheDyldCount = n;
  }
  auto cached = *g_binaryImageCacheAll;
  pthread_mutex_unlock(&g_binaryImageCacheMutex);
  return cached;
}

std::vector<WFBinImage> WFCrashReporter::wf_binaryImagesFilteredByModules(const std::set<std::string>& modules) {
  std::vector<WFBinImage> out;
  if (modules.empty()) return out;
  auto all = wf_allBinaryImagesSnapshot();
  for (const WFBinImage& img : *all) {
    if (modules.count(img.name()) != 0) out.push_back(img);
  }
  return out;
}

std::vector<WFBinImage> WFCrashReporter::wf_binaryImagesFilteredByModules(const std::vector<std::string>& modules) {
  return wf_binaryImagesFilteredByModules(std::set<std::string>(modules.begin(), modules.end()));
}

std::string WFCrashReporter::cstringToNSString(const char* text, const std::optional<std::string>& defaultValue) {
  if (text != nullptr && platform::isValidUTF8(text, std::strlen(text))) return std::string(text);
  return defaultValue.value_or(std::string());
}

std::string WFCrashReporter::formatAddress(uint64_t address) { return WFBinImage::formatAddress(address); }

uint64_t WFCrashReporter::hexStringToUnsignedLongLong(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    if (value > (UINT64_MAX >> 4)) overflow = true;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return overflow ? UINT64_MAX : value;
}

std::string WFCrashReporter::frameWithIndex(int32_t index, const std::optional<std::string>& module,
                                            uint64_t loadAddress, uint64_t baseAddress) {
  std::string line = wf_model::format("%-2d", index);
  if (module) {
    line += " " + *module;
    size_t characters = 0;
    for (unsigned char c : *module) {
      if ((c & 0xC0) != 0x80) ++characters;
    }
    if (characters < 30) line.append(30 - characters, ' ');
  } else {
    line += wf_model::format("%-30s", " ");
  }
  line += wf_model::format(" %#018llx ", static_cast<unsigned long long>(loadAddress));
  line += wf_model::format("%#018llx ", static_cast<unsigned long long>(baseAddress));
  line += wf_model::format("+ %llu", static_cast<unsigned long long>(loadAddress - baseAddress));
  return line;
}

std::optional<std::vector<std::string>> WFCrashReporter::stackFormat(const WFValue& addresses,
                                                                      std::vector<std::string>* modules) {
  if (!addresses.is_array() || addresses.empty()) return std::nullopt;
  try {
    std::vector<std::string> lines;
    int32_t position = 0;
    for (const WFValue& element : addresses) {
      uint64_t address = 0;
      if (element.is_number_unsigned()) {
        address = element.get<uint64_t>();
      } else if (element.is_number_integer()) {
        address = static_cast<uint64_t>(element.get<int64_t>());
      } else if (element.is_number_float()) {
        double d = element.get<double>();
        address = d > 0 && d < 18446744073709551615.0 ? static_cast<uint64_t>(d) : 0;
      } else if (element.is_string()) {
        address = hexStringToUnsignedLongLong(element.get<std::string>());
      }
      wf_address_symbol_info info;
      wf_mach_backtrace_symbolicate(&address, &info, 1);
      if (info.found && info.imagePath != nullptr && info.imagePath[0] != '\0') {
        std::string module = lastComponentOrUnknown(info.imagePath);
        if (!platform::isValidUTF8(module.data(), module.size())) module = "???";
        if (modules != nullptr) modules->push_back(module);
        lines.push_back(frameWithIndex(position, module, address, info.imageBase));
      } else {
        lines.push_back(frameWithIndex(position, std::string("???"), address, 0));
      }
      ++position;
    }
    return lines;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<WFPBAppInfo>> WFCrashReporter::reportBinImagesForWFPBAppInfoWithModuleFilterArray(
    const std::optional<std::vector<std::string>>& modules) {
  if (!modules) return std::vector<WFPBAppInfo>();
  try {
    std::vector<wf_binary_image_info> records;
    if (!readImageRecords(&records)) return std::nullopt;
    std::set<std::string> wanted(modules->begin(), modules->end());
    std::vector<WFPBAppInfo> out;
    for (const wf_binary_image_info& r : records) {
      if (wanted.count(textOrEmpty(r.name)) == 0) continue;
      out.push_back(WFAppInfoForImage(WFBinImageFromRecord(r), WFAppInfoBaseFormat::Pointer,
                                      WFAppInfoSystemFlag::Omitted));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void WFCrashReporter::reportBinImagesForWFPBAppInfoWithIter(const std::function<void(const std::string&)>& iter) {
  if (!iter) return;
  try {
    std::vector<wf_binary_image_info> records;
    if (!readImageRecords(&records)) return;
    for (const wf_binary_image_info& r : records) {
      iter(wf_model::format("%s %s %s %p %s\n", r.name ? r.name : "", r.uuid ? r.uuid : "", r.arch ? r.arch : "",
                            reinterpret_cast<void*>(r.base), formatAddress(r.base + r.size).c_str()));
    }
  } catch (const std::exception&) {
  }
}
