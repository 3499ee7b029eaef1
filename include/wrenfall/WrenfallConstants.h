// The constants that the plug-in exports to games and engines: the names of
// the notifications it posts on the default notification center and the
// version of the library.
//
//   if (std::strcmp(notificationName, WrenfallCrashedNotification) == 0) ...
//   if (WrenfallVersionNumber >= 1.0) ...
//
// Every other constant of the SDK is internal (foundation/WFConstants.h).
#pragma once

#include "wrenfall/WrenfallExport.h"

extern "C" {

// Posted on every application and window event; object: the run-time
// environment record.
WF_EXPORT extern const char WrenfallApplicationLifecycleChangedNotification[];
// Posted once, when the first crash of the process is trapped.
WF_EXPORT extern const char WrenfallCrashedNotification[];
// Posted when a strategy is to be applied; user info "local" tells a start-up
// strategy from a server one.
WF_EXPORT extern const char WFUpdateStrategyNotification[];
// Posted after a record file was written (or failed to be), when the writer
// asked for notifications.
WF_EXPORT extern const char WrenfallPersistenceSuccessNotification[];
WF_EXPORT extern const char WrenfallPersistenceFailNotification[];

// "@(#)PROGRAM:Wrenfall  PROJECT:WrenfallCocoa-1\n" and its terminating zero:
// the what(1)-style identification string of the build.
WF_EXPORT extern const unsigned char WrenfallVersionString[];
WF_EXPORT extern const double WrenfallVersionNumber;

}  // extern "C"
