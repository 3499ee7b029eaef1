// Built with functions packed and kept in source order (see
// tests/support/CMakeLists.txt): nothing may come between the two functions.
#include "tests/support/last_call_abort.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

namespace {
// Volatile makes the increment in wf_follows_last_call a real load and store.
volatile int g_sink = 0;
}

extern "C" {

// std::abort does not return, so nothing needs to follow its call. The return address that call
// leaves is then one past this function's last byte.
__attribute__((noinline, noclone, used, visibility("default"))) void wf_last_call_aborts() { std::abort(); }

__attribute__((noinline, noclone, used, visibility("default"))) void wf_follows_last_call() { g_sink = g_sink + 1; }

}  // extern "C"

namespace wf_testing {

uintptr_t lastCallReturnAddress() { return reinterpret_cast<uintptr_t>(&wf_follows_last_call); }

bool lastCallLayoutHolds(std::string* why) {
  Dl_info info;
  void* entry = nullptr;
  // RTLD_DL_SYMENT asks for the symbol table entry itself, which carries the st_size needed below;
  // plain dladdr gives no size.
  const int found = dladdr1(reinterpret_cast<void*>(&wf_last_call_aborts), &info, &entry, RTLD_DL_SYMENT);
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  if (found == 0 ||
      symbol == nullptr || info.dli_saddr != reinterpret_cast<void*>(&wf_last_call_aborts)) {
    *why = "wf_last_call_aborts is not among the program's exported symbols";
    return false;
  }
  const uintptr_t end = reinterpret_cast<uintptr_t>(&wf_last_call_aborts) + symbol->st_size;
  if (end != lastCallReturnAddress()) {
    *why = "wf_follows_last_call does not start where wf_last_call_aborts ends (padding or reordering)";
    return false;
  }
#if defined(__x86_64__)
  // A call rel32 takes five bytes, the opcode and a four-byte displacement, so the opcode sits at
  // end - 5.
  unsigned char opcode = 0;
  std::memcpy(&opcode, reinterpret_cast<const void*>(end - 5), 1);
  const bool call = opcode == 0xe8;  // call rel32
#elif defined(__aarch64__)
  uint32_t instruction = 0;
  std::memcpy(&instruction, reinterpret_cast<const void*>(end - 4), 4);
  // The mask keeps the top six bits, which identify bl; the low 26 hold the branch offset and vary
  // with layout.
  const bool call = (instruction & 0xfc000000u) == 0x94000000u;  // bl
#else
  // On other architectures the check fails rather than passing unverified.
  const bool call = false;
#endif
  if (!call) {
    *why = "wf_last_call_aborts does not end with its call of abort()";
    return false;
  }
  return true;
}

}  // namespace wf_testing
