/*
 * Holds the registered Lua thread, state and seven function pointers. The initial values are
 * constants, so the atomics can be read even before static constructors run.
 */
#include "crash/WFLuaCrashSwitches.h"

// A lock-based atomic could hang a crashing thread if a stopped thread held its lock.
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<lua_State*>::is_always_lock_free,
              "read on the crashing thread");

std::atomic<uint32_t> g_wf_lua_thread{0};
std::atomic<lua_State*> g_wf_lua_state_{nullptr};
std::atomic<wf_lua_getglobal_fn> g_wf_lua_getglobal{nullptr};
std::atomic<wf_lua_getfield_fn> g_wf_lua_getfield{nullptr};
std::atomic<wf_lua_pushstring_fn> g_wf_lua_pushstring{nullptr};
std::atomic<wf_lua_pushinteger_fn> g_wf_lua_pushinteger{nullptr};
std::atomic<wf_lua_pcallk_fn> g_wf_lua_pcallk{nullptr};
std::atomic<wf_lua_tolstring_fn> g_wf_lua_tolstring{nullptr};
std::atomic<wf_lua_settop_fn> g_wf_lua_settop{nullptr};
