// What a thread writes about itself when it is sampled (platform::
// requestSamples): the walk of the context it was interrupted with and its
// name. Shared by the live all-thread snapshot and the crash-time capture of
// every thread, so that both report a thread exactly as a hold would have.
//
//   std::unique_ptr<WFThreadSample[]> slots(new WFThreadSample[n]);
//   requests[i].slot = &slots[i];
//   platform::requestSamples(requests, n, &WFSampleOwnStack);
//   ...
//   platform::awaitSamples(requests, n, deadline);   // slots filled now
//
// Signal safety: WFSampleOwnStack runs inside the sampled thread's handler and
// is async-signal-safe (no allocation, no locks; the walk's page buffers come
// from a fixed pool). Everything else here is ordinary code.
#pragma once

#include <cstdint>

#include "platform/threads.h"

// Return addresses a sample keeps at most (as a hold's walk).
inline constexpr uint32_t kWFSampleMaxFrames = 500;

// Plain data that nobody initialises: a slot is written by the thread that
// fills it only, so untouched slots cost no resident memory.
struct WFThreadSample {
  uint64_t addresses[kWFSampleMaxFrames];
  uint32_t count;
  bool hasName;
  char name[16];  // the thread's comm, terminated
};

// The sampler: walks the interrupted context into the slot (a WFThreadSample)
// and reads the calling thread's name. A walk that finds every page buffer
// lent for 50 ms gives the stack up (count 0). Async-signal-safe.
void WFSampleOwnStack(const platform::MachineContext* context, void* slot);
