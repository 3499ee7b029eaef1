// The first stage of the crash path: what every crash handler (signal, C++
// terminate, uncaught platform exception) runs on the crashing thread before
// anything that may allocate, lock or hang. It claims the crash with one
// atomic, keeps a copy of the claiming crash's thread, signal and registers
// (the watchdog's text backtrace reads them when the handling stops), gives
// back the descriptors kept in reserve (crash/signal_safe/WFCrashReserve.h), arms
// the watchdog, leaves the crash mark that the next launch folds
// into the crashed-last-session keys, writes the plain-text backtrace file
// for a signal while the dump switch is on, and, for the crash that claimed
// the handling while the configuration's `mmapEnabled` ("B29") is on, writes
// the first records of the crash-record file (99, then 100-102, 200-216, 300
// and 400-403) from values kept ready (crash/signal_safe/WFCrashTimeValues.h)
// and from the kernel. The second stage (WFCrashHandlerCallback) does
// everything else under the watchdog; when it cannot finish, what was
// written here goes out at the next launch.
//
//   WFCrashStageOneTicket t = WFCrashStageOneEnter(SIGSEGV, info, context);
//   WFCrashStageOneWriteRecords(&t, "[Wrenfall] signal(11) raised.");
//   ...second stage, then WFCrashStageOneLeave(t) when it returns...
//
// Async-signal-safe, every function here and everything it calls: the
// library's undefined symbols are checked against an allow-list by
// signal_safety_test. Keep it so: format with the raw formatter, log with
// the raw logger, allocate nothing.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/threads.h"

class WFSDKConfig;

struct WFCrashStageOneTicket {
  bool claimed = false;      // this crash claimed the handling: a first crash
  bool armed = false;        // it armed the watchdog (one disarm is owed)
  bool headWritten = false;  // records 100-403 are in the crash-record file
  // The crash is in a child forked (without exec) from the process that
  // installed the handlers: the first stage was all of its handling (a
  // kernel timer bounds it, its plain-text backtrace went into a file of its
  // own), and the crash goes on to the default action at once, since every
  // later stage waits on threads that exist only in the parent.
  bool forkedChild = false;
  uint32_t thread = 0;       // the crashing thread's id
};

// Claim, watchdog, crash mark and, for a signal (signo > 0) while the dump
// switch is on, the plain-text backtrace file. In a forked child: claim,
// the kernel timer and the child's own backtrace file, nothing else (the
// mark, the crash-record file and this run's backtrace file are the
// parent's).
WFCrashStageOneTicket WFCrashStageOneEnter(int32_t signo, siginfo_t* info, void* context);
// Record 99 with `entryLine` (none when null); then, for the crash that
// claimed the handling while `mmapEnabled` is on, records 100-403; then,
// with `entryLine`, one synchronous flush.
void WFCrashStageOneWriteRecords(WFCrashStageOneTicket* ticket, const char* entryLine);
// The watchdog arming of Enter undone (the second stage returned).
void WFCrashStageOneLeave(const WFCrashStageOneTicket& ticket);

// The ticket the calling thread's latest Enter left (a handler that runs
// the second stage later, on the same thread, takes it there). False when
// the thread has none. Take also forgets it.
bool WFCrashStageOnePeekTicket(WFCrashStageOneTicket* out);
bool WFCrashStageOneTakeTicket(WFCrashStageOneTicket* out);
// Keeps an updated ticket (records written since Enter).
void WFCrashStageOneUpdateTicket(const WFCrashStageOneTicket& ticket);

// How many crash handlers the calling thread is inside, the calling one
// included: 1 for a crash, 2 for a crash inside its handling. A handler
// that finds more than kWFCrashHandlerMaxDepth does nothing of its own (it
// hands the signal to its default action), so that a handling that keeps
// faulting (no memory left to allocate) ends the process instead of
// entering again and again. Each enter is matched by one leave; a thread
// the table has no room for counts as a first entry.
inline constexpr int kWFCrashHandlerMaxDepth = 2;
int WFCrashHandlerDepthEnter();
void WFCrashHandlerDepthLeave();

// "[Wrenfall] signal(%d) raised." of the signal number, the signal
// handler's entry line (record 99), formatted without stdio.
void WFCrashSignalEntryLine(int32_t signo, char* out, size_t size);

// The thread whose crash claimed the handling (0 while idle).
uint32_t WFCrashStageOneClaimingThread();

// The crash that claimed the handling as Enter found it, for a writer on
// another thread once that handling stops (its thread is then still inside
// its handler and is not to be held or waited on): a copy, since the
// handler's own frame may be gone by the time it is read.
struct WFCrashStageOneScene {
  uint32_t thread = 0;
  int32_t signo = -1;  // -1: an exception
  bool hasInfo = false;
  int32_t code = 0;
  uint64_t faultAddress = 0;
  bool hasContext = false;  // a signal's context: the registers at the fault
  platform::MachineContext context{};
  uint64_t timeMs = 0;  // wall clock, ms since 1970
  // The crash-record file ("B29") holds the first records of this crash.
  std::atomic<bool> recordsWritten{false};
};
// Null until a crash claimed the handling (and again after the reset).
const WFCrashStageOneScene* WFCrashStageOneClaimedScene();
// Back to idle (the fallback reset after a failed Mach path).
void WFCrashStageOneReset();

// The configuration the first stage reads (its `mmapEnabled` and the
// second stage's wait); the caller keeps it alive. Not for handlers.
void WFCrashStageOneSetConfig(const WFSDKConfig* config);
const WFSDKConfig* WFCrashStageOneConfig();
// Seconds T of the wait of other crashing threads, from that configuration.
int64_t WFCrashStageOneWaitSeconds();
// The watchdog's bound of a whole crash handling, from its first stage:
// what Enter arms, and what a hand-off that runs the handling arms ahead of
// it. Signal-safe.
int64_t WFCrashStageOneWatchdogSeconds();

// The plain-text backtrace file's crash writer (its unit registers it).
using WFCrashStageOneTextWriter = void (*)(int32_t signo, siginfo_t* info, void* context);
void WFCrashStageOneSetTextBacktraceWriter(WFCrashStageOneTextWriter writer);

// The crash mark's file, opened ahead of a crash (-1: none).
void WFCrashStageOneSetMarkDescriptor(int fd);
int WFCrashStageOneMarkDescriptor();
// What the mark holds once written.
inline constexpr char kWFCrashMarkText[] = "crashed\n";
