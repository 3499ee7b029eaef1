// Platform exception objects and the uncaught-exception handler.
//
// A game (or the SDK) reports `platform::Exception` objects; one that nobody
// catches reaches the installed uncaught-exception handler from the run loop,
// the stand-in's thread entries (`platform::runGuarded`) and the terminate
// path, then the process aborts, as on the platform.
//
//   platform::setUncaughtExceptionHandler(&myHandler);
//   platform::raise(platform::Exception("NSInvalidArgumentException", "bad"));
#pragma once

#include <cstdint>
#include <functional>

#include "wrenfall/platform/exception.h"

namespace platform {

using UncaughtExceptionHandler = void (*)(const Exception& exception);

UncaughtExceptionHandler getUncaughtExceptionHandler();
// The first non-null handler also installs, once, a C++ terminate handler
// that hands a platform Exception that reached terminate to the handler and
// then chains to the terminate handler that was there before.
void setUncaughtExceptionHandler(UncaughtExceptionHandler handler);

// The exception-handling framework's default handler: while its handling
// mask is non-zero, its delegate is told of every exception raised through
// `raise` (caught later or not), on the raising thread, before the throw.
// Whatever the delegate throws is swallowed. The delegate is not owned and
// must live for the process.
//
//   platform::setExceptionHandlingMask(1023);
//   platform::setExceptionHandlerDelegate(&myDelegate);
class ExceptionHandlerDelegate {
 public:
  virtual ~ExceptionHandlerDelegate() = default;
  virtual bool shouldLogException(const Exception& exception, uint64_t mask) = 0;
  virtual bool shouldHandleException(const Exception& exception, uint64_t mask) = 0;
};
ExceptionHandlerDelegate* exceptionHandlerDelegate();
void setExceptionHandlerDelegate(ExceptionHandlerDelegate* delegate);
uint64_t exceptionHandlingMask();
void setExceptionHandlingMask(uint64_t mask);

// Throws the exception, recording the raising stack first and telling the
// exception-handling delegate.
[[noreturn]] void raise(Exception exception);

// Runs `body`; an Exception escaping it goes to the uncaught-exception handler
// and the process aborts. Other exceptions pass through to the caller.
// Thread entries and the run loop use it.
void runGuarded(const std::function<void()>& body);

// Hands an exception that nobody caught to the handler, then aborts, also
// when the handler throws. Not async-signal-safe.
[[noreturn]] void reportUncaught(const Exception& exception);

}  // namespace platform
