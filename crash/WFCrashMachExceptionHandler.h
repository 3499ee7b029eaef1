// The Mach-exception kind of crash handler (type-mask bit 0x20). This system
// has no Mach exceptions: the class installs nothing, and the coordination
// entry points that the signal handler, the crash-time routine and the
// report pipeline consult give fixed answers (no exception-server thread, no
// crashed thread named, nothing pending).
//
//   if (wf_mach_is_exception_server_thread()) ...   // never on this system
//
// Every function here is async-signal-safe (constant answers).
#pragma once

#include <cstdint>

#include "crash/WFExceptionHandler.h"
#include "wrenfall/WrenfallExport.h"

class WFCrashMachExceptionHandler : public WFExceptionHandler {
 public:
  static WFCrashMachExceptionHandler& sharedHandler();
  bool installHandler() override { return false; }
  void uninstallHandler() override {}
  void checkHandler() override {}

 private:
  WFCrashMachExceptionHandler() = default;
};

extern "C" {
// 0: no thread is the exception server.
WF_EXPORT int wf_mach_is_exception_server_thread(void);
// 0: the crash-time routine takes the calling thread as the crashed thread.
WF_EXPORT uint32_t wf_mach_coord_load_crash_thread(void);
// 0: nothing pending, nothing reported.
WF_EXPORT int wf_mach_coord_load_pending(void);
WF_EXPORT int wf_mach_coord_load_reported(void);
// Returns at once.
WF_EXPORT void wf_mach_coord_wait_report_done(void);
// 0.
WF_EXPORT int wf_mach_load_enable_exception_handler(void);
// 5.
WF_EXPORT int wf_mach_report_watchdog_seconds(void);
// Do nothing.
WF_EXPORT void wf_mach_coord_begin(void);
WF_EXPORT void wf_mach_coord_finish_report(void);
WF_EXPORT void wf_mach_coord_reset(void);
WF_EXPORT void wf_mach_set_enable_exception_handler(int enable);
WF_EXPORT void wf_mach_refresh_report_watchdog_seconds(void);
}
