// The Mach-exception kind of crash handler (type-mask bit 0x20). This system
// has no Mach exceptions: the class installs nothing, and the coordination
// entry points that the signal handler, the crash-time routine and the
// report pipeline consult give fixed answers (no exception-server thread, no
// crashed thread named, nothing pending). They are declared with the other
// values the crash-time units share (crash/signal_safe/WFCrashCoordination.h) and
// defined here.
//
//   if (wf_mach_is_exception_server_thread()) ...   // never on this system
//
// Every function here is async-signal-safe (constant answers).
#pragma once

#include <cstdint>

#include "crash/WFExceptionHandler.h"
#include "crash/signal_safe/WFCrashCoordination.h"

class WFCrashMachExceptionHandler : public WFExceptionHandler {
 public:
  static WFCrashMachExceptionHandler& sharedHandler();
  bool installHandler() override { return false; }
  void uninstallHandler() override {}
  void checkHandler() override {}

 private:
  WFCrashMachExceptionHandler() = default;
};
