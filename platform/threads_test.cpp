#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A worker that counts while it runs, so a test can tell held from running.
class Spinner {
 public:
  explicit Spinner(const char* name = nullptr) {
    thread_ = std::thread([this, name] {
      if (name != nullptr) pthread_setname_np(pthread_self(), name);
      tid_.store(platform::currentThreadId());
      while (!stop_.load(std::memory_order_relaxed)) counter_.fetch_add(1, std::memory_order_relaxed);
    });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~Spinner() {
    stop_.store(true);
    thread_.join();
  }
  uint32_t tid() const { return tid_.load(); }
  uint64_t count() const { return counter_.load(); }
  // True once the counter moves within `patience`: the thread runs. A busy
  // machine may leave a runnable thread without a processor for a while, so
  // "runs" waits long; "held" (false) is judged over a short look.
  bool advances(std::chrono::milliseconds patience = std::chrono::seconds(5)) const {
    uint64_t before = count();
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (count() != before) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> tid_{0};
  std::atomic<uint64_t> counter_{0};
  std::thread thread_;
};

// A worker that sleeps in short naps until it is destroyed.
class Sleeper {
 public:
  Sleeper() {
    thread_ = std::thread([this] {
      tid_.store(platform::currentThreadId());
      while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~Sleeper() {
    stop_.store(true);
    thread_.join();
  }
  uint32_t tid() const { return tid_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> tid_{0};
  std::thread thread_;
};

TEST(PlatformThreads, ListThreads_MainFirstAndIncludesWorker) {
  Spinner worker;
  uint32_t tids[512];
  int n = platform::listThreads(tids, 512);
  ASSERT_GE(n, 2);
  EXPECT_EQ(tids[0], platform::mainThreadId());
  EXPECT_NE(std::find(tids, tids + n, worker.tid()), tids + n);
  EXPECT_NE(std::find(tids, tids + n, platform::currentThreadId()), tids + n);
  // A short array gets as many as fit.
  EXPECT_EQ(platform::listThreads(tids, 1), 1);
}

TEST(PlatformThreads, ThreadName_ReadsNameAndCutsToBuffer) {
  Spinner worker("wf-spinner");
  char name[64];
  ASSERT_TRUE(platform::threadName(worker.tid(), name, sizeof name));
  EXPECT_STREQ(name, "wf-spinner");
  char small[4];
  ASSERT_TRUE(platform::threadName(worker.tid(), small, sizeof small));
  EXPECT_STREQ(small, "wf-");
  EXPECT_FALSE(platform::threadName(0, name, sizeof name));
  EXPECT_FALSE(platform::threadName(worker.tid(), name, 0));
}

TEST(PlatformThreads, Suspend_HoldsThreadWithItsContextAndResumes) {
  Spinner worker;
  ASSERT_EQ(platform::suspendThread(worker.tid()), platform::SuspendResult::Suspended);
  EXPECT_TRUE(platform::isThreadSuspended(worker.tid()));
  EXPECT_FALSE(worker.advances(std::chrono::milliseconds(20)));
  platform::MachineContext ctx;
  ASSERT_TRUE(platform::suspendedThreadContext(worker.tid(), &ctx));
  EXPECT_NE(ctx.ss.rip, 0u);
  EXPECT_NE(ctx.ss.rsp, 0u);
  EXPECT_EQ(ctx.fs.valid, 1u);
  // The stack pointer lies in readable memory of the worker's stack.
  uint64_t word;
  EXPECT_EQ(platform::checkedRead(ctx.ss.rsp, &word, sizeof word), 0);
  // A second suspension through this layer is refused: callers count holds.
  EXPECT_EQ(platform::suspendThread(worker.tid()), platform::SuspendResult::Refused);
  ASSERT_TRUE(platform::resumeThread(worker.tid()));
  EXPECT_FALSE(platform::isThreadSuspended(worker.tid()));
  EXPECT_TRUE(worker.advances());
  EXPECT_FALSE(platform::resumeThread(worker.tid()));
}

TEST(PlatformThreads, Suspend_RefusesSelfUnknownAndBlockingThreads) {
  EXPECT_EQ(platform::suspendThread(platform::currentThreadId()), platform::SuspendResult::Refused);
  EXPECT_EQ(platform::suspendThread(0), platform::SuspendResult::Refused);
  // A thread id that no thread of ours has.
  EXPECT_EQ(platform::suspendThread(0x7FFFFFF0u), platform::SuspendResult::NoSuchThread);

  // A thread that blocks the signal never answers; after the time-out it is
  // not held, and the signal that arrives when it unblocks is harmless.
  std::atomic<bool> blocked{false}, unblock{false}, done{false};
  std::atomic<uint32_t> tid{0};
  std::thread t([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, platform::threadSuspendSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    tid.store(platform::currentThreadId());
    blocked.store(true);
    while (!unblock.load()) std::this_thread::yield();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    done.store(true);
  });
  while (!blocked.load()) std::this_thread::yield();
  EXPECT_EQ(platform::suspendThread(tid.load(), 2000), platform::SuspendResult::TimedOut);
  EXPECT_FALSE(platform::isThreadSuspended(tid.load()));
  unblock.store(true);
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(PlatformThreads, Suspend_ManyThreadsOneAfterAnother) {
  std::vector<std::unique_ptr<Spinner>> workers;
  for (int i = 0; i < 6; ++i) workers.push_back(std::make_unique<Spinner>());
  for (int round = 0; round < 3; ++round) {
    for (auto& w : workers) {
      ASSERT_EQ(platform::suspendThread(w->tid()), platform::SuspendResult::Suspended);
      ASSERT_TRUE(platform::resumeThread(w->tid()));
    }
  }
  for (auto& w : workers) EXPECT_TRUE(w->advances());
}

// What the sampler below leaves in its slot: who ran it and where it was.
struct SampleRecord {
  uint32_t ranOn = 0;
  uint64_t rsp = 0;
  uint64_t rip = 0;
};

void recordSample(const platform::MachineContext* context, void* slot) {
  auto* r = static_cast<SampleRecord*>(slot);
  r->ranOn = platform::currentThreadId();
  r->rsp = context->ss.rsp;
  r->rip = context->ss.rip;
}

// A thread that blocks the suspension signal until let go; the signal that
// arrives then finds nothing to answer. Or, with `endsWhenAsked`, one that
// ends as soon as the signal is pending: it never answers, and soon nothing
// is left of it to look at.
class SignalBlocker {
 public:
  explicit SignalBlocker(bool endsWhenAsked = false)
      : thread_([this, endsWhenAsked] {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, platform::threadSuspendSignal());
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
          tid_.store(platform::currentThreadId());
          if (endsWhenAsked) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (sigset_t pending; std::chrono::steady_clock::now() < giveUp; std::this_thread::yield()) {
              if (sigpending(&pending) == 0 && sigismember(&pending, platform::threadSuspendSignal())) return;
            }
          }
          while (!unblock_.load()) std::this_thread::yield();
          pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        }) {
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~SignalBlocker() { letGo(); }
  uint32_t tid() const { return tid_.load(); }
  void letGo() {
    unblock_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<uint32_t> tid_{0};
  std::atomic<bool> unblock_{false};
  std::thread thread_;
};

// Every kind of thread in one request: running ones run the sampler on
// themselves and go on without a resume; the caller, id 0 and a thread held
// by a suspension are refused without a signal; one that blocks the signal
// misses the deadline, its slot stays untouched (also when it unblocks
// later), and the next request does not signal it again.
TEST(PlatformThreads, Sample_AllAtOnceEachOnItselfWithinOneDeadline) {
  std::vector<std::unique_ptr<Spinner>> workers;
  for (int i = 0; i < 4; ++i) workers.push_back(std::make_unique<Spinner>());
  Spinner held;
  ASSERT_EQ(platform::suspendThread(held.tid()), platform::SuspendResult::Suspended);

  SignalBlocker blocker;

  std::vector<uint32_t> tids;
  for (auto& w : workers) tids.push_back(w->tid());
  const size_t firstOther = tids.size();
  tids.push_back(platform::currentThreadId());
  tids.push_back(0);
  tids.push_back(held.tid());
  tids.push_back(blocker.tid());
  const size_t blockerAt = tids.size() - 1;
  tids.push_back(0x7FFFFFF0u);
  std::vector<SampleRecord> records(tids.size());
  std::unique_ptr<platform::SampleRequest[]> requests(new platform::SampleRequest[tids.size()]);
  for (size_t i = 0; i < tids.size(); ++i) {
    requests[i].tid = tids[i];
    requests[i].slot = &records[i];
  }

  const auto start = std::chrono::steady_clock::now();
  platform::requestSamples(requests.get(), tids.size(), &recordSample);
  // Long enough for a busy machine to give every spinner a processor.
  platform::awaitSamples(requests.get(), tids.size(), platform::monotonicMicrosNow() + 1000000);
  const auto took = std::chrono::steady_clock::now() - start;

  for (size_t i = 0; i < firstOther; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].result, platform::SuspendResult::Suspended);
    EXPECT_EQ(records[i].ranOn, tids[i]);
    EXPECT_NE(records[i].rsp, 0u);
    EXPECT_NE(records[i].rip, 0u);
    EXPECT_FALSE(platform::isThreadSuspended(tids[i]));
  }
  EXPECT_EQ(requests[firstOther].result, platform::SuspendResult::Refused);
  EXPECT_EQ(requests[firstOther + 1].result, platform::SuspendResult::Refused);
  EXPECT_EQ(requests[firstOther + 2].result, platform::SuspendResult::Refused);
  EXPECT_EQ(requests[blockerAt].result, platform::SuspendResult::TimedOut);
  EXPECT_EQ(requests[blockerAt + 1].result, platform::SuspendResult::NoSuchThread);
  for (size_t i = firstOther; i < tids.size(); ++i) EXPECT_EQ(records[i].ranOn, 0u) << i;
  EXPECT_LT(took, std::chrono::seconds(5)) << "one deadline, not one per thread";

  // Asked again while the first signal is still pending there: not
  // signalled, and no wait for it.
  platform::SampleRequest again;
  again.tid = blocker.tid();
  SampleRecord againRecord;
  again.slot = &againRecord;
  platform::requestSamples(&again, 1, &recordSample);
  EXPECT_EQ(again.result, platform::SuspendResult::TimedOut);
  platform::awaitSamples(&again, 1, platform::monotonicMicrosNow() + 20000);
  EXPECT_EQ(again.result, platform::SuspendResult::TimedOut);

  // The blocked signal arrives once the blocker unblocks; it finds no
  // request and the slots stay as they were.
  blocker.letGo();
  EXPECT_EQ(records[blockerAt].ranOn, 0u);
  EXPECT_EQ(againRecord.ranOn, 0u);
  EXPECT_TRUE(platform::isThreadSuspended(held.tid()));
  ASSERT_TRUE(platform::resumeThread(held.tid()));
  for (auto& w : workers) EXPECT_TRUE(w->advances());
  EXPECT_TRUE(held.advances());
}

// Asking waits for nobody: the answer is collected any time later.
TEST(PlatformThreads, Sample_CollectedLater) {
  Sleeper sleeper;
  SampleRecord record;
  platform::SampleRequest request;
  request.tid = sleeper.tid();
  request.slot = &record;
  platform::requestSamples(&request, 1, &recordSample);
  ASSERT_EQ(request.result, platform::SuspendResult::Suspended);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  platform::awaitSamples(&request, 1, platform::monotonicMicrosNow() + 5000000);
  EXPECT_EQ(request.result, platform::SuspendResult::Suspended);
  EXPECT_EQ(record.ranOn, sleeper.tid());
}

// The threads that answer pass the signals on. When the first thread asked
// blocks the signal, nobody passes them on until the collector comes, maybe
// after the deadline (a busy queue): the threads it asks only then are
// given their time from then, not left out as if they had not answered.
TEST(PlatformThreads, Sample_AskedLateByTheCollectorStillAnswers) {
  SignalBlocker blocker;
  Sleeper sleepers[3];

  const size_t n = 1 + std::size(sleepers);
  std::vector<SampleRecord> records(n);
  std::unique_ptr<platform::SampleRequest[]> requests(new platform::SampleRequest[n]);
  requests[0].tid = blocker.tid();
  for (size_t i = 1; i < n; ++i) requests[i].tid = sleepers[i - 1].tid();
  for (size_t i = 0; i < n; ++i) requests[i].slot = &records[i];
  // Long enough for a busy machine to give the sleepers a processor once
  // they are asked.
  const int64_t deadline = platform::monotonicMicrosNow() + 200000;
  platform::requestSamples(requests.get(), n, &recordSample);
  while (platform::monotonicMicrosNow() <= deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  platform::awaitSamples(requests.get(), n, deadline);

  EXPECT_EQ(requests[0].result, platform::SuspendResult::TimedOut);
  EXPECT_EQ(records[0].ranOn, 0u);
  for (size_t i = 1; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].result, platform::SuspendResult::Suspended);
    EXPECT_EQ(records[i].ranOn, requests[i].tid);
  }
  blocker.letGo();
}

// Whether the signal is pending on one thread of this process (its own
// pending set, which a signal sent to that thread joins).
bool signalPendingOn(uint32_t tid, int signal) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/status", tid);
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0) continue;
    const uint64_t bits = std::stoull(line.substr(7), nullptr, 16);
    return (bits >> (signal - 1)) & 1u;
  }
  return false;
}

// The caller signals one thread however many samplings wait for collection
// (a burst of error reports waits on one queue): with the passing on of
// signals unavailable, the game's thread would pay for every thread's
// signal. The first thread asked here blocks the signal, so nobody but the
// caller (or the collector) can have signalled the second.
TEST(PlatformThreads, Sample_CallerSignalsOneThreadWhileManySamplingsWait) {
  Sleeper sleeper;

  constexpr size_t kWaiting = 200;
  std::vector<SampleRecord> waitingRecords(kWaiting);
  std::unique_ptr<platform::SampleRequest[]> waiting(new platform::SampleRequest[kWaiting]);
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting[i].tid = sleeper.tid();
    waiting[i].slot = &waitingRecords[i];
    platform::requestSamples(&waiting[i], 1, &recordSample);
    ASSERT_EQ(waiting[i].result, platform::SuspendResult::Suspended) << i;
    // Answered before the next is asked, so each sampling has its own signal.
    while (waiting[i].answered.load() == 0) std::this_thread::yield();
  }

  SignalBlocker first;
  SignalBlocker second;
  SampleRecord records[2];
  platform::SampleRequest burst[2];
  burst[0].tid = first.tid();
  burst[1].tid = second.tid();
  burst[0].slot = &records[0];
  burst[1].slot = &records[1];
  platform::requestSamples(burst, 2, &recordSample);
  EXPECT_TRUE(signalPendingOn(first.tid(), platform::threadSuspendSignal()));
  EXPECT_FALSE(signalPendingOn(second.tid(), platform::threadSuspendSignal()))
      << "the caller signalled every thread itself";

  platform::awaitSamples(burst, 2, platform::monotonicMicrosNow() + 20000);
  EXPECT_TRUE(signalPendingOn(second.tid(), platform::threadSuspendSignal())) << "the collector asks the rest";
  for (size_t i = 0; i < kWaiting; ++i) {
    platform::awaitSamples(&waiting[i], 1, platform::monotonicMicrosNow() + 5000000);
    EXPECT_EQ(waiting[i].result, platform::SuspendResult::Suspended) << i;
  }
  first.letGo();
  second.letGo();
}

// A thread whose status keeps showing the signal blocked is given up about
// as soon as a hold gives it up, not at a distant deadline: a crash's
// capture of every thread waits for the sampling.
TEST(PlatformThreads, Sample_BlockingThreadGivenUpLongBeforeTheDeadline) {
  SignalBlocker blocker;
  SampleRecord record;
  platform::SampleRequest request;
  request.tid = blocker.tid();
  request.slot = &record;
  const auto start = std::chrono::steady_clock::now();
  platform::requestSamples(&request, 1, &recordSample);
  platform::awaitSamples(&request, 1, platform::monotonicMicrosNow() + 60000000);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(request.result, platform::SuspendResult::TimedOut);
  // The status is confirmed over ~20 ms; the margin is for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(20)) << "waited out the deadline";
  blocker.letGo();
  EXPECT_EQ(record.ranOn, 0u);
}

// Threads end all the time in a game; one that ends between the signal and
// its answer must not hold a crash's capture for the whole time-out.
TEST(PlatformThreads, ThreadThatEndsWithoutAnsweringIsGivenUpAtOnce) {
  constexpr uint32_t kTimeoutMicros = 10000000;
  struct Case {
    const char* name;
    platform::SuspendResult (*ask)(uint32_t tid);
  } cases[] = {
      {"hold", [](uint32_t tid) { return platform::suspendThread(tid, kTimeoutMicros); }},
      {"sample",
       [](uint32_t tid) {
         SampleRecord record;
         platform::SampleRequest request;
         request.tid = tid;
         request.slot = &record;
         platform::requestSamples(&request, 1, &recordSample);
         platform::awaitSamples(&request, 1, platform::monotonicMicrosNow() + kTimeoutMicros);
         return request.result;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalBlocker thread(/*endsWhenAsked=*/true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.ask(thread.tid()), platform::SuspendResult::NoSuchThread);
    // The first look at its status comes 2 ms after the request; the margin
    // is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "waited out the time-out";
  }
}

TEST(PlatformThreads, CheckedRead_ReadsMappedAndRefusesUnmapped) {
  const char text[] = "checked";
  char out[sizeof text] = {};
  EXPECT_EQ(platform::checkedRead(reinterpret_cast<uintptr_t>(text), out, sizeof text), 0);
  EXPECT_STREQ(out, "checked");

  long page = sysconf(_SC_PAGESIZE);
  void* mapped = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto base = reinterpret_cast<uintptr_t>(mapped);
  ASSERT_EQ(munmap(reinterpret_cast<void*>(base + page), static_cast<size_t>(page)), 0);
  uint64_t word;
  struct Case {
    const char* name;
    uintptr_t address;
    size_t size;
    bool ok;
  } cases[] = {
      {"null page", 16, 8, false},
      {"unmapped page", base + static_cast<uintptr_t>(page), 8, false},
      {"range running into unmapped page", base + static_cast<uintptr_t>(page) - 4, 8, false},
      {"wrapping range", UINTPTR_MAX - 2, 8, false},
      {"mapped page", base, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::checkedRead(c.address, &word, c.size) == 0, c.ok);
  }
  munmap(mapped, static_cast<size_t>(page));
}

TEST(PlatformThreads, MemoryRegion_FindsContainingOrNextRegion) {
  long page = sysconf(_SC_PAGESIZE);
  void* mapped = mmap(nullptr, static_cast<size_t>(3 * page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto base = reinterpret_cast<uintptr_t>(mapped);
  // A hole in the middle: the last page gets other permissions, the middle
  // one goes away.
  ASSERT_EQ(munmap(reinterpret_cast<void*>(base + page), static_cast<size_t>(page)), 0);
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(base + 2 * page), static_cast<size_t>(page), PROT_NONE), 0);

  platform::MemoryRegion r;
  ASSERT_TRUE(platform::memoryRegion(base + 8, &r));
  EXPECT_LE(r.start, base);
  EXPECT_GE(r.end, base + static_cast<uintptr_t>(page));
  EXPECT_TRUE(r.readable);
  EXPECT_FALSE(r.writable);

  ASSERT_TRUE(platform::memoryRegion(base + static_cast<uintptr_t>(page) + 8, &r));
  EXPECT_EQ(r.start, base + 2 * static_cast<uintptr_t>(page));
  EXPECT_FALSE(r.readable);

  int onStack = 0;
  ASSERT_TRUE(platform::memoryRegion(reinterpret_cast<uintptr_t>(&onStack), &r));
  EXPECT_TRUE(r.readable && r.writable);

  // The whole list agrees with the single lookups.
  const std::vector<platform::MemoryRegion> all = platform::memoryRegions();
  for (uintptr_t address : {base + 8, base + 2 * static_cast<uintptr_t>(page) + 8,
                            reinterpret_cast<uintptr_t>(&onStack)}) {
    platform::MemoryRegion one;
    ASSERT_TRUE(platform::memoryRegion(address, &one));
    auto listed = std::find_if(all.begin(), all.end(), [&](const auto& x) { return x.start == one.start; });
    ASSERT_NE(listed, all.end());
    EXPECT_EQ(listed->end, one.end);
    EXPECT_EQ(listed->readable, one.readable);
    EXPECT_EQ(listed->writable, one.writable);
  }
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [&](const auto& x) { return x.start <= base + page && base + page < x.end; }),
            0);
  munmap(mapped, static_cast<size_t>(3 * page));
}

TEST(PlatformThreads, MachineContextFromUcontext_TakesSignalRegisters) {
  static platform::MachineContext captured;
  static std::atomic<bool> got{false};
  struct sigaction sa = {}, old = {};
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = [](int, siginfo_t*, void* uc) {
    platform::machineContextFromUcontext(uc, &captured);
    got.store(true);
  };
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  raise(SIGUSR2);
  sigaction(SIGUSR2, &old, nullptr);
  ASSERT_TRUE(got.load());
  EXPECT_NE(captured.ss.rip, 0u);
  EXPECT_NE(captured.ss.rsp, 0u);
  EXPECT_NE(captured.ss.cs, 0u);  // user code segment
  platform::MachineContext none;
  platform::machineContextFromUcontext(nullptr, &none);
  EXPECT_EQ(none.ss.rip, 0u);
}

}  // namespace
