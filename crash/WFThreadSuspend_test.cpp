/*
 * Exercises thread holds on live threads of the test process: a hold stops its target, nested
 * holds are counted, a batch answers per port, and a full table refuses a further thread. The walk
 * tests collect raw addresses while the thread is held and turn them into names after the release,
 * because symbolication allocates and a held thread might own the heap's lock. For the same reason
 * of order, assertions that return early come after the End that lets the worker go.
 */
#include "crash/signal_safe/WFThreadSuspend.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash/WFCrashReporter.h"
#include "crash/WFMachHelpers.h"
#include "crash/testing/capture_test_support.h"
#include "platform/threads.h"

namespace {

// Gives the distinct function names behind the addresses, without offsets: "wf_capture_test_wait +
// 24" becomes "wf_capture_test_wait". Frames without a symbol are left out, and a failed
// symbolication gives an empty set, so the caller's expectation fails.
std::set<std::string> symbolNames(const uint64_t* addresses, uint32_t count) {
  std::vector<uintptr_t> input(addresses, addresses + count);
  auto frames = WFThreadBacktraceSymbolicate(input.data(), static_cast<int32_t>(count));
  std::set<std::string> names;
  if (!frames) return names;
  for (const WFStackFrame& f : *frames) {
    if (!f.symbol()) continue;
    names.insert(f.symbol()->substr(0, f.symbol()->find(" + ")));
  }
  return names;
}

TEST(WFThreadSuspend, HeldWorker_WalkNamesItsThreeFunctionsAndItGoesOn) {
  wf_testing::ChainWorker worker;
  uint64_t addresses[500];
  // Goes in as the capacity of the array and comes back as the number of addresses written.
  uint32_t count = 500;
  ASSERT_EQ(WFCrashBeginThreadCapture(worker.tid()), 1);
  EXPECT_TRUE(platform::isThreadSuspended(worker.tid()));
  // Read again after the walk: an unchanged counter shows that the worker did not run while its
  // stack was being read.
  uint64_t frozen = worker.count();
  wf_machine_context ctx;
  bool haveContext = wf_mach_machine_context(worker.tid(), &ctx) != nullptr;
  if (haveContext) wf_mach_thread_backtrace(worker.tid(), &ctx, addresses, &count);
  EXPECT_EQ(worker.count(), frozen);
  WFCrashEndThreadCapture(worker.tid());
  ASSERT_TRUE(haveContext);

  std::set<std::string> names = symbolNames(addresses, count);
  EXPECT_TRUE(names.count("wf_capture_test_level3") || wf_testing::walkEndedInSanitizerRuntime(names))
      << ::testing::PrintToString(names);
  if (wf_testing::kHeldThreadsWalkWhole) {
    EXPECT_TRUE(names.count("wf_capture_test_level2"));
    EXPECT_TRUE(names.count("wf_capture_test_level1"));
  }
  EXPECT_TRUE(worker.advances());
}

// The C library keeps no frame pointers: the walk goes through its frames
// with the unwind tables and still finds the function that called it.
TEST(WFThreadSuspend, HeldSleeper_WalkContinuesThroughTheCLibrary) {
  wf_testing::SleepingWorker worker;
  uint64_t addresses[500];
  uint32_t count = 500;
  ASSERT_EQ(WFCrashBeginThreadCapture(worker.tid()), 1);
  wf_machine_context ctx;
  bool haveContext = wf_mach_machine_context(worker.tid(), &ctx) != nullptr;
  if (haveContext) wf_mach_thread_backtrace(worker.tid(), &ctx, addresses, &count);
  WFCrashEndThreadCapture(worker.tid());
  ASSERT_TRUE(haveContext);
  std::vector<uintptr_t> input(addresses, addresses + count);
  auto frames = WFThreadBacktraceSymbolicate(input.data(), static_cast<int32_t>(count));
  ASSERT_TRUE(frames);
  ASSERT_GE(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].module(), std::string("libc.so.6")) << "stopped inside the C library";
  // The size stands for "not found", since it is no valid index.
  size_t waitAt = frames->size();
  for (size_t i = 0; i < frames->size(); ++i) {
    const auto& sym = (*frames)[i].symbol();
    if (sym && sym->rfind("wf_capture_test_wait + ", 0) == 0) waitAt = i;
  }
  ASSERT_LT(waitAt, frames->size()) << "the caller of the C library is found";
  // Frame 0 lies in the C library, so the waiting function must come later in the walk.
  EXPECT_GT(waitAt, 0u);
  EXPECT_GT(frames->size(), waitAt + 1) << "and the walk goes on past it";
}

// The table's count goes 1, 2, 1, 0 here: the second Begin does not suspend again, and the first
// End leaves the thread stopped.
TEST(WFThreadSuspend, TwoHolds_SuspendOnceResumeAtTheLast) {
  wf_testing::ChainWorker worker;
  ASSERT_EQ(WFCrashBeginThreadCapture(worker.tid()), 1);
  ASSERT_EQ(WFCrashBeginThreadCapture(worker.tid()), 1);
  WFCrashEndThreadCapture(worker.tid());
  EXPECT_TRUE(platform::isThreadSuspended(worker.tid()));
  EXPECT_FALSE(worker.advances(std::chrono::milliseconds(20)));
  WFCrashEndThreadCapture(worker.tid());
  EXPECT_FALSE(platform::isThreadSuspended(worker.tid()));
  EXPECT_TRUE(worker.advances());
  // An End without a hold is ignored.
  WFCrashEndThreadCapture(worker.tid());
  EXPECT_TRUE(worker.advances());
}

// One batch of every kind of port: workers (one already held by another
// capturer, one named twice), ports that are refused and a thread that
// blocks the signal. Every worker is held at the same time, and each hold
// is released by its own End.
TEST(WFThreadSuspend, Batch_HoldsTheWorkersTogetherAndCountsLikeSingleHolds) {
  wf_testing::SignalBlocker blocker;
  std::vector<std::unique_ptr<wf_testing::ChainWorker>> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(std::make_unique<wf_testing::ChainWorker>());
  wf_testing::SleepingWorker sleeper;
  ASSERT_EQ(WFCrashBeginThreadCapture(workers[2]->tid()), 1);  // held by someone else first

  const uint32_t ports[] = {workers[0]->tid(), 0,           workers[1]->tid(), wf_mach_thread_self(),
                            blocker.tid(),     sleeper.tid(), workers[2]->tid(), workers[0]->tid(),
                            0x7FFFFFF0u};
  // Zero, the calling thread, the signal blocker and the thread that does not exist answer 0.
  // workers[0] stands at positions 0 and 7 and answers 1 both times, so the batch holds it twice.
  const uint8_t expected[] = {1, 0, 1, 0, 0, 1, 1, 1, 0};
  constexpr size_t n = sizeof ports / sizeof ports[0];
  uint8_t held[n];
  WFCrashBeginThreadCaptures(ports, n, held);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(held[i], expected[i]) << "port #" << i;
  for (auto& w : workers) EXPECT_TRUE(platform::isThreadSuspended(w->tid()));
  EXPECT_TRUE(platform::isThreadSuspended(sleeper.tid()));
  EXPECT_FALSE(workers[0]->advances(std::chrono::milliseconds(20)));

  // workers[0] runs again only if both of its holds are released here.
  WFCrashEndThreadCaptures(ports, n, held);
  EXPECT_TRUE(workers[0]->advances());
  EXPECT_TRUE(workers[1]->advances());
  EXPECT_FALSE(platform::isThreadSuspended(workers[0]->tid()));
  EXPECT_FALSE(platform::isThreadSuspended(sleeper.tid()));
  // The other capturer's hold remains until its own End.
  EXPECT_TRUE(platform::isThreadSuspended(workers[2]->tid()));
  // This hold was counted before the batch: 1, then 2 during it, 1 after its End, and 0 now.
  WFCrashEndThreadCapture(workers[2]->tid());
  EXPECT_FALSE(platform::isThreadSuspended(workers[2]->tid()));
  EXPECT_TRUE(workers[2]->advances());
}

// The first three ports are turned away before the table is touched. The last gets a slot, fails
// to suspend and gives the slot back; its number lies above the highest thread id Linux hands out.
TEST(WFThreadSuspend, RefusedPorts) {
  struct Case {
    const char* name;
    uint32_t port;
  } cases[] = {{"zero", 0}, {"all ones", 0xFFFFFFFFu}, {"calling thread", wf_mach_thread_self()},
               {"no such thread", 0x7FFFFFF0u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFCrashBeginThreadCapture(c.port), 0);
    WFCrashEndThreadCapture(c.port);  // ignored, harmless
  }
}

// The two capturers overlap at random, so one often begins or ends while the other holds. Whoever
// got a 1 must find the thread suspended until its own End, even if the other has just released.
TEST(WFThreadSuspend, ConcurrentCapturersOfOneThread_NeverDoubleSuspend) {
  wf_testing::ChainWorker worker;
  std::atomic<int> failures{0};
  auto capturer = [&] {
    for (int i = 0; i < 100; ++i) {
      if (WFCrashBeginThreadCapture(worker.tid()) != 1) {
        failures.fetch_add(1);
        continue;
      }
      if (!platform::isThreadSuspended(worker.tid())) failures.fetch_add(1);
      WFCrashEndThreadCapture(worker.tid());
    }
  };
  std::thread a(capturer), b(capturer);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(platform::isThreadSuspended(worker.tid()));
  EXPECT_TRUE(worker.advances());
}

// Threads with small stacks that wait until told to end.
class ParkedThreads {
 public:
  // Returns once each started thread has recorded its id, so that tids() is complete. A thread
  // that cannot be created is left out, which the test notices by the size.
  explicit ParkedThreads(int n) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // At 256 KiB each, 513 stacks take about 128 MiB of address space.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    for (int i = 0; i < n; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, &ParkedThreads::run, this) == 0) threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
    while (ready_.load() < static_cast<int>(threads_.size())) std::this_thread::yield();
  }
  ~ParkedThreads() {
    {
      // Set under the mutex, so that a thread between testing stop_ and falling asleep cannot miss
      // the wake-up.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }
  std::vector<uint32_t> tids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tids_;
  }

 private:
  static void* run(void* arg) {
    auto* self = static_cast<ParkedThreads*>(arg);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->tids_.push_back(platform::currentThreadId());
    }
    // Raised after the id is stored; the constructor takes this count as proof that the ids are
    // there.
    self->ready_.fetch_add(1);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->cv_.wait(lock, [self] { return self->stop_; });
    return nullptr;
  }
  std::mutex mutex_;
  std::vector<uint32_t> tids_;
  std::vector<pthread_t> threads_;
  std::atomic<int> ready_{0};
  std::condition_variable cv_;
  bool stop_ = false;
};

TEST(WFThreadSuspend, TableOf512_RefusesThe513th) {
  ParkedThreads threads(513);
  std::vector<uint32_t> tids = threads.tids();
  ASSERT_EQ(tids.size(), 513u);
  std::vector<uint32_t> held;
  for (size_t i = 0; i < 512; ++i) {
    // A hold can time out on a loaded machine (the thread is not scheduled to
    // acknowledge in time); that is not what this test is about, so retry.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (WFCrashBeginThreadCapture(tids[i]) == 1) {
        held.push_back(tids[i]);
        break;
      }
    }
  }
  if (held.size() != 512u) {
    // The holds must go before FAIL returns: the destructor of threads joins them, and a suspended
    // thread would never end.
    for (uint32_t t : held) WFCrashEndThreadCapture(t);
    FAIL() << "only " << held.size() << " of 512 threads could be held";
  }
  // All 512 slots are taken by other threads, so this one finds none and is refused without being
  // suspended.
  EXPECT_EQ(WFCrashBeginThreadCapture(tids[512]), 0);
  // Another hold of a thread already in the table still counts.
  EXPECT_EQ(WFCrashBeginThreadCapture(tids[0]), 1);
  WFCrashEndThreadCapture(tids[0]);
  for (uint32_t t : held) WFCrashEndThreadCapture(t);
  for (uint32_t t : tids) EXPECT_FALSE(platform::isThreadSuspended(t));
}

TEST(WFThreadSuspend, ThreadIdConversions) {
  wf_testing::SleepingWorker worker;
  EXPECT_EQ(MachPortToTID(worker.tid()), worker.tid());
  EXPECT_EQ(MachPortToTID(0x7FFFFFF0u), 0u);
  EXPECT_EQ(MachPortToTID(0), 0u);
  // On Linux the main thread's id equals the process id, and the listing is expected to start with
  // it.
  EXPECT_EQ(ThreadIndexToTID(0), static_cast<uint64_t>(getpid()));
  uint32_t tids[4096];
  int n = platform::listThreads(tids, 4096);
  ASSERT_GT(n, 1);
  // Valid indexes run from 0 to n - 1, so n is the first one refused.
  EXPECT_EQ(ThreadIndexToTID(static_cast<uint32_t>(n)), 0u);
  EXPECT_NE(ThreadIndexToTID(static_cast<uint32_t>(n - 1)), 0u);
}

}  // namespace
