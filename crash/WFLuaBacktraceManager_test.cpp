/*
 * Runs the traceback code against a real Lua library. The fixture registers a fresh state and the
 * seven functions in the global atomics, and each test then breaks or replaces one piece: a
 * pointer, the debug table or the traceback function. The last test goes through crash capture,
 * with a second thread parked inside Lua. Since the registration is global, a test that clears
 * part of it puts it back before it needs it again, and TearDown clears the rest.
 */
#include "crash/WFLuaBacktraceManager.h"

#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <atomic>
#include <string>
#include <thread>

#include "crash/WFCrashThreadCapture.h"
#include "crash/WFLuaCrashSwitches.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/threads.h"

namespace {

// Registers a real Lua state and the real Lua functions, as the game's
// registration does, and clears them afterwards.
class LuaRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    g_wf_lua_state_.store(L);
    g_wf_lua_getglobal.store(&lua_getglobal);
    g_wf_lua_getfield.store(&lua_getfield);
    g_wf_lua_pushstring.store(&lua_pushstring);
    g_wf_lua_pushinteger.store(&lua_pushinteger);
    g_wf_lua_pcallk.store(&lua_pcallk);
    g_wf_lua_tolstring.store(&lua_tolstring);
    g_wf_lua_settop.store(&lua_settop);
  }
  void TearDown() override {
    g_wf_lua_stack_enable.store(false);
    g_wf_lua_thread.store(0);
    // The state is unregistered before lua_close below, so the global never points at a closed
    // state.
    g_wf_lua_state_.store(nullptr);
    g_wf_lua_getglobal.store(nullptr);
    g_wf_lua_getfield.store(nullptr);
    g_wf_lua_pushstring.store(nullptr);
    g_wf_lua_pushinteger.store(nullptr);
    g_wf_lua_pcallk.store(nullptr);
    g_wf_lua_tolstring.store(nullptr);
    g_wf_lua_settop.store(nullptr);
    lua_close(L);
  }
  lua_State* L = nullptr;
  platform::testing::TempDataDir dataDir_;  // errors reach the SDK's log
};

TEST_F(LuaRegistration, Traceback_TextAndLuaStackLeftAsItWas) {
  // Sits under whatever the traceback pushes; one pop too many would remove it, one too few would
  // leave something above it.
  lua_pushinteger(L, 42);  // something of the game's on the stack
  int top = lua_gettop(L);
  platform::Error error;
  auto text = WFLuaBacktraceManager::sharedInstance().backtraceError(&error);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("stack traceback:"), std::string::npos) << *text;
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
  // The error object is only written for a missing state or function, so success leaves it as
  // constructed.
  EXPECT_TRUE(error.domain.empty());
}

TEST_F(LuaRegistration, MissingStateOrFunctions_ReportedAsErrors) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer; they reach the registration
    // through its globals.
    void (*breakIt)();
    const char* message;
  } cases[] = {
      {"no state", [] { g_wf_lua_state_.store(nullptr); }, "lua_state is NULL"},
      {"no pcallk", [] { g_wf_lua_pcallk.store(nullptr); }, "lua func is NULL: g_wf_lua_getglobal:0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    platform::Error error;
    EXPECT_FALSE(WFLuaBacktraceManager::sharedInstance().backtraceError(&error));
    EXPECT_EQ(error.domain, "com.wrenfall.lua.backtrace");
    EXPECT_EQ(error.code, 1);
    // rfind with position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(error.localizedDescription().rfind(c.message, 0), 0u) << error.localizedDescription();
    EXPECT_NE(WFLuaBacktraceManager::describe(error).find(c.message), std::string::npos);
    // The same failure with nowhere to put the error must still end in nullopt.
    EXPECT_FALSE(WFLuaBacktraceManager::sharedInstance().backtraceError(nullptr));
    // Both are restored whichever was broken, so the next case starts from a full registration.
    g_wf_lua_state_.store(L);
    g_wf_lua_pcallk.store(&lua_pcallk);
  }
}

TEST_F(LuaRegistration, GameWithoutDebugLibrary_NoTracebackNoPanic) {
  lua_pushnil(L);
  lua_setglobal(L, "debug");
  // Measured after setglobal has popped the nil, so it is the level both calls below have to
  // return to.
  int top = lua_gettop(L);
  platform::Error error;
  EXPECT_FALSE(WFLuaBacktraceManager::sharedInstance().backtraceError(&error));
  EXPECT_TRUE(error.domain.empty()) << "a failed call sets no error";
  EXPECT_EQ(lua_gettop(L), top);
  // A traceback function that fails is a failed call too.
  luaL_dostring(L, "debug = { traceback = function() error('boom') end }");
  // Here the debug table exists, so the lookup passes and it is the protected call that fails; its
  // error value must be popped like a result.
  EXPECT_FALSE(WFLuaBacktraceManager::sharedInstance().backtraceError(&error));
  EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(LuaRegistration, LongTraceback_CutAt10240BytesOnACharacterBoundary) {
  // A traceback function returning 10239 ASCII bytes and then a 3-byte
  // character: the cut falls inside the character.
  luaL_dostring(L, "debug = { traceback = function() return string.rep('a', 10239) .. '\\u{20AC}tail' end }");
  auto text = WFLuaBacktraceManager::sharedInstance().backtraceError(nullptr);
  ASSERT_TRUE(text);
  // Byte 10240 is the first of the three bytes of the character. It is copied, then trimmed by
  // finish, which leaves the 10239 letters.
  EXPECT_EQ(text->size(), 10239u);
  // Bytes that are no UTF-8 at all give no text.
  luaL_dostring(L, "debug = { traceback = function() return 'ab\\xff' end }");
  // Three bytes are far below the limit, so nothing is trimmed and the invalid last byte fails the
  // UTF-8 check.
  EXPECT_FALSE(WFLuaBacktraceManager::sharedInstance().backtraceError(nullptr));
}

// The Lua thread runs Lua code that waits in a C function; a crash capture of
// that thread takes the traceback while the thread is held.
std::atomic<bool> g_spinStop{false};
std::atomic<bool> g_inSpin{false};
// Raises g_inSpin first, so the test knows the Lua frames are on the stack, then waits for
// g_spinStop. Returning 0 tells Lua there are no results.
int spin(lua_State*) {
  g_inSpin.store(true);
  while (!g_spinStop.load()) asm volatile("" ::: "memory");
  return 0;
}

TEST_F(LuaRegistration, CaptureOfTheLuaThread_TakesItsTraceback) {
  g_spinStop.store(false);
  g_inSpin.store(false);
  lua_register(L, "spin", &spin);
  std::atomic<uint32_t> luaThread{0};
  std::atomic<int> status{-1};
  std::thread game([&] {
    // Stored before the Lua code starts, so the id is known by the time g_inSpin turns true.
    luaThread.store(platform::currentThreadId());
    // spin and inner are called as plain statements, not returned; a tail call would drop the
    // caller's frame and its name from the traceback.
    status.store(luaL_dostring(L, "function inner() spin() end\nfunction outer() inner() return 7 end\nresult = outer()"));
  });
  while (!g_inSpin.load()) std::this_thread::yield();
  g_wf_lua_stack_enable.store(true);
  g_wf_lua_thread.store(luaThread.load());

  WFCrashReportModel model;
  WFCrashThreadCaptureOptions o;
  o.crashedPort = platform::currentThreadId();
  o.model = &model;
  auto t = WFCrashCaptureThread(luaThread.load(), 1, o);
  // The thread is released and joined before the first ASSERT: a failed ASSERT returns from the
  // test, and destroying a std::thread that is still joinable terminates the process.
  g_spinStop.store(true);
  game.join();
  ASSERT_TRUE(t);
  auto trace = model.luaBacktrace();
  ASSERT_TRUE(trace);
  EXPECT_NE(trace->find("inner"), std::string::npos) << *trace;
  EXPECT_NE(trace->find("outer"), std::string::npos) << *trace;
  // The game's Lua goes on as if nothing happened.
  EXPECT_EQ(status.load(), 0);
  lua_getglobal(L, "result");
  // The 7 has come back through outer after the capture, so the interrupted calls finished
  // normally.
  EXPECT_EQ(lua_tointeger(L, -1), 7);
  lua_pop(L, 1);

  // Without a usable registration the report says why.
  g_wf_lua_thread.store(platform::currentThreadId());
  g_wf_lua_state_.store(nullptr);
  WFCrashReportModel second;
  o.model = &second;
  ASSERT_TRUE(WFCrashCaptureThread(platform::currentThreadId(), 0, o));
  ASSERT_TRUE(second.luaBacktrace());
  EXPECT_NE(second.luaBacktrace()->find("lua_state is NULL"), std::string::npos) << *second.luaBacktrace();
  // With the state back, the third capture gets past the state check and fails at the missing
  // debug table. That sets no error, so the report has the fixed text below, compared in full as
  // it is spelled.
  g_wf_lua_state_.store(L);
  lua_pushnil(L);
  lua_setglobal(L, "debug");
  WFCrashReportModel third;
  o.model = &third;
  ASSERT_TRUE(WFCrashCaptureThread(platform::currentThreadId(), 0, o));
  EXPECT_EQ(third.luaBacktrace(), std::string("Failed to get lua backtrace with unkonwn error reason"));
}

}  // namespace
