/*
 * Turns a mask of handler kinds into calls on the shared handler object of each kind. Install
 * collects the bits that took effect, uninstall walks the same bits, and the re-check goes to a
 * fixed set of handlers. The crash-time routine and the crash reporter both enter through
 * callbacks registered here.
 */
#include "crash/WFExceptionHandler.h"

#include "crash/WFCrashCPPHandler.h"
#include "crash/WFCrashHandlerCallback.h"
#include "crash/WFCrashMachExceptionHandler.h"
#include "crash/WFCrashNSExceptionHandler.h"
#include "crash/WFCrashReporter.h"
#include "crash/WFCrashSignalHandler.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "crash/WFMacOSExceptionHandler.h"

namespace {

// The crash-time routine ends a crash through this, so that it need not
// know the handlers.
void endCrashHandling(uint64_t mask) { WFExceptionHandler::uninstallHandlerWithType(mask, WFUninstallMode::CrashEnd); }

}  // namespace

uint64_t WFExceptionHandler::installHandlerWithType(uint64_t mask) {
  uint64_t installed = 0;
  // Registration and preparation come before the first handler goes in, because a crash can arrive
  // as soon as one is installed.
  WFCrashHandlerSetCrashEnd(&endCrashHandling);
  if (mask != 0) WFCrashHandlerPrepare();
  if ((mask & WFExceptionHandlerTypeNSException) != 0) {
    if (WFCrashNSExceptionHandler::sharedHandler().installHandler()) installed |= WFExceptionHandlerTypeNSException;
    // This handler shares the NSException bit but its result is not counted: the bit reports the
    // other handler alone.
    WFMacOSExceptionHandler::sharedHandler().installHandler();
  }
  if ((mask & WFExceptionHandlerTypeSignal) != 0 && WFCrashSignalHandler::sharedHandler().installHandler()) {
    installed |= WFExceptionHandlerTypeSignal;
  }
  if ((mask & WFExceptionHandlerTypeUser) != 0 && WFCrashUserExceptionHandler::sharedHandler().installHandler()) {
    installed |= WFExceptionHandlerTypeUser;
  }
  if ((mask & WFExceptionHandlerTypeCPP) != 0 && WFCrashCPPHandler::sharedHandler().installHandler()) {
    installed |= WFExceptionHandlerTypeCPP;
  }
  if ((mask & WFExceptionHandlerTypeMach) != 0 && WFCrashMachExceptionHandler::sharedHandler().installHandler()) {
    installed |= WFExceptionHandlerTypeMach;
  }
  return installed;
}

void WFExceptionHandler::uninstallHandlerWithType(uint64_t mask, WFUninstallMode mode) {
  if ((mask & WFExceptionHandlerTypeNSException) != 0) {
    WFCrashNSExceptionHandler::sharedHandler().uninstallHandler();
    WFMacOSExceptionHandler::sharedHandler().uninstallHandler();
  }
  if ((mask & WFExceptionHandlerTypeSignal) != 0) {
    // The mode matters to signals alone; the other kinds are removed the same way in both modes.
    if (mode == WFUninstallMode::CrashEnd) {
      WFCrashSignalHandler::sharedHandler().uninstallHandlerAtCrashEnd();
    } else {
      WFCrashSignalHandler::sharedHandler().uninstallHandler();
    }
  }
  if ((mask & WFExceptionHandlerTypeUser) != 0) WFCrashUserExceptionHandler::sharedHandler().uninstallHandler();
  if ((mask & WFExceptionHandlerTypeCPP) != 0) WFCrashCPPHandler::sharedHandler().uninstallHandler();
  if ((mask & WFExceptionHandlerTypeMach) != 0) WFCrashMachExceptionHandler::sharedHandler().uninstallHandler();
}

// Takes no mask: these three handlers are asked whatever was requested at install.
void WFExceptionHandler::checkInstalledHandlers() {
  WFCrashNSExceptionHandler::sharedHandler().checkHandler();
  WFCrashSignalHandler::sharedHandler().checkHandler();
  WFCrashMachExceptionHandler::sharedHandler().checkHandler();
}

void WFExceptionHandler::registerWithCrashReporter() {
  WFCrashHandlerSetCrashEnd(&endCrashHandling);
  WFCrashReporter::HandlerHooks hooks;
  // The hook returns nothing, so the reporter does not receive the installed bits.
  hooks.install = [](uint64_t mask) { installHandlerWithType(mask); };
  // Without a mode argument this is a Normal uninstall, which puts back the signal actions that
  // ours replaced.
  hooks.uninstall = [](uint64_t mask) { uninstallHandlerWithType(mask); };
  hooks.check = [] { checkInstalledHandlers(); };
  WFCrashReporter::sharedReporter().setHandlerHooks(std::move(hooks));
}

