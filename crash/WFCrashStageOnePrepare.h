// What the first stage of the crash path (crash/signal_safe/WFCrashStageOne.h)
// needs made ahead of a crash, and the next launch's reading of its crash
// mark. Not for signal handlers: these allocate, lock and touch the disk.
//
//   WFCrashStageOnePrepare();                 // install time: records, mark file
//   ...a value of the crash-time records changes...
//   WFCrashStageOneRefreshRecords();          // (the subscriptions do it)
//   ...next launch, before the crashed-last-session keys are read...
//   if (WFCrashMarkTakePrevious()) { ...the previous run crashed... }
#pragma once

#include <string>

// Encodes the crash-time records now, subscribes to the settings they come
// from (user id, gateway, session id, scene tag, start time) and to the
// environment record (network label, last life-cycle event) so that they
// stay current, and opens the crash mark's file. Once per process for the
// subscriptions and the file; the records on every call.
void WFCrashStageOnePrepare();
// Encodes the crash-time records again.
void WFCrashStageOneRefreshRecords();

// The crash mark's file: <Application Support>/com.wrenfall.wrenfall/crash.mark.
std::string WFCrashMarkPath();
// True when the previous run left the crash mark (a crash reached the first
// stage); the mark is cleared. Call before the crashed-last-session keys
// are read.
bool WFCrashMarkTakePrevious();
