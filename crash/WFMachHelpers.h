// Thread, memory and loader helpers for every capturer of stacks: the
// crash-time routine, the crash reporter's live captures, the plain-text
// backtrace writer, the user-exception handler and the stuck monitor.
//
// The helpers that crash-time code runs (registers, checked copies, the
// frame walk, image and signal texts) are in
// crash/signal_safe/WFMachSafeHelpers.h, which this header includes, with
// how a held thread is walked; the ones here look up symbols, list images
// and read the memory map.
//
// Signal safety: every function here may run in a signal handler and while
// another thread is held, except `wf_mach_backtrace_symbolicate`,
// `wf_mach_load_binary_image` and `wf_textSections` (they call the loader,
// which takes its lock; `wf_textSections` also allocates).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/signal_safe/WFMachSafeHelpers.h"
#include "crash/wf_binary_image_info.h"
#include "wrenfall/WrenfallExport.h"

// wf_stack_from_thread_state never reports more than this many bytes.
inline constexpr uint64_t WF_MAX_STACK_DUMP_SIZE = 16384;

// Result of one address lookup; only `found` is meaningful when it is 0.
struct wf_address_symbol_info {
  const char* imagePath;
  uintptr_t imageBase;
  const char* symbolName;
  uintptr_t symbolAddress;
  int32_t found;
};

// The executable code of one image: its first executable load segment.
struct wf_text_section {
  uint64_t start;
  uint64_t size;
};

// A stack pointer and the number of bytes from it to the end of its stack.
struct wf_stack_info {
  uint64_t stackPointer;
  uint64_t length;
};

extern "C" {

// ---- threads ----

// The label of the dispatch queue whose block the thread runs, when it is
// printable ASCII; false otherwise.
WF_EXPORT bool wf_mach_thread_queue_name(uint32_t port, char* buffer, size_t length);

// ---- stacks and frames ----

WF_EXPORT wf_stack_info wf_stack_from_thread_state(const wf_thread_state_t* state);
// Bytes from `address` to the end of the memory region holding it; 0 when the
// address lies in no region.
WF_EXPORT uint64_t wf_mach_stack_size(uint64_t address);
// Whether `address` is the kernel's signal return trampoline (the C
// library's restorer, or the vdso's on aarch64): the return address of a
// signal handler's frame, above which the stack holds the interrupted
// frame. Told by its code, as the C runtime's unwinder does; false when the
// code cannot be read. Not async-signal-safe (a checked read, no locks).
bool wf_mach_is_signal_return(uint64_t address);
// One loader lookup (dladdr) per address, in order. Not while a thread is held.
WF_EXPORT void wf_mach_backtrace_symbolicate(const uint64_t* addresses, wf_address_symbol_info* out,
                                             uint32_t count);

// ---- loader and images ----

// Describes up to `count` loaded images: into `out` (consecutive records)
// when given, else one call of `callback` per image. With `uuidBuffer` (33
// bytes) every record's uuid points into that one buffer, so only the
// record at hand is right; without it the texts live in static storage.
// Returns 0, or 5 when the loader's list cannot be read.
WF_EXPORT int wf_mach_load_binary_image(wf_binary_image_info* out, uint32_t count,
                                        void (*callback)(wf_binary_image_info info), char* uuidBuffer);
// One record per loaded image, in the loader's order ({0, 0} for an image
// without executable code); the caller frees the array with free(). Null
// when `count` is null; null with *count 0 when memory is short.
WF_EXPORT wf_text_section* wf_textSections(uint32_t* count);

}  // extern "C"
