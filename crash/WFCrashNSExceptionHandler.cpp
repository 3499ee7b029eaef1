/*
 * Puts WFUncaughtExceptionHandlerCallback in the platform's uncaught-exception slot, remembers the
 * handler it displaced, and calls that one after recording. Install and re-check share
 * installLocked, which expects mutex_ to be held. The callback takes no lock itself: it works from
 * the atomic installed flag, forward flag and previous handler, so these have to be right before
 * the platform can call it.
 */
#include "crash/WFCrashNSExceptionHandler.h"

#include <dlfcn.h>

#include <cstdio>

#include "crash/WFCrashHandlerCallback.h"
#include "crash/signal_safe/WFCrashStageOne.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "platform/console.h"

std::atomic<bool> WFNSExceptionHandlerHasInstalled{false};
std::atomic<uint8_t> NSExceptionHandlerForward{0};

namespace {

std::atomic<platform::UncaughtExceptionHandler> WFPreviousNSExceptionHandler{nullptr};

}  // namespace

WFCrashNSExceptionHandler& WFCrashNSExceptionHandler::sharedHandler() {
  static WFCrashNSExceptionHandler* handler = new WFCrashNSExceptionHandler;
  return *handler;
}

platform::UncaughtExceptionHandler WFCrashNSExceptionHandler::previousHandler() {
  return WFPreviousNSExceptionHandler.load();
}

bool WFCrashNSExceptionHandler::installHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  return installLocked();
}

bool WFCrashNSExceptionHandler::installLocked() {
  // The flag alone decides here, so a foreign handler set over ours goes unnoticed; checkHandler
  // clears the flag first for that reason.
  if (WFNSExceptionHandlerHasInstalled.load()) return true;
  WFNSExceptionHandlerHasInstalled.store(true);
  platform::UncaughtExceptionHandler current = platform::getUncaughtExceptionHandler();
  // Never our own handler as the one to forward to: that would call us twice.
  if (current != &WFUncaughtExceptionHandlerCallback) WFPreviousNSExceptionHandler.store(current);
  // Set last: an exception may arrive at once, and the callback records nothing in full while the
  // installed flag is still false.
  platform::setUncaughtExceptionHandler(&WFUncaughtExceptionHandlerCallback);
  char line[96];
  std::snprintf(line, sizeof line, " Install NSExceptionHandler: %p",
                reinterpret_cast<void*>(&WFUncaughtExceptionHandlerCallback));
  WFConstants::logEvent(line);
  return true;
}

void WFCrashNSExceptionHandler::uninstallHandler() {
  // The crash-time routine calls this on the crashing thread; a re-check
  // holding the lock at that moment must not hang it.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  // Reached with or without the lock. A second call finds the flag cleared and leaves the
  // platform's handler alone.
  if (!WFNSExceptionHandlerHasInstalled.load()) return;
  // The stored previous handler is kept, because the callback still loads it after the crash-time
  // routine returns.
  platform::setUncaughtExceptionHandler(WFPreviousNSExceptionHandler.load());
  WFNSExceptionHandlerHasInstalled.store(false);
}

void WFCrashNSExceptionHandler::checkHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  platform::UncaughtExceptionHandler current = platform::getUncaughtExceptionHandler();
  if (WFConstants::isDebugLogEnabled()) {
    platform::NSLogf("[Wrenfall][Debug] Expected NSExceptionHandler: %p, current: %p",
                     reinterpret_cast<void*>(&WFUncaughtExceptionHandlerCallback), reinterpret_cast<void*>(current));
  }
  if (current == &WFUncaughtExceptionHandlerCallback) return;
  // Without this installLocked would return early. With ours set over A and B set later over ours,
  // it now stores B as the handler to forward to, in place of A.
  WFNSExceptionHandlerHasInstalled.store(false);
  Dl_info info;
  // dladdr returns 0 when no loaded image holds the address; only the log line is lost then, and
  // the install below still happens.
  if (current != nullptr && ::dladdr(reinterpret_cast<void*>(current), &info) != 0) {
    char line[1200];
    std::snprintf(line, sizeof line, " Current NSExceptionHandler image base address: %p, path: %s", info.dli_fbase,
                  info.dli_fname != nullptr ? info.dli_fname : "");
    WFConstants::logEvent(line);
  }
  // Not installHandler, which would lock mutex_ a second time on this thread.
  installLocked();
}

void WFUncaughtExceptionHandlerCallback(const platform::Exception& exception) {
  wf_nsexception_raised.store(true);
  // Decided once, since the crash-time routine may uninstall us and clear the flag before the
  // later steps test it.
  const bool report = WFNSExceptionHandlerHasInstalled.load() && NSExceptionHandlerForward.load() == 0;
  // The first stage before the entry line's text is built.
  WFCrashStageOneTicket ticket;
  if (report) ticket = WFCrashStageOneEnter(-1, nullptr, nullptr);
  // Building the text can throw, for example when memory runs out; the report and the forwarding
  // below must still run.
  try {
    std::string info = "NSException, name:" + exception.name() + ", reason:" + exception.reason();
    if (report) {
      WFCrashStageOneWriteRecords(&ticket, info.c_str());
    } else {
      WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo(info.c_str());
    }
  } catch (...) {
  }
  if (report) WFCrashHandlerCallback(&exception, -1, nullptr, nullptr);
  platform::UncaughtExceptionHandler previous = WFPreviousNSExceptionHandler.load();
  // The exchange lets one caller through: the first gets 0 and forwards, a second thread or a
  // nested call gets 1 and skips. With no previous handler the flag stays 0.
  if (previous != nullptr && NSExceptionHandlerForward.exchange(1) == 0) {
    platform::NSLog("[Wrenfall][Info] Calling original NSException handler.");
    previous(exception);
  }
}
