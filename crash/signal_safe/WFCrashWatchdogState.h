// The watchdog's shared state: armed from the first stage of the crash path
// (WFCrashWatchdogArm.cpp, signal-safe), watched by the watchdog thread
// (crash/WFCrashWatchdog.cpp). Internal to crash capture.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

namespace wf_watchdog_state {

extern sem_t g_wake;
extern std::atomic<bool> g_started;
extern std::atomic<int32_t> g_armed;
extern std::atomic<int64_t> g_deadlineNanos;
extern std::atomic<int32_t> g_signo;
// Advanced by the crash handling at each of its steps; while the stall
// guard is up (from the first arming until the report's send begins its
// wait) the watchdog also ends the process when it stops advancing.
extern std::atomic<uint64_t> g_progress;
extern std::atomic<bool> g_stallGuard;
// The process whose watchdog thread was started (0: none yet).
extern std::atomic<int32_t> g_ownerPid;

// CLOCK_MONOTONIC in nanoseconds. Signal-safe.
int64_t monotonicNanos();

}  // namespace wf_watchdog_state
