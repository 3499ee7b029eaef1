/*
 * Defines the storage behind the crash-time switches, constant-initialized so that even a crash
 * during static construction reads valid values.
 */
#include "crash/signal_safe/WFCrashTimeSwitches.h"

std::atomic<bool> g_wf_block_other_thread_crash{false};
std::atomic<bool> g_wf_block_other_thread_crash_enable{false};
std::atomic<bool> g_wf_enable_secondary_crash_report{false};
std::atomic<bool> g_wf_lua_stack_enable{false};
std::atomic<bool> g_wf_malloc_block_mmap_dump_enable{false};
std::atomic<bool> g_wf_unexpectedTerminatingDetectionEnable{false};
std::atomic<bool> wf_crashed{false};
std::atomic<bool> wf_crashed2{false};
// Process-wide, unlike errno itself, which each thread has its own of.
std::atomic<int32_t> wf_errorno{0};
std::atomic<bool> wf_nsexception_raised{false};
