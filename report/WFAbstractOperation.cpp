/*
 * Moves an operation through its state flags and wraps the changes in will/did announcements, from
 * which its queue learns of them. start() runs main(), or goes straight to finish() when the
 * operation was cancelled first; finish() sets the end state, runs the completion block and only
 * then announces the end. The flags are atomics, and the last error has a mutex of its own.
 */
#include "report/WFAbstractOperation.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <typeinfo>

#include "foundation/WFConstants.h"

WFAbstractOperation::WFAbstractOperation() = default;
WFAbstractOperation::~WFAbstractOperation() = default;

void WFAbstractOperation::start() {
  if (isFinished()) return;
  if (isCancelled()) {
    // Left unfinished, it would hold its serial queue for ever.
    finish();
    return;
  }
  main();
}

void WFAbstractOperation::markExecuting() {
  willChangeValueForKey("isExecuting");
  logicExecuting_.store(true);
  didChangeValueForKey("isExecuting");
}

bool WFAbstractOperation::cancelLocked() {
  if (isExecuting() || isCancelled() || isFinished()) return false;
  willChangeValueForKey("isCancelled");
  logicCanceled_.store(true);
  // Named with its class, since a plain cancel() would dispatch back to the override and recurse.
  platform::Operation::cancel();
  didChangeValueForKey("isCancelled");
  return true;
}

void WFAbstractOperation::cancel() { cancelLocked(); }

void WFAbstractOperation::markReady() {
  willChangeValueForKey("isReady");
  logicReady_.store(true);
  didChangeValueForKey("isReady");
}

void WFAbstractOperation::finish() {
  // The finished announcement lets the queue drop its reference: keep this
  // object alive until the lock below has been released.
  std::shared_ptr<platform::Operation> self = weak_from_this().lock();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Tested under the lock: of two threads that finish at once, the second waits, finds the flag
  // set and leaves.
  if (logicFinished_.load()) return;
  willChangeValueForKey("isExecuting");
  willChangeValueForKey("isFinished");
  logicFinished_.store(true);
  logicExecuting_.store(false);
  // Taken out first, so that the finished announcement does not run it again.
  std::function<void()> block = completionBlock();
  setCompletionBlock(nullptr);
  if (block) {
    // An exception that escaped here would skip the announcements below, and the queue would not
    // learn of the end.
    try {
      block();
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(" operation completion failed: ") + e.what());
    } catch (...) {
      WFConstants::logError(" operation completion failed");
    }
  }
  didChangeValueForKey("isExecuting");
  didChangeValueForKey("isFinished");
}

WFError WFAbstractOperation::errorWithDesc(const std::optional<std::string>& desc) {
  return WFError{WrenfallErrorDomain, WrenfallErrorMessage, desc ? *desc : std::string("unknown error")};
}

std::optional<WFError> WFAbstractOperation::error() const {
  std::lock_guard<std::mutex> guard(errorMutex_);
  return error_;
}

void WFAbstractOperation::setError(std::optional<WFError> error) {
  std::lock_guard<std::mutex> guard(errorMutex_);
  error_ = std::move(error);
}

std::string WFAbstractOperation::description() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  return name + " #" + std::to_string(logicNumber());
}
