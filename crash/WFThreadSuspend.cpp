#include "crash/WFThreadSuspend.h"

#include <pthread.h>
#include <sched.h>

#include "platform/threads.h"

namespace {

constexpr int kSlotCount = 512;
constexpr int kSuspendAttempts = 8;

struct CaptureSlot {
  uint32_t port;
  int32_t count;
  uint8_t used;
};

pthread_mutex_t g_thread_capture_table_mutex = PTHREAD_MUTEX_INITIALIZER;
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

}  // namespace

extern "C" {

int WFCrashBeginThreadCapture(uint32_t port) {
  if (ignoredPort(port)) return 0;
  pthread_mutex_lock(&g_thread_capture_table_mutex);
  CaptureSlot* slot = nullptr;
  for (auto& s : g_thread_capture_slots) {
    if (s.used && s.port == port) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    for (auto& s : g_thread_capture_slots) {
      if (!s.used) {
        slot = &s;
        slot->port = port;
        slot->count = 0;
        slot->used = 1;
        break;
      }
    }
  }
  int result = 0;
  if (slot != nullptr) {
    if (slot->count > 0) {
      ++slot->count;
      result = 1;
    } else if (suspendWithRetries(port)) {
      slot->count = 1;
      result = 1;
    } else {
      slot->count = 0;
      slot->used = 0;
      slot->port = 0;
    }
  }
  pthread_mutex_unlock(&g_thread_capture_table_mutex);
  return result;
}

void WFCrashEndThreadCapture(uint32_t port) {
  if (ignoredPort(port)) return;
  pthread_mutex_lock(&g_thread_capture_table_mutex);
  for (auto& s : g_thread_capture_slots) {
    if (s.used && s.port == port) {
      if (s.count > 0 && --s.count == 0) {
        platform::resumeThread(port);
        s.used = 0;
        s.port = 0;
      }
      break;
    }
  }
  pthread_mutex_unlock(&g_thread_capture_table_mutex);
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
