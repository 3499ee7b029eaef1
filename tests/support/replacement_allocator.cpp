/*
 * Replaces the program's allocation functions with ones that take a single lock and pass on to the
 * C library, so that a thread parked while holding that lock blocks the others. In address and
 * thread sanitizer builds the replacements are left out and parking does nothing.
 */
#include "tests/support/replacement_allocator.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WF_REPLACEMENT_ALLOCATOR 0
#else
#define WF_REPLACEMENT_ALLOCATOR 1
#endif

#if WF_REPLACEMENT_ALLOCATOR
extern "C" {
// The C library's own entry points. Calling plain malloc from the replacement would come back to
// it and block on the lock already held.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

// Initialized statically, so it is usable by allocations made before constructors run.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_parked{false};

struct Held {
  Held() { pthread_mutex_lock(&g_lock); }
  ~Held() { pthread_mutex_unlock(&g_lock); }
};

}  // namespace

extern "C" {
void* malloc(size_t n) {
  Held h;
  return __libc_malloc(n);
}
void free(void* p) {
  Held h;
  __libc_free(p);
}
void* calloc(size_t n, size_t size) {
  Held h;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  Held h;
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  Held h;
  return __libc_memalign(alignment, n);
}
// Takes no lock itself: memalign does, and the lock is not recursive.
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif

namespace wf_testing {

bool replacementAllocatorAvailable() { return WF_REPLACEMENT_ALLOCATOR != 0; }

void parkThreadInsideAllocator() {
#if WF_REPLACEMENT_ALLOCATOR
  pthread_t thread;
  pthread_create(
      &thread, nullptr,
      [](void*) -> void* {
        pthread_mutex_lock(&g_lock);
        g_parked.store(true);
        // The loop sleeps without allocating or returning, so the lock stays held.
        for (;;) {
          struct timespec pause = {3600, 0};
          nanosleep(&pause, nullptr);
        }
        return nullptr;
      },
      nullptr);
  while (!g_parked.load()) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
#endif
}

}  // namespace wf_testing
