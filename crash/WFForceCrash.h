// The engine's crash-test entry that throws from inside the plug-in: an
// exception of type `const char*` ("null point") that nothing catches, so
// the process ends through the C++ terminate handling, and the throw passes
// the plug-in's own throw entry, which records the throw site. In debug
// mode it first prints the engine bridge's two lines ("[DEBUG]
// [WrenfallPlugin-Native] force unity Crash in iOS", then "... throw
// exception!") through the wrapper logger (wrenfall/QELLogger.h).
//
//   wf_unityForceCrash();   // does not return
#pragma once

#include "wrenfall/WrenfallExport.h"

extern "C" {
[[noreturn]] WF_EXPORT void wf_unityForceCrash(void);
}
