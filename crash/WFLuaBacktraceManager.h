// The game's Lua traceback, taken through the Lua functions and the state
// that the game registered (crash/WFLuaCrashSwitches.h): "debug.traceback" is
// called on that state and its text kept, at most 10240 bytes of it.
//
//   platform::Error error;
//   if (auto text = WFLuaBacktraceManager::sharedInstance().backtraceError(&error)) use(*text);
//
//   // While the Lua thread is held: copy the text only, explain it later.
//   char buffer[WFLuaBacktraceManager::kMaxTracebackBytes + 1];
//   size_t length = 0;
//   auto status = WFLuaBacktraceManager::backtraceInto(buffer, sizeof buffer, &length);
//   ...resume the thread...
//   auto text = WFLuaBacktraceManager::finish(status, buffer, length, &error);
//
// The traceback runs the game's Lua functions on the registered state; its
// owning thread must be held still or be the caller. `backtraceInto`
// allocates nothing of its own and logs nothing (Lua itself may allocate);
// `backtraceError` and `finish` log and allocate.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/exception.h"

inline constexpr const char WFLuaBacktraceErrorDomain[] = "com.wrenfall.lua.backtrace";

class WFLuaBacktraceManager {
 public:
  static constexpr size_t kMaxTracebackBytes = 10240;

  enum class Status {
    Text,         // the traceback was copied
    NoText,       // the call succeeded but left no text
    CallFailed,   // the protected call failed; no error is reported for it
    NoState,      // no Lua state registered
    NoFunctions,  // a Lua function pointer is missing
  };

  static WFLuaBacktraceManager& sharedInstance();

  // The traceback text, or nullopt; `error` (may be null) receives the
  // reason for a missing state or function.
  std::optional<std::string> backtraceError(platform::Error* error);

  // Copies at most kMaxTracebackBytes of the traceback into `buffer` (which
  // holds `capacity` bytes, terminator included) and leaves the Lua stack as
  // it was.
  static Status backtraceInto(char* buffer, size_t capacity, size_t* length);
  // Turns the outcome of backtraceInto into the text (nullopt when there is
  // none or it is not UTF-8), reporting and filling `error` as backtraceError
  // does.
  static std::optional<std::string> finish(Status status, const char* buffer, size_t length,
                                           platform::Error* error);
  // The platform's description of an error: Error Domain=... Code=... "...".
  static std::string describe(const platform::Error& error);

 private:
  WFLuaBacktraceManager() = default;
};
