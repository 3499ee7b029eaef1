// The uncaught-platform-exception kind of crash handler (type-mask bit 0x1,
// with the exception-handling delegate of crash/WFMacOSExceptionHandler.h):
// a platform::Exception that nobody catches reaches
// `WFUncaughtExceptionHandlerCallback`, which records it through the
// crash-time routine and then calls, once, the uncaught-exception handler it
// replaced. The platform then aborts; the abort signal that follows ends in
// the signal handler as the follow-up of an exception already recorded.
//
//   WFCrashNSExceptionHandler::sharedHandler().installHandler();   // YES
//   WFCrashNSExceptionHandler::sharedHandler().checkHandler();     // ours again over a foreign one
//
// Not for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "crash/WFExceptionHandler.h"
#include "platform/exception.h"

// Set while our uncaught-exception handler is installed.
extern std::atomic<bool> WFNSExceptionHandlerHasInstalled;
// Set once the previous handler has been called; never cleared.
extern std::atomic<uint8_t> NSExceptionHandlerForward;

class WFCrashNSExceptionHandler : public WFExceptionHandler {
 public:
  static WFCrashNSExceptionHandler& sharedHandler();

  bool installHandler() override;
  void uninstallHandler() override;
  void checkHandler() override;

  // The handler found at the first install (null when there was none).
  static platform::UncaughtExceptionHandler previousHandler();

 private:
  WFCrashNSExceptionHandler() = default;
  bool installLocked();

  std::mutex mutex_;
};

void WFUncaughtExceptionHandlerCallback(const platform::Exception& exception);
