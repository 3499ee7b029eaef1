// Cost of handing work to a dispatch queue, amortised over a burst: the
// caller queues N small blocks and waits for the last one, so the figure per
// block covers the enqueue, the hand-over to the worker and the run.
//
//   BM_SerialAsync       serial queue (its own worker thread); target <= 1 us
//   BM_ConcurrentAsync   concurrent queue (shared worker pool)
//   BM_SerialSync        a sync round trip to a serial queue from another thread
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/dispatch.h"

namespace {

// Counts blocks run and wakes the caller at the last one.
class Countdown {
 public:
  void reset(int64_t n) { left_.store(n); }
  void tick() {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_one();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return left_.load() == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<int64_t> left_{0};
};

void BM_SerialAsync(benchmark::State& state) {
  auto q = platform::DispatchQueue::create("wf.bench.serial");
  const int64_t n = state.range(0);
  uint64_t sum = 0;  // touched only on q
  for (auto _ : state) {
    for (int64_t i = 0; i < n - 1; ++i) q->async([&sum, i] { sum += static_cast<uint64_t>(i); });
    q->sync([] {});  // the last block of the burst
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SerialAsync)->Arg(1000)->Arg(100000)->UseRealTime();

void BM_ConcurrentAsync(benchmark::State& state) {
  auto q = platform::DispatchQueue::create("wf.bench.concurrent", platform::QueueKind::Concurrent);
  const int64_t n = state.range(0);
  std::atomic<uint64_t> sum{0};
  Countdown done;
  for (auto _ : state) {
    done.reset(n);
    for (int64_t i = 0; i < n; ++i) {
      q->async([&sum, &done, i] {
        sum.fetch_add(static_cast<uint64_t>(i), std::memory_order_relaxed);
        done.tick();
      });
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConcurrentAsync)->Arg(1000)->UseRealTime();

void BM_SerialSync(benchmark::State& state) {
  auto q = platform::DispatchQueue::create("wf.bench.sync");
  int value = 0;
  for (auto _ : state) q->sync([&value] { ++value; });
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_SerialSync)->UseRealTime();

}  // namespace
