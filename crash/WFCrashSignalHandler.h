// The fatal-signal kind of crash handler (type-mask bit 0x2): one action for
// SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL and SIGTRAP that records the crash
// through the crash-time routine, then hands the signal to the action it
// replaced and raises it again, so the process ends the way it would have
// without us.
//
//   WFCrashSignalHandler::sharedHandler().installHandler();   // YES or NO
//   WFCrashSignalHandler::sharedHandler().checkHandler();     // put ours back over a foreign action
//   WFCrashSignalHandler::sharedHandler().uninstallHandler(); // restore what was there
//
// Every thread that exists at install or re-check time gets an alternate
// signal stack (crash/WFSignalAltStack.h), so a stack overflow on any of them
// still reaches the handler.
//
// Signal safety: `WFSignalHandler` is the signal handler; it and
// `WFBSignalHandlerForward`, `WFGetPreviousSignalHandler`,
// `wf_signal_raise_default` and `uninstallHandlerAtCrashEnd` run at crash
// time. The handler itself is not async-signal-safe past its first checks:
// the crash-time routine it calls allocates (it runs on the crashing thread,
// which will not go on). Install, uninstall and the re-check lock and
// allocate: ordinary threads only.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "crash/WFExceptionHandler.h"
#include "crash/signal_safe/WFCrashCoordination.h"

// Set while the six actions are ours.
extern std::atomic<int32_t> g_WFSignalHandlerHasInstalled;
// The installing thread's alternate stack; size 0 until first set up.
extern stack_t g_WFsssp;
// Set once the previous actions have been called for a signal; never cleared.
extern std::atomic<uint8_t> gSignalHandlerForward;
// The alternate stack of the installing thread.
inline constexpr size_t kWFSignalStackSize = 131072;

class WFCrashSignalHandler : public WFExceptionHandler {
 public:
  static WFCrashSignalHandler& sharedHandler();

  bool installHandler() override;
  // Puts back the saved action of each signal whose action is still ours.
  void uninstallHandler() override;
  void checkHandler() override;
  // The end of crash handling: every signal of the list to its default
  // action. Takes no lock.
  void uninstallHandlerAtCrashEnd();

 private:
  WFCrashSignalHandler() = default;
  bool installLocked();

  std::mutex mutex_;
};

extern "C" {
// The handler of the six signals.
void WFSignalHandler(int signo, siginfo_t* info, void* context);
}

// Calls the action saved for the signal: with (signal, information, context)
// when it takes them, with the signal alone when it is neither the default
// nor the ignore action. Nothing when no action was ever saved.
void WFBSignalHandlerForward(int signo, siginfo_t* info, void* context);
// The saved action of a signal of the list; false for other signals or
// before the first install.
bool WFGetPreviousSignalHandler(int signo, struct sigaction* out);
// Default action, raise; then ends the process with status 128 + signal.
[[noreturn]] void wf_signal_raise_default(int signo);
// True when the action is this handler.
bool WFSignalActionIsOurs(const struct sigaction& action);

// The call that sets the installing thread's alternate stack (tests make it
// fail); null restores sigaltstack.
using WFSigaltstackFunction = int (*)(const stack_t* stack, stack_t* old);
void WFCrashSignalHandlerSetSigaltstackForTesting(WFSigaltstackFunction fn);
