/*
 * Takes the text of Lua's own traceback function and hands it out as a string or an error.
 * backtraceInto does the Lua work: it reads the registered pointers once, calls the function on
 * the state and copies the result into the caller's buffer, giving a Status. finish then turns
 * that Status and buffer into text, a log line or an error, and does not touch the Lua state, so
 * it can run after the thread has been resumed. backtraceError runs the two in a row with a buffer
 * of its own.
 */
#include "crash/WFLuaBacktraceManager.h"

#include <cinttypes>
#include <cstring>

#include "crash/WFLuaCrashSwitches.h"
#include "crash/WFModelFormat.h"
#include "foundation/WFConstants.h"
#include "platform/console.h"
#include "platform/utf8.h"

namespace {

// Lua's type tags for the two values looked up before the call.
constexpr int kLuaTypeTable = 5;

// Both reported causes share code 1, so only the message tells a missing state from a missing
// function.
platform::Error luaError(const std::string& message) {
  platform::Error e;
  e.domain = WFLuaBacktraceErrorDomain;
  e.code = 1;
  e.userInfo = WFValue::object();
  e.userInfo["NSLocalizedDescription"] = message;
  return e;
}

// "%p" as the platform prints it: "0x0" for null, not glibc's "(nil)".
std::string pointerText(const void* p) {
  return wf_model::format("0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
}

// A cut at a fixed byte count may split the last character; drop the
// incomplete sequence instead of losing the whole text.
size_t trimPartialCharacter(const char* text, size_t length) {
  // Walks back over continuation bytes (10xxxxxx) to find the lead byte of the last character;
  // start ends up one past that byte.
  size_t start = length;
  size_t back = 0;
  while (start > 0 && back < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  if (start == 0) return length;
  unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  // Continuation bytes the lead byte asks for. With 10239 ASCII bytes and then 0xE2 as byte 10240,
  // back is 0 and need is 2, so the result is 10239.
  size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (need > back) return start - 1;
  return length;
}

}  // namespace

WFLuaBacktraceManager& WFLuaBacktraceManager::sharedInstance() {
  // Never freed, so the reference stays usable while static objects are destroyed at exit.
  static WFLuaBacktraceManager* instance = new WFLuaBacktraceManager;
  return *instance;
}

WFLuaBacktraceManager::Status WFLuaBacktraceManager::backtraceInto(char* buffer, size_t capacity,
                                                                   size_t* length) {
  // Set before the first return, so a caller that gets no text still finds length 0 and an empty
  // string.
  if (length != nullptr) *length = 0;
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  lua_State* L = g_wf_lua_state_.load();
  if (L == nullptr) return Status::NoState;
  wf_lua_getglobal_fn getglobal = g_wf_lua_getglobal.load();
  wf_lua_getfield_fn getfield = g_wf_lua_getfield.load();
  wf_lua_pushstring_fn pushstring = g_wf_lua_pushstring.load();
  wf_lua_pushinteger_fn pushinteger = g_wf_lua_pushinteger.load();
  wf_lua_pcallk_fn pcallk = g_wf_lua_pcallk.load();
  wf_lua_tolstring_fn tolstring = g_wf_lua_tolstring.load();
  wf_lua_settop_fn settop = g_wf_lua_settop.load();
  if (!getglobal || !getfield || !pushstring || !pushinteger || !pcallk || !tolstring || !settop) {
    return Status::NoFunctions;
  }
  // Indexing a "debug" that is not a table raises a Lua error outside any
  // protected call, which ends in Lua's panic (abort). A game that removed
  // the debug library gets no traceback instead.
  if (getglobal(L, "debug") != kLuaTypeTable) {
    // settop(L, -2) pops one value. getglobal pushes a value, nil included, even when the name is
    // no table, so it has to go before returning.
    settop(L, -2);
    return Status::CallFailed;
  }
  getfield(L, -1, "traceback");
  pushstring(L, "");
  // Level 1 leaves out the traceback function itself, so the listing starts at what was running on
  // the state.
  pushinteger(L, 1);
  Status status = Status::CallFailed;
  // Two arguments, one result, no message handler. Success and failure both leave exactly one
  // value in place of the function and its arguments, so the two pops below fit either way.
  if (pcallk(L, 2, 1, 0, 0, nullptr) == 0) {
    size_t textLength = 0;
    const char* text = tolstring(L, -1, &textLength);
    if (text != nullptr && buffer != nullptr && capacity > 0) {
      // Stops at the first NUL inside the text, so n matches what a reader of the C string sees.
      size_t n = strnlen(text, textLength);
      if (n > kMaxTracebackBytes) n = kMaxTracebackBytes;
      if (n > capacity - 1) n = capacity - 1;
      // Must come before the pops: Lua guarantees the text pointer only while its value is on the
      // stack.
      std::memcpy(buffer, text, n);
      buffer[n] = '\0';
      if (length != nullptr) *length = n;
      status = Status::Text;
    } else {
      status = Status::NoText;
    }
  }
  // Drops the result (or the error value), then the "debug" table.
  settop(L, -2);
  settop(L, -2);
  return status;
}

std::optional<std::string> WFLuaBacktraceManager::finish(Status status, const char* buffer, size_t length,
                                                         platform::Error* error) {
  switch (status) {
    case Status::NoState: {
      WFConstants::logError(" lua_state is NULL");
      if (error != nullptr) *error = luaError("lua_state is NULL");
      return std::nullopt;
    }
    case Status::NoFunctions: {
      // The pointers are loaded afresh here, so the message shows their values now, not those
      // backtraceInto read.
      std::string message =
          "lua func is NULL: g_wf_lua_getglobal:" + pointerText(reinterpret_cast<void*>(g_wf_lua_getglobal.load())) +
          ", g_wf_lua_getfield:" + pointerText(reinterpret_cast<void*>(g_wf_lua_getfield.load())) +
          ", g_wf_lua_pushstring:" + pointerText(reinterpret_cast<void*>(g_wf_lua_pushstring.load())) +
          ", g_wf_lua_pushinteger:" + pointerText(reinterpret_cast<void*>(g_wf_lua_pushinteger.load())) +
          ", g_wf_lua_pcallk:" + pointerText(reinterpret_cast<void*>(g_wf_lua_pcallk.load())) +
          ", g_wf_lua_tolstring:" + pointerText(reinterpret_cast<void*>(g_wf_lua_tolstring.load())) +
          ", g_wf_lua_settop:" + pointerText(reinterpret_cast<void*>(g_wf_lua_settop.load()));
      WFConstants::logError(" " + message);
      if (error != nullptr) *error = luaError(message);
      return std::nullopt;
    }
    case Status::CallFailed:
    case Status::NoText:
      // Neither outcome fills the error, so a caller sees nullopt with its error object unchanged.
      return std::nullopt;
    case Status::Text:
      break;
  }
  if (buffer == nullptr) return std::nullopt;
  if (WFConstants::isDebugLogEnabled()) platform::NSLog(std::string("[Wrenfall][Debug] lua backtrace: ") + buffer);
  // Only a text of exactly the maximum length can have been cut at that limit, so a shorter one
  // goes to the UTF-8 check whole.
  size_t n = length == WFLuaBacktraceManager::kMaxTracebackBytes ? trimPartialCharacter(buffer, length) : length;
  if (!platform::isValidUTF8(buffer, n)) return std::nullopt;
  return std::string(buffer, n);
}

std::optional<std::string> WFLuaBacktraceManager::backtraceError(platform::Error* error) {
  try {
    // One byte more than the limit for the terminator, so the limit and not the capacity decides
    // where the text is cut.
    std::string buffer(kMaxTracebackBytes + 1, '\0');
    size_t length = 0;
    Status status = backtraceInto(buffer.data(), buffer.size(), &length);
    return finish(status, buffer.data(), length, error);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string WFLuaBacktraceManager::describe(const platform::Error& error) {
  std::string message = error.localizedDescription();
  return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + message +
         "\" UserInfo={NSLocalizedDescription=" + message + "}";
}
