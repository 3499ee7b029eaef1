// The process-wide crash-time switches: plain flags and values that the
// strategy, the public Lua registration, the crash-time routine and the
// report pipeline set, and that crash handling reads on the crashing thread.
//
//   if (wf_crashed) { ... }                      // running inside crash handling
//   g_wf_block_other_thread_crash = false;       // release crashes of other threads
//
// Every switch is a lock-free atomic that starts at zero, so it reads and
// writes like a plain value and may be used from a signal handler (loads and
// stores only).
#pragma once

#include <atomic>
#include <cstdint>

// While set, a crash on another thread waits (when the enable switch is on).
extern std::atomic<bool> g_wf_block_other_thread_crash;
// Turns that wait of other crashing threads on.
extern std::atomic<bool> g_wf_block_other_thread_crash_enable;
// A crash during the handling of another is recorded as a secondary crash.
extern std::atomic<bool> g_wf_enable_secondary_crash_report;
// Take a Lua traceback when the Lua thread is captured.
extern std::atomic<bool> g_wf_lua_stack_enable;
// A signal crash first writes the plain-text backtrace file.
extern std::atomic<bool> g_wf_malloc_block_mmap_dump_enable;
// Read by the memory timer on every tick.
extern std::atomic<bool> g_wf_unexpectedTerminatingDetectionEnable;
// Set at every entry of the crash-time routine: the report operations and
// the attachment upload run inside crash handling.
extern std::atomic<bool> wf_crashed;
// Set once a crash has claimed the handling.
extern std::atomic<bool> wf_crashed2;
// The errno saved when recording began; 0 until a crash is handled.
extern std::atomic<int32_t> wf_errorno;
// The uncaught-exception handler ran.
extern std::atomic<bool> wf_nsexception_raised;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free);
