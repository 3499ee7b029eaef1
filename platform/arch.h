// Architecture checks, decided here once. Every macro is defined as 0 or 1,
// so code tests it with #if, never #ifdef.
//
//   #include "platform/arch.h"
//   #if !WF_ARCH_X86_64
//   #error "..."
//   #endif
#pragma once

#if defined(__x86_64__)
#define WF_ARCH_X86_64 1
#else
#define WF_ARCH_X86_64 0
#endif

#if defined(__aarch64__)
#define WF_ARCH_ARM64 1
#else
#define WF_ARCH_ARM64 0
#endif

// Register capture (thread states, machine contexts) is written for x86_64
// only: the register names and their order are the report's format.
#define WF_HAS_THREAD_REGISTERS WF_ARCH_X86_64
