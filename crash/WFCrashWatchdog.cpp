#include "crash/WFCrashWatchdog.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crash/WFSignalAltStack.h"
#include "crash/signal_safe/WFCrashCoordination.h"
#include "crash/signal_safe/WFCrashWatchdogState.h"
#include "platform/nonblocking_write.h"

namespace {

using namespace wf_watchdog_state;

// One write that never blocks: the line is dropped when stderr is a pipe
// nobody reads, and the process still ends.
void writeLine(const char* text) { (void)platform::writeWithoutBlocking(STDERR_FILENO, text, std::strlen(text)); }

std::atomic<WFCrashWatchdogLastWrite> g_lastWrite{nullptr};

// How long the last write may take before the process ends regardless.
constexpr long kLastWriteSeconds = 1;

// A kernel timer that sends `signo` to this thread: through the system
// call, since the library's wrapper may allocate for its other kinds.
void armLastWriteDeadline(int signo) {
  struct sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signo;
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  int timer = 0;
  if (::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) != 0) return;
  struct itimerspec when;
  std::memset(&when, 0, sizeof when);
  when.it_value.tv_sec = kLastWriteSeconds;
  (void)::syscall(SYS_timer_settime, timer, 0, &when, nullptr);
}

[[noreturn]] void endProcess() {
  writeLine("[Wrenfall][Info] Crash handling did not finish in time, ending the process\n");
  int signo = g_signo.load();
  if (signo <= 0) signo = SIGABRT;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s : g_WFSignals) ::sigaction(s, &action, nullptr);
  ::sigaction(signo, &action, nullptr);
  // This thread takes the signal itself (the crashing thread has it
  // blocked while in its handler); its default action ends the process.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // After the default actions: a fault while writing ends the process
  // rather than entering the crash handling that is already stuck. A write
  // that hangs (a stalled disk) is cut short by the same signal from a
  // kernel timer.
  if (WFCrashWatchdogLastWrite write = g_lastWrite.load()) {
    armLastWriteDeadline(signo);
    write();
  }
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signo);
  struct timespec pause = {1, 0};
  ::nanosleep(&pause, nullptr);
  ::_exit(128 + signo);
}

// Posted once the watchdog thread is through its set-up, which allocates (its
// alternate signal stack): a crash that stops the allocator before that would
// leave the watchdog stuck in the set-up and the crash handling unbounded.
sem_t g_ready;

void* watchdogMain(void*) {
  // At most 15 bytes, or the kernel refuses the name and reports' thread
  // lists show the game's own name for this thread.
  pthread_setname_np(pthread_self(), "wf-watchdog");
  // An SDK thread: a crash on it must reach the handler too.
  WFSignalAltStackEnsureCurrentThread();
  sem_post(&g_ready);
  for (;;) {
    while (sem_wait(&g_wake) != 0 && errno == EINTR) {
    }
    uint64_t seenProgress = g_progress.load();
    int64_t advancedAt = monotonicNanos();
    while (g_armed.load() > 0) {
      const int64_t now = monotonicNanos();
      int64_t left = g_deadlineNanos.load() - now;
      if (left <= 0) endProcess();
      const uint64_t progress = g_progress.load();
      if (progress != seenProgress) {
        seenProgress = progress;
        advancedAt = now;
      } else if (g_stallGuard.load() && now - advancedAt >= WFCrashWatchdogStallSeconds * 1000000000) {
        endProcess();
      }
      int64_t step = left < 50000000 ? left : 50000000;
      struct timespec pause = {0, static_cast<long>(step)};
      ::nanosleep(&pause, nullptr);
    }
  }
  return nullptr;
}

}  // namespace

void WFCrashWatchdogSetLastWrite(WFCrashWatchdogLastWrite write) { g_lastWrite.store(write); }

bool WFCrashWatchdogStart() {
  static std::atomic<bool> tried{false};
  if (tried.exchange(true)) return g_started.load();
  // The process the watchdog serves: a crash in a child forked from it
  // finds itself without the thread (WFCrashInForkedChild).
  g_ownerPid.store(static_cast<int32_t>(::getpid()));
  if (sem_init(&g_wake, 0, 0) != 0 || sem_init(&g_ready, 0, 0) != 0) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  bool ok = pthread_create(&thread, &attr, &watchdogMain, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (ok) {
    // The handlers are installed when the watchdog can act: a crash right
    // after the start (a busy machine may not have run the new thread yet)
    // must find it past its set-up. Bounded, for a thread that is never run.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    while (sem_timedwait(&g_ready, &until) != 0 && errno == EINTR) {
    }
  }
  g_started.store(ok);
  return ok;
}
