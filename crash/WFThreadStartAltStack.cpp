#include "crash/WFThreadStartAltStack.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

#include "crash/WFSignalAltStack.h"
#include "crash/WFSymbolRebinding.h"
#include "foundation/WFConstants.h"

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<CreateFunction> g_realCreate{nullptr};
std::atomic<bool> g_installed{false};
std::atomic<unsigned long> g_started{0};
pthread_key_t g_releaseKey;

struct Start {
  void* (*routine)(void*);
  void* arg;
};

// A thread-specific value with a destructor: its destructor runs when the
// thread ends, whether its routine returns or it calls pthread_exit.
void releaseAtEnd(void*) { WFSignalAltStackReleaseCurrentThread(); }

void* threadEntry(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  if (WFSignalAltStackEnsureCurrentThread()) pthread_setspecific(g_releaseKey, reinterpret_cast<void*>(1));
  g_started.fetch_add(1, std::memory_order_relaxed);
  return start.routine(start.arg);
}

int createWithAltStack(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  CreateFunction real = g_realCreate.load();
  auto* start = new (std::nothrow) Start{routine, arg};
  // Short of memory the thread still starts, without a stack of its own
  // until the next re-check.
  if (start == nullptr) return real(thread, attr, routine, arg);
  const int rc = real(thread, attr, &threadEntry, start);
  if (rc != 0) delete start;
  return rc;
}

}  // namespace

bool WFThreadStartAltStackInstall() {
  static std::mutex* lock = new std::mutex;
  std::lock_guard<std::mutex> guard(*lock);
  if (g_installed.load()) return true;
  auto real = reinterpret_cast<CreateFunction>(::dlsym(RTLD_DEFAULT, "pthread_create"));
  if (real == nullptr || pthread_key_create(&g_releaseKey, &releaseAtEnd) != 0) {
    WFConstants::logError(" thread start stacks: pthread_create not found");
    return false;
  }
  g_realCreate.store(real);
  // The threads start through what the loader resolves for the process (a
  // sanitizer's wrapper included), never through a slot's old value: a
  // lazily bound slot holds a stub whose first call would bind that slot
  // back to the real function.
  WFSymbolRebinding rebinding[] = {{"pthread_create", reinterpret_cast<void*>(&createWithAltStack), nullptr}};
  if (wf_rebind_symbols(rebinding, 1) != 0) {
    WFConstants::logError(" thread start stacks: pthread_create not rebound");
    return false;
  }
  g_installed.store(true);
  return true;
}

unsigned long WFThreadStartAltStackStartedCount() { return g_started.load(); }
