// The C++ kind of crash handler (type-mask bit 0x10): a C++ exception that
// no catch clause handles reaches the terminate handler, which names its
// type and value and hands them, with the stack of the throw when it is
// known, to a callback; the installed callback turns them into a platform
// exception that the crash-time routine records like an uncaught one. Then
// the terminate handler that was there before runs (or abort).
//
//   wf_installCPPExceptionHandler(&WFCPPEexceptionHandler);   // what WFCrashCPPHandler does
//   ...
//   throw std::runtime_error("bad level");   // uncaught: name "std::runtime_error", reason "bad level"
//
// The throw site: this unit defines the C++ runtime's throw entry
// `__cxa_throw`. The throws bound to this definition (the plug-in's own: the
// shared library is linked so that its calls bind to it even when an engine
// opens it with dlopen) leave a per-thread record of the throwing stack
// before the next definition throws. At terminate the record is used only
// when its thrown object is the exception now terminating; otherwise the
// stack at terminate time stands in.
//
// The throw hook runs at every throw the loader binds to it: one lookup of
// thread-specific data and one `backtrace`, no lock. The terminate handler
// and the callback run on the terminating thread and allocate. Nothing here
// is for signal handlers.
#pragma once

#include <cstdint>

#include "crash/WFExceptionHandler.h"
#include "crash/signal_safe/WFCrashCoordination.h"
#include "wrenfall/WrenfallExport.h"

// What the terminate handler hands to the callback.
struct WFCPPExceptionInfo {
  // The holder of the current exception (a std::exception_ptr).
  const void* exception;
  const char* name;
  // Null when the value has no text form.
  const char* reason;
  int32_t frameCount;
  const uint64_t* frames;
};

using WFCXXExceptionCallback = void (*)(const WFCPPExceptionInfo* info);

extern "C" {
// Installs the terminate handler (keeping the one found) and the callback.
// A second install keeps the first saved handler. Returns true.
WF_EXPORT bool wf_installCPPExceptionHandler(WFCXXExceptionCallback callback);
// Puts back the saved terminate handler. Returns true.
WF_EXPORT bool wf_uninstallCPPExceptionHandler(void);
}

// The keys under which the callback's platform exception carries the throw's
// stack (WFUncaughtExceptionCallStackSymbol, ...ReturnAddress) are declared
// in crash/signal_safe/WFCrashCoordination.h, for the crash-time routine reads them.

// The terminate handler that the install sets.
void WFCPPExceptionTerminate();
// The callback of WFCrashCPPHandler: builds the platform exception, releases
// the handling lock and calls the crash-time routine.
void WFCPPEexceptionHandler(const WFCPPExceptionInfo* info);

class WFCrashCPPHandler : public WFExceptionHandler {
 public:
  static WFCrashCPPHandler& sharedHandler();
  bool installHandler() override;
  void uninstallHandler() override;

 private:
  WFCrashCPPHandler() = default;
};
