// Every thread started after the crash handlers are installed gets its
// alternate signal stack before its start routine runs, and gives it back
// when it ends: `pthread_create` is rebound in the loaded images (the
// game's, libstdc++'s for std::thread, libcurl's resolver threads, the
// SDK's own) to a function that starts the thread through a small entry of
// ours. Images loaded later are rebound when the loader's image list is next
// rescanned (crash/WFSymbolRebinding.h); until then their threads are left
// to the periodic re-check, as are threads made with raw `clone`.
//
//   WFThreadStartAltStackInstall();   // once, when the signal handlers are installed
//
// Not for signal handlers.
#pragma once

// Rebinds `pthread_create`. True when the rebinding is in place (also when
// it already was).
bool WFThreadStartAltStackInstall();
// Threads started through the rebinding so far (tests).
unsigned long WFThreadStartAltStackStartedCount();
