// Debug lines of the console module: standard output, only while the
// module-wide flag `debugLog` is set, each as "[Wrenfall]<signature>[Line n] "
// followed by the message. Refusals and platform errors of the console module
// are told only this way.
//
//   WF_CONSOLE_DEBUG("sceHttpInit() error: 0x%08X\n", rc);
//
// Thread-safe (one line is written whole); not async-signal-safe.
#pragma once

#include <atomic>

namespace Altocum::Wrenfall {

// Set by the init call's debug argument and by the debug-mode exports.
extern std::atomic<bool> debugLog;

void consoleDebugPrint(const char* signature, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace Altocum::Wrenfall

#define WF_CONSOLE_DEBUG(...)                                                              \
  do {                                                                                     \
    if (::Altocum::Wrenfall::debugLog.load(std::memory_order_relaxed))                     \
      ::Altocum::Wrenfall::consoleDebugPrint(__PRETTY_FUNCTION__, __LINE__, __VA_ARGS__); \
  } while (0)
