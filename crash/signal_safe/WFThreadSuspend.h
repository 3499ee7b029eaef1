// Holding other threads still, shared by every capturer (the crash-time
// routine, the crash reporter's live captures, the plain-text backtrace
// writer, the stuck monitor): holds are counted per thread, so two capturers
// of one thread suspend it once and the last one to let go resumes it.
// Also the thread-id conversions the stuck monitor uses.
//
//   if (WFCrashBeginThreadCapture(port)) {
//     ... copy registers and stack words only: no allocation, no locks ...
//     WFCrashEndThreadCapture(port);
//   }
//
// A port is a kernel thread id here. Begin and End take the table's lock (an
// atomic word, `g_thread_capture_table_owner`) and suspend or resume while
// holding it; they allocate nothing and are async-signal-safe. The lock is
// taken with a bounded wait (1 s): a caller that cannot take it, or that
// interrupted its own thread inside the table, gets no hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wrenfall/WrenfallExport.h"

extern "C" {

// 1 when the thread is now held on behalf of this caller (suspended by this
// call or already held by another capturer), else 0: port 0, 0xFFFFFFFF, the
// calling thread, a full table (512 threads held) or a thread that could not
// be suspended. Every 1 must be matched by exactly one End.
WF_EXPORT int WFCrashBeginThreadCapture(uint32_t port);
// Releases one hold; the last one resumes the thread. Ports not held, 0,
// 0xFFFFFFFF and the calling thread are ignored.
WF_EXPORT void WFCrashEndThreadCapture(uint32_t port);

// The system thread id of the thread that owns the port; 0 when there is none.
WF_EXPORT uint64_t MachPortToTID(uint32_t port);
// The system thread id of the thread at `index` of the thread list (0 is the
// main thread); 0 when the list cannot be read or the index is past its end.
WF_EXPORT uint64_t ThreadIndexToTID(uint32_t index);

}  // extern "C"

// At most this many ports per call of the two below.
inline constexpr size_t kWFThreadCaptureBatch = 128;

// WFCrashBeginThreadCapture for up to kWFThreadCaptureBatch ports at once:
// the threads are all asked to stop before any answer is awaited, so they
// stop side by side instead of one after another. `held[i]` is what
// WFCrashBeginThreadCapture would have answered for `ports[i]`; every 1
// must be matched by one End (WFCrashEndThreadCaptures with the same
// arrays, or WFCrashEndThreadCapture). Ports past the batch size get 0.
void WFCrashBeginThreadCaptures(const uint32_t* ports, size_t count, uint8_t* held);
// Releases every port whose `held` entry is 1.
void WFCrashEndThreadCaptures(const uint32_t* ports, size_t count, const uint8_t* held);
