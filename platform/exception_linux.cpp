#include "platform/exception.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

constexpr size_t kMaxFrames = 128;

std::atomic<UncaughtExceptionHandler> g_handler{nullptr};
std::atomic<ExceptionHandlerDelegate*> g_handlingDelegate{nullptr};
std::atomic<uint64_t> g_handlingMask{0};
std::atomic<std::terminate_handler> g_previousTerminate{nullptr};

// The stack from `from` (the return address into the frame that made or
// raised the exception) outwards. Frames above it (this function, the
// constructor or raise, a sanitizer's interceptor) are not part of the
// exception's story; their number differs between builds, hence the search.
__attribute__((noinline)) std::vector<uintptr_t> captureCallStack(void* from) {
  void* frames[kMaxFrames + 8];
  int n = backtrace(frames, kMaxFrames + 8);
  int start = 0;
  while (start < n && frames[start] != from) ++start;
  if (start == n) start = n > 2 ? 2 : n;
  std::vector<uintptr_t> out;
  for (int i = start; i < n && out.size() < kMaxFrames; ++i) {
    out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  }
  return out;
}

void callHandler(const Exception& exception) {
  UncaughtExceptionHandler handler = g_handler.load(std::memory_order_acquire);
  if (handler == nullptr) return;
  // The handler is the last code that runs before the abort; whatever it
  // throws must not bring us back into the caller's frames.
  try {
    handler(exception);
  } catch (...) {
  }
}

[[noreturn]] void terminateWithHandler() {
  // A handler that itself ends in terminate must not be called again.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const Exception& e) {
        callHandler(e);
      } catch (...) {
      }
    }
  }
  std::terminate_handler previous = g_previousTerminate.load(std::memory_order_acquire);
  if (previous != nullptr) previous();
  std::abort();
}

void installTerminateHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::terminate_handler previous = std::set_terminate(&terminateWithHandler);
    // Guard against chaining to ourselves should someone have put our
    // handler back by hand.
    if (previous != &terminateWithHandler) {
      g_previousTerminate.store(previous, std::memory_order_release);
    }
  });
}

}  // namespace

Exception::Exception(std::string name, std::string reason, WFValue userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)),
      callStack_(captureCallStack(__builtin_return_address(0))) {}

std::string Error::localizedDescription() const {
  if (userInfo.is_object()) {
    auto it = userInfo.find("NSLocalizedDescription");
    if (it != userInfo.end() && it->is_string()) return it->get<std::string>();
  }
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

UncaughtExceptionHandler getUncaughtExceptionHandler() {
  return g_handler.load(std::memory_order_acquire);
}

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
  g_handler.store(handler, std::memory_order_release);
  if (handler != nullptr) installTerminateHandlerOnce();
}

ExceptionHandlerDelegate* exceptionHandlerDelegate() { return g_handlingDelegate.load(std::memory_order_acquire); }

void setExceptionHandlerDelegate(ExceptionHandlerDelegate* delegate) {
  g_handlingDelegate.store(delegate, std::memory_order_release);
}

uint64_t exceptionHandlingMask() { return g_handlingMask.load(std::memory_order_acquire); }

void setExceptionHandlingMask(uint64_t mask) { g_handlingMask.store(mask, std::memory_order_release); }

void raise(Exception exception) {
  exception.setCallStackReturnAddresses(captureCallStack(__builtin_return_address(0)));
  ExceptionHandlerDelegate* delegate = exceptionHandlerDelegate();
  uint64_t mask = exceptionHandlingMask();
  if (delegate != nullptr && mask != 0) {
    // The raise must go on whatever the delegate does.
    try {
      delegate->shouldLogException(exception, mask);
      delegate->shouldHandleException(exception, mask);
    } catch (...) {
    }
  }
  throw exception;
}

void runGuarded(const std::function<void()>& body) {
  if (!body) return;
  try {
    body();
  } catch (const Exception& e) {
    reportUncaught(e);
  }
}

void reportUncaught(const Exception& exception) {
  callHandler(exception);
  std::abort();
}

}  // namespace platform
