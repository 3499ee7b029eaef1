#include "crash/WFCrashSignalHandler.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crash/WFCrashHandlerCallback.h"
#include "crash/WFSignalAltStack.h"
#include "crash/WFThreadStartAltStack.h"
#include "crash/signal_safe/WFCrashCoordination.h"
#include "crash/signal_safe/WFCrashStageOne.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "crash/signal_safe/WFTextBacktraceDump.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/tessellite/TesselLiteRawLog.h"
#include "platform/console.h"
#include "platform/loader.h"

std::atomic<int32_t> g_WFSignalHandlerHasInstalled{0};
stack_t g_WFsssp{};
std::atomic<uint8_t> gSignalHandlerForward{0};

namespace {

// The actions found at install, one per entry of g_WFSignals; allocated once
// and never freed (the handler may read them at any time).
std::atomic<struct sigaction*> g_WFPreviousSignalHandlers{nullptr};

std::atomic<WFSigaltstackFunction> g_sigaltstack{nullptr};

// An install does not wait for the other threads to take their stacks:
// each takes it when it next runs, which is before it can crash.
constexpr uint32_t kAltStackWaitMicros = 0;

bool debugOn() { return WFConstants::isDebugLogEnabled(); }

int callSigaltstack(const stack_t* stack, stack_t* old) {
  WFSigaltstackFunction fn = g_sigaltstack.load();
  return fn != nullptr ? fn(stack, old) : ::sigaltstack(stack, old);
}

int signalIndex(int signo) {
  for (int i = 0; i < kWFSignalCount; ++i) {
    if (g_WFSignals[i] == signo) return i;
  }
  return -1;
}

void* actionHandler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(action.sa_sigaction)
                                             : reinterpret_cast<void*>(action.sa_handler);
}

void setDefault(int signo) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, nullptr);
}

// Logs where a foreign handler lives, when the loader knows it.
void logForeignHandler(const char* signalName, void* handler) {
  Dl_info info;
  if (handler == nullptr || ::dladdr(handler, &info) == 0) return;
  char line[1200];
  std::snprintf(line, sizeof line, " Current %s signal hander function image base address: %p, path: %s", signalName,
                info.dli_fbase, info.dli_fname != nullptr ? info.dli_fname : "");
  WFConstants::logEvent(line);
}

bool ignoreSigaltstackFailure() {
  std::shared_ptr<WFSDKConfig> config = WFCrashHandlerConfig();
  return config && config->ignoreCallSigaltstackFunctionFailed();
}

}  // namespace

bool WFSignalActionIsOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &WFSignalHandler;
}

void WFCrashSignalHandlerSetSigaltstackForTesting(WFSigaltstackFunction fn) { g_sigaltstack.store(fn); }

WFCrashSignalHandler& WFCrashSignalHandler::sharedHandler() {
  static WFCrashSignalHandler* handler = new WFCrashSignalHandler;
  return *handler;
}

bool WFCrashSignalHandler::installHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  return installLocked();
}

bool WFCrashSignalHandler::installLocked() {
  if (g_WFSignalHandlerHasInstalled.load() != 0) {
    if (debugOn()) platform::NSLog("[Wrenfall][Debug] Signal handler has installed.");
    return true;
  }
  g_WFSignalHandlerHasInstalled.store(1);

  if (g_WFsssp.ss_size == 0) {
    stack_t current;
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
      // The thread has a stack of its own (the engine's): it serves our
      // handler as well and is not ours to replace.
      g_WFsssp = current;
    } else {
      if (debugOn()) platform::NSLog("[Wrenfall][Debug] Will allocate signal stack area.");
      void* area = std::malloc(kWFSignalStackSize);
      g_WFsssp.ss_sp = area;
      g_WFsssp.ss_size = area != nullptr ? kWFSignalStackSize : 0;
      g_WFsssp.ss_flags = 0;
      if (debugOn()) platform::NSLog("[Wrenfall][Debug] Setting signal stack area.");
      if (area == nullptr || callSigaltstack(&g_WFsssp, nullptr) != 0) {
        int error = area == nullptr ? ENOMEM : errno;
        WFConstants::logError(std::string(" Failed to call sigaltstack: ") + std::strerror(error));
        if (ignoreSigaltstackFailure()) {
          platform::NSLog(
              "[Wrenfall][Event] ignoreCallSigaltstackFunctionFailed is YES, register process of UNIX signal will go "
              "on!");
        } else {
          platform::NSLog(
              "[Wrenfall][Event] ignoreCallSigaltstackFunctionFailed is NO, register process of UNIX signal will "
              "return!");
          // Nothing was installed: neither the flag nor a stack size may say
          // otherwise, or later installs would report success without
          // installing.
          std::free(area);
          g_WFsssp = stack_t{};
          g_WFSignalHandlerHasInstalled.store(0);
          return false;
        }
      }
    }
  }

  struct sigaction* saved = g_WFPreviousSignalHandlers.load();
  if (saved == nullptr) {
    saved = new (std::nothrow) struct sigaction[kWFSignalCount];
    if (saved == nullptr) {
      g_WFSignalHandlerHasInstalled.store(0);
      return false;
    }
    std::memset(saved, 0, sizeof(struct sigaction) * kWFSignalCount);
    for (int i = 0; i < kWFSignalCount; ++i) saved[i].sa_handler = SIG_DFL;
    g_WFPreviousSignalHandlers.store(saved);
  }

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &WFSignalHandler;
  sigemptyset(&action.sa_mask);
  // The platform's 64-bit register-set flag has no counterpart here: the
  // context always carries the full registers.
  action.sa_flags = SA_ONSTACK | SA_SIGINFO;

  for (int i = 0; i < kWFSignalCount; ++i) {
    const int signo = g_WFSignals[i];
    if (debugOn()) platform::NSLogf("[Wrenfall][Debug] Will assigning handler for signal %d", signo);
    struct sigaction old;
    if (::sigaction(signo, &action, &old) != 0) {
      const int error = errno;
      char number[30];
      std::snprintf(number, sizeof number, "%d", signo);
      WFConstants::logError(std::string(" sigaction (") + number + "): " + std::strerror(error));
      for (int j = i - 1; j >= 0; --j) ::sigaction(g_WFSignals[j], &saved[j], nullptr);
      if (debugOn()) platform::NSLog("[Wrenfall][Debug] Failed to install signal handlers.");
      g_WFSignalHandlerHasInstalled.store(0);
      return false;
    }
    // A re-install over our own action (after the re-check found another
    // signal foreign) keeps the action saved before: saving ourselves would
    // drop the real previous handler from the chain.
    if (!WFSignalActionIsOurs(old)) saved[i] = old;
    if (debugOn()) {
      platform::NSLogf("[Wrenfall][Debug] Install signal(%2d) handler(%p) replace previous handler(%p)", signo,
                       reinterpret_cast<void*>(&WFSignalHandler), actionHandler(old));
    }
  }

  // Every thread started from now on gets an alternate stack at its start;
  // every thread present now gets one too, not only this one (reused thread
  // ids are left to the periodic re-check).
  WFThreadStartAltStackInstall();
  WFSignalAltStackCoverThreads(kAltStackWaitMicros, /*verifyStartTimes=*/false);
  if (debugOn()) platform::NSLog("[Wrenfall][Debug] Signal handlers instal success");
  return true;
}

void WFCrashSignalHandler::uninstallHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  platform::NSLog("[Wrenfall][Info] Will uninstal signal handlers.");
  if (g_WFSignalHandlerHasInstalled.load() == 0) {
    if (debugOn()) platform::NSLog("[Wrenfall][Debug] Signal handlers were already uninstalled.");
    return;
  }
  struct sigaction* saved = g_WFPreviousSignalHandlers.load();
  for (int i = 0; i < kWFSignalCount; ++i) {
    struct sigaction current;
    if (::sigaction(g_WFSignals[i], nullptr, &current) != 0 || !WFSignalActionIsOurs(current)) continue;
    // What the engine or another runtime had installed goes back; a handler
    // installed over ours since stays.
    if (saved != nullptr) {
      ::sigaction(g_WFSignals[i], &saved[i], nullptr);
    } else {
      setDefault(g_WFSignals[i]);
    }
  }
  if (debugOn()) platform::NSLog("[Wrenfall][Debug] Signal handlers uninstal success");
  g_WFSignalHandlerHasInstalled.store(0);
}

void WFCrashSignalHandler::uninstallHandlerAtCrashEnd() {
  platform::NSLog("[Wrenfall][Info] Will uninstal signal handlers.");
  if (g_WFSignalHandlerHasInstalled.load() == 0) {
    if (debugOn()) platform::NSLog("[Wrenfall][Debug] Signal handlers were already uninstalled.");
    return;
  }
  for (int signo : g_WFSignals) setDefault(signo);
  if (debugOn()) platform::NSLog("[Wrenfall][Debug] Signal handlers uninstal success");
  g_WFSignalHandlerHasInstalled.store(0);
}

void WFCrashSignalHandler::checkHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  struct Probe {
    int signo;
    const char* name;
  } probes[] = {{SIGABRT, "SIGABRT"}, {SIGSEGV, "SIGSEGV"}};
  for (const Probe& probe : probes) {
    struct sigaction current;
    std::memset(&current, 0, sizeof current);
    ::sigaction(probe.signo, nullptr, &current);
    if (debugOn()) {
      platform::NSLogf("[Wrenfall][Debug] Expected %s signal hander function: %p, current: %p", probe.name,
                       reinterpret_cast<void*>(&WFSignalHandler), actionHandler(current));
    }
    if (WFSignalActionIsOurs(current)) continue;
    g_WFSignalHandlerHasInstalled.store(0);
    logForeignHandler(probe.name, actionHandler(current));
    WFConstants::logEvent(" checkHandler will reregister signal handler ");
    installLocked();
    return;
  }
  // Ours are in place; images loaded since the last look get the thread
  // start rebinding, threads started since then without it their stacks.
  platform::rescanLoadedImages();
  WFSignalAltStackCoverThreads(kAltStackWaitMicros);
  WFCrashHandlerRefreshStageOneConfig();
}

bool WFGetPreviousSignalHandler(int signo, struct sigaction* out) {
  struct sigaction* saved = g_WFPreviousSignalHandlers.load();
  int i = signalIndex(signo);
  if (saved == nullptr || i < 0 || out == nullptr) return false;
  *out = saved[i];
  return true;
}

void WFBSignalHandlerForward(int signo, siginfo_t* info, void* context) {
  struct sigaction previous;
  if (!WFGetPreviousSignalHandler(signo, &previous)) return;
  if (debugOn()) {
    platform::NSLogf("[Wrenfall][Debug] [Wrenfall] Forward signal(%d) to the previous handler: %p", signo,
                     actionHandler(previous));
  }
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr && previous.sa_sigaction != &WFSignalHandler) {
      previous.sa_sigaction(signo, info, context);
    }
  } else if (reinterpret_cast<uintptr_t>(previous.sa_handler) > 1) {
    platform::NSLog("[Wrenfall][Info] Forward the previous handler");
    previous.sa_handler(signo);
  }
}

void wf_signal_raise_default(int signo) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signo, &action, nullptr) == 0) ::raise(signo);
  ::_exit(128 + signo);
}

extern "C" void WFSignalHandler(int signo, siginfo_t* info, void* context) {
  // The crashed code's errno, before any call below changes it.
  const int crashedErrno = errno;
  (void)wf_mach_coord_load_pending();
  (void)wf_mach_coord_load_reported();

  if (g_WFSignalHandlerHasInstalled.load() == 0) {
    // Our action is still in place while the flag says it is not (a
    // re-check in progress): hand this signal to what was there before, so
    // a fault that recurs on return is not trapped here for ever.
    struct sigaction previous;
    if (WFGetPreviousSignalHandler(signo, &previous) && !WFSignalActionIsOurs(previous)) {
      ::sigaction(signo, &previous, nullptr);
    } else {
      setDefault(signo);
    }
    errno = crashedErrno;
    return;
  }

  // A crash inside the handling of a crash inside the handling (the
  // handling itself faults, say with no memory left): nothing more of ours
  // runs but the claiming crash's text backtrace, unless its report or a
  // dump was kept already; the signal takes its default action when this
  // returns.
  if (WFCrashHandlerDepthEnter() > kWFCrashHandlerMaxDepth) {
    tessellite::rawLogLine({"[Wrenfall][Info] crash three times, exiting immediately without reporting"});
    wf_write_unreported_crash_backtrace();
    setDefault(signo);
    ::raise(signo);
    WFCrashHandlerDepthLeave();
    errno = crashedErrno;
    return;
  }

  // The first stage: claim, watchdog, crash mark, text backtrace file and
  // first records, before anything may allocate or lock (the allocator's
  // lock may be what this thread held when it crashed).
  WFCrashStageOneTicket ticket = WFCrashStageOneEnter(signo, info, context);
  if (ticket.forkedChild) {
    // Every later step waits on threads of the parent. The default action
    // at once: a fault recurs on return, a raised signal is delivered then.
    setDefault(signo);
    ::raise(signo);
    errno = crashedErrno;
    return;
  }
  const bool entryLine = !g_wf_malloc_block_mmap_dump_enable.load();
  char line[64];
  if (entryLine) WFCrashSignalEntryLine(signo, line, sizeof line);
  WFCrashStageOneWriteRecords(&ticket, entryLine ? line : nullptr);

  // The second stage, under the watchdog. Its entry line goes out raw: the
  // console stand-in formats, allocates and takes the system-log ring's
  // lock, and its hook copies the line into the capture (heap corruption
  // aborts inside free() with the allocator's lock held).
  if (entryLine) tessellite::rawLogLine({"[Wrenfall][Info] ", line});

  // The routine needs more room than a small alternate stack offers (the
  // installing thread's, or one a thread had of its own).
  struct RoutineCall {
    int signo;
    siginfo_t* info;
    void* context;
    int crashedErrno;
  } call{signo, info, context, crashedErrno};
  WFSignalAltStackRunWithRoom(
      [](void* p) {
        auto* c = static_cast<RoutineCall*>(p);
        errno = c->crashedErrno;
        (void)WFCrashHandlerCallback(nullptr, c->signo, c->info, c->context);
      },
      &call);

  if (gSignalHandlerForward.exchange(1) == 0) WFBSignalHandlerForward(signo, info, context);
  // The re-raised signal ends the process; it never comes back here. Our
  // handlers may still be in place: the module filter ignored the crash, or
  // the routine failed before its uninstall (an allocation that failed, with
  // no memory left), and a pending signal delivered to them on return would
  // start the handling again, as a new crash, for as long as it fails.
  setDefault(signo);
  WFCrashHandlerDepthLeave();
  ::raise(signo);
}
