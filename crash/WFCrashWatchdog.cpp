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

#include "crash/WFCrashSignalHandler.h"
#include "crash/WFSignalAltStack.h"

namespace {

// Beyond the wait of other crashing threads, what the crash may take.
constexpr int64_t kWatchdogMarginSeconds = 3;

sem_t g_wake;
std::atomic<bool> g_started{false};
std::atomic<int32_t> g_armed{0};
std::atomic<int64_t> g_deadlineNanos{0};
std::atomic<int32_t> g_signo{0};

int64_t monotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void writeLine(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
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
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signo);
  struct timespec pause = {1, 0};
  ::nanosleep(&pause, nullptr);
  ::_exit(128 + signo);
}

void* watchdogMain(void*) {
  pthread_setname_np(pthread_self(), "wf-crash-watchdog");
  // An SDK thread: a crash on it must reach the handler too.
  WFSignalAltStackEnsureCurrentThread();
  for (;;) {
    while (sem_wait(&g_wake) != 0 && errno == EINTR) {
    }
    while (g_armed.load() > 0) {
      int64_t left = g_deadlineNanos.load() - monotonicNanos();
      if (left <= 0) endProcess();
      int64_t step = left < 50000000 ? left : 50000000;
      struct timespec pause = {0, static_cast<long>(step)};
      ::nanosleep(&pause, nullptr);
    }
  }
  return nullptr;
}

}  // namespace

int64_t WFCrashWatchdogSecondsForWait(int64_t waitRounds) {
  return (waitRounds > 0 ? waitRounds : 0) + kWatchdogMarginSeconds;
}

bool WFCrashWatchdogStart() {
  static std::atomic<bool> tried{false};
  if (tried.exchange(true)) return g_started.load();
  if (sem_init(&g_wake, 0, 0) != 0) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  bool ok = pthread_create(&thread, &attr, &watchdogMain, nullptr) == 0;
  pthread_attr_destroy(&attr);
  g_started.store(ok);
  return ok;
}

void WFCrashWatchdogArm(int signo, int64_t seconds) {
  if (g_armed.load() == 0) {
    // The deadline is in place before the count says armed.
    g_deadlineNanos.store(monotonicNanos() + seconds * 1000000000);
    g_signo.store(signo);
  }
  if (g_armed.fetch_add(1) == 0 && g_started.load()) sem_post(&g_wake);
}

void WFCrashWatchdogDisarm() {
  int32_t n = g_armed.load();
  while (n > 0 && !g_armed.compare_exchange_weak(n, n - 1)) {
  }
}

void WFCrashWatchdogReset() { g_armed.store(0); }
