// The crash-handling watchdog: a thread created when the handlers are
// installed that ends the process when crash handling hangs (a deadlock in
// the report send, a delegate that never returns), so that a hung game does
// not stay on screen. It fires on whichever comes first, both measured on
// the monotonic clock from the first crash that armed it:
//   - the deadline of that arming: the crash-time wait of other crashing
//     threads plus 3 s (WFCrashWatchdogSecondsForWait);
//   - a stall: until the report's send begins its wait
//     (WFCrashWatchdogStallGuardEnd), WFCrashWatchdogStallSeconds (2 s)
//     without a call of WFCrashWatchdogProgress: a handling that stops
//     advancing ends about 2 s after its last step (the watchdog looks
//     every 50 ms), however far off the deadline is.
// It ends the process with the crash's signal (SIGABRT for exceptions) at
// its default action, as the crash would have without us.
//
//   WFCrashWatchdogStart();                  // install time; once per process
//   WFCrashWatchdogArm(SIGSEGV, 23);         // crash entry: fire 23 s from now
//   WFCrashWatchdogProgress();               // each step of the routine
//   WFCrashWatchdogStallGuardEnd();          // the report's send begins its wait
//   WFCrashWatchdogDisarm();                 // crash routine done
//
// The crash handling's half (arming and progress, async-signal-safe and
// nesting) is crash/signal_safe/WFCrashWatchdogArm.h, included here.
#pragma once

#include "crash/signal_safe/WFCrashWatchdogArm.h"

// Creates the watchdog thread once; false when it could not be created (the
// crash handling then has no bound).
bool WFCrashWatchdogStart();

// What the watchdog writes just before it ends the process: the evidence of
// a handling that did not finish (the plain-text backtrace file,
// crash/WFTextBacktraceWriter.h). It runs on the watchdog thread while the
// crashed thread may hold the allocator's lock, with the crash signals at
// their default action (a fault in it ends the process at once): it must
// allocate nothing and take no lock another thread may hold. Set at setup.
using WFCrashWatchdogLastWrite = void (*)();
void WFCrashWatchdogSetLastWrite(WFCrashWatchdogLastWrite write);
