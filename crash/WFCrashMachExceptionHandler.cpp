/*
 * Answers the crash-time coordination calls with constants and creates the one handler object on
 * first use. No call leaves state behind, so they may come in any order.
 */
#include "crash/WFCrashMachExceptionHandler.h"

WFCrashMachExceptionHandler& WFCrashMachExceptionHandler::sharedHandler() {
  static WFCrashMachExceptionHandler* handler = new WFCrashMachExceptionHandler;
  return *handler;
}

extern "C" {
int wf_mach_is_exception_server_thread(void) { return 0; }
uint32_t wf_mach_coord_load_crash_thread(void) { return 0; }
int wf_mach_coord_load_pending(void) { return 0; }
int wf_mach_coord_load_reported(void) { return 0; }
void wf_mach_coord_wait_report_done(void) {}
int wf_mach_load_enable_exception_handler(void) { return 0; }
int wf_mach_report_watchdog_seconds(void) { return 5; }
void wf_mach_coord_begin(void) {}
void wf_mach_coord_finish_report(void) {}
void wf_mach_coord_reset(void) {}
// The argument is dropped: after a call with 1, wf_mach_load_enable_exception_handler still
// returns 0.
void wf_mach_set_enable_exception_handler(int) {}
void wf_mach_refresh_report_watchdog_seconds(void) {}
}
