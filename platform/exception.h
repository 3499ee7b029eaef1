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
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace platform {

class Exception : public std::exception {
 public:
  Exception(std::string name, std::string reason, WFValue userInfo = WFValue::object());

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const WFValue& userInfo() const { return userInfo_; }
  // Return addresses of the stack where the exception was made (or raised).
  const std::vector<uintptr_t>& callStackReturnAddresses() const { return callStack_; }
  void setCallStackReturnAddresses(std::vector<uintptr_t> addresses) { callStack_ = std::move(addresses); }

  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  WFValue userInfo_;
  std::vector<uintptr_t> callStack_;
};

// The platform's error object.
struct Error {
  std::string domain;
  int64_t code = 0;
  WFValue userInfo = WFValue::object();
  std::string localizedDescription() const;
};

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
