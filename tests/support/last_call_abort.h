// A caller whose last instruction is its call of abort(), laid out directly
// before another function: its return address is that function's first
// byte. Frame-name tests crash through it (trigger "abort-last-call") or
// symbolicate its return address, and check the layout themselves: a build
// that breaks it (padding, reordering) must fail them, not pass them
// without testing anything.
//
//   std::string why;
//   ASSERT_TRUE(wf_testing::lastCallLayoutHolds(&why)) << why;
//   uintptr_t ret = wf_testing::lastCallReturnAddress();
#pragma once

#include <cstdint>
#include <string>

extern "C" {
// Calls abort() as its last instruction.
[[noreturn]] void wf_last_call_aborts();
// The function laid out right after it.
void wf_follows_last_call();
}

namespace wf_testing {
// The return address of wf_last_call_aborts' call of abort() when the layout
// holds: wf_follows_last_call's first byte.
uintptr_t lastCallReturnAddress();
// Whether wf_last_call_aborts ends with a call instruction right where
// wf_follows_last_call starts (read from the loader's symbol sizes and the
// code); `why` says what is off. Needs the functions exported (the program
// is linked with its symbols exported).
bool lastCallLayoutHolds(std::string* why);
}  // namespace wf_testing
