// The crash handlers of the process and the one switchboard that installs,
// re-checks and removes them by type mask. Each kind of fatal event (an
// uncaught platform exception, a fatal signal, a C++ exception reaching
// terminate) is turned into one call of the crash-time routine
// (crash/WFCrashHandlerCallback.h) on the crashing thread; afterwards the
// handler that was installed before ours gets the event, so the engine's
// handlers and the system still see it.
//
//   uint64_t installed = WFExceptionHandler::installHandlerWithType(WFExceptionHandlerTypeReporter);  // 23
//   WFExceptionHandler::checkInstalledHandlers();   // put ours back over foreign ones
//   WFExceptionHandler::uninstallHandlerWithType(WFExceptionHandlerTypeReporter);
//
// The crash reporter (crash/WFCrashReporter.h) reaches these through its
// handler hooks: `registerWithCrashReporter` sets them, once at start-up,
// before the reporter is enabled. (Not from a static initialiser: the
// reporter's own statics may not be constructed yet at that point.)
//
// Install, uninstall and the re-check are for ordinary threads (they lock
// and allocate); `uninstallHandlerWithType` with `WFUninstallMode::CrashEnd`
// is what the crash-time routine calls on the crashing thread: it takes no
// lock that an ordinary install may hold. The routine does not include this
// switchboard: install and `registerWithCrashReporter` register that call
// with it (WFCrashHandlerSetCrashEnd). The kind bits below live in
// crash/signal_safe/WFCrashCoordination.h, which the crash-time units share.
#pragma once

#include <cstdint>

#include "crash/signal_safe/WFCrashCoordination.h"

enum class WFUninstallMode {
  // Puts back what each handler replaced.
  Normal,
  // The end of crash handling: the signals go to their default action, so
  // the re-raised signal ends the process.
  CrashEnd,
};

class WFExceptionHandler {
 public:
  virtual ~WFExceptionHandler() = default;

  // Base: does nothing and reports NO.
  virtual bool installHandler() { return false; }
  virtual void uninstallHandler() {}
  // Puts this kind back when another component replaced it. Base: nothing.
  virtual void checkHandler() {}

  // Installs the kinds of the mask in bit order; returns the bits that
  // installed (0x20 never).
  static uint64_t installHandlerWithType(uint64_t mask);
  static void uninstallHandlerWithType(uint64_t mask, WFUninstallMode mode = WFUninstallMode::Normal);
  // The re-check of the uncaught-exception, signal and Mach kinds, in that
  // order (the C++ terminate handler is not re-checked).
  static void checkInstalledHandlers();

  // Gives the crash reporter these three as its handler hooks; calling it
  // again does no harm.
  static void registerWithCrashReporter();

 protected:
  WFExceptionHandler() = default;
};
