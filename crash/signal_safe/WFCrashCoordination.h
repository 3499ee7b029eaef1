// What the crash handlers, the crash-time routine and the watchdog share
// without including one another: the handled signals, the handler-kind
// bits, the keys of the C++ path's exception information and the Mach
// coordination answers. A unit that needs one of these includes this header,
// not the handler that owns the value, so the handlers' switchboard
// (crash/WFExceptionHandler.h) stays the only unit that knows every handler.
//
//   for (int signo : g_WFSignals) ...                      // the watchdog's last resort
//   uninstall(exception ? WFExceptionHandlerTypeNSException : WFExceptionHandlerTypeAll);
//
// Signal safety: constants and declarations only; every Mach answer is a
// constant (crash/WFCrashMachExceptionHandler.cpp), safe in a signal handler.
#pragma once

#include <signal.h>

#include <cstdint>

#include "wrenfall/WrenfallExport.h"

// The signals of the signal handler (crash/WFCrashSignalHandler.h), in
// install order; keep in step with its saved actions.
inline constexpr int g_WFSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
inline constexpr int kWFSignalCount = 6;

enum WFExceptionHandlerType : uint64_t {
  // Uncaught platform exceptions and the exception-handling delegate.
  WFExceptionHandlerTypeNSException = 0x1,
  WFExceptionHandlerTypeSignal = 0x2,
  WFExceptionHandlerTypeUser = 0x4,
  WFExceptionHandlerTypeCPP = 0x10,
  // Never handled here: the bit is accepted and never reported installed.
  WFExceptionHandlerTypeMach = 0x20,
  // What the crash reporter enables and disables.
  WFExceptionHandlerTypeReporter = 0x17,
  // Everything, as the crash-time routine removes after a signal.
  WFExceptionHandlerTypeAll = 0x3F,
};

extern "C" {
// User-information keys of the platform exception built for a C++ crash
// (crash/WFCrashCPPHandler.h): the throw's symbol lines and its return
// addresses.
WF_EXPORT extern const char WFUncaughtExceptionCallStackSymbol[];
WF_EXPORT extern const char WFUncaughtExceptionCallStackReturnAddress[];

// The Mach coordination entry points that the signal handler, the
// crash-time routine and the report pipeline consult. This system has no
// Mach exceptions (crash/WFCrashMachExceptionHandler.h): fixed answers.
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
