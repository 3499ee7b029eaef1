// The main run loop's one exported entry. The SDK's main-queue work runs on
// the main run loop of the platform stand-in inside the plug-in; a game drives
// it from its main thread, one turn a frame:
//
//   while (running) {
//     updateAndRender();
//     platform_mainRunLoopRunOnce(0);   // 0: do what is due, do not wait
//   }
//
// Until a game does, a thread of the stand-in drives it.
#pragma once

#include "wrenfall/WrenfallExport.h"

// One turn of the main run loop: runs what is due, waiting at most
// `maxWaitSeconds` for work (a negative or NaN wait counts as 0). On the
// platform the SDK was designed for, this loop belongs to the system, not the
// plug-in. Returns the number of blocks it ran. Call it from one thread, the
// game's main thread.
extern "C" WF_EXPORT int platform_mainRunLoopRunOnce(double maxWaitSeconds);
