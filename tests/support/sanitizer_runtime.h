// Names that a sanitizer's instrumentation adds to every object it compiles.
// They call into the sanitizer's own runtime, which is built to run inside
// signal handlers; the symbol checks of the async-signal-safe libraries accept
// them in sanitizer builds, and only there.
//
//   if (!allowed(name) && !wf_testing::isSanitizerRuntimeSymbol(name)) fail(name);
#pragma once

#include <string>

namespace wf_testing {

inline bool isSanitizerRuntimeSymbol(const std::string& name) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* prefix : {"__asan_", "__ubsan_", "__tsan_", "__lsan_", "__sanitizer_"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
#endif
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer records each function's exit, also when an
  // exception passes through it, so it gives every function that calls
  // another a cleanup table naming these; they run only if something throws.
  if (name == "_Unwind_Resume" || name == "__gxx_personality_v0") return true;
#endif
  (void)name;
  return false;
}

}  // namespace wf_testing
