#include "crash/WFSignalAltStack.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/threads.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

enum State : int { kPending = 0, kInstalled = 1, kHadOwn = 2, kFailed = 3 };

constexpr uint64_t kMagic = 0x57465354414b4131ull;  // tags our requests' payload

// One prepared stack and the thread it was offered to. The signal handler
// reaches it through the request's value, so it lives until the thread is
// known to be done with it (answered without taking it, or ended).
//
// The handler runs on another thread than the one that filled the slot, and
// a queued signal orders nothing by itself: `magic` is stored with release
// after every other field and is the handler's first (acquire) read, so the
// handler sees the slot whole. Its answer in `state` (release) orders its
// reads before the requester's later unmap.
struct Slot {
  std::atomic<uint64_t> magic{0};
  std::atomic<uint32_t> tid{0};
  uint64_t startTime = 0;
  void* mapping = nullptr;  // guard page, then the stack
  size_t mappingLength = 0;
  std::atomic<int> state{kPending};

  void publish() { magic.store(kMagic, std::memory_order_release); }
};
// The handler touches these; a lock inside an atomic would not be signal-safe.
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

std::mutex& tableMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<Slot*>& table() {
  static auto* t = new std::vector<Slot*>;
  return *t;
}

size_t pageSize() {
  long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

bool mapStack(Slot* slot) {
  const size_t guard = pageSize();
  const size_t length = kWFAltStackSize + guard;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (p == MAP_FAILED) return false;
  // An overflow of the handler itself then faults instead of writing over
  // whatever lies below.
  ::mprotect(p, guard, PROT_NONE);
  slot->mapping = p;
  slot->mappingLength = length;
  return true;
}

void unmapStack(Slot* slot) {
  if (slot->mapping != nullptr) ::munmap(slot->mapping, slot->mappingLength);
  slot->mapping = nullptr;
}

void* stackBase(Slot* slot) { return static_cast<char*>(slot->mapping) + pageSize(); }

// Installs the slot's stack for the calling thread unless it has one.
// Async-signal-safe.
int installFromSlot(Slot* slot) {
  stack_t old;
  if (::sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE) == 0) return kHadOwn;
  stack_t ss;
  ss.ss_sp = stackBase(slot);
  ss.ss_size = kWFAltStackSize;
  ss.ss_flags = 0;
  return ::sigaltstack(&ss, nullptr) == 0 ? kInstalled : kFailed;
}

void requestHandler(int, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Only our own requests carry a slot; anything else sent on this signal
  // is ignored.
  if (info != nullptr && context != nullptr && info->si_code == SI_QUEUE && info->si_pid == ::getpid()) {
    auto* slot = static_cast<Slot*>(info->si_value.sival_ptr);
    if (slot != nullptr && slot->magic.load(std::memory_order_acquire) == kMagic &&
        slot->tid.load(std::memory_order_relaxed) == static_cast<uint32_t>(::syscall(SYS_gettid)) &&
        slot->state.load(std::memory_order_acquire) == kPending) {
      // The return from this handler restores the alternate stack saved in
      // the context at delivery, so the new stack goes into the context: a
      // sigaltstack call alone would be undone on return. It is made as
      // well, for a handler that runs after the signal has returned (the
      // thread sanitizer defers handlers and passes a copy of the context);
      // there the live setting is the one that counts.
      auto* uc = static_cast<ucontext_t*>(context);
      stack_t live;
      const bool liveDisabled = ::sigaltstack(nullptr, &live) != 0 || (live.ss_flags & SS_DISABLE) != 0;
      int state = kHadOwn;
      if ((uc->uc_stack.ss_flags & SS_DISABLE) != 0 && liveDisabled) {
        stack_t ss;
        ss.ss_sp = stackBase(slot);
        ss.ss_size = kWFAltStackSize;
        ss.ss_flags = 0;
        ::sigaltstack(&ss, nullptr);
        uc->uc_stack = ss;
        state = kInstalled;
      }
      slot->state.store(state, std::memory_order_release);
    }
  }
  errno = savedErrno;
}

bool installRequestHandler() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = &requestHandler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: a thread asked in the middle of a read goes on reading.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ok = ::sigaction(WFSignalAltStackSignal(), &action, nullptr) == 0;
  });
  return ok;
}

// Field 22 of /proc/self/task/<tid>/stat: the thread's start time in clock
// ticks, which tells a thread from a later one that got its id. 0 when the
// thread is gone.
uint64_t threadStartTime(uint32_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buffer[n] = '\0';
  // The name (field 2) may hold blanks and parentheses: count from the last ')'.
  char* p = std::strrchr(buffer, ')');
  if (p == nullptr) return 0;
  int field = 2;
  for (; *p != '\0' && field < 22; ++p) {
    if (*p == ' ') ++field;
  }
  return std::strtoull(p, nullptr, 10);
}

Slot* findSlot(uint32_t tid) {
  for (Slot* s : table()) {
    if (s->tid.load(std::memory_order_relaxed) == tid) return s;
  }
  return nullptr;
}

void dropSlot(Slot* slot) {
  auto& t = table();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == slot) {
      t[i] = t.back();
      t.pop_back();
      break;
    }
  }
  unmapStack(slot);
  // A request for it can no longer be answered (its thread is gone).
  slot->magic.store(0, std::memory_order_relaxed);
  delete slot;
}

// Forgets threads that ended; their stacks are no longer in use. With
// `verifyStartTimes`, a live id whose thread started at another time (the
// id was reused) counts as ended too: one /proc read per thread.
void pruneEnded(const std::vector<uint32_t>& live, bool verifyStartTimes) {
  auto& t = table();
  for (size_t i = 0; i < t.size();) {
    Slot* s = t[i];
    bool alive = false;
    const uint32_t slotTid = s->tid.load(std::memory_order_relaxed);
    for (uint32_t tid : live) {
      if (tid == slotTid) {
        alive = true;
        break;
      }
    }
    // A start time that cannot be read (the thread is ending) keeps the
    // slot: only a thread known to be gone or replaced gives its stack back.
    const uint64_t start = alive && verifyStartTimes ? threadStartTime(slotTid) : 0;
    // A slot made without its start time takes the first one read.
    if (start != 0 && s->startTime == 0) s->startTime = start;
    if (!alive || (start != 0 && start != s->startTime)) {
      dropSlot(s);
      continue;
    }
    // A late answer that did not take the stack gives it back now.
    const int state = s->state.load(std::memory_order_acquire);
    if (state == kHadOwn || state == kFailed) unmapStack(s);
    ++i;
  }
}

uint64_t monotonicMicros() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Two routine stacks: the first crash and one secondary crash may run at once.
struct RoutineStack {
  std::atomic<void*> top{nullptr};
  std::atomic<bool> busy{false};
};
RoutineStack g_routineStacks[2];

// Runs fn(arg) with the stack pointer at `top`, then returns to the caller's
// stack. Every register the callee may change is declared clobbered.
__attribute__((noinline)) void callOnStack(void* top, void (*fn)(void*), void* arg) {
#if defined(__x86_64__)
  asm volatile(
      "movq %%rsp, %%r12\n\t"
      "movq %0, %%rsp\n\t"
      "andq $-16, %%rsp\n\t"
      "movq %2, %%rdi\n\t"
      "callq *%1\n\t"
      "movq %%r12, %%rsp\n\t"
      :
      : "r"(top), "r"(fn), "r"(arg)
      : "r12", "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2",
        "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#else
  (void)top;
  fn(arg);
#endif
}

}  // namespace

void WFSignalAltStackPrepareCrashStacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (RoutineStack& r : g_routineStacks) {
      const size_t guard = pageSize();
      void* p = ::mmap(nullptr, kWFCrashRoutineStackSize + guard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) continue;
      ::mprotect(p, guard, PROT_NONE);
      r.top.store(static_cast<char*>(p) + guard + kWFCrashRoutineStackSize);
    }
  });
}

namespace {

// The address sanitizer keeps its own view of the stack each thread runs
// on; it is told of both switches.
//
// The kernel builds a signal's frame at the top of the registered alternate
// stack whenever the stack pointer lies outside it. Between the move of the
// stack pointer to the routine stack and the registration of that stack
// (and again on the way back) the registered one is the stack that holds
// this call, the handler's frames and the crash's context, with the stack
// pointer elsewhere: a signal delivered then (a thread snapshot's, which
// comes at any time and uses the alternate stack; a page fault on the fresh
// routine stack is enough to deliver one that is pending) would be built
// over them. Every signal that can be blocked stays blocked across both
// moves; `mask` is the thread's own, in force while the routine runs.
struct SwitchedCall {
  void (*fn)(void*);
  void* arg;
  void* bottom;
  const void* fromBottom;
  size_t fromSize;
  stack_t saved;
  bool swapped;
  sigset_t mask;
};

void blockAllSignals(sigset_t* previous) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, previous);
}

void runSwitched(void* p) {
  auto* call = static_cast<SwitchedCall*>(p);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &call->fromBottom, &call->fromSize);
#endif
  // A signal during the routine (a crash inside crash handling) must nest
  // below it, not start again at the top of the alternate stack that holds
  // the handler's frames: the routine stack becomes the alternate stack
  // meanwhile (allowed: this thread no longer runs on the old one).
  stack_t routine;
  routine.ss_sp = call->bottom;
  routine.ss_size = kWFCrashRoutineStackSize;
  routine.ss_flags = 0;
  call->swapped = ::sigaltstack(&routine, &call->saved) == 0;
  // Without the swap a signal would still land on the old stack's top: the
  // routine then runs with signals blocked (a crash inside it ends the
  // process at once instead of destroying the first crash's frames).
  if (call->swapped) ::pthread_sigmask(SIG_SETMASK, &call->mask, nullptr);
  call->fn(call->arg);
  blockAllSignals(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(nullptr, call->fromBottom, call->fromSize);
#endif
}

}  // namespace

void WFSignalAltStackRunWithRoom(void (*fn)(void*), void* arg) {
  stack_t current;
  const bool cramped = ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0 &&
                       current.ss_size < kWFAltStackSize;
  if (cramped) {
    for (RoutineStack& r : g_routineStacks) {
      void* top = r.top.load(std::memory_order_acquire);
      if (top == nullptr || r.busy.exchange(true, std::memory_order_acq_rel)) continue;
      SwitchedCall call{fn, arg, static_cast<char*>(top) - kWFCrashRoutineStackSize, nullptr, 0, {}, false, {}};
      blockAllSignals(&call.mask);
#if defined(__SANITIZE_ADDRESS__)
      __sanitizer_start_switch_fiber(nullptr, call.bottom, kWFCrashRoutineStackSize);
#endif
      callOnStack(top, &runSwitched, &call);
#if defined(__SANITIZE_ADDRESS__)
      __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
      // Back on the old alternate stack, which is no longer the current one.
      if (call.swapped) ::sigaltstack(&call.saved, nullptr);
      ::pthread_sigmask(SIG_SETMASK, &call.mask, nullptr);
      r.busy.store(false, std::memory_order_release);
      return;
    }
  }
  fn(arg);
}

int WFSignalAltStackSignal() { return SIGRTMIN + 7; }

bool WFSignalAltStackEnsureCurrentThread() {
  stack_t old;
  if (::sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE) == 0) return true;
  auto* slot = new Slot;
  slot->tid.store(platform::currentThreadId(), std::memory_order_relaxed);
  slot->startTime = threadStartTime(slot->tid.load(std::memory_order_relaxed));
  if (!mapStack(slot)) {
    delete slot;
    return false;
  }
  // A request of an earlier cover may be answered in between; its slot then
  // is the thread's stack and stays, and this one finds a stack in place.
  int state = installFromSlot(slot);
  slot->state.store(state);
  std::lock_guard<std::mutex> lock(tableMutex());
  if (state == kInstalled) {
    table().push_back(slot);
    return true;
  }
  unmapStack(slot);
  delete slot;
  return state == kHadOwn;
}

void WFSignalAltStackReleaseCurrentThread() {
  stack_t current;
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return;
  std::lock_guard<std::mutex> lock(tableMutex());
  Slot* slot = findSlot(platform::currentThreadId());
  if (slot == nullptr || slot->mapping == nullptr || current.ss_sp != stackBase(slot)) return;
  stack_t off;
  std::memset(&off, 0, sizeof off);
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) != 0) return;
  dropSlot(slot);
}

WFSignalAltStackCoverage WFSignalAltStackCoverThreads(uint32_t waitMicros, bool verifyStartTimes) {
  WFSignalAltStackCoverage coverage;
  if (!installRequestHandler()) return coverage;
  std::vector<uint32_t> live(256);
  int n;
  for (;;) {
    n = platform::listThreads(live.data(), static_cast<int>(live.size()));
    if (n < 0) return coverage;
    if (static_cast<size_t>(n) < live.size()) break;
    live.resize(live.size() * 2);
  }
  live.resize(static_cast<size_t>(n));
  const uint32_t self = platform::currentThreadId();
  const pid_t pid = ::getpid();

  std::lock_guard<std::mutex> lock(tableMutex());
  pruneEnded(live, verifyStartTimes);
  std::vector<Slot*> asked;
  for (uint32_t tid : live) {
    if (tid == self || findSlot(tid) != nullptr) continue;
    auto* slot = new Slot;
    slot->tid.store(tid, std::memory_order_relaxed);
    if (!mapStack(slot)) {
      delete slot;
      continue;
    }
    slot->publish();
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    si.si_signo = WFSignalAltStackSignal();
    si.si_code = SI_QUEUE;
    si.si_pid = pid;
    si.si_uid = ::getuid();
    si.si_value.sival_ptr = slot;
    table().push_back(slot);
    if (::syscall(SYS_rt_tgsigqueueinfo, pid, static_cast<pid_t>(tid), si.si_signo, &si) != 0) {
      // Gone since the listing.
      dropSlot(slot);
      continue;
    }
    asked.push_back(slot);
  }
  coverage.asked = static_cast<int>(asked.size());

  // All requests are out; the answers come in parallel. The start times are
  // read by the next verifying call (a /proc read per thread costs more than
  // the request itself).
  const uint64_t deadline = monotonicMicros() + waitMicros;
  if (verifyStartTimes) {
    for (Slot* s : asked) s->startTime = threadStartTime(s->tid.load(std::memory_order_relaxed));
  }
  for (;;) {
    int open = 0;
    for (Slot* s : asked) open += s->state.load(std::memory_order_acquire) == kPending;
    if (open == 0 || monotonicMicros() >= deadline) break;
    struct timespec pause = {0, 100000};
    ::nanosleep(&pause, nullptr);
  }
  for (Slot* s : asked) {
    switch (s->state.load(std::memory_order_acquire)) {
      case kInstalled:
        ++coverage.installed;
        break;
      case kHadOwn:
        ++coverage.hadOwn;
        // Its own stack stays; ours is not needed. The slot stays as the
        // record that the thread was asked.
        unmapStack(s);
        break;
      case kFailed:
        unmapStack(s);
        break;
      default:
        // Still pending: the request may be delivered later, so the stack
        // stays mapped for it.
        ++coverage.pending;
        break;
    }
  }
  return coverage;
}
