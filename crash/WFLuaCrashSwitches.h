// The game's Lua state and Lua C functions as the public Lua registration
// stores them, for the Lua traceback that crash capture takes
// (crash/WFLuaBacktraceManager.h). The other crash-time switches, among them
// `g_wf_lua_stack_enable`, are in crash/signal_safe/WFCrashTimeSwitches.h.
//
//   g_wf_lua_thread.store(wf_mach_thread_self());   // the registering thread
//   g_wf_lua_state_.store(L);
//   g_wf_lua_getglobal.store(&lua_getglobal);       // ... and the other six
//
// Lock-free atomics, null at load: read on the crashing thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crash/signal_safe/WFCrashTimeSwitches.h"

struct lua_State;

// The game's Lua C interface (Lua 5.4 shapes).
using wf_lua_getglobal_fn = int (*)(lua_State* L, const char* name);
using wf_lua_getfield_fn = int (*)(lua_State* L, int index, const char* k);
using wf_lua_pushstring_fn = const char* (*)(lua_State* L, const char* s);
using wf_lua_pushinteger_fn = void (*)(lua_State* L, long long n);
using wf_lua_KFunction = int (*)(lua_State* L, int status, intptr_t ctx);
using wf_lua_pcallk_fn = int (*)(lua_State* L, int nargs, int nresults, int msgh, intptr_t ctx, wf_lua_KFunction k);
using wf_lua_tolstring_fn = const char* (*)(lua_State* L, int index, size_t* len);
using wf_lua_settop_fn = void (*)(lua_State* L, int index);

// The port of the thread that registered the Lua state.
extern std::atomic<uint32_t> g_wf_lua_thread;
extern std::atomic<lua_State*> g_wf_lua_state_;
extern std::atomic<wf_lua_getglobal_fn> g_wf_lua_getglobal;
extern std::atomic<wf_lua_getfield_fn> g_wf_lua_getfield;
extern std::atomic<wf_lua_pushstring_fn> g_wf_lua_pushstring;
extern std::atomic<wf_lua_pushinteger_fn> g_wf_lua_pushinteger;
extern std::atomic<wf_lua_pcallk_fn> g_wf_lua_pcallk;
extern std::atomic<wf_lua_tolstring_fn> g_wf_lua_tolstring;
extern std::atomic<wf_lua_settop_fn> g_wf_lua_settop;
