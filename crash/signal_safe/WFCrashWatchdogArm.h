// The arming half of the crash-handling watchdog (crash/WFCrashWatchdog.h,
// which starts the watchdog thread and names its last write): what the
// crash handling calls while it runs.
//
//   WFCrashWatchdogArm(SIGSEGV, 23);         // crash entry: fire 23 s from now
//   WFCrashWatchdogProgress();               // each step of the routine
//   WFCrashWatchdogStallGuardEnd();          // the report's send begins its wait
//   WFCrashWatchdogDisarm();                 // crash routine done
//
// Signal safety: every function here is async-signal-safe (atomics,
// clock_gettime, getpid and a semaphore post; in a forked child the timer's
// system calls). Arm and disarm nest: the watchdog stands down when every
// arming was matched.
#pragma once

#include <cstdint>

// Arms it for the calling crash; the first arming sets the deadline. In a
// forked child (below) a kernel timer takes the watchdog thread's place: it
// ends the child with SIGKILL when the deadline passes.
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
// when only the deadline of the arming applies.
constexpr int64_t WFCrashWatchdogStallSeconds = 2;
void WFCrashWatchdogProgress();
void WFCrashWatchdogStallGuardEnd();

// True in a process forked (without exec) from the one that started the
// watchdog: none of that process's threads exist here, neither the
// watchdog's nor those of the queues that the crash handling waits on.
bool WFCrashInForkedChild();
