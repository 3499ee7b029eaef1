#include "tests/support/faulting_resolver.h"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>

namespace {

std::atomic<bool> g_armed{false};

using GetAddrInfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

}  // namespace

// The null write is the point: the undefined-behaviour sanitizer must not stop
// it before the crash handlers see it. Default visibility: the tree builds
// hidden, and libcurl must find this definition ahead of the C library's.
extern "C" __attribute__((visibility("default"), no_sanitize("undefined"))) int getaddrinfo(
    const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (g_armed.load()) {
    volatile int* nowhere = nullptr;
    asm volatile("" : "+r"(nowhere));
    *nowhere = 1;
  }
  static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) return EAI_SYSTEM;
  return real(node, service, hints, res);
}

namespace wf_testing {

void armFaultingResolver() { g_armed.store(true); }

}  // namespace wf_testing
