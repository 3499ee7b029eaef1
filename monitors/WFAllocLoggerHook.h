// The allocation logger's crash-safe half: the allocator stand-in's logging
// hook, the recorder that runs inside it, and the per-thread word that keeps
// the logger from recording its own allocations.
//
// The loaded images' malloc, calloc, realloc and free slots are rebound to
// wrappers (a malloc defined in a library opened with dlopen would not
// interpose); each wrapper calls the original, resolved through the loader's
// global scope at install, then the process-wide allocator logger with the
// event's type bits: 0x02 malloc and calloc (arg2 = size), 0x06 realloc
// (arg2 = old address, arg3 = new size), 0x04 free (arg2 = address).
// Allocations that do not pass through a rebound slot (the C library's own
// internal calls, code that calls mmap or brk directly, images that bind
// malloc some other way) are not seen.
//
//   wf_install_allocator_rebinding();                    // once, not in a handler
//   malloc_logger_t previous = wf_exchange_malloc_logger(&wf_alloc_logger_hook);
//
// Signal safety: everything here except wf_install_allocator_rebinding may
// run in a signal handler and on any thread at any time: no allocation, no
// lock of the SDK, no stdio. The ignore flags live in a fixed lock-free table
// of thread ids, not in TLS (see the .cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessellite {
class TesselLiteCyclicArraryWriter;
}

// The allocator's logging hook: type bits, three arguments, result, frames to
// skip.
using malloc_logger_t = void (*)(uint32_t type, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3, uintptr_t result,
                                 uint32_t numHotFramesToSkip);

inline constexpr uint32_t WF_ALLOC_TYPE_ALLOC = 0x02;
inline constexpr uint32_t WF_ALLOC_TYPE_DEALLOC = 0x04;
inline constexpr uint32_t WF_ALLOC_TYPE_VM_ALLOCATE = 0x10;
inline constexpr uint32_t WF_ALLOC_TYPE_VM_DEALLOCATE = 0x20;
inline constexpr uint32_t WF_ALLOC_TYPE_MAPPED_FILE_OR_SHARED_MEM = 0x80;

// One record of the ring file (272 bytes).
struct WFAllocRecord {
  uint32_t elapsedMs;  // since the logger's begin time, low 32 bits
  uint32_t size;       // low 32 bits
  uint32_t zero;
  uint32_t type;
  uint64_t frames[32];  // return addresses, from the recorder's caller outwards
};
static_assert(sizeof(WFAllocRecord) == 272, "an allocation record is 272 bytes on disk");

extern "C" {

// ---- allocator stand-in ----
// Resolves the originals and rebinds the four slots of every loaded image
// (and of images loaded later). Once per process; true when in place. Not
// signal-safe (the rebinding allocates): it lives in WFAllocatorRebinding.cpp.
bool wf_install_allocator_rebinding(void);
// What the rebound entries forward to; set before any slot points at them.
void wf_alloc_hook_set_originals(void* (*mallocFn)(size_t), void* (*callocFn)(size_t, size_t),
                                 void* (*reallocFn)(void*, size_t), void (*freeFn)(void*));
// The entries the slots are rebound to.
void* wf_rebound_malloc(size_t size);
void* wf_rebound_calloc(size_t count, size_t size);
void* wf_rebound_realloc(void* old, size_t size);
void wf_rebound_free(void* p);
// The process-wide allocator logger; returns the previous one.
malloc_logger_t wf_exchange_malloc_logger(malloc_logger_t logger);
malloc_logger_t wf_current_malloc_logger(void);

// ---- the logger's hook and recorder ----
void wf_alloc_logger_hook(uint32_t type, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3, uintptr_t result,
                          uint32_t numHotFramesToSkip);
// What the hook forwards to after offering the event to the recorder.
void wf_alloc_logger_set_previous(malloc_logger_t previous);
// The recorder's inputs, each a single word written whole.
void wf_alloc_logger_set_writer(tessellite::TesselLiteCyclicArraryWriter* writer);
tessellite::TesselLiteCyclicArraryWriter* wf_alloc_logger_writer(void);
void wf_alloc_logger_set_started(bool started);
bool wf_alloc_logger_started(void);
void wf_alloc_logger_set_begin_ms(uint64_t beginMs);

// ---- per-thread word: bits 0-31 the thread's port, bits 32-39 the ignore flag ----
// Nothing to create with the table; kept as the logger's set-up step.
void wf_logger_internal_init(void);
uint64_t wf_current_thread_info_for_logging(void);
void wf_set_curr_thread_ignore_logging(bool ignore);

}  // extern "C"

// Milliseconds since 1970 from the time of day.
uint64_t wf_alloc_logger_now_ms();
