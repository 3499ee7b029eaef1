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
// Only one dump per process: the first writer call (crash or stuck) takes
// it, every later call of either writer does nothing.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

namespace tessellite {
class TesselLiteSimpleWriter;
}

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

// ---- the writers ----------------------------------------------------------------

// Async-signal-safe: allocates nothing, takes no lock another thread may
// hold (the capture table's try-lock at most), no stdio. Writes the crash
// dump (the calling thread marked "triggered", its registers from `context`,
// a ucontext_t*, when given) and closes the file.
void wf_write_crash_backtrace_to_mmap(int32_t signo, siginfo_t* info, void* context);

// The crash watchdog's writer (and the crash send's abort timer's), just
// before it ends the process: unless the full report of the crash that
// claimed the handling was stored, its records went into the crash-record
// file ("B29"), or a dump was written already, writes the crash dump into
// this run's open file, or else names the unnamed one and writes it there.
// The crashed thread is marked "triggered" and walked from the registers
// the first stage kept of its signal; an exception's thread, which no
// signal holds, is held like the others. Async-signal-safe as above; it
// waits on no thread.
void wf_write_unreported_crash_backtrace();
// The full report of this run's crash is stored: that writer does nothing
// from now on, and a file it wrote is removed. Async-signal-safe.
void wf_textBacktraceCrashReportStored();

// The stuck monitor's writer, on its own queue (allocation-free all the
// same): "ExpName"/"ExpMsg" lines for the non-null texts, the thread whose
// system thread id is `threadId` marked "triggered".
void wf_write_stuck_backtrace_to_mmap(const char* name, const char* message, int32_t threadId);

// The crash dump into `writer`, left open, without the one-shot flag: what
// wf_write_crash_backtrace_to_mmap writes, for measuring it. The image walk
// needs wf_create_crash_backtrace_mmap (or wf_text_backtrace_prepare) first.
void wf_text_backtrace_write_crash_dump(tessellite::TesselLiteSimpleWriter* writer, int32_t signo, siginfo_t* info,
                                        void* context);
// Prepares what the writers read at crash time (the loader's image list).
void wf_text_backtrace_prepare();
