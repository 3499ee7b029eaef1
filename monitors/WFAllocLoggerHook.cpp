// Runs inside every allocation of the process: no allocation, no lock of the
// SDK, no stdio, no logging, and nothing that could re-enter the allocator.
#include "monitors/WFAllocLoggerHook.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "foundation/tessellite/TesselLiteCyclicArraryWriter.h"

// The size threshold the strategy sets (core/WFStrategyHandler.h).
extern std::atomic<uint64_t> wf_allocLoggerSizeThresholdValue;
// The stack pointer the process started with (the dynamic loader's).
extern "C" void* __libc_stack_end;

namespace {

using malloc_fn = void* (*)(size_t);
using calloc_fn = void* (*)(size_t, size_t);
using realloc_fn = void* (*)(void*, size_t);
using free_fn = void (*)(void*);

std::atomic<malloc_fn> g_malloc{nullptr};
std::atomic<calloc_fn> g_calloc{nullptr};
std::atomic<realloc_fn> g_realloc{nullptr};
std::atomic<free_fn> g_free{nullptr};
std::atomic<malloc_logger_t> g_malloc_logger{nullptr};

std::atomic<malloc_logger_t> g_previous{nullptr};
// True while an event below the size threshold, and any free, needs nothing
// but the original: no logger, or our own hook with nothing behind it (it
// records only allocations at or above the threshold). The rebound entries
// test this one word instead of calling into the hook, so the common small
// allocation pays two loads and a compare. Kept in step by the setters of the
// logger and of the previous logger.
std::atomic<bool> g_plain{true};
std::atomic<tessellite::TesselLiteCyclicArraryWriter*> g_writer{nullptr};
std::atomic<bool> g_started{false};
std::atomic<uint64_t> g_beginMs{0};

constexpr uint64_t kIgnoreBit = 1ull << 32;
constexpr unsigned kWalkFrames = 48;
constexpr unsigned kKeptFrames = 32;
constexpr unsigned kBusySlots = 256;
// A thread's stack is never taken to be larger than this.
constexpr uintptr_t kMaxStack = uintptr_t{1} << 30;

// The threads whose ignore flag is set: those inside the recorder or the
// forwarding to the previous logger, by system thread id. A fixed table, not
// TLS: initial-exec TLS would make the plug-in's whole TLS block static, and
// a library opened with dlopen may then fail to load; a dynamic TLS block is
// allocated on first use, from inside the allocator.
std::atomic<uint32_t> g_busy[kBusySlots];

uint32_t selfTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool ignoring(uint32_t tid) {
  for (const std::atomic<uint32_t>& slot : g_busy) {
    if (slot.load(std::memory_order_relaxed) == tid) return true;
  }
  return false;
}

// False when the table is full (the event is then not recorded).
bool setIgnore(uint32_t tid, bool ignore) {
  const uint32_t want = ignore ? 0 : tid;
  const uint32_t put = ignore ? tid : 0;
  for (unsigned i = 0; i < kBusySlots; ++i) {
    std::atomic<uint32_t>& slot = g_busy[(tid + i) % kBusySlots];
    uint32_t expected = want;
    if (slot.load(std::memory_order_relaxed) == want && slot.compare_exchange_strong(expected, put)) return true;
  }
  return !ignore;
}

// The part of the calling thread's stack above `sp`, all of it mapped: the
// alternate signal stack when we run on it, else up to the thread's control
// block (which the C library puts at the top of every thread's stack), or,
// on the main thread, up to the stack pointer the process started with.
bool stackBounds(uint32_t tid, uintptr_t sp, uintptr_t* low, uintptr_t* high) {
  stack_t alt;
  if (sigaltstack(nullptr, &alt) == 0 && (alt.ss_flags & SS_ONSTACK) != 0) {
    *low = reinterpret_cast<uintptr_t>(alt.ss_sp);
    *high = *low + alt.ss_size;
  } else if (static_cast<pid_t>(tid) == getpid()) {
    *low = sp;
    *high = reinterpret_cast<uintptr_t>(__libc_stack_end);
  } else {
    *low = sp;
    *high = static_cast<uintptr_t>(pthread_self());
  }
  return sp >= *low && sp < *high && *high - sp <= kMaxStack;
}

// Return addresses of the frame-pointer chain from this frame outwards. The
// walk stays inside the stack and ends at a misaligned or non-increasing
// frame.
__attribute__((noinline)) unsigned walk(uint32_t tid, uint64_t* out, unsigned capacity) {
  auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t low, high;
  if (!stackBounds(tid, fp, &low, &high)) return 0;
  unsigned n = 0;
  // The first return address leads into the recording routine (frame 0 of
  // the walk it asked for), which is dropped; the records begin with the
  // return address into its caller.
  for (unsigned depth = 0; depth <= kWalkFrames && n < capacity; ++depth) {
    if (fp < low || fp > high - 2 * sizeof(uintptr_t) || (fp & (sizeof(uintptr_t) - 1)) != 0) break;
    const auto* frame = reinterpret_cast<const uintptr_t*>(fp);
    const uintptr_t next = frame[0];
    const uintptr_t ret = frame[1];
    if (ret == 0) break;
    if (depth > 0) out[n++] = ret;
    if (next <= fp) break;
    fp = next;
  }
  return n;
}

__attribute__((noinline)) void record(uint32_t type, uintptr_t arg2, uintptr_t arg3, uintptr_t result) {
  if (!g_started.load(std::memory_order_acquire)) return;
  tessellite::TesselLiteCyclicArraryWriter* writer = g_writer.load(std::memory_order_acquire);
  if (writer == nullptr || !writer->openSuccessfully()) return;
  if ((type & (WF_ALLOC_TYPE_ALLOC | WF_ALLOC_TYPE_VM_ALLOCATE)) == 0) return;
  if (result == 0 || result == ~static_cast<uintptr_t>(0)) return;
  uint64_t size;
  if ((type & WF_ALLOC_TYPE_ALLOC) && (type & WF_ALLOC_TYPE_DEALLOC)) {
    if (arg2 == result) return;  // resized in place
    size = arg3;
  } else {
    size = arg2;
  }
  if (size < wf_allocLoggerSizeThresholdValue.load(std::memory_order_relaxed)) return;
  const uint32_t tid = selfTid();
  if (ignoring(tid) || !setIgnore(tid, true)) return;

  if (void* slot = writer->next()) {
    WFAllocRecord r;
    std::memset(&r, 0, sizeof r);
    r.elapsedMs = static_cast<uint32_t>(wf_alloc_logger_now_ms() - g_beginMs.load(std::memory_order_relaxed));
    r.size = static_cast<uint32_t>(size);
    r.type = type;
    walk(tid, r.frames, kKeptFrames);
    std::memcpy(slot, &r, sizeof r);
  }
  setIgnore(tid, false);
}

// The hook's work. Small events leave after a few loads: a free, or recording
// not started, never reaches the recorder.
inline void hookBody(uint32_t type, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3, uintptr_t result,
                     uint32_t numHotFramesToSkip) {
  if ((type & (WF_ALLOC_TYPE_VM_ALLOCATE | WF_ALLOC_TYPE_VM_DEALLOCATE | WF_ALLOC_TYPE_MAPPED_FILE_OR_SHARED_MEM)) == 0 &&
      (type & WF_ALLOC_TYPE_ALLOC) != 0 && g_started.load(std::memory_order_relaxed) &&
      ((type & WF_ALLOC_TYPE_DEALLOC) ? arg3 : arg2) >= wf_allocLoggerSizeThresholdValue.load(std::memory_order_relaxed)) {
    record(type, arg2, arg3, result);
  }
  malloc_logger_t previous = g_previous.load(std::memory_order_acquire);
  if (previous == nullptr) return;
  const uint32_t tid = selfTid();
  if (ignoring(tid) || !setIgnore(tid, true)) {
    previous(type, arg1, arg2, arg3, result, numHotFramesToSkip);
    return;
  }
  previous(type, arg1, arg2, arg3, result, numHotFramesToSkip);
  setIgnore(tid, false);
}

// Two setters racing each other may each compute from the other's old value:
// whoever stores last checks that what it computed from still holds.
void refreshPlain() {
  for (;;) {
    const malloc_logger_t logger = g_malloc_logger.load();
    const malloc_logger_t previous = g_previous.load();
    g_plain.store(logger == nullptr || (logger == &wf_alloc_logger_hook && previous == nullptr));
    if (g_malloc_logger.load() == logger && g_previous.load() == previous) return;
  }
}

// The entries' common path runs also where no instrumented code may: a
// sanitizer's runtime calls the C library (whose allocator slots point here)
// while it sets up a new thread, before that thread's own state exists, so
// the path is kept out of the thread sanitizer's instrumentation and reads
// its words by plain atomic loads, not through the (instrumented, at -O0
// never inlined) members of std::atomic.
#define WF_ENTRY_PATH __attribute__((no_sanitize("thread")))

template <typename T>
WF_ENTRY_PATH __attribute__((always_inline)) inline T relaxedLoad(const std::atomic<T>& word) {
  static_assert(sizeof(std::atomic<T>) == sizeof(T) && std::atomic<T>::is_always_lock_free);
  return __atomic_load_n(reinterpret_cast<const T*>(&word), __ATOMIC_RELAXED);
}

// An allocation of `size` bytes that the logger need not see.
WF_ENTRY_PATH __attribute__((always_inline)) inline bool passesUnseen(uint64_t size) {
  return relaxedLoad(g_plain) && size < relaxedLoad(wf_allocLoggerSizeThresholdValue);
}

__attribute__((noinline)) void offer(uint32_t type, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3,
                                     uintptr_t result) {
  malloc_logger_t logger = g_malloc_logger.load(std::memory_order_acquire);
  // Our own hook is called directly, so that its fast path is inlined here.
  if (logger == &wf_alloc_logger_hook) {
    hookBody(type, arg1, arg2, arg3, result, 0);
  } else if (logger != nullptr) {
    logger(type, arg1, arg2, arg3, result, 0);
  }
}

// The entries' paths for events that a logger sees: the original first,
// then the logger (a free: the logger first, while the address is valid).
__attribute__((noinline)) void* mallocSeen(size_t size) {
  void* p = g_malloc.load(std::memory_order_relaxed)(size);
  offer(WF_ALLOC_TYPE_ALLOC, 0, size, 0, reinterpret_cast<uintptr_t>(p));
  return p;
}

__attribute__((noinline)) void* callocSeen(size_t count, size_t size) {
  void* p = g_calloc.load(std::memory_order_relaxed)(count, size);
  offer(WF_ALLOC_TYPE_ALLOC, 0, count * size, 0, reinterpret_cast<uintptr_t>(p));
  return p;
}

__attribute__((noinline)) void* reallocSeen(void* old, size_t size) {
  void* p = g_realloc.load(std::memory_order_relaxed)(old, size);
  offer(WF_ALLOC_TYPE_ALLOC | WF_ALLOC_TYPE_DEALLOC, 0, reinterpret_cast<uintptr_t>(old), size,
        reinterpret_cast<uintptr_t>(p));
  return p;
}

__attribute__((noinline)) void freeSeen(void* p) {
  offer(WF_ALLOC_TYPE_DEALLOC, 0, reinterpret_cast<uintptr_t>(p), 0, 0);
  g_free.load(std::memory_order_relaxed)(p);
}

}  // namespace

// ---- rebound allocator entries ----------------------------------------------

extern "C" {

// The common case decides before the call and hands over to the original
// as a tail call: the original returns straight to the caller, and the
// entry costs a frame, two loads and a compare. The other events take the
// out-of-line path (its frame sits where the entry's was, so the recorded
// stack still begins at the allocating function).
WF_ENTRY_PATH void* wf_rebound_malloc(size_t size) {
  if (__builtin_expect(passesUnseen(size), 1)) return relaxedLoad(g_malloc)(size);
  return mallocSeen(size);
}

WF_ENTRY_PATH void* wf_rebound_calloc(size_t count, size_t size) {
  // An overflowing product gives a null result, which is never recorded.
  if (__builtin_expect(passesUnseen(count * size), 1)) return relaxedLoad(g_calloc)(count, size);
  return callocSeen(count, size);
}

WF_ENTRY_PATH void* wf_rebound_realloc(void* old, size_t size) {
  if (__builtin_expect(passesUnseen(size), 1)) return relaxedLoad(g_realloc)(old, size);
  return reallocSeen(old, size);
}

WF_ENTRY_PATH void wf_rebound_free(void* p) {
  if (__builtin_expect(relaxedLoad(g_plain), 1)) return relaxedLoad(g_free)(p);
  freeSeen(p);
}

void wf_alloc_hook_set_originals(void* (*mallocFn)(size_t), void* (*callocFn)(size_t, size_t),
                                 void* (*reallocFn)(void*, size_t), void (*freeFn)(void*)) {
  g_malloc.store(mallocFn);
  g_calloc.store(callocFn);
  g_realloc.store(reallocFn);
  g_free.store(freeFn);
}

malloc_logger_t wf_exchange_malloc_logger(malloc_logger_t logger) {
  const malloc_logger_t previous = g_malloc_logger.exchange(logger);
  refreshPlain();
  return previous;
}

malloc_logger_t wf_current_malloc_logger(void) { return g_malloc_logger.load(); }

void wf_alloc_logger_hook(uint32_t type, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3, uintptr_t result,
                          uint32_t numHotFramesToSkip) {
  hookBody(type, arg1, arg2, arg3, result, numHotFramesToSkip);
}

void wf_alloc_logger_set_previous(malloc_logger_t previous) {
  g_previous.store(previous);
  refreshPlain();
}

void wf_alloc_logger_set_writer(tessellite::TesselLiteCyclicArraryWriter* writer) { g_writer.store(writer); }

tessellite::TesselLiteCyclicArraryWriter* wf_alloc_logger_writer(void) { return g_writer.load(); }

void wf_alloc_logger_set_started(bool started) { g_started.store(started); }

bool wf_alloc_logger_started(void) { return g_started.load(); }

void wf_alloc_logger_set_begin_ms(uint64_t beginMs) { g_beginMs.store(beginMs); }

void wf_logger_internal_init(void) {}

uint64_t wf_current_thread_info_for_logging(void) {
  const uint32_t tid = selfTid();
  return tid | (ignoring(tid) ? kIgnoreBit : 0);
}

void wf_set_curr_thread_ignore_logging(bool ignore) {
  const uint32_t tid = selfTid();
  if (ignore == ignoring(tid)) return;
  setIgnore(tid, ignore);
}

}  // extern "C"

uint64_t wf_alloc_logger_now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}
