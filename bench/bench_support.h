// What the benchmarks of the game's calls share: one start of the SDK per
// program in a temporary data folder, with the records the crash module would
// send built and dropped; the user-error queue drained between timed calls;
// per-call latency counters.
//
//   void BM_Call(benchmark::State& state) {
//     wf_bench::startOnce([] { Wrenfall::startWithAppId(...); });
//     std::vector<double> micros;
//     for (auto _ : state) { ...time one call into micros... }
//     wf_bench::drainUserErrors();
//     wf_bench::addLatencyCounters(state, micros);
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace wf_bench {

// Runs `start` once per program (later calls do nothing), after making a
// temporary data folder and setting a record sink that drops every record.
void startOnce(void (*start)());

// Waits until the user-error queue has run everything posted so far.
void drainUserErrors();

// p50_us, p99_us and max_us of the calls' own timings (sorted in place),
// their names led by `prefix`.
void addLatencyCounters(benchmark::State& state, std::vector<double>& micros, const char* prefix = "");

// What the calling thread went through between start() and addCounters():
// per 1,000 calls, the times it slept (a lock, a semaphore, a full queue),
// was preempted, and took a page fault, as waits_per_1k, preempted_per_1k
// and faults_per_1k. Each is a way for a call to be far slower than its
// median.
class ThreadInterruptions {
 public:
  void start();
  void addCounters(benchmark::State& state, size_t calls) const;

 private:
  long waits_ = 0;
  long preempted_ = 0;
  long faults_ = 0;
};

// WF_BENCH_CALLS when set to a positive number, else `fallback`.
int64_t callsOr(int64_t fallback);

}  // namespace wf_bench
