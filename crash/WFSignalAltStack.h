// Alternate signal stacks for every thread of the process, so that a stack
// overflow on any thread still runs the crash handler instead of killing the
// process silently. The kernel keeps one alternate stack per thread and only
// that thread can set it, so each other thread is asked with a real-time
// signal (SIGRTMIN + 7) to install a stack prepared for it, unless it already
// has one of its own, which is never replaced.
//
//   WFSignalAltStackEnsureCurrentThread();          // the calling thread (an SDK thread at its start)
//   WFSignalAltStackCoverThreads(20000);            // every other thread present now
//
// Threads are remembered by thread id and start time, so a later call asks
// only new threads, and the stacks of threads that ended are unmapped.
// Threads created after the last call, and threads that keep the real-time
// signal blocked, stay without one (a blocked thread installs it when it
// unblocks the signal).
//
// Neither call is for signal handlers (they map memory and lock); the
// signal's own handler is async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of each prepared stack (a guard page below it is extra).
inline constexpr size_t kWFAltStackSize = 262144;

// Gives the calling thread an alternate stack when it has none. True when it
// has one afterwards.
bool WFSignalAltStackEnsureCurrentThread();

// Releases the calling thread's prepared stack, when it has one of ours
// (a thread about to end). Nothing for a stack of its own.
void WFSignalAltStackReleaseCurrentThread();

struct WFSignalAltStackCoverage {
  int asked = 0;      // threads sent the signal by this call
  int installed = 0;  // of those, threads that installed the prepared stack
  int hadOwn = 0;     // of those, threads that kept a stack of their own
  int pending = 0;    // of those, threads that did not answer within the wait
};

// Asks every other thread of the process that was not asked before to
// install a prepared stack, and waits up to `waitMicros` for the answers.
// `verifyStartTimes` also finds threads whose id is a reused one of an ended
// thread (one /proc read per known thread: the periodic re-check does it,
// the install does not).
WFSignalAltStackCoverage WFSignalAltStackCoverThreads(uint32_t waitMicros, bool verifyStartTimes = true);

// The real-time signal used for the request.
int WFSignalAltStackSignal();

// Room for the crash-time routine. A crash handled on an alternate stack
// smaller than this (the installing thread's, or one a thread had of its
// own, which is never replaced) runs the routine on one of two stacks of
// this size prepared at install time instead; when both are taken it runs
// where it is.
inline constexpr size_t kWFCrashRoutineStackSize = 1048576;

// Maps the two routine stacks, once. Install time.
void WFSignalAltStackPrepareCrashStacks();
// Calls fn(arg) on a routine stack when the calling thread runs on an
// alternate stack smaller than kWFAltStackSize, else directly. For the
// signal handler: async-signal-safe itself (the frames of fn are not
// unwindable past the switch; the crashed thread's stack comes from the
// signal's context). Signals stay blocked while the stack pointer and the
// registered alternate stack change, so that no signal frame is ever built
// over the handler's; fn runs with the caller's signal mask.
void WFSignalAltStackRunWithRoom(void (*fn)(void*), void* arg);
