// What the crash path keeps in reserve for a game that has used up its
// descriptors (a leak: every open fails with EMFILE): a few descriptors held
// on /dev/null from install time. The crash that claims the handling gives
// them back before anything of the crash path opens a file, so that the
// thread list, the stored report and the send's socket still find free
// numbers; in a process with descriptors to spare it changes nothing.
//
//   WFCrashReserveKeep();      // install time, with the handlers
//   ...
//   WFCrashReserveRelease();   // first stage of the claiming crash
//
// A descriptor that is no longer the one kept (the game closed it and the
// number now names a file of its own) is left alone: only a descriptor that
// still refers to the very /dev/null node opened here is closed.
#pragma once

#include <cstddef>

// How many descriptors are kept: the thread list's directory, the report's
// file, the send's socket and the resolver's and the transfer's wake-ups,
// with room to spare.
inline constexpr size_t kWFCrashReservedDescriptors = 8;

// Opens the reserve (close-on-exec, so a child the game starts does not
// inherit it) when it is not held. Not for signal handlers; once the reserve
// was released it stays so (the process is crashing). Returns how many
// descriptors are held.
size_t WFCrashReserveKeep();

// Closes the descriptors of the reserve that still are what was opened.
// Async-signal-safe (fstat and close); the first call takes them all, later
// calls do nothing.
void WFCrashReserveRelease();

// How many descriptors the reserve holds now.
size_t WFCrashReserveHeld();
