// The platform's exception and error objects, as a game reports them
// (Wrenfall::reportException, Wrenfall::reportError) and as a delegate
// receives them. Raising them and the uncaught-exception handler belong to the
// platform stand-in inside the plug-in, not to its public interface.
//
//   platform::Error error{"SaveGame", 7, {{"NSLocalizedDescription", "disk full"}}};
//   Wrenfall::reportError(&error);
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "wrenfall/WrenfallExport.h"
#include "wrenfall/platform/value.h"

namespace platform {

class WF_EXPORT Exception : public std::exception {
 public:
  // Records the stack of the caller as the exception's call stack.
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
struct WF_EXPORT Error {
  std::string domain;
  int64_t code = 0;
  WFValue userInfo = WFValue::object();
  std::string localizedDescription() const;
};

}  // namespace platform
