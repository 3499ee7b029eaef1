// Crash-time capture of threads, on the crashing thread: how
// a thread is held still, which identity it gets, which machine context is
// trusted, its return addresses (symbolicated here or left raw for the
// server), and the extra evidence of the crashed thread: up to 16 KiB of its
// stack, code bytes around its first frames, its own call stack as seen from
// the handler, its 21 registers, and the Lua traceback of the thread that
// registered the game's Lua state.
//
//   WFCrashThreadCapturePrepare();                  // when handlers are installed
//   ...crash...
//   WFCrashThreadCaptureOptions o;
//   o.crashedPort = wf_mach_thread_self();
//   o.signalContext = &ctxFromUcontext;             // null for exceptions
//   o.tidType = config->tidType();
//   o.imageNames = &names;
//   std::vector<std::shared_ptr<WFThreadInfo>> threads = WFCrashCaptureThreads(o);
//
// While another thread is held, only its registers, its stack bytes, its
// return addresses, its name and (for the Lua thread) its traceback are
// copied, into buffers prepared beforehand; the thread is released before
// anything is allocated, symbolicated or written: a held thread may own the
// allocator's or the loader's lock. A sampled thread is not held at all: it
// walks itself in its signal handler and goes on. Not for async signal handlers (after the
// release it allocates); meant for the crash-time routine, which runs on the
// crashing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash/WFCrashReportModel.h"
#include "crash/WFMachHelpers.h"
#include "crash/WFRegisters.h"
#include "crash/WFStackFrame.h"
#include "crash/WFThreadInfo.h"

struct WFCrashThreadCaptureOptions {
  // The crashed thread (the calling thread).
  uint32_t crashedPort = 0;
  // The crash port of an exception server; none exists here.
  uint32_t crashPort = 0;
  // The signal handler's context, when the crash is a signal with one; used
  // for the crashed thread only.
  const wf_machine_context* signalContext = nullptr;
  bool serverSymbolicate = false;
  bool dumpExceptionThreadStack = false;
  // 2: thread id = port, 1: system thread id, else 0.
  int32_t tidType = 0;
  // Receives the module names of symbolicated frames (may be null).
  std::set<std::string>* imageNames = nullptr;
  // A first crash writes crash-record entries through the two writers below.
  bool writeRecords = false;
  // A secondary crash captures the calling thread alone, without holding.
  bool secondary = false;
  // The model that receives the crashed thread, registers, code windows and
  // the Lua traceback; the shared crash model when null.
  WFCrashReportModel* model = nullptr;
  // Crash-record writers (register text, one thread's record).
  std::function<void(const std::string& threadState)> writeThreadState;
  std::function<void(const WFThreadInfo& thread)> writeStack;
};

// Allocates the capture buffers, installs the suspension handler and makes
// the unwinder's first call, so that a crash does none of it.
void WFCrashThreadCapturePrepare();

// Captures the thread `port` at list position `position`; null when it
// could not be held (it is then left out of the report).
std::shared_ptr<WFThreadInfo> WFCrashCaptureThread(uint32_t port, uint32_t position,
                                                   const WFCrashThreadCaptureOptions& options);

// Every thread of the process in list order (a secondary crash: the calling
// thread alone, at position 0). The crashed thread, the calling one and the
// Lua state's owner are captured as by WFCrashCaptureThread; every other
// thread is asked at once to walk itself (platform::requestSamples with
// WFSampleOwnStack) and is described once all have answered or been given
// up (a thread that blocks the signal is left out, as one that cannot be
// held). A thread held by another capturer at the time, one the sampling
// has no record for, or one whose sample came without a walk, is held and
// walked here instead.
std::vector<std::shared_ptr<WFThreadInfo>> WFCrashCaptureThreads(const WFCrashThreadCaptureOptions& options);

// The 21 registers of the context in report order; empty for null.
std::vector<WFRegisters> WFThreadDumpRegister(const wf_machine_context* context);

// The calling thread's own call stack (at most 500 return addresses, without
// this helper's frame and its caller's), symbolicated; nullopt when two or
// fewer addresses were found.
std::optional<std::vector<WFStackFrame>> WFThreadSymbolsForBacktrace();

// Whether two ports name the same thread.
bool wf_crash_threads_equal(uint32_t a, uint32_t b);
