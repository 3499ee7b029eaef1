// Puts the allocator stand-in in place: the loaded images' malloc, calloc,
// realloc and free slots point at the rebound entries of WFAllocLoggerHook.
// Runs once, on the thread that starts the allocation logger; not
// signal-safe (the loader and the rebinding allocate).
#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "crash/WFSymbolRebinding.h"
#include "monitors/WFAllocLoggerHook.h"

namespace {
std::mutex& installLock() {
  static auto* m = new std::mutex;
  return *m;
}
bool g_rebound = false;
}  // namespace

extern "C" bool wf_install_allocator_rebinding(void) {
  std::lock_guard<std::mutex> lock(installLock());
  if (g_rebound) return true;
  // Through the loader's global scope, never a slot that may still hold a
  // lazy-binding stub.
  auto* m = reinterpret_cast<void* (*)(size_t)>(dlsym(RTLD_DEFAULT, "malloc"));
  auto* c = reinterpret_cast<void* (*)(size_t, size_t)>(dlsym(RTLD_DEFAULT, "calloc"));
  auto* r = reinterpret_cast<void* (*)(void*, size_t)>(dlsym(RTLD_DEFAULT, "realloc"));
  auto* f = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "free"));
  if (m == nullptr || c == nullptr || r == nullptr || f == nullptr) return false;
  // The originals are in place before any slot points at an entry.
  wf_alloc_hook_set_originals(m, c, r, f);
  static void* sink[4];
  const WFSymbolRebinding requests[] = {
      {"malloc", reinterpret_cast<void*>(&wf_rebound_malloc), &sink[0]},
      {"calloc", reinterpret_cast<void*>(&wf_rebound_calloc), &sink[1]},
      {"realloc", reinterpret_cast<void*>(&wf_rebound_realloc), &sink[2]},
      {"free", reinterpret_cast<void*>(&wf_rebound_free), &sink[3]},
  };
  if (wf_rebind_symbols(requests, 4) != 0) return false;
  g_rebound = true;
  return true;
}
