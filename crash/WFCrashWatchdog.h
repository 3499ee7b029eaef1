// The crash-handling watchdog: a thread created when the handlers are
// installed that ends the process when crash handling hangs (a deadlock in
// the report send, a delegate that never returns), so that a hung game does
// not stay on screen. It fires no earlier than the crash-time wait of other
// crashing threads plus 3 s, measured from the first crash that armed it,
// and ends the process with the crash's signal (SIGABRT for exceptions) at
// its default action, as the crash would have without us.
//
//   WFCrashWatchdogStart();                  // install time; once per process
//   WFCrashWatchdogArm(SIGSEGV, 23);         // crash entry: fire 23 s from now
//   WFCrashWatchdogProgress();               // each step of the routine
//   WFCrashWatchdogStallGuardEnd();          // the report's send begins its wait
//   WFCrashWatchdogDisarm();                 // crash routine done
//
// Arm and disarm are async-signal-safe (atomics and a semaphore post) and
// nest: the watchdog stands down when every arming was matched.
#pragma once

#include <cstdint>

// Creates the watchdog thread once; false when it could not be created (the
// crash handling then has no bound).
bool WFCrashWatchdogStart();
// Arms it for the calling crash; the first arming sets the deadline.
void WFCrashWatchdogArm(int signo, int64_t seconds);
// One arming fewer.
void WFCrashWatchdogDisarm();
// Stands down whatever the count (the fallback reset).
void WFCrashWatchdogReset();
// The watchdog's bound for a crash-time wait of `waitRounds` one-second rounds.
int64_t WFCrashWatchdogSecondsForWait(int64_t waitRounds);

// A crash handling that stops advancing (waiting for a lock or an allocator
// that the crash left held) has nothing more to give: from the first arming
// until the report's send begins its wait, the watchdog also ends the
// process once `WFCrashWatchdogStallSeconds` pass without a call of
// `WFCrashWatchdogProgress`. The handling calls it at each of its steps and
// for each thread and image it takes (slow but advancing is not cut short);
// the send calls `WFCrashWatchdogStallGuardEnd` just before its wait, from
// when only the deadline of the arming applies. Both async-signal-safe.
constexpr int64_t WFCrashWatchdogStallSeconds = 2;
void WFCrashWatchdogProgress();
void WFCrashWatchdogStallGuardEnd();

// What the watchdog writes just before it ends the process: the evidence of
// a handling that did not finish (the plain-text backtrace file,
// crash/WFTextBacktraceWriter.h). It runs on the watchdog thread while the
// crashed thread may hold the allocator's lock, with the crash signals at
// their default action (a fault in it ends the process at once): it must
// allocate nothing and take no lock another thread may hold. Set at setup.
using WFCrashWatchdogLastWrite = void (*)();
void WFCrashWatchdogSetLastWrite(WFCrashWatchdogLastWrite write);
