// Threads of this process as crash capture sees them: the thread list, a
// thread's name, holding another thread still and reading the registers it
// was stopped with, checked reads of memory that may be unmapped, and the
// memory regions of /proc/self/maps.
//
// A thread is named by its kernel thread id (the "port" of the crash code).
// Suspension sends the thread a real-time signal whose handler saves the
// interrupted context and parks the thread until it is resumed.
//
//   uint32_t tids[256];
//   int n = platform::listThreads(tids, 256);
//   if (platform::suspendThread(tids[1]) == platform::SuspendResult::Suspended) {
//     platform::MachineContext ctx;
//     platform::suspendedThreadContext(tids[1], &ctx);   // registers as stopped
//     uint64_t word;
//     platform::checkedRead(ctx.ss.rsp, &word, sizeof word);  // 0 or an errno
//     platform::resumeThread(tids[1]);
//   }
//
// Signal safety: every function here except `installThreadSuspendHandler`'s
// first call is async-signal-safe: no allocation, no locks, only system calls
// and atomics. A capturer must not suspend itself, and must not allocate,
// take locks or call the loader while another thread is held (that thread
// may own the allocator's or the loader's lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/arch.h"

#if !WF_HAS_THREAD_REGISTERS
#error "platform/threads.h reads x86_64 registers only; give ThreadState this architecture's registers (in the report's order) before building here."
#endif

namespace platform {

// The 21 registers of a thread state, in the order reports list them.
struct ThreadState {
  uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip, rflags, cs, fs, gs;
};
static_assert(sizeof(ThreadState) == 21 * 8, "ThreadState holds exactly the 21 registers");

// Why the thread stopped, as far as the kernel said (zero for a thread that
// was only suspended).
struct ExceptionState {
  uint16_t trapno;
  uint16_t cpu;
  uint32_t err;
  uint64_t faultvaddr;
};
static_assert(sizeof(ExceptionState) == 16, "four 32-bit words");

// The FXSAVE area of the thread (x87, MMX, SSE registers), when the kernel
// gave one.
struct FloatState {
  uint8_t fxsave[512];
  uint32_t valid;
  uint32_t reserved[2];
};
static_assert(sizeof(FloatState) == 131 * 4, "131 32-bit words");

// Exception state, thread state, float state: the machine context that the
// crash code passes around.
struct MachineContext {
  ExceptionState es;
  ThreadState ss;
  FloatState fs;
};

// Fills `out` from the `ucontext_t` a signal handler received (passed as
// void* so that callers need not include <ucontext.h>). Async-signal-safe.
void machineContextFromUcontext(const void* ucontext, MachineContext* out);

// The calling thread's kernel thread id.
uint32_t currentThreadId();
// The process's main thread (its id equals the process id).
uint32_t mainThreadId();
// The calling thread's stack as the thread library describes it: `low` its
// lowest address, `high` one past its highest (the main thread's as far as
// its size limit lets it grow); every byte between the stack pointer and
// `high` is mapped. Read once per thread (the main thread's from
// /proc/self/maps) and kept. False when the library cannot tell. Not for
// signal handlers.
bool currentThreadStack(uintptr_t* low, uintptr_t* high);

// Writes up to `capacity` thread ids of this process into `out`, main thread
// first, then in the kernel's order (creation order); returns how many were
// written, or -1 when /proc/self/task cannot be read.
int listThreads(uint32_t* out, int capacity);
// True while a thread with this id belongs to this process.
bool threadExists(uint32_t tid);
// The thread's name (its comm, at most 15 characters) into `buffer`, cut to
// `length` - 1 bytes and terminated. False when the thread is gone or the
// buffer is empty.
bool threadName(uint32_t tid, char* buffer, size_t length);

enum class SuspendResult {
  Suspended,     // the thread is parked; resumeThread must follow
  Refused,       // the calling thread itself, id 0, or no free record
  NoSuchThread,  // not a thread of this process (any more)
  TimedOut,      // it did not answer in time (signal blocked, stopped, D state)
};

// Installs the parking handler for the suspension signal. Called by the
// first suspendThread too; crash capture calls it at install time so that a
// crash never has to. Returns false when sigaction fails.
bool installThreadSuspendHandler();
// The real-time signal that parks threads.
int threadSuspendSignal();

// Parks the thread and waits at most `timeoutMicros` for it to confirm: a
// running thread answers in microseconds, a runnable one when it gets a
// processor (a loaded machine may take tens of milliseconds). A thread whose
// status goes on showing the signal blocked, or that stays stopped, is given
// up after about 20 ms. Suspending a thread that this module already holds is refused:
// callers that share threads count holds themselves (crash/signal_safe/WFThreadSuspend.h).
SuspendResult suspendThread(uint32_t tid, uint32_t timeoutMicros = 250000);
// suspendThread for `count` threads at once: every signal is sent before
// any answer is awaited, so the threads park side by side and the whole
// takes about as long as the slowest one rather than the sum. `results[i]`
// tells about `tids[i]`; each Suspended one needs its resumeThread.
void suspendThreads(const uint32_t* tids, size_t count, SuspendResult* results, uint32_t timeoutMicros = 250000);
// Runs inside a sampled thread's signal handler, on that thread, with the
// context it was interrupted with and the slot the caller gave for it. It
// must be async-signal-safe and keep its stack use small (the handler may run
// on the thread's own stack).
using ThreadSampler = void (*)(const MachineContext* context, void* slot);

// One thread's part of a sampling; the caller's, valid and unmoved from
// requestSamples until awaitSamples has returned.
struct SampleRequest {
  uint32_t tid = 0;
  void* slot = nullptr;
  // Suspended: asked (after requestSamples), then sampled (after
  // awaitSamples), and the slot is filled. Refused: the calling thread, id 0,
  // a thread held by suspendThread right now (its context is where that
  // hold keeps it), or no record free. NoSuchThread. TimedOut: no answer by
  // the deadline, or none to the last request either (the signal is still
  // pending there: the thread blocks it), so it was not asked again.
  SuspendResult result = SuspendResult::Refused;
  // Kept by the sampling.
  std::atomic<uint32_t> answered{0};
  void* record = nullptr;
  void* relay = nullptr;
  uint64_t word = 0;
};

// Sampling, the first half: asks every thread at once to run `sampler` on
// itself, with its request's slot, and returns without waiting. A thread runs
// a pending signal's handler before any more of its own code, so each is
// sampled as it stood when asked, even when it answers later. A sampled
// thread is not held: it goes on as soon as its sampler returns. The caller
// signals only the first thread; each thread that answers signals the next
// two before it samples itself, and awaitSamples the rest, so the caller
// pays for one signal (a wake-up that may hand its processor to the woken
// thread) however many threads there are.
void requestSamples(SampleRequest* requests, size_t count, ThreadSampler sampler);
// The second half, on any thread: signals the threads nobody has signalled
// yet, then waits for the asked threads until `deadlineMicros` (the monotonic
// clock of monotonicMicrosNow); threads it signals itself get as long from
// then as the others had from requestSamples. A thread whose status goes on
// showing the signal blocked, or that stays stopped, is given up after about
// 20 ms, as suspendThread gives it up. A sampler that has begun is waited for
// past the deadline; once this returns, no sampler touches the slots.
void awaitSamples(SampleRequest* requests, size_t count, int64_t deadlineMicros);
// The monotonic clock in microseconds.
int64_t monotonicMicrosNow();

// Lets a parked thread go on (it returns from the parking handler when it
// next runs; a new suspension of it waits for that). False when the thread
// was not held here.
bool resumeThread(uint32_t tid);
// True while `tid` is held by suspendThread.
bool isThreadSuspended(uint32_t tid);
// The context the held thread was stopped with. False when it is not held.
bool suspendedThreadContext(uint32_t tid, MachineContext* out);

// Copies `size` bytes from `source` (an address in this process) into
// `destination` without faulting: 0 on success, else an errno value (EFAULT
// for unmapped or unreadable memory). Uses process_vm_readv on our own pid,
// or a pipe where that call is not permitted.
int checkedRead(uintptr_t source, void* destination, size_t size);

struct MemoryRegion {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  // The main thread's "[stack]" mapping (other threads' stacks carry no label).
  bool mainStack = false;
};

// The region of /proc/self/maps that contains `address`, or, when none does,
// the next one above it (so `start` > `address` tells "unmapped"). False when
// there is no region at or above the address or the file cannot be read.
bool memoryRegion(uintptr_t address, MemoryRegion* out);
// Every region of /proc/self/maps, in address order; empty when the file
// cannot be read.
std::vector<MemoryRegion> memoryRegions();

}  // namespace platform
