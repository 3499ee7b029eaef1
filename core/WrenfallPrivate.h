// What the public interface keeps beside its class functions: the
// process-wide start flag.
//
//   if (g_SdkManagerInitilized.load() == 0) return;      // before the start
//
// Thread-safe; not for signal handlers.
#pragma once

#include <atomic>

// 0 until the first public start call returns (whether the manager accepted
// the start or not), then 1 for the life of the process.
extern std::atomic<int> g_SdkManagerInitilized;

// Back to a process that never started the SDK (tests).
void WFResetPublicInterfaceForTesting();
