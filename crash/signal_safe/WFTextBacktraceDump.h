// The writers of the plain-text backtrace file (crash/WFTextBacktraceWriter.h
// says what the file holds and sets it up): the crash writer that the first
// stage of a signal crash runs, the crash watchdog's writer for a handling
// that stopped, and the stuck monitor's writer.
//
//   wf_write_crash_backtrace_to_mmap(signo, info, ucontext);   // in the signal handler
//
// Only one dump per process: the first writer call (crash or stuck) takes
// it, every later call of either writer does nothing.
#pragma once

#include <signal.h>

#include <cstdint>

namespace tessellite {
class TesselLiteSimpleWriter;
}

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

// A forked child's writer (the first stage runs it for the child's crash,
// signal or exception): this run's files are shared with the parent (the
// same mapping, the same unnamed file), so the child makes a file of its own
// in their folder, "backtrace_<seconds now>_<new id>.tessel", with an
// exception id of its own, and writes the crash dump there (SIGABRT for an
// exception); the next launch sends it like any left-over file. Nothing
// when no file of this run gave the folder. Once per process, apart from
// the one dump of the writers above. Async-signal-safe as above.
void wf_write_forked_child_backtrace(int32_t signo, siginfo_t* info, void* context);

// The stuck monitor's writer, on its own queue (allocation-free all the
// same): "ExpName"/"ExpMsg" lines for the non-null texts, the thread whose
// system thread id is `threadId` marked "triggered".
void wf_write_stuck_backtrace_to_mmap(const char* name, const char* message, int32_t threadId);

// The crash dump into `writer`, left open, without the one-shot flag: what
// wf_write_crash_backtrace_to_mmap writes, for measuring it. The image walk
// needs wf_create_crash_backtrace_mmap (or wf_text_backtrace_prepare) first.
void wf_text_backtrace_write_crash_dump(tessellite::TesselLiteSimpleWriter* writer, int32_t signo, siginfo_t* info,
                                        void* context);
