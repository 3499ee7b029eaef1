// The half of the thread, memory and loader helpers (crash/WFMachHelpers.h)
// that crash-time code runs: registers of a held thread, checked copies, the
// frame walk, the texts of an image's identifier and architecture, and the
// names of signals. crash/WFMachHelpers.h includes this header and adds what
// takes the loader's lock, allocates or reads files.
//
// A thread is named by its "port", which on this system is its kernel thread
// id. Registers of another thread can be read only while it is held through
// WFCrashBeginThreadCapture (crash/signal_safe/WFThreadSuspend.h); the
// calling thread's own context describes the caller's frame at the call.
//
//   if (WFCrashBeginThreadCapture(port)) {
//     wf_machine_context ctx;
//     uint64_t frames[500];
//     uint32_t count = 500;
//     if (wf_mach_machine_context(port, &ctx) == nullptr ||
//         wf_mach_thread_backtrace(port, &ctx, frames, &count) == nullptr) count = 0;
//     WFCrashEndThreadCapture(port);
//     // only now symbolicate: wf_mach_backtrace_symbolicate(frames, infos, count)
//   }
//
// Signal safety: every function here may run in a signal handler and while
// another thread is held. Memory of the process is read only through checked
// reads, so an unmapped address gives an error code, never a fault.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/threads.h"
#include "wrenfall/WrenfallExport.h"

// Exception state, thread state (the 21 registers), float state.
using wf_machine_context = platform::MachineContext;
using wf_thread_state_t = platform::ThreadState;

// State flavours of wf_mach_thread_get_state and their sizes in 32-bit words.
inline constexpr int WF_THREAD_STATE_FLAVOR = 4;
inline constexpr uint32_t WF_THREAD_STATE_COUNT = sizeof(wf_thread_state_t) / 4;          // 42
inline constexpr int WF_FLOAT_STATE_FLAVOR = 5;
inline constexpr uint32_t WF_FLOAT_STATE_COUNT = sizeof(platform::FloatState) / 4;      // 131
inline constexpr int WF_EXCEPTION_STATE_FLAVOR = 6;
inline constexpr uint32_t WF_EXCEPTION_STATE_COUNT = sizeof(platform::ExceptionState) / 4;  // 4

// Stack walks keep at most this many entries and stop following a chain here.
inline constexpr uint32_t WF_MAX_BACKTRACE_DEPTH = 1000;

extern "C" {

// ---- threads and registers ----

// The calling thread's port; the caller owns nothing.
WF_EXPORT uint32_t wf_mach_thread_self(void);
// The thread's name into `buffer` (cut to `length` - 1 bytes); false when the
// port names no thread of this process.
WF_EXPORT bool wf_mach_thread_name(uint32_t port, char* buffer, size_t length);
// One state of the thread (flavour 4, 5 or 6 above) into `state`, which holds
// `count` 32-bit words; false when the thread is neither held nor the caller,
// the flavour is unknown or the buffer is too small.
WF_EXPORT bool wf_mach_thread_get_state(uint32_t port, void* state, int flavor, uint32_t count);
WF_EXPORT bool wf_mach_thread_state(uint32_t port, wf_machine_context* context);
WF_EXPORT bool wf_mach_exception_state(uint32_t port, wf_machine_context* context);
WF_EXPORT bool wf_mach_vfp_state(uint32_t port, wf_machine_context* context);
// Thread state, then exception state; the context, or null when either
// cannot be read.
WF_EXPORT wf_machine_context* wf_mach_machine_context(uint32_t port, wf_machine_context* context);
WF_EXPORT bool wf_thread_state(uint32_t port, wf_thread_state_t* state);
WF_EXPORT uint64_t wf_mach_instruction_address(const wf_machine_context* context);
WF_EXPORT uint64_t wf_mach_frame_pointer(const wf_machine_context* context);
WF_EXPORT uint64_t wf_mach_stack_pointer(const wf_machine_context* context);
// Always 0: x86_64 has no link register.
WF_EXPORT uint64_t wf_mach_link_register(const wf_machine_context* context);
WF_EXPORT uint64_t wf_sp_register(const wf_thread_state_t* state);
// Checked copy of `size` bytes at `source` (an address of this process) to
// `destination`: 0 on success, else an errno value.
WF_EXPORT int wf_mach_memcpy(uint64_t source, void* destination, size_t size);

// ---- frames ----

// The number of entries a full walk of the context yields (at most 1000).
WF_EXPORT uint32_t wf_mach_backtrace_depth(const wf_machine_context* context);
// The instruction pointer and the return addresses of the frames above it,
// each masked to 48 bits, after skipping `skip` leading entries. A frame
// whose code has unwind tables (.eh_frame) is left through them, which
// carries the walk through code without frame pointers (the C library);
// any other frame through its frame record, where, as in a pure
// frame-pointer chain, the outermost record's return address is never
// reported, and a first frame without tables and without a readable record
// (rbp 0) gives no entries at all. A corrupt stack or chain ends the walk.
// Returns the number written (at most `capacity`).
WF_EXPORT uint32_t wf_mach_thread_frame_walk(const wf_machine_context* context, uint64_t* out, uint32_t skip,
                                             uint32_t capacity);
// A walk that keeps the outermost frames of a very deep chain (800 or more
// entries). `count`: capacity in, entries out. Null (count untouched) for a
// null context.
WF_EXPORT uint64_t* wf_mach_thread_backtrace(uint32_t port, const wf_machine_context* context, uint64_t* out,
                                             uint32_t* count);

// ---- images and signals ----

// The program headers of an ELF image whose header is at `header`; null for
// anything that is no ELF header.
WF_EXPORT const void* wf_mach_load_command_pointer(const void* header);
// 16 identifier bytes as 32 lower-case hexadecimal digits into `out` (33
// bytes); returns `out`.
WF_EXPORT const char* wf_mach_binary_image_uuid(const uint8_t* bytes, char* out);
// The architecture name of a CPU type and subtype ("x86_64", "arm64", ...).
WF_EXPORT const char* wf_mach_binary_image_arch(int32_t cpuType, int32_t cpuSubtype);
// "SIGSEGV", ... or "Unknown".
WF_EXPORT const char* wf_mach_bsdsignal_name(int signal);
// "SEGV_MAPERR", ..., "SI_TKILL" for a signal sent by raise/tgkill, or "".
WF_EXPORT const char* wf_mach_bsdsignal_code_name(int signal, int code);

}  // extern "C"

class WFStackMemory;

// wf_mach_thread_backtrace with its stack reads through the caller's
// `stack` (8 KiB of page buffers kept off the caller's own stack, for a
// signal handler that may run on a small one). Async-signal-safe.
uint64_t* wf_mach_thread_backtrace_through(const wf_machine_context* context, uint64_t* out, uint32_t* count,
                                           WFStackMemory* stack);
