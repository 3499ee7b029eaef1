/*
 * Brackets a benchmark's timed loop: process-wide setup runs first, a snapshot of the thread's
 * kernel counts is taken before timing, and differences and percentiles are worked out afterwards.
 * Setup state sits in function-local statics, the snapshot in its own object. Results leave
 * through the benchmark state's counters.
 */
#include "bench/bench_support.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/WFWrenfallManager.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "platform/testing/temp_data_dir.h"

namespace wf_bench {
namespace {

// The crash module's place: records are built and dropped.
class DiscardingSink : public WFUserExceptionRecordSink {
 public:
  void reportCrashReport(const std::shared_ptr<WFPBExceptionUpload>&) override {}
  void reportUserException(const std::shared_ptr<WFPBExceptionUpload>&, const std::optional<std::string>&,
                           const std::optional<std::string>&) override {}
};

}  // namespace

void startOnce(void (*start)()) {
  // Initialising a static runs once even when threads race here, so a later call's different
  // function is ignored. Folder and sink must be in place before start() runs.
  static bool started = [start] {
    static platform::testing::TempDataDir dir;
    WFCrashUserExceptionHandler::setRecordSink(std::make_shared<DiscardingSink>());
    start();
    return true;
  }();
  (void)started;
}

void drainUserErrors() {
  if (auto q = WFWrenfallManager::sharedManager().userErrorQueue()) q->sync([] {});
}

void addLatencyCounters(benchmark::State& state, std::vector<double>& micros, const char* prefix) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const std::string p(prefix);
  state.counters[p + "p50_us"] = micros[micros.size() / 2];
  // With 200 samples the indexes are 100 and 198; with one, both are 0.
  state.counters[p + "p99_us"] = micros[micros.size() * 99 / 100];
  state.counters[p + "max_us"] = micros.back();
}

void ThreadInterruptions::start() {
  rusage now{};
  getrusage(RUSAGE_THREAD, &now);
  waits_ = now.ru_nvcsw;
  preempted_ = now.ru_nivcsw;
  faults_ = now.ru_minflt + now.ru_majflt;
}

// Call it on the thread that called start(), as the counts are per-thread running totals. Six
// waits over 2,000 calls give 6 * 0.5 = 3.
void ThreadInterruptions::addCounters(benchmark::State& state, size_t calls) const {
  if (calls == 0) return;
  rusage now{};
  getrusage(RUSAGE_THREAD, &now);
  const double per1k = 1000.0 / static_cast<double>(calls);
  state.counters["waits_per_1k"] = static_cast<double>(now.ru_nvcsw - waits_) * per1k;
  state.counters["preempted_per_1k"] = static_cast<double>(now.ru_nivcsw - preempted_) * per1k;
  state.counters["faults_per_1k"] = static_cast<double>(now.ru_minflt + now.ru_majflt - faults_) * per1k;
}

int64_t callsOr(int64_t fallback) {
  const char* text = std::getenv("WF_BENCH_CALLS");
  // Text without a leading number parses as 0 and so selects the fallback.
  const int64_t n = text != nullptr ? std::atoll(text) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace wf_bench
