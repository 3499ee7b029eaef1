// What two calls of the engine's exported interface cost the calling (game)
// thread, per call, as p50_us, p99_us and max_us counters:
//
//   BM_ReportExceptionAdapter16   wf_reportExceptionAdapter (every thread's
//                                 stack comes with it) in a process of 16
//                                 threads: this one, the SDK's own, and
//                                 game threads (3 spinning, the rest waiting).
//                                 Targets p50 <= 100 us, p99 <= 500 us, max
//                                 <= 5 ms. The user-error queue is drained
//                                 outside the timed calls every 100 reports,
//                                 so that every call is admitted (the queue
//                                 limit would otherwise turn calls away).
//                                 cpu_p50_us, cpu_p99_us and cpu_max_us are
//                                 the calling thread's processor time.
//                                 Both calls' benchmarks also count how often
//                                 the calling thread slept, was preempted or
//                                 faulted (bench_support.h); the report's
//                                 counts include its pauses for the drains.
//   BM_ReportExceptionAdapter16Paced  the same, one report every 2 ms (the
//                                 pause is not timed). Back to back, each
//                                 call shares the processors with the
//                                 queued work of the reports before it
//                                 (their snapshots, records and writes);
//                                 at 500 reports a second, still more than a
//                                 game makes, with much less of it.
//   BM_ReportToFile4/0            from a report call's return to its record
//   BM_ReportToFile4/1            file in place, as a kill would find it: four
//                                 game threads report through the same call,
//                                 each every 5 ms (/1: with every thread's
//                                 stack); each user-error file's first
//                                 modification time, read when its rename into
//                                 the folder is announced (inotify). p50_ms, p99_ms, max_ms over every
//                                 report; `lost`: no file 10 s after the last
//                                 call. Target p99 <= 20 ms beyond the waits
//                                 before the record exists (the snapshot's
//                                 collection deadline; no engine callback).
//                                 WF_BENCH_CALLS: reports per thread (100).
//   BM_AllThreadRawCapture16      the snapshot alone, same process, asked
//                                 and collected.
//   BM_AllThreadSnapshotAsk16     its half on the game's thread.
//   BM_LogRecordAdapterFlood      wf_logRecordAdapter called back to back,
//                                 nothing drained: the in-flight limit is
//                                 reached, so the delivery rate shows.
//                                 Target p99 <= 5 us.
//
// The number of calls is fixed per benchmark; WF_BENCH_CALLS sets another
// (the max target is judged over 100,000 calls).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/crash_module/WFExcptionhManager.h"
#include "core/WFWrenfallManager.h"
#include "core/engine/WrenfallPlugin.h"
#include "crash/WFCrashReporter.h"
#include "crash/testing/capture_test_support.h"
#include "foundation/WFLogger.h"
#include "foundation/WFStorager.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "report/WFGZip.h"
#include "report/schema/WFPBVessaPkg.h"
#include "wrenfall/WrenfallAdapter.h"

namespace {

using Clock = std::chrono::steady_clock;

// One start, through the exports, for the whole program.
void startThroughExports() {
  wf_bench::startOnce([] {
    platform::setConsoleEchoEnabled(false);
    // The plug-in object and the crash module are found by class name, as
    // in the shipped library; these references keep them in this program.
    (void)WrenfallPlugin::sharedObject();
    (void)WFExcptionhManager::sharedManager();
    wf_configCrashServerUrlAdapter("https://127.0.0.1:9/pb/sync");
    wf_initWithAppIdAdapter("1234567890", false);
  });
}

size_t threadCountNow() {
  auto model = WFCrashReporter::sharedReporter().allThreadCallStackRawCapture();
  return model ? model->threads().size() : 0;
}

// Game threads added to the caller and the SDK's own threads until the
// process holds 16: up to 3 spinning, the rest waiting.
struct GameThreads {
  std::vector<std::unique_ptr<wf_testing::ChainWorker>> spinning;
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> waiting;
  GameThreads() {
    const size_t present = threadCountNow();
    for (size_t n = present; n < 16; ++n) {
      if (spinning.size() < 3) {
        spinning.push_back(std::make_unique<wf_testing::ChainWorker>("game-worker"));
      } else {
        waiting.push_back(std::make_unique<wf_testing::SleepingWorker>("game-idle"));
      }
    }
  }
};

// The calling thread's own processor time: on a shared machine the wall
// time also holds the time others had the processor.
int64_t threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Times wf_reportExceptionAdapter once per iteration; `gap` passes
// between calls, outside the timed region.
void timeReports(benchmark::State& state, std::chrono::microseconds gap) {
  startThroughExports();
  GameThreads game;
  state.counters["threads"] = static_cast<double>(threadCountNow());
  const char* stack = "UnityEngine.Debug:LogException(Exception)\nPlayer.Update () (at Assets/Scripts/Player.cs:112)";
  std::vector<double> micros, cpuMicros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  cpuMicros.reserve(static_cast<size_t>(state.max_iterations));
  int sinceDrain = 0;
  wf_bench::ThreadInterruptions interruptions;
  interruptions.start();
  for (auto _ : state) {
    const int64_t cpu0 = threadCpuNanos();
    const auto t0 = Clock::now();
    wf_reportExceptionAdapter(4, "NullReferenceException", "Object reference not set to an instance of an object",
                              stack, "scene=boss", nullptr, false, 0, nullptr);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    cpuMicros.push_back(static_cast<double>(threadCpuNanos() - cpu0) / 1000.0);
    const bool drain = ++sinceDrain == 100;
    if (drain || gap.count() > 0) {
      state.PauseTiming();
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
      if (drain) {
        wf_bench::drainUserErrors();
        sinceDrain = 0;
      }
      state.ResumeTiming();
    }
  }
  interruptions.addCounters(state, micros.size());
  wf_bench::drainUserErrors();
  wf_bench::addLatencyCounters(state, micros);
  wf_bench::addLatencyCounters(state, cpuMicros, "cpu_");
}

void BM_ReportExceptionAdapter16(benchmark::State& state) { timeReports(state, std::chrono::microseconds(0)); }
BENCHMARK(BM_ReportExceptionAdapter16)->Iterations(wf_bench::callsOr(2000))->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReportExceptionAdapter16Paced(benchmark::State& state) { timeReports(state, std::chrono::milliseconds(2)); }
BENCHMARK(BM_ReportExceptionAdapter16Paced)
    ->Iterations(wf_bench::callsOr(2000))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Times `call` once per iteration in a process of 16 threads; `after` runs
// outside the timed region.
template <class Call, class After>
void timeInSixteenThreads(benchmark::State& state, Call call, After after) {
  startThroughExports();
  GameThreads game;
  state.counters["threads"] = static_cast<double>(threadCountNow());
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = call();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    after(result);
    state.ResumeTiming();
  }
  wf_bench::addLatencyCounters(state, micros);
}

void BM_AllThreadRawCapture16(benchmark::State& state) {
  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  timeInSixteenThreads(
      state, [&] { return reporter.allThreadCallStackRawCapture(); },
      [](const std::shared_ptr<WFCrashReportModel>& model) { benchmark::DoNotOptimize(model); });
}
BENCHMARK(BM_AllThreadRawCapture16)->Iterations(wf_bench::callsOr(5000))->Unit(benchmark::kMicrosecond)->UseRealTime();

// The half of the snapshot that runs on the game's thread (the threads are
// asked, the caller's own stack walked); the answers are collected outside
// the timed call.
void BM_AllThreadSnapshotAsk16(benchmark::State& state) {
  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  timeInSixteenThreads(
      state, [&] { return reporter.beginAllThreadCallStackCapture(); },
      [&](const std::shared_ptr<WFLiveThreadSnapshot>& snapshot) {
        benchmark::DoNotOptimize(reporter.finishAllThreadCallStackCapture(snapshot));
      });
}
BENCHMARK(BM_AllThreadSnapshotAsk16)->Iterations(wf_bench::callsOr(5000))->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LogRecordAdapterFlood(benchmark::State& state) {
  startThroughExports();
  // The game's log records are kept at the info level and above.
  WFLogger::initLogger(WFLogLevelInfo, false);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  wf_bench::ThreadInterruptions interruptions;
  interruptions.start();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    wf_logRecordAdapter(3, "player 42 entered zone 7 after 3.5 s");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  interruptions.addCounters(state, micros.size());
  WFLogger::waitForDeliveriesForTesting();
  wf_bench::addLatencyCounters(state, micros);
}
BENCHMARK(BM_LogRecordAdapterFlood)->Iterations(wf_bench::callsOr(100000))->Unit(benchmark::kMicrosecond)->UseRealTime();

namespace fs = std::filesystem;

// The clock of file modification times.
int64_t nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The reason of the one record a stored file holds; "" when it holds none.
std::string reasonOf(const std::string& path) {
  std::string bytes;
  if (!platform::readFile(path, &bytes)) return "";
  WFPBUniPacket envelope;
  if (!envelope.ParseFromString(bytes)) return "";
  std::optional<std::string> inner = wf_dataByGZipDecompressingDataWithError(envelope.request().sbuffer());
  WFPBExceptionUploadPackage package;
  if (!inner || !package.ParseFromString(*inner) || package.list_size() == 0) return "";
  return package.list(0).expmessage();
}

// When each file name was first written into the folder: the modification
// time of the file found there when its rename is announced (inotify), so
// that the watcher's own wake-up does not count. A watcher that wakes only
// after the operation replaced the first form reads the later time, which
// only makes a figure worse.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder)
      : folder_(folder), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    thread_ = std::thread([this] { loop(); });
  }
  ~FolderWatch() {
    stop_.store(true);
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::map<std::string, int64_t> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  void loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
        struct stat st {};
        if (e->len > 0 && std::string(e->name).rfind("UserError-", 0) == 0 &&
            stat((folder_ + e->name).c_str(), &st) == 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          arrivals_.emplace(e->name, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000);
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  std::string folder_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, int64_t> arrivals_;
  std::thread thread_;
};

void BM_ReportToFile4(benchmark::State& state) {
  startThroughExports();
  const bool snapshot = state.range(0) != 0;
  const int perThread = static_cast<int>(wf_bench::callsOr(100));
  const std::string folder = WFStorager::sharedInstance().folderPathForPersistenceType(10);
  std::vector<double> millis;
  int lost = 0;
  for (auto _ : state) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove(e.path(), ec);
    std::map<std::string, int64_t> returned;
    std::mutex returnedMutex;
    {
      FolderWatch watch(folder);
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < perThread; ++i) {
            const std::string reason = "bench-" + std::to_string(t) + "-" + std::to_string(i);
            wf_reportExceptionAdapter(4, "NullReferenceException", reason.c_str(),
                                      "Player.Update () (at Assets/Scripts/Player.cs:112)", "scene=boss", nullptr,
                                      false, snapshot ? 1 : 0, nullptr);
            const int64_t at = nowMicros();
            {
              std::lock_guard<std::mutex> lock(returnedMutex);
              returned[reason] = at;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
      }
      for (std::thread& t : threads) t.join();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (watch.arrivals().size() < returned.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      wf_bench::drainUserErrors();
      WFStorager::sharedInstance().waitUntilFileQueueAllOperationsAreFinished();
      std::map<std::string, int64_t> fileAt;
      for (const auto& [name, at] : watch.arrivals()) fileAt[reasonOf(folder + name)] = at;
      for (const auto& [reason, at] : returned) {
        auto it = fileAt.find(reason);
        if (it == fileAt.end()) {
          ++lost;
          continue;
        }
        millis.push_back(static_cast<double>(it->second - at) / 1000.0);
      }
    }
  }
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) { return millis.empty() ? 0.0 : millis[static_cast<size_t>(q * (millis.size() - 1))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = millis.empty() ? 0.0 : millis.back();
  state.counters["reports"] = static_cast<double>(millis.size());
  state.counters["lost"] = lost;
}
BENCHMARK(BM_ReportToFile4)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
