#include "crash/WFThreadSampler.h"

#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <new>

#include "crash/WFMachHelpers.h"
#include "crash/signal_safe/WFCfiUnwinder.h"

namespace {

// The page buffers of the sampled threads' walks (8 KiB each; a thread's own
// stack may be too small for them), lent for the walk only, so that a slot
// holds just the answer. As many walks run at once as threads run handlers;
// one that finds every buffer lent waits for one (their walks take
// microseconds) and gives its stack up after kWalkBufferWaitMicros.
// Raw storage, constructed when lent: untouched buffers cost no resident
// memory.
constexpr int kWalkBuffers = 32;
constexpr int64_t kWalkBufferWaitMicros = 50000;
alignas(WFStackMemory) constinit unsigned char g_walkBuffers[kWalkBuffers][sizeof(WFStackMemory)];
constinit std::atomic<bool> g_walkBufferLent[kWalkBuffers];

WFStackMemory* borrowWalkBuffer(int* index) {
  const int64_t since = platform::monotonicMicrosNow();
  for (;;) {
    for (int i = 0; i < kWalkBuffers; ++i) {
      if (!g_walkBufferLent[i].load(std::memory_order_relaxed) &&
          !g_walkBufferLent[i].exchange(true, std::memory_order_acquire)) {
        *index = i;
        return new (g_walkBuffers[i]) WFStackMemory();
      }
    }
    if (platform::monotonicMicrosNow() - since > kWalkBufferWaitMicros) return nullptr;
    sched_yield();
  }
}

void returnWalkBuffer(int index) { g_walkBufferLent[index].store(false, std::memory_order_release); }

}  // namespace

void WFSampleOwnStack(const platform::MachineContext* context, void* p) {
  auto* slot = static_cast<WFThreadSample*>(p);
  slot->count = 0;
  int buffer = 0;
  if (WFStackMemory* stack = borrowWalkBuffer(&buffer)) {
    slot->count = kWFSampleMaxFrames;
    if (wf_mach_thread_backtrace_through(context, slot->addresses, &slot->count, stack) == nullptr) {
      slot->count = 0;
    }
    returnWalkBuffer(buffer);
  }
  static_assert(sizeof slot->name >= 16, "a thread's comm is at most 16 bytes");
  slot->hasName = prctl(PR_GET_NAME, slot->name, 0, 0, 0) == 0;
  slot->name[sizeof slot->name - 1] = '\0';
}
