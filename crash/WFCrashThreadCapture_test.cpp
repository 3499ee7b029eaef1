#include "crash/WFCrashThreadCapture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash/WFCrashWatchdog.h"
#include "crash/WFLuaCrashSwitches.h"
#include "crash/testing/capture_test_support.h"
#include "foundation/WFGlobalVar.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/threads.h"

namespace {

std::set<std::string> symbolsOf(const std::vector<WFStackFrame>& frames) {
  std::set<std::string> out;
  for (const auto& f : frames) {
    if (f.symbol()) out.insert(f.symbol()->substr(0, f.symbol()->find(" + ")));
  }
  return out;
}

TEST(WFThreadDumpRegister, TwentyOneRegistersInReportOrder) {
  wf_machine_context ctx = {};
  ctx.ss.rax = 1;
  ctx.ss.rip = 0x401000;
  ctx.ss.gs = 0x2b;
  auto regs = WFThreadDumpRegister(&ctx);
  const char* names[] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8",     "r9", "r10",
                         "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs", "fs", "gs"};
  ASSERT_EQ(regs.size(), 21u);
  for (size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(regs[i].name(), std::string(names[i]));
    EXPECT_EQ(regs[i].category(), 0u);
  }
  EXPECT_EQ(regs[0].content(), 1u);
  EXPECT_EQ(regs[16].content(), 0x401000u);
  EXPECT_EQ(regs[20].content(), 0x2bu);
  EXPECT_TRUE(WFThreadDumpRegister(nullptr).empty());
}

TEST(WFCrashThreadCapture, ThreadsEqualOnlyWhenSamePort) {
  EXPECT_TRUE(wf_crash_threads_equal(5, 5));
  EXPECT_TRUE(wf_crash_threads_equal(0, 0));
  EXPECT_FALSE(wf_crash_threads_equal(5, 6));
  EXPECT_FALSE(wf_crash_threads_equal(0, 6));
}

// A capture of another thread: held, walked, released; not highlighted.
TEST(WFCrashThreadCapture, OtherThread_HeldWalkedAndReleased) {
  wf_testing::ChainWorker worker("wf-cap-chain");
  WFCrashReportModel model;
  std::set<std::string> images;
  WFCrashThreadCaptureOptions o;
  o.crashedPort = platform::currentThreadId();
  o.tidType = 2;
  o.imageNames = &images;
  o.model = &model;
  auto t = WFCrashCaptureThread(worker.tid(), 300, o);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->index(), 300 % 256);
  EXPECT_EQ(t->threadId(), worker.tid());
  EXPECT_FALSE(t->isHighLightedThread());
  EXPECT_EQ(t->name(), "wf-cap-chain");
  EXPECT_FALSE(t->stackData());
  auto symbols = symbolsOf(t->stackFrames());
  EXPECT_TRUE((symbols.count("wf_capture_test_level3") &&
               (!wf_testing::kHeldThreadsWalkWhole || symbols.count("wf_capture_test_level1"))) ||
              wf_testing::walkEndedInSanitizerRuntime(symbols))
      << ::testing::PrintToString(symbols);
  EXPECT_FALSE(images.empty());
  EXPECT_FALSE(model.crashedThread()) << "only the crashed thread becomes crashedThread";
  EXPECT_FALSE(platform::isThreadSuspended(worker.tid()));
  EXPECT_TRUE(worker.advances());
}

// The crashed thread is the calling thread; the signal handler's context is
// used for it.
struct SignalContext {
  static wf_machine_context ctx;
  static void handler(int, siginfo_t*, void* uc) { platform::machineContextFromUcontext(uc, &ctx); }
  static bool take() {
    struct sigaction sa = {}, old = {};
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = &handler;
    if (sigaction(SIGUSR2, &sa, &old) != 0) return false;
    raise(SIGUSR2);
    sigaction(SIGUSR2, &old, nullptr);
    return ctx.ss.rip != 0;
  }
};
wf_machine_context SignalContext::ctx;

class CrashedThreadCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    WFGlobalVar& g = WFGlobalVar::sharedManager();
    g.setDumpTextEnable(true);
    g.setDumpTextFrameSize(8);
    g.setDumpTextCodeSize(128);
    ASSERT_TRUE(SignalContext::take());
    o.crashedPort = platform::currentThreadId();
    o.signalContext = &SignalContext::ctx;
    o.dumpExceptionThreadStack = true;
    o.imageNames = &images;
    o.model = &model;
  }
  void TearDown() override { WFGlobalVar::sharedManager().setDumpTextEnable(false); }
  platform::testing::TempDataDir dataDir_;  // unreadable code windows reach the SDK's log
  WFCrashReportModel model;
  std::set<std::string> images;
  WFCrashThreadCaptureOptions o;
};

TEST_F(CrashedThreadCapture, RegistersStackBytesCodeWindowsAndOwnStack) {
  int records = 0;
  std::string stateText;
  o.writeRecords = true;
  o.writeThreadState = [&](const std::string& s) { stateText = s; };
  o.writeStack = [&](const WFThreadInfo&) { ++records; };
  auto t = WFCrashCaptureThread(o.crashedPort, 0, o);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isHighLightedThread());
  EXPECT_EQ(WFGlobalVar::sharedManager().crashThreadId(), o.crashedPort);
  EXPECT_EQ(model.crashedThread(), t);

  auto regs = model.registers();
  ASSERT_EQ(regs.size(), 21u);
  EXPECT_EQ(regs[16].content(), SignalContext::ctx.ss.rip);
  EXPECT_NE(stateText.find("Thread 0 crashed with X86_64 Thread State (64-bit):"), std::string::npos);
  EXPECT_EQ(records, 1);

  ASSERT_TRUE(t->stackData());
  EXPECT_EQ(t->stackBeginAddress(), SignalContext::ctx.ss.rsp);
  EXPECT_GT(t->stackData()->size(), 0u);
  EXPECT_LE(t->stackData()->size(), 16384u);

  // Frames start at the signal's instruction pointer.
  ASSERT_FALSE(t->stackFrames().empty());
  EXPECT_EQ(t->stackFrames()[0].loadAddress(), SignalContext::ctx.ss.rip & 0xFFFFFFFFFFFFULL);
  EXPECT_FALSE(t->backtrace().empty()) << "the crashed thread's own call stack";

  auto windows = model.textCodeDataArray();
  ASSERT_TRUE(windows);
  EXPECT_GT(windows->size(), 0u);
  EXPECT_LE(windows->size(), std::min<size_t>(8, t->stackFrames().size()));
  for (const WFMemoryData& w : *windows) {
    if (!w.data()) continue;
    EXPECT_LE(w.data()->size(), 128u);
    std::string live(w.data()->size(), '\0');
    std::memcpy(live.data(), reinterpret_cast<const void*>(w.beginAddress()), live.size());
    EXPECT_EQ(live, *w.data()) << "the bytes of the code window are the code";
  }
  EXPECT_FALSE(images.empty());
}

TEST_F(CrashedThreadCapture, ServerSymbolicateKeepsRawAddresses) {
  o.serverSymbolicate = true;
  auto t = WFCrashCaptureThread(o.crashedPort, 0, o);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->backtraceAddress());
  EXPECT_FALSE(t->backtraceAddress()->empty());
  EXPECT_TRUE(t->stackFrames().empty());
  // Only the crashed thread's own call stack names images now.
  std::set<std::string> fromBacktrace;
  for (const auto& f : t->backtrace()) {
    if (f.module()) fromBacktrace.insert(*f.module());
  }
  EXPECT_EQ(images, fromBacktrace);
}

TEST_F(CrashedThreadCapture, SecondaryCaptureTakesTheCallingThreadOnly) {
  wf_testing::SleepingWorker other;
  o.secondary = true;
  auto threads = WFCrashCaptureThreads(o);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]->index(), 0);
  EXPECT_TRUE(threads[0]->isHighLightedThread());
}

TEST_F(CrashedThreadCapture, AllThreadsSkipsTheOneThatCannotBeHeld) {
  if (!wf_testing::kEveryThreadHeldInTime) GTEST_SKIP() << "signals reach busy threads late here";
  wf_testing::SignalBlocker blocker;
  wf_testing::ChainWorker after("wf-after");
  o.dumpExceptionThreadStack = false;
  // Listed before the capture: a worker that the SDK starts on demand while
  // the capture runs is not in the capture's own list.
  uint32_t tids[256];
  const int listed = platform::listThreads(tids, 256);
  auto threads = WFCrashCaptureThreads(o);
  blocker.end();
  EXPECT_EQ(static_cast<int>(threads.size()), listed - 1);  // all but the blocker
  const int afterAt = static_cast<int>(std::find(tids, tids + listed, after.tid()) - tids);
  ASSERT_LT(afterAt, listed);
  int highlighted = 0;
  bool sawAfter = false;
  for (const auto& t : threads) {
    highlighted += t->isHighLightedThread();
    if (t->name() == "wf-after") {
      sawAfter = true;
      EXPECT_EQ(t->index(), afterAt) << "positions count the skipped thread";
    }
  }
  EXPECT_EQ(highlighted, 1);
  EXPECT_TRUE(sawAfter);
  EXPECT_TRUE(after.advances());
}

// More threads than one batch holds: every thread once, in the order of the
// thread list, each with its own name and walk, and all let go.
TEST_F(CrashedThreadCapture, AllThreadsBeyondOneBatch_EachOnceInListOrder) {
  if (!wf_testing::kEveryThreadHeldInTime) GTEST_SKIP() << "signals reach busy threads late here";
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> sleepers;
  for (int i = 0; i < 70; ++i) sleepers.push_back(std::make_unique<wf_testing::SleepingWorker>("wf-batch-sleep"));
  wf_testing::ChainWorker last("wf-batch-last");
  o.dumpExceptionThreadStack = false;
  uint32_t tids[512];
  const int n = platform::listThreads(tids, 512);
  auto threads = WFCrashCaptureThreads(o);
  ASSERT_EQ(static_cast<int>(threads.size()), n);
  int sleeping = 0;
  for (int i = 0; i < n; ++i) {
    const auto& t = threads[static_cast<size_t>(i)];
    EXPECT_EQ(t->index(), i % 256);
    if (t->name() == "wf-batch-sleep") {
      ++sleeping;
      EXPECT_TRUE(symbolsOf(t->stackFrames()).count("wf_capture_test_wait")) << i;
    }
    if (t->name() == "wf-batch-last") {
      EXPECT_TRUE(symbolsOf(t->stackFrames()).count("wf_capture_test_level3"));
    }
  }
  EXPECT_EQ(sleeping, 70);
  for (int i = 0; i < n; ++i) EXPECT_FALSE(platform::isThreadSuspended(tids[i]));
  EXPECT_TRUE(last.advances());
  sleepers.clear();  // every sleeper still wakes and ends
}

// ---- the watchdog's stall guard during the capture ----

using CrashedThreadCaptureDeathTest = CrashedThreadCapture;

// Captures every thread under an armed watchdog whose deadline lies far
// beyond the test's, so that only the stall guard can end the process.
// Each sampled thread's crash-record entry is slow (a slow disk), or the
// first one never returns.
[[noreturn]] void captureUnderTheWatchdog(WFCrashThreadCaptureOptions o, bool entryHangs) {
  if (!WFCrashWatchdogStart()) _exit(2);
  o.writeRecords = true;
  o.writeStack = [entryHangs](const WFThreadInfo& thread) {
    if (thread.name() != "wf-stall-sleep") return;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    } while (entryHangs);
  };
  WFCrashWatchdogArm(SIGABRT, 60);
  (void)WFCrashCaptureThreads(o);
  _exit(0);
}

// Thirty sampled threads at 120 ms each hold the describe step for far
// longer than the stall guard allows without a step: a slow capture that
// still advances goes on to the end, a stuck one is ended.
TEST_F(CrashedThreadCaptureDeathTest, StallGuard_EndsAStuckDescribeStepNotASlowOne) {
  if (!wf_testing::kEveryThreadHeldInTime) GTEST_SKIP() << "signals reach busy threads late here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> sleepers;
  for (int i = 0; i < 30; ++i) sleepers.push_back(std::make_unique<wf_testing::SleepingWorker>("wf-stall-sleep"));
  o.dumpExceptionThreadStack = false;
  EXPECT_EXIT(captureUnderTheWatchdog(o, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(captureUnderTheWatchdog(o, true), ::testing::KilledBySignal(SIGABRT), "did not finish in time");
}

// ---- the held thread owns the loader's lock ----

std::atomic<uint32_t> g_ctorThread{0};
std::atomic<bool> g_ctorGate{false};

}  // namespace

// Called by the constructor of the test library while the loader holds its
// lock for the dlopen in progress.
extern "C" WF_TEST_EXPORT void wf_capture_test_in_constructor() {
  g_ctorThread.store(platform::currentThreadId());
  while (!g_ctorGate.load()) asm volatile("" ::: "memory");
}

namespace {

// Holding a thread that owns the loader's lock and then resolving symbols
// would wait for the lock forever; the capture must let the thread go first.
TEST(WFCrashThreadCaptureLocks, HeldThreadOwningTheLoaderLock_NoDeadlock) {
  g_ctorThread.store(0);
  g_ctorGate.store(false);
  std::thread loader([] { dlopen(WF_CTOR_TEST_LIB, RTLD_NOW); });
  while (g_ctorThread.load() == 0) std::this_thread::yield();
  const uint32_t owner = g_ctorThread.load();

  WFCrashReportModel model;
  WFCrashThreadCaptureOptions o;
  o.crashedPort = platform::currentThreadId();
  o.model = &model;
  std::atomic<bool> done{false};
  std::shared_ptr<WFThreadInfo> captured;
  std::thread capturer([&] {
    captured = WFCrashCaptureThread(owner, 1, o);
    done.store(true);
  });
  // Wait for the hold to begin and end, then let the owner leave the lock.
  // A capture that resolved symbols while holding would keep the owner held
  // and itself blocked on the lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool sawHeld = false;
  while (std::chrono::steady_clock::now() < deadline && !done.load()) {
    bool held = platform::isThreadSuspended(owner);
    sawHeld |= held;
    if (sawHeld && !held) break;
    if (!sawHeld && std::chrono::steady_clock::now() > deadline - std::chrono::seconds(9)) break;
  }
  EXPECT_FALSE(platform::isThreadSuspended(owner)) << "still held: the capture waits on a lock the owner holds";
  g_ctorGate.store(true);
  loader.join();
  capturer.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(captured);
}

}  // namespace
