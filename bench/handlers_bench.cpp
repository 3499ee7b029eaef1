// Crash handler costs: installing the handlers (target at most 0.3 ms), the
// crash-time routine from entry to a filled crash model with 1, 16 and 64
// threads in the process, and what the throw hook adds to a plug-in throw
// that is caught.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "crash/WFCrashCPPHandler.h"
#include "crash/WFCrashHandlerCallback.h"
#include "crash/WFCrashReportModel.h"
#include "crash/WFExceptionHandler.h"
#include "crash/WFSignalAltStack.h"
#include "crash/testing/capture_test_support.h"
#include "platform/console.h"

namespace {

// Install after uninstall: the once-only work (buffers, watchdog, the
// alternate stacks of the threads present) is done by the first round.
void BM_InstallHandlers(benchmark::State& state) {
  platform::setConsoleEchoEnabled(false);
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> workers;
  for (int i = 0; i < state.range(0); ++i) workers.push_back(std::make_unique<wf_testing::SleepingWorker>("bench-idle"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(WFExceptionHandler::installHandlerWithType(WFExceptionHandlerTypeReporter));
    state.PauseTiming();
    WFExceptionHandler::uninstallHandlerWithType(WFExceptionHandlerTypeReporter);
    state.ResumeTiming();
  }
  platform::setConsoleEchoEnabled(true);
}
BENCHMARK(BM_InstallHandlers)->Arg(0)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the first install adds for threads that have no alternate stack yet:
// range(0) fresh threads are asked; range(1) 1: and every answer is awaited
// (the install itself does not wait).
void BM_AltStacksForNewThreads(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<wf_testing::SleepingWorker>> workers;
    for (int i = 0; i < state.range(0); ++i) workers.push_back(std::make_unique<wf_testing::SleepingWorker>("bench-new"));
    const auto begin = std::chrono::steady_clock::now();
    WFSignalAltStackCoverage c = WFSignalAltStackCoverThreads(state.range(1) != 0 ? 1000000 : 0, false);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    benchmark::DoNotOptimize(c);
    workers.clear();
    // Forgets the ended threads (and unmaps their stacks) outside the measure.
    WFSignalAltStackCoverThreads(0, false);
  }
}
BENCHMARK(BM_AltStacksForNewThreads)->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMicrosecond)->UseManualTime();

// From the routine's entry until the model holds every thread, the images
// and the crash fields (no delegate, so nothing is sent), with range(0)
// threads in the process.
void BM_CrashToModelFilled(benchmark::State& state) {
  platform::setConsoleEchoEnabled(false);
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> workers;
  for (int i = 1; i < state.range(0); ++i) workers.push_back(std::make_unique<wf_testing::SleepingWorker>("bench-idle"));
  WFCrashHandlerPrepare();
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  for (auto _ : state) {
    WFCrashHandlerCallback(nullptr, SIGSEGV, &info, nullptr);
    state.PauseTiming();
    wf_crash_prepare_signal_fallback_after_mach_failure();
    state.ResumeTiming();
  }
  state.counters["threads"] = static_cast<double>(WFCrashReportModel::sharedReport().threads().size());
  platform::setConsoleEchoEnabled(true);
}
BENCHMARK(BM_CrashToModelFilled)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void ignoreCallback(const WFCPPExceptionInfo*) {}

__attribute__((noinline)) void throwAndCatch() {
  try {
    throw std::runtime_error("caught");
  } catch (const std::runtime_error& e) {
    benchmark::DoNotOptimize(e.what());
  }
}

// range(0) 1: the C++ capture installed, so the hook records each throw's
// stack; 0: the hook only forwards.
void BM_CaughtThrow(benchmark::State& state) {
  if (state.range(0) != 0) {
    wf_installCPPExceptionHandler(&ignoreCallback);
  } else {
    wf_uninstallCPPExceptionHandler();
  }
  for (auto _ : state) throwAndCatch();
  wf_uninstallCPPExceptionHandler();
}
BENCHMARK(BM_CaughtThrow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
