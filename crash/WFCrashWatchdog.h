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
