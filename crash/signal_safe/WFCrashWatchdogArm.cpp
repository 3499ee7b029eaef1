// The arming side of the crash-handling watchdog (its thread is
// crash/WFCrashWatchdog.cpp): the first stage of the crash path arms it
// before anything that may hang, so only atomics, clock_gettime and sem_post
// are used here.
#include "crash/signal_safe/WFCrashWatchdogArm.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "crash/signal_safe/WFCrashWatchdogState.h"

namespace wf_watchdog_state {

sem_t g_wake;
std::atomic<bool> g_started{false};
std::atomic<int32_t> g_armed{0};
std::atomic<int64_t> g_deadlineNanos{0};
std::atomic<int32_t> g_signo{0};
std::atomic<uint64_t> g_progress{0};
std::atomic<bool> g_stallGuard{false};
std::atomic<int32_t> g_ownerPid{0};

int64_t monotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace wf_watchdog_state

namespace {
// Beyond the wait of other crashing threads, what the crash may take.
constexpr int64_t kWatchdogMarginSeconds = 3;
}  // namespace

using namespace wf_watchdog_state;

namespace {

// The process whose kernel timer is armed: a flag would be inherited by a
// child forked from a child.
std::atomic<int32_t> g_timerPid{0};

// A forked child's watchdog: a process-wide kernel timer (timers are not
// inherited across fork) whose SIGKILL no handler and no blocked mask can
// hold up. Through the system call, since the library's wrapper may allocate
// for its other kinds; alarm() when no timer can be made.
void armChildTimer(int64_t seconds) {
  const int32_t self = static_cast<int32_t>(::getpid());
  if (g_timerPid.exchange(self) == self) return;
  const time_t after = seconds > 0 ? static_cast<time_t>(seconds) : 1;
  struct sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGKILL;
  int timer = 0;
  if (::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) == 0) {
    struct itimerspec when;
    std::memset(&when, 0, sizeof when);
    when.it_value.tv_sec = after;
    if (::syscall(SYS_timer_settime, timer, 0, &when, nullptr) == 0) return;
  }
  ::alarm(static_cast<unsigned>(after));
}

}  // namespace

bool WFCrashInForkedChild() {
  const int32_t owner = g_ownerPid.load();
  return owner != 0 && owner != static_cast<int32_t>(::getpid());
}

int64_t WFCrashWatchdogSecondsForWait(int64_t waitRounds) {
  return (waitRounds > 0 ? waitRounds : 0) + kWatchdogMarginSeconds;
}

void WFCrashWatchdogArm(int signo, int64_t seconds) {
  if (WFCrashInForkedChild()) armChildTimer(seconds);
  if (g_armed.load() == 0) {
    // The deadline is in place before the count says armed.
    g_deadlineNanos.store(monotonicNanos() + seconds * 1000000000);
    g_signo.store(signo);
    g_stallGuard.store(true);
    g_progress.fetch_add(1);
  }
  if (g_armed.fetch_add(1) == 0 && g_started.load()) sem_post(&g_wake);
}

void WFCrashWatchdogDisarm() {
  int32_t n = g_armed.load();
  while (n > 0 && !g_armed.compare_exchange_weak(n, n - 1)) {
  }
}

void WFCrashWatchdogReset() { g_armed.store(0); }

void WFCrashWatchdogProgress() { g_progress.fetch_add(1, std::memory_order_relaxed); }

void WFCrashWatchdogStallGuardEnd() { g_stallGuard.store(false); }
