// A function that breaks the first stage's rule on purpose: the signal-safety
// test checks that its check finds the call.
#include <cstdlib>

extern "C" void* wf_signal_safety_probe_allocates(unsigned long n) { return std::malloc(n); }
