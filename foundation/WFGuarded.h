// The exception boundary of the library's entry points: a public operation,
// an engine call or a delegate call runs its body through wfGuarded, and
// whatever the body throws stops here and becomes the caller's log line (or
// nothing), never an exception in the game.
//
//   wfGuarded("setUserValue", wfReportGuardFailureToSDKLog, [&] { ... });
//   int64_t tid = wfPluginGuardedOr("getCrashThreadId", int64_t{-1}, [&] { ... });
//
// A thread cancelled inside the body unwinds with abi::__forced_unwind; that
// unwind passes through untouched (swallowing it would abort the process and
// leave the cancelled thread's cleanup undone).
//
// The report is called from the handler with the operation text and the
// exception's what(), or nullptr for something that is not a std::exception.
// Not for signal handlers: the body and the reports allocate.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <utility>

// Turns a caught exception into the caller's log line; nullptr logs nothing.
using WFGuardFailureReport = void (*)(const char* operation, const char* detail);

// " <operation> failed: <detail>" (or " <operation> failed") through
// WFConstants::logError: the SDK's own error line.
void wfReportGuardFailureToSDKLog(const char* operation, const char* detail);
// "<operation> failed: <detail>" (or "<operation> failed") at error level under
// the engine-facing layers' tag (QEL::WFLogger, QEL::kQELLogTag).
void wfReportGuardFailureToPluginLog(const char* operation, const char* detail);

// A cancellation's unwind has no exception object: binding the handler's
// reference to it is what the language asks, and what the undefined-behaviour
// sanitizer's null-reference check would stop.
template <class Body>
__attribute__((no_sanitize("null"))) void wfGuarded(const char* operation, WFGuardFailureReport report,
                                                     Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    if (report != nullptr) report(operation, e.what());
  } catch (...) {
    if (report != nullptr) report(operation, nullptr);
  }
}

// As wfGuarded, for a body with a result: `fallback` when the body throws.
template <class R, class Body>
R wfGuardedOr(const char* operation, WFGuardFailureReport report, R fallback, Body&& body) {
  R result = std::move(fallback);
  wfGuarded(operation, report, [&] { result = std::forward<Body>(body)(); });
  return result;
}

// The boundary of the engine-facing layers (the wrapper, the plug-in object,
// the mobile agent): failures go to their log (wfReportGuardFailureToPluginLog).
template <class Body>
void wfPluginGuarded(const char* operation, Body&& body) {
  wfGuarded(operation, wfReportGuardFailureToPluginLog, std::forward<Body>(body));
}

template <class R, class Body>
R wfPluginGuardedOr(const char* operation, R fallback, Body&& body) {
  return wfGuardedOr(operation, wfReportGuardFailureToPluginLog, std::move(fallback), std::forward<Body>(body));
}
