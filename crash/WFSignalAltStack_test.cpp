#include "crash/WFSignalAltStack.h"
#include "crash/WFThreadStartAltStack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/testing/test_latch.h"

namespace {

// A thread that waits until told to look at its own alternate stack, then
// reports what it found.
class Waiter {
 public:
  explicit Waiter(bool ownStack = false, bool blockRequest = false) {
    thread_ = std::thread([this, ownStack, blockRequest] {
      if (blockRequest) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, WFSignalAltStackSignal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      if (ownStack) {
        own_ = std::malloc(65536);
        stack_t ss{own_, 0, 65536};
        sigaltstack(&ss, nullptr);
      }
      started_.countDown();
      while (!look_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (blockRequest) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, WFSignalAltStackSignal());
        // The request delivered late installs the stack now.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      }
      stack_t current;
      sigaltstack(nullptr, &current);
      enabled_ = (current.ss_flags & SS_DISABLE) == 0;
      sp_ = current.ss_sp;
      size_ = current.ss_size;
      if (own_ != nullptr) {
        stack_t off{nullptr, SS_DISABLE, 0};
        sigaltstack(&off, nullptr);
      }
    });
    EXPECT_TRUE(started_.wait());
  }
  ~Waiter() {
    look_.store(true);
    if (thread_.joinable()) thread_.join();
    std::free(own_);
  }
  void look() {
    look_.store(true);
    thread_.join();
  }
  bool enabled() const { return enabled_; }
  void* sp() const { return sp_; }
  void* own() const { return own_; }
  size_t size() const { return size_; }

 private:
  std::thread thread_;
  platform::testing::TestLatch started_;
  std::atomic<bool> look_{false};
  void* own_ = nullptr;
  bool enabled_ = false;
  void* sp_ = nullptr;
  size_t size_ = 0;
};

constexpr uint32_t kWait = 2000000;

TEST(SignalAltStack, EveryExistingThreadGetsOne) {
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(std::make_unique<Waiter>());
  WFSignalAltStackCoverage c = WFSignalAltStackCoverThreads(kWait);
  // Under a sanitizer every thread starts with a stack of its own, kept.
  EXPECT_GE(c.installed + c.hadOwn, 4);
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's background thread blocks every signal.
  EXPECT_LE(c.pending, 1);
#else
  EXPECT_EQ(c.pending, 0);
#endif
  for (auto& w : waiters) {
    w->look();
    EXPECT_TRUE(w->enabled());
    if (c.hadOwn == 0) {
      EXPECT_EQ(w->size(), kWFAltStackSize);
    }
  }
}

TEST(SignalAltStack, AskedThreadsAreNotAskedAgain) {
  Waiter w;
  WFSignalAltStackCoverThreads(kWait);
  // No thread started in between: nobody to ask.
  EXPECT_EQ(WFSignalAltStackCoverThreads(kWait).asked, 0);
  w.look();
  EXPECT_TRUE(w.enabled());
}

TEST(SignalAltStack, AStackOfTheThreadsOwnIsKept) {
  Waiter w(/*ownStack=*/true);
  WFSignalAltStackCoverage c = WFSignalAltStackCoverThreads(kWait);
  EXPECT_GE(c.hadOwn, 1);
  w.look();
  EXPECT_TRUE(w.enabled());
  EXPECT_EQ(w.sp(), w.own());
}

TEST(SignalAltStack, ThreadBlockingTheRequestTakesItWhenItUnblocks) {
  Waiter w(/*ownStack=*/false, /*blockRequest=*/true);
  WFSignalAltStackCoverage c = WFSignalAltStackCoverThreads(20000);
  EXPECT_GE(c.pending, 1);
  w.look();
  EXPECT_TRUE(w.enabled());
}

TEST(SignalAltStack, CurrentThreadOnItsOwn) {
  bool enabled = false;
  bool ok = false;
  std::thread([&] {
    ok = WFSignalAltStackEnsureCurrentThread();
    stack_t current;
    sigaltstack(nullptr, &current);
    enabled = (current.ss_flags & SS_DISABLE) == 0;
  }).join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(enabled);
}

// What a thread started after the rebinding finds at the first line of its
// routine, and whether its stack is still mapped once it ended.
struct StartLook {
  bool enabled = false;
  size_t size = 0;
  void* sp = nullptr;
};

void* lookAtStart(void* p) {
  auto* look = static_cast<StartLook*>(p);
  stack_t current;
  sigaltstack(nullptr, &current);
  look->enabled = (current.ss_flags & SS_DISABLE) == 0;
  look->size = current.ss_size;
  look->sp = current.ss_sp;
  return nullptr;
}

bool mapped(void* address) {
  const long page = sysconf(_SC_PAGESIZE);
  unsigned char vec = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(page - 1));
  return mincore(start, static_cast<size_t>(page), &vec) == 0;
}

TEST(ThreadStartAltStack, NewThreadsHaveAStackFromTheirFirstLineAndGiveItBack) {
  ASSERT_TRUE(WFThreadStartAltStackInstall());
  EXPECT_TRUE(WFThreadStartAltStackInstall());
  struct Case {
    const char* how;
    void (*start)(StartLook*);
  } cases[] = {
      {"pthread_create",
       [](StartLook* look) {
         pthread_t t;
         ASSERT_EQ(pthread_create(&t, nullptr, &lookAtStart, look), 0);
         pthread_join(t, nullptr);
       }},
      {"std::thread", [](StartLook* look) { std::thread([look] { lookAtStart(look); }).join(); }},
      {"pthread_exit",
       [](StartLook* look) {
         pthread_t t;
         ASSERT_EQ(pthread_create(
                       &t, nullptr,
                       [](void* p) -> void* {
                         lookAtStart(p);
                         pthread_exit(nullptr);
                       },
                       look),
                   0);
         pthread_join(t, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const unsigned long before = WFThreadStartAltStackStartedCount();
    StartLook look;
    c.start(&look);
    EXPECT_EQ(WFThreadStartAltStackStartedCount(), before + 1);
    EXPECT_TRUE(look.enabled);
    EXPECT_EQ(look.size, kWFAltStackSize);
    ASSERT_NE(look.sp, nullptr);
    EXPECT_FALSE(mapped(look.sp));
  }
}

// ---- the crash routine's stack switch ---------------------------------------

// A thread whose alternate stack is too small for the crash routine, hit all
// the time by a signal that uses the alternate stack and writes over 16 KiB
// of it (as a thread snapshot's handler does), switches to the routine stack
// from a handler again and again. The routine stack's top pages are dropped
// after every round, so that each switch faults on them: a signal pending
// then is delivered right in the switch. Wherever such a signal lands, its
// frame must never be built over the handler that is switching.
struct SwitchProbe {
  int rounds = 0;
  uintptr_t routineTop = 0;
};
SwitchProbe* g_switchProbe = nullptr;

// Runs on the routine stack, which is the registered alternate stack then.
void countRound(void* p) {
  auto* probe = static_cast<SwitchProbe*>(p);
  ++probe->rounds;
  stack_t routine;
  if (sigaltstack(nullptr, &routine) == 0) {
    probe->routineTop = reinterpret_cast<uintptr_t>(routine.ss_sp) + routine.ss_size;
  }
}

void switchToRoutine(int, siginfo_t*, void*) { WFSignalAltStackRunWithRoom(&countRound, g_switchProbe); }

void scribble(int) {
  volatile uint64_t junk[2048];
  for (auto& word : junk) word = 0xA5A5A5A5A5A5A5A5ull;
}

// Rounds that ran, out of `rounds` (the process dies when a round's call is
// destroyed).
int switchesUnderSignals(int rounds) {
  WFSignalAltStackPrepareCrashStacks();
  static void* small = std::malloc(65536);
  stack_t ss{small, 0, 65536};
  if (sigaltstack(&ss, nullptr) != 0) return -1;
  struct sigaction action {};
  action.sa_sigaction = &switchToRoutine;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGUSR1, &action, nullptr);
  struct sigaction noise {};
  noise.sa_handler = &scribble;
  noise.sa_flags = SA_ONSTACK | SA_RESTART;
  sigaction(SIGUSR2, &noise, nullptr);

  SwitchProbe probe;
  g_switchProbe = &probe;
  const pthread_t self = pthread_self();
  std::atomic<bool> stop{false};
  std::thread noisy([&] {
    while (!stop.load(std::memory_order_relaxed)) pthread_kill(self, SIGUSR2);
  });
  const uintptr_t topPages = 2 * static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < rounds && probe.rounds == i; ++i) {
    pthread_kill(self, SIGUSR1);
    if (probe.routineTop != 0) madvise(reinterpret_cast<void*>(probe.routineTop - topPages), topPages, MADV_DONTNEED);
  }
  stop.store(true);
  noisy.join();
  return probe.rounds;
}

TEST(SignalAltStackDeathTest, RoutineSwitchSurvivesSignalsOnTheAlternateStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kRounds = 2000;
  EXPECT_EXIT(std::_Exit(switchesUnderSignals(kRounds) == kRounds ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
