// Game-thread cost of the console module (libwf): what a console game pays
// on the calling thread.
//
//   BM_ConsolePrintLog          a kept log line: formatted, then copied into
//                               the ring under its mutex.
//   BM_ConsolePrintLogDropped   a line above the kept level: one load.
//   BM_ConsoleReportException   an accepted exception report (interval 0):
//                               the record queued for the worker. Each
//                               report is timed alone and the worker drains
//                               the queue between reports, outside the time,
//                               so the figure is the accepted path, never the
//                               cheaper drop of a full queue, with the worker
//                               idle as it is between a game's reports. The uploader
//                               is not initialised: the worker builds and
//                               drops each packet, the network plays no part.
//
// Run with --benchmark_repetitions=10 for the median and the spread; the
// report benchmark also gives each run's per-report p50 and p90 (counters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "console/UploadHelper.h"
#include "wrenfall/wf_console.h"

namespace {

using Altocum::Wrenfall::UploadHelper;

void BM_ConsolePrintLog(benchmark::State& state) {
  WF_ConfigCrashReporter(2);
  for (auto _ : state) WF_PrintLog(1, "Render", "GPU hang detected; resetting the device (frame 48213)");
}
BENCHMARK(BM_ConsolePrintLog);
BENCHMARK(BM_ConsolePrintLog)->Threads(8)->UseRealTime();

void BM_ConsolePrintLogDropped(benchmark::State& state) {
  WF_ConfigCrashReporter(2);
  for (auto _ : state) WF_PrintLog(4, "AI", "path recomputed");
}
BENCHMARK(BM_ConsolePrintLogDropped);

void BM_ConsoleReportException(benchmark::State& state) {
  WF_ConfigCrashReporter(2);
  WF_SetErrorUploadEnable(true);
  WF_SetErrorUploadInterval(0);
  WF_SetUserValue("stage", "ice-caves");
  WF_PrintLog(1, "Render", "GPU hang detected");
  UploadHelper* uploader = UploadHelper::getInstance();
  const char* stack = "at Enemy.Update () [0x0001c] in Enemy.cs:42\nat Game.Tick () [0x00008] in Game.cs:17";
  std::vector<double> samples;
  for (auto _ : state) {
    const uint64_t handled = uploader->handledCount();
    const auto start = std::chrono::steady_clock::now();
    WF_ReportException(4, "System.NullReferenceException", "Object reference not set to an instance of an object",
                       stack, nullptr, false);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    while (uploader->handledCount() == handled) std::this_thread::yield();
    // Let the worker finish its turn and go back to waiting, as it is when a
    // game's reports come seconds apart: a report posted in the same moment
    // meets the worker's locks, which a busy machine can keep it holding.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The mean suffers every time the scheduler takes the core away; the
  // percentiles show what one report usually costs.
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p90_us"] = samples[samples.size() * 9 / 10];
  }
}
BENCHMARK(BM_ConsoleReportException)->UseManualTime();

}  // namespace
