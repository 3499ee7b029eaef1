// The engine's crash-test entry that throws from inside the plug-in: an
// exception of type `const char*` ("null point") that nothing catches, so
// the process ends through the C++ terminate handling, and the throw passes
// the plug-in's own throw entry, which records the throw site.
//
//   wf_unityForceCrash();   // does not return
#pragma once

#include "wrenfall/WrenfallExport.h"

extern "C" {
[[noreturn]] WF_EXPORT void wf_unityForceCrash(void);
}
