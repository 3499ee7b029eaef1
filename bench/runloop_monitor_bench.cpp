// Cost of the run-loop stall monitor to the game.
//
//   BM_ObserverCallback      the observer as registered, called on the
//                            benchmark's thread (the game's main thread in a
//                            game) while the watcher waits for it: one store
//                            and one semaphore signal; target <= 1 us
//   BM_RunLoopTurn/0|1       one empty turn of the main run loop driven by the
//                            benchmark's thread, monitor off (0) or on (1);
//                            a turn reports four activities
//   BM_WatcherWakeups/fps    a frame loop of `fps` turns a second for 2 s
//                            (0: the loop idle, nothing turns it); counter
//                            wakeups_per_s is the watcher thread's wake-ups
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "monitors/WFMainRunloopMonitorManager.h"
#include "platform/runloop.h"
#include "platform/testing/temp_data_dir.h"

namespace {

WFMainRunloopMonitorManager& monitor() {
  // The monitor reads its settings from the store: a data folder of its own.
  static auto* dir = new platform::testing::TempDataDir;
  (void)dir;
  return WFMainRunloopMonitorManager::sharedManager();
}

void BM_ObserverCallback(benchmark::State& state) {
  monitor().start();
  const platform::RunLoopObserver observer = monitor().observerForTesting();
  if (!observer) {
    state.SkipWithError("no observer");
    return;
  }
  // The activities of one turn, in their order.
  const platform::RunLoopActivity turn[] = {platform::kRunLoopEntry, platform::kRunLoopBeforeTimers,
                                            platform::kRunLoopBeforeSources, platform::kRunLoopExit};
  size_t i = 0;
  for (auto _ : state) {
    observer(turn[i]);
    i = (i + 1) % 4;
  }
  monitor().stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserverCallback)->UseRealTime();

void BM_RunLoopTurn(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  if (on) {
    monitor().start();
  } else {
    monitor().stop();
  }
  platform::MainRunLoop& loop = platform::MainRunLoop::shared();
  for (auto _ : state) loop.runOnce(0);
  monitor().stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunLoopTurn)->Arg(0)->Arg(1)->UseRealTime();

void BM_WatcherWakeups(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  monitor().start();
  platform::MainRunLoop& loop = platform::MainRunLoop::shared();
  // Hand the loop back to the stand-in, which sleeps while there is no work.
  loop.relinquish();
  double perSecond = 0;
  for (auto _ : state) {
    const uint64_t before = monitor().watcherWakeups();
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(2);
    if (fps > 0) {
      const auto frame = std::chrono::microseconds(1000000 / fps);
      auto next = begin;
      while (std::chrono::steady_clock::now() < end) {
        loop.runOnce(0);
        next += frame;
        std::this_thread::sleep_until(next);
      }
      loop.relinquish();
    } else {
      std::this_thread::sleep_until(end);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    perSecond = static_cast<double>(monitor().watcherWakeups() - before) / seconds;
  }
  monitor().stop();
  state.counters["wakeups_per_s"] = perSecond;
}
BENCHMARK(BM_WatcherWakeups)->Arg(0)->Arg(30)->Arg(60)->Arg(144)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
