// The plain-text backtrace file: while the server's strategy turns the dump
// on, every run keeps one memory-mapped text file ready, and the first fatal
// signal (or the first stuck report) writes into it every thread's raw
// return addresses and the loaded images, with static buffers and system
// calls only. It survives crashes that leave no room for the full report (a
// corrupted heap, an allocator that holds its own lock); the next launch
// turns it into a report (report/WFNoneMallocBacktraceManager.h).
//
// Whatever the switch says, a run also keeps an unnamed file ready for a
// crash whose handling stops before its report is stored: the crash
// watchdog writes the dump there (the crashed thread's registers as the
// first stage of the crash path kept them) and names the file, just before
// it ends the process. A run without such a crash leaves nothing on disk,
// and the fast path of a crash costs nothing more.
//
//   // once, when the first server strategy with the dump switch arrives:
//   wf_setMallocBlockBaseInfo(uuid, appId, deviceId, model, idfv, appVersion, sdkVersion,
//                             osVersion, bundleId, processName, resourcePath, launchTimeMs);
//   wf_create_crash_backtrace_mmap();                 // maps the file, registers the crash writer
//   // at crash time (stage 1 of the signal handler):
//   wf_write_crash_backtrace_to_mmap(signo, info, ucontext);
//   // after the full crash report was persisted:
//   wf_deleteCurrentMallocBlockBacktraceMmapFile();
//
//   // at every start, once the base values are set:
//   wf_create_unreported_crash_backtrace_mmap();
//   // after the full crash report was persisted, whatever the switch:
//   wf_textBacktraceCrashReportStored();
//
// File: the simple writer's 40-byte header, then "Key:value" header lines,
// the event lines and an empty line, one "thread:<p> name:<name> " line per
// thread ("triggered" after it for the crashed or stuck thread) followed by
// its addresses, an empty line, one "<name> <uuid> <start> <end> <arch>"
// line per image, and "\nEOF". Every address is written as 0x and 16 hex
// digits.
//
// The writers (one dump per process: the first call of either takes it)
// run at crash time and are declared in
// crash/signal_safe/WFTextBacktraceDump.h, included here; this header sets
// them up.
#pragma once

#include <cstdint>
#include <string>

#include "crash/signal_safe/WFTextBacktraceDump.h"

// ---- setup (not signal-safe: they allocate and log) --------------------------

// Replaces the texts the header block carries; each, empty or not, gets its
// line. Called once per process, before the file is created.
void wf_setMallocBlockBaseInfo(const std::string& expuid, const std::string& appId, const std::string& deviceId,
                               const std::string& deviceModel, const std::string& vendorId,
                               const std::string& appVersion, const std::string& sdkVersion,
                               const std::string& osVersion, const std::string& bundleId,
                               const std::string& processName, const std::string& resourcePath,
                               uint64_t launchTimeMs);
// The user id line (none until this is called; "UserId:" for an empty id);
// may change at any time, also while a dump is written (the dump then
// carries the old or the new id, whole).
void wf_setMallocBlockUserId(const std::string& userId);
// This run's exception id, "" before wf_setMallocBlockBaseInfo.
std::string wf_mallocBlockExpuid();

// The folder of the files, computed once per process.
std::string wf_mallocBlockBacktraceRootDir();
// This run's file: "backtrace_<seconds at first use>_<expuid>.tessel" in the
// folder, which is created when missing.
std::string currentMallocBlockBacktracePath();

// Whether this run's file is open. Without an exception id logs the error
// and returns false; otherwise maps the file once per process (a file
// already at the path stays untouched and the writer stays closed) and
// registers the crash writer with the signal handler.
bool wf_create_crash_backtrace_mmap();
// Deletes this run's file, at most once per process and only once the
// exception id is set. The mapping stays; what is written into it later is
// lost with the file.
void wf_deleteCurrentMallocBlockBacktraceMmapFile();

// Whether the unnamed file for a crash whose handling stops is ready.
// Without an exception id logs the error and returns false; otherwise makes
// the file once per process (in the folder; it takes this run's file name
// only when written) and hands the watchdog its writer. False also on a
// file system without unnamed files.
bool wf_create_unreported_crash_backtrace_mmap();

// Prepares what the writers read at crash time (the loader's image list).
void wf_text_backtrace_prepare();
