#include "crash/signal_safe/WFThreadSuspend.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

#include "platform/threads.h"

namespace {

constexpr int kSlotCount = 512;
constexpr int kSuspendAttempts = 8;

struct CaptureSlot {
  uint32_t port;
  int32_t count;
  uint8_t used;
};

// The table's lock: the owner's thread id, 0 when free. Taken with a
// bounded wait instead of a mutex, so that a crash handler never blocks on
// it for ever: its holder may be the very thread the handler interrupted
// (refused at once), or a thread that crashed while holding it.
std::atomic<uint32_t> g_thread_capture_table_owner{0};
constexpr int64_t kTableWaitNanos = 1000000000;

int64_t monotonicNanos() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool lockTable() {
  const uint32_t self = platform::currentThreadId();
  uint32_t expected = 0;
  if (g_thread_capture_table_owner.compare_exchange_strong(expected, self, std::memory_order_acquire)) return true;
  if (expected == self) return false;
  const int64_t start = monotonicNanos();
  for (;;) {
    sched_yield();
    expected = 0;
    if (g_thread_capture_table_owner.compare_exchange_strong(expected, self, std::memory_order_acquire)) return true;
    if (monotonicNanos() - start > kTableWaitNanos) return false;
  }
}

void unlockTable() { g_thread_capture_table_owner.store(0, std::memory_order_release); }
CaptureSlot g_thread_capture_slots[kSlotCount];

bool ignoredPort(uint32_t port) {
  return port == 0 || port == 0xFFFFFFFFu || port == platform::currentThreadId();
}

// Each attempt waits until the thread answers or cannot (platform/threads.h);
// only a refusal, which a concurrent suspension of the same thread outside
// this table can cause, is worth another attempt.
bool suspendWithRetries(uint32_t port) {
  for (int attempt = 0; attempt < kSuspendAttempts; ++attempt) {
    platform::SuspendResult r = platform::suspendThread(port);
    if (r == platform::SuspendResult::Suspended) return true;
    if (r != platform::SuspendResult::Refused) return false;
    sched_yield();
  }
  return false;
}

CaptureSlot* findSlot(uint32_t port) {
  for (auto& s : g_thread_capture_slots) {
    if (s.used && s.port == port) return &s;
  }
  return nullptr;
}

CaptureSlot* takeFreeSlot(uint32_t port) {
  for (auto& s : g_thread_capture_slots) {
    if (!s.used) {
      s.port = port;
      s.count = 0;
      s.used = 1;
      return &s;
    }
  }
  return nullptr;
}

void freeSlot(CaptureSlot* slot) {
  slot->count = 0;
  slot->used = 0;
  slot->port = 0;
}

}  // namespace

void WFCrashBeginThreadCaptures(const uint32_t* ports, size_t count, uint8_t* held) {
  if (ports == nullptr || held == nullptr) return;
  for (size_t i = 0; i < count; ++i) held[i] = 0;
  if (count > kWFThreadCaptureBatch) count = kWFThreadCaptureBatch;
  uint32_t toSuspend[kWFThreadCaptureBatch];
  size_t indexOf[kWFThreadCaptureBatch];
  platform::SuspendResult results[kWFThreadCaptureBatch];
  size_t asked = 0;
  if (!lockTable()) return;
  for (size_t i = 0; i < count; ++i) {
    if (ignoredPort(ports[i])) continue;
    if (CaptureSlot* slot = findSlot(ports[i]); slot != nullptr && slot->count > 0) {
      ++slot->count;
      held[i] = 1;
      continue;
    }
    toSuspend[asked] = ports[i];
    indexOf[asked] = i;
    ++asked;
  }
  platform::suspendThreads(toSuspend, asked, results);
  for (size_t k = 0; k < asked; ++k) {
    const uint32_t port = toSuspend[k];
    bool suspended = results[k] == platform::SuspendResult::Suspended;
    // A refusal (a suspension of the same thread outside this table, or a
    // port named twice in the batch) is worth the single path's retries;
    // a port already held through this batch just counts once more.
    if (!suspended && results[k] == platform::SuspendResult::Refused) {
      if (CaptureSlot* slot = findSlot(port); slot != nullptr && slot->count > 0) {
        ++slot->count;
        held[indexOf[k]] = 1;
        continue;
      }
      suspended = suspendWithRetries(port);
    }
    if (!suspended) continue;
    CaptureSlot* slot = findSlot(port);
    if (slot == nullptr) slot = takeFreeSlot(port);
    if (slot == nullptr) {
      platform::resumeThread(port);
      continue;
    }
    slot->count = 1;
    held[indexOf[k]] = 1;
  }
  unlockTable();
}

void WFCrashEndThreadCaptures(const uint32_t* ports, size_t count, const uint8_t* held) {
  if (ports == nullptr || held == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    if (held[i] != 0) WFCrashEndThreadCapture(ports[i]);
  }
}

extern "C" {

int WFCrashBeginThreadCapture(uint32_t port) {
  if (ignoredPort(port)) return 0;
  if (!lockTable()) return 0;
  CaptureSlot* slot = findSlot(port);
  if (slot == nullptr) slot = takeFreeSlot(port);
  int result = 0;
  if (slot != nullptr) {
    if (slot->count > 0) {
      ++slot->count;
      result = 1;
    } else if (suspendWithRetries(port)) {
      slot->count = 1;
      result = 1;
    } else {
      freeSlot(slot);
    }
  }
  unlockTable();
  return result;
}

void WFCrashEndThreadCapture(uint32_t port) {
  if (ignoredPort(port)) return;
  if (!lockTable()) return;
  for (auto& s : g_thread_capture_slots) {
    if (s.used && s.port == port) {
      if (s.count > 0 && --s.count == 0) {
        platform::resumeThread(port);
        freeSlot(&s);
      }
      break;
    }
  }
  unlockTable();
}

uint64_t MachPortToTID(uint32_t port) {
  return platform::threadExists(port) ? port : 0;
}

uint64_t ThreadIndexToTID(uint32_t index) {
  // The list is read into a fixed array, as the thread list of a crash is.
  uint32_t tids[4096];
  int n = platform::listThreads(tids, 4096);
  if (n <= 0 || index >= static_cast<uint32_t>(n)) return 0;
  return tids[index];
}

}  // extern "C"
