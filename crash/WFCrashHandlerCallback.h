// The crash-time routine: the one call that every crash handler makes on the
// crashing thread (the signal handler with a signal, the uncaught-exception
// handler and the C++ terminate path with an exception). It decides whether
// the crash is reported (first crash, secondary crash during the handling of
// another, third crash, a crash the module exclude filter ignores, the abort
// that follows a recorded exception), records it into the shared crash model
// and field by field into the crash-record file, captures every thread and
// the images their stacks touch, asks the crash reporter's delegate to build
// and send the report, and finally removes the handlers so the event runs
// its normal course.
//
//   WFCrashHandlerSetConfigSource(&currentConfig);       // the manager's configuration
//   ...in a handler...
//   WFCrashHandlerCallback(nullptr, SIGSEGV, info, ucontext);   // a signal
//   WFCrashHandlerCallback(&exception, -1, nullptr, nullptr);    // an exception
//
// Ordering of concurrent crashes: the first thread to claim the handling
// (one atomic compare-and-exchange) records the first crash; any other is a
// secondary crash. With `g_wf_block_other_thread_crash_enable` the others
// wait first, up to T + 3 rounds of one second (T: the configuration's
// upload or crash-process time-out) while `g_wf_block_other_thread_crash`
// is set; the report pipeline clears it when its crash send ends. Whatever
// the switches, a thread other than the claiming one leaves the routine
// (and so ends the process) only once the claiming crash's routine has
// returned, or after the same T + 3 s. A watchdog (crash/WFCrashWatchdog.h)
// ends the process if the handling hangs.
//
// Two stages. The handlers run the first (crash/signal_safe/WFCrashStageOne.h,
// async-signal-safe: claim, watchdog, crash mark, first records) and then
// call this routine, the second: not async-signal-safe, it allocates, locks
// and sends objects on the crashing thread, which will not go on, bounded
// by the watchdog the first stage armed. Called directly, it runs the first
// stage itself. The switches it owns are in
// crash/signal_safe/WFCrashTimeSwitches.h.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>

#include "platform/exception.h"
#include "wrenfall/WrenfallExport.h"

class WFSDKConfig;

extern "C" {
// Records one crash. `exception` for exceptions (signo -1), else the signal
// number with its information and context (either may be null). Returns
// NO only when the module exclude filter ignored the crash (the handlers
// then stay installed); YES otherwise, including the early endings.
WF_EXPORT bool WFCrashHandlerCallback(const platform::Exception* exception, int32_t signo, siginfo_t* info,
                                      void* context);
// Returns the routine to idle: no crash incident, no crash handling in the
// model, the switches cleared, so a later signal is handled as a first crash.
WF_EXPORT void wf_crash_prepare_signal_fallback_after_mach_failure(void);
}

// Where the configuration comes from (the manager's `config`; null before
// start, when every value reads as 0 or NO).
using WFCrashConfigSource = std::shared_ptr<WFSDKConfig> (*)();
void WFCrashHandlerSetConfigSource(WFCrashConfigSource source);
std::shared_ptr<WFSDKConfig> WFCrashHandlerConfig();

// Seconds T of the wait of other crashing threads: the configuration's
// `zmoUploadTimeout` when attachment upload is on, else its
// `crashProcessTimeout`; 0 without a configuration.
int64_t WFCrashHandlerWaitSeconds();

// The plain-text backtrace file's crash writer, which a signal crash calls
// in the first stage of the crash path (crash/signal_safe/WFCrashStageOne.h)
// while `g_wf_malloc_block_mmap_dump_enable` is on, so it must be
// async-signal-safe and live in that library. Its unit registers it; until
// then nothing is written.
using WFCrashTextBacktraceWriter = void (*)(int32_t signo, siginfo_t* info, void* context);
void WFCrashHandlerSetTextBacktraceWriter(WFCrashTextBacktraceWriter writer);

// How the routine tells the unexpected-exit detector that this run crashed
// (its saveCrashEvent); the detector registers it. Until then nothing is
// told.
using WFCrashEventRecorder = void (*)();
void WFCrashHandlerSetCrashEventRecorder(WFCrashEventRecorder recorder);

// How the routine ends the crash handling: removes the handler kinds of
// `mask` (crash/signal_safe/WFCrashCoordination.h) the way the end of a crash needs,
// the signals to their default action so that the re-raised one ends the
// process. The handlers' switchboard (crash/WFExceptionHandler.h) registers
// it when it installs; until then the routine removes nothing. Called on the
// crashing thread: it must take no lock an ordinary install may hold.
using WFCrashEndFunction = void (*)(uint64_t mask);
void WFCrashHandlerSetCrashEnd(WFCrashEndFunction end);

// Points the first stage at the current configuration (install time and the
// periodic re-check).
void WFCrashHandlerRefreshStageOneConfig();

// Prepares what a crash must not do for the first time: the descriptors
// kept in reserve, the crash-record folder, the first stage's
// configuration, records and crash mark, the capture buffers, the watchdog
// thread. Called when the handlers are installed.
void WFCrashHandlerPrepare();
