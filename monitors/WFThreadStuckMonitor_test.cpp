/*
 * Runs the stuck monitor against live threads, some blocked and some working, and checks its
 * reports, stack texts and register texts. The fixture puts a sink in place of the manager's
 * intake and supplies a fresh configuration; its tests start a watch, wait with watchEnds until
 * the monitor has dropped the id, and then read the collected reports. The plain tests call the
 * sampling, hashing and formatting steps directly. The monitor is one object for the whole
 * process, so state that a test changes in it has to be put back.
 */
#include "monitors/WFThreadStuckMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/WFWrenfallManager.h"
#include "crash/WFCrashReporter.h"
#include "crash/signal_safe/WFThreadSuspend.h"
#include "crash/testing/capture_test_support.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/test_latch.h"
#include "platform/threads.h"

using platform::testing::LogCapture;

// C linkage keeps the name unmangled, so the tests can search a stack text for it as written.
extern "C" WF_TEST_EXPORT bool wf_stuck_test_self(char* buffer, uint64_t length) {
  bool ok = WFThreadStuckMonitor::sharedInstance().getStackTraceWithTid(-1, buffer, length);
  // Work after the call keeps it from becoming a tail call, which would take this function's frame
  // off the stack that the test inspects.
  asm volatile("" ::: "memory");
  return ok;
}

// A step of real work at a depth that changes from step to step, so that no
// two samples of the thread are likely to be equal.
extern "C" WF_TEST_EXPORT uint64_t wf_stuck_test_progress_step(int depth, volatile uint64_t* sink) {
  if (depth > 0) {
    uint64_t r = wf_stuck_test_progress_step(depth - 1, sink);
    // Keeps the recursion from being folded into a loop; without real frames the depth, and with
    // it the sampled stack, would stop changing.
    asm volatile("" : "+r"(r) : : "memory");
    return r + 1;
  }
  // The sink is volatile, so these additions are really carried out and a sample is likely to land
  // inside a step.
  for (int i = 0; i < 2000; ++i) *sink = *sink + static_cast<uint64_t>(i);
  return *sink;
}

namespace {

using platform::testing::kTestTimeout;

// Works on until destroyed.
class ProgressWorker {
 public:
  ProgressWorker() {
    thread_ = std::thread([this] {
      // Stored before the work starts. The constructor spins until it is nonzero, so tid() gives a
      // usable id as soon as the object exists.
      tid_.store(platform::currentThreadId());
      volatile uint64_t sink = 0;
      for (uint64_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
        // Depth runs from 0 to 15 and starts over, which puts between 1 and 16 of the step's
        // frames on the stack.
        wf_stuck_test_progress_step(static_cast<int>(n % 16), &sink);
      }
    });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~ProgressWorker() {
    // Has to come before the join, which would otherwise wait forever.
    stop_.store(true);
    thread_.join();
  }
  uint32_t tid() const { return tid_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> tid_{0};
  std::thread thread_;
};

// Collects the stuck reports in place of the intake, and switches registers
// through the manager's configuration as the strategy does.
class StuckMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<WFSDKConfig>();
    WFWrenfallManager::sharedManager().setConfig(config_);
    // Called on the monitor's queue threads, hence the lock around the list.
    monitor().setReportSinkForTesting([this](const WFStuckReport& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(r);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The monitor outlives the fixture, so a sink that holds `this` must not stay behind. Tests
    // wait for their watches first, because a report under way may already have copied the sink.
    monitor().setReportSinkForTesting(nullptr);
    WFWrenfallManager::sharedManager().setConfig(nullptr);
  }

  static WFThreadStuckMonitor& monitor() { return WFThreadStuckMonitor::sharedInstance(); }

  // Waits until the watch registered under `tid` has ended.
  static bool watchEnds(int32_t tid) {
    const auto limit = std::chrono::steady_clock::now() + kTestTimeout;
    while (monitor().isMonitoring(tid)) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Returns a copy, so a test can examine it without holding the lock against the sink.
  std::vector<WFStuckReport> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  std::shared_ptr<WFSDKConfig> config_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WFStuckReport> reports_;
};

TEST_F(StuckMonitorTest, WatchOutcomes) {
  wf_testing::SleepingWorker blocked("wf-stuck-wait");
  ProgressWorker busy;
  struct Case {
    const char* name;
    uint32_t tid;
    int32_t maxChecks;
    bool registers;
    bool reported;
  };
  // The first sample counts as a check: 4 checks mean three comparisons, while 1 or 0 mean none.
  // That is why the busy thread is reported with one check but not with five.
  const Case cases[] = {
      {"blocked in a wait", blocked.tid(), 4, false, true},
      {"blocked, registers asked", blocked.tid(), 3, true, true},
      {"making progress", busy.tid(), 5, false, false},
      {"one check: no comparison", busy.tid(), 1, false, true},
      {"no checks asked", blocked.tid(), 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where a busy thread cannot always be held, its first sample may fail.
    if (c.tid == busy.tid() && c.reported && !wf_testing::kEveryThreadHeldInTime) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Cleared for each case, so that the size checked below is this watch's reports alone.
      reports_.clear();
    }
    // Set before the watch starts, because the monitor reads the switch on its own thread when it
    // builds the report.
    config_->setStuckReportRegisterEnable(c.registers);
    const int32_t tid = static_cast<int32_t>(c.tid);
    monitor().reportStuckWithThreadId(tid, c.maxChecks, 20, std::string("StuckName"), std::string("stuck message"),
                                      std::string(R"({"level":"3"})"), 2, std::string("/tmp/attach"));
    ASSERT_TRUE(watchEnds(tid));
    const std::vector<WFStuckReport> got = reports();
    ASSERT_EQ(got.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const WFStuckReport& r = got.front();
    EXPECT_EQ(r.threadId, tid);
    EXPECT_EQ(r.name, "StuckName");
    EXPECT_EQ(r.message, "stuck message");
    EXPECT_EQ(r.extraInfo, R"({"level":"3"})");
    EXPECT_EQ(r.dumpNativeType, 2);
    EXPECT_EQ(r.attachPath, "/tmp/attach");
    if (c.tid == blocked.tid() && wf_testing::kHeldThreadsWalkWhole) {
      EXPECT_NE(r.callStack.find("wf_capture_test_wait + "), std::string::npos) << r.callStack;
    }
    if (c.tid == busy.tid() && wf_testing::kHeldThreadsWalkWhole) {
      // Held inside a step or, now and then, between two: either way the
      // walk reaches the worker's own function and the thread's start below.
      EXPECT_NE(r.callStack.find("ProgressWorker"), std::string::npos) << r.callStack;
      EXPECT_NE(r.callStack.find("_State_impl"), std::string::npos) << r.callStack;
    }
    if (!c.registers) {
      EXPECT_FALSE(r.threadState.has_value());
      continue;
    }
    ASSERT_TRUE(r.threadState.has_value());
    const std::string head = "Thread " + std::to_string(tid) + " stuck with X86_64 Thread State (64-bit):\n";
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.threadState->rfind(head, 0), 0u) << *r.threadState;
    // Names are padded to eight characters, hence five spaces before "rip". A running thread's
    // instruction and stack pointers are nonzero, and nonzero values are the ones printed with
    // "0x".
    EXPECT_NE(r.threadState->find("     rip:0x"), std::string::npos);
    EXPECT_NE(r.threadState->find("     rsp:0x"), std::string::npos);
  }
}

TEST_F(StuckMonitorTest, ShortIntervalsStillPauseBetweenSamples) {
  wf_testing::SleepingWorker blocked("wf-stuck-pause");
  const int32_t tid = static_cast<int32_t>(blocked.tid());
  // The steady clock is not moved by changes of the system time, so the lower bound below holds.
  const auto begin = std::chrono::steady_clock::now();
  monitor().reportStuckWithThreadId(tid, 3, 300, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(watchEnds(tid));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(reports().size(), 1u);
  // Three samples, two pauses of 300 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
}

TEST_F(StuckMonitorTest, OneWatchPerThreadAtATime) {
  wf_testing::SleepingWorker blocked("wf-stuck-once");
  const int32_t tid = static_cast<int32_t>(blocked.tid());
  // The debug switch is process-wide, so its old value is kept and put back after the log has been
  // checked.
  const bool debug = WFConstants::isDebugLogEnabled();
  WFConstants::enableDebugLog(true);
  {
    LogCapture log;
    // Three checks 100 ms apart keep this watch alive for at least 200 ms, long enough for the
    // second request to find the id taken.
    monitor().reportStuckWithThreadId(tid, 3, 100, std::string("first"), std::nullopt, std::nullopt, 0, std::nullopt);
    monitor().reportStuckWithThreadId(tid, 3, 100, std::string("second"), std::nullopt, std::nullopt, 0,
                                      std::nullopt);
    char line[96];
    std::snprintf(line, sizeof line, "[monitorTask] Thread ID 0x%x already being monitored", static_cast<unsigned>(tid));
    EXPECT_TRUE(log.contains(line));
    ASSERT_TRUE(watchEnds(tid));
  }
  WFConstants::enableDebugLog(debug);
  ASSERT_EQ(reports().size(), 1u);
  // The refused request is dropped, not queued: its name never shows up in a report.
  EXPECT_EQ(reports().front().name, "first");

  // Once it has ended, the thread can be watched again.
  monitor().reportStuckWithThreadId(tid, 2, 10, std::string("again"), std::nullopt, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(watchEnds(tid));
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports().back().name, "again");
}

TEST_F(StuckMonitorTest, IdsThatNameNoThreadAreTriedAsAThreadIndex) {
  wf_testing::SleepingWorker blocked("wf-stuck-index");
  uint32_t tids[512];
  const int n = platform::listThreads(tids, 512);
  // Stays at -1 when the worker is not in the list. The assertion below also rules out 0, which is
  // the main thread's place.
  int index = -1;
  for (int i = 0; i < n; ++i) {
    if (tids[i] == blocked.tid()) index = i;
  }
  ASSERT_GT(index, 0);
  // No thread of a test process has an id this small: the value is an index.
  ASSERT_FALSE(platform::threadExists(static_cast<uint32_t>(index)));
  monitor().reportStuckWithThreadId(index, 2, 10, std::string("by index"), std::nullopt, std::nullopt, 0,
                                    std::nullopt);
  // The watch is registered under the index as passed in, and so is the report's threadId; the
  // resolved id is used for sampling alone.
  ASSERT_TRUE(watchEnds(index));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports().front().threadId, index);
  if (wf_testing::kHeldThreadsWalkWhole) {
    EXPECT_NE(reports().front().callStack.find("wf_capture_test_wait + "), std::string::npos);
  }
}

TEST_F(StuckMonitorTest, EngineMainThreadStandsForMinusOne) {
  const bool debug = WFConstants::isDebugLogEnabled();
  WFConstants::enableDebugLog(true);
  // Holds because the test puts -1 back at its end; an engine thread left set by another test
  // would break it.
  ASSERT_EQ(monitor().engineMainThread(), -1) << "unset until the engine names its main thread";
  {
    LogCapture log;
    monitor().reportStuckWithThreadId(-1, 2, 10, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt);
    // With no engine thread set, -1 itself is the key. It names no thread, port or index, so the
    // watch ends with a debug line and no report.
    ASSERT_TRUE(watchEnds(-1));
    EXPECT_TRUE(log.contains("[monitorTask] cannot find thread -1"));
  }
  WFConstants::enableDebugLog(debug);
  EXPECT_TRUE(reports().empty());

  wf_testing::SleepingWorker engine("wf-engine-main");
  monitor().setEngineMainThread(static_cast<int32_t>(engine.tid()));
  monitor().reportStuckWithThreadId(-1, 2, 10, std::string("engine"), std::nullopt, std::nullopt, 0, std::nullopt);
  // Here -1 was replaced before registration, so the watch is found under the worker's own id.
  ASSERT_TRUE(watchEnds(static_cast<int32_t>(engine.tid())));
  monitor().setEngineMainThread(-1);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports().front().threadId, static_cast<int32_t>(engine.tid()));
}

TEST(WFThreadStuckMonitor, StackTextOfAnotherThreadThroughGetStackTrace) {
  // getStackTrace reaches the monitor through the forwarder, which creating the instance sets.
  WFThreadStuckMonitor::sharedInstance();
  wf_testing::ChainWorker worker("wf-stuck");
  char text[16384];
  ASSERT_TRUE(getStackTrace(static_cast<int32_t>(worker.tid()), text, sizeof text));
  std::string s(text);
  EXPECT_NE(s.find("wf_capture_test_level3 + "), std::string::npos) << s;
  EXPECT_NE(s.find("wf_capture_test_level1 + "), std::string::npos) << s;
  // The first newline is directly followed by "1 ", so frame 0 takes up exactly one line.
  EXPECT_EQ(s.find('\n'), s.find("\n1 ")) << "one frame per line, numbered from 0";
  // Shows that the worker was let go after its stack was walked.
  EXPECT_TRUE(worker.advances());
}

TEST(WFThreadStuckMonitor, CallingThreadCutAndRefusals) {
  WFThreadStuckMonitor& m = WFThreadStuckMonitor::sharedInstance();
  char text[4096];
  ASSERT_TRUE(wf_stuck_test_self(text, sizeof text));
  EXPECT_NE(std::string(text).find("wf_stuck_test_self + "), std::string::npos) << text;

  struct Case {
    const char* name;
    uint64_t length;
    bool result;
    size_t textLength;
  };
  // Length 10 leaves room for 9 characters and the terminator. Length 1 leaves room for none, and
  // an empty text counts as a failure.
  const Case cases[] = {
      {"cut to length - 1", 10, true, 9},
      {"only the terminating zero fits", 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char small[16];
    // With every byte set to 'x', a missing terminator changes the measured length and a write at
    // index `length` shows as a changed byte.
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(m.getStackTraceWithTid(-1, small, c.length), c.result);
    EXPECT_EQ(std::strlen(small), c.textLength);
    EXPECT_EQ(small[c.length], 'x') << "nothing written past the length";
  }

  EXPECT_FALSE(m.getStackTraceWithTid(-1, nullptr, 10));
  char untouched[4] = {'q', 0, 0, 0};
  EXPECT_FALSE(m.getStackTraceWithTid(-1, untouched, 0));
  EXPECT_EQ(untouched[0], 'q');
  // Far too high for an id, port or index of this process, so each lookup fails. The buffer still
  // holds the text of the first call, which makes the emptying visible.
  EXPECT_FALSE(m.getStackTraceWithTid(0x7FFFFFF0, text, sizeof text));
  EXPECT_STREQ(text, "");
}

TEST(WFThreadStuckMonitor, ThreadIndexZeroIsTheMainThread) {
  ASSERT_EQ(platform::currentThreadId(), platform::mainThreadId()) << "tests run on the main thread";
  char text[8192];
  // No thread has id 0: the value is read as an index, and index 0 is the
  // process's first thread, this one.
  ASSERT_TRUE(WFThreadStuckMonitor::sharedInstance().getStackTraceWithTid(0, text, sizeof text));
  // The TEST macro builds a class name out of the test's name, so the symbol of this function's
  // frame contains it.
  EXPECT_NE(std::string(text).find("ThreadIndexZeroIsTheMainThread"), std::string::npos) << text;
}

TEST(WFThreadStuckMonitor, SampleHashAndSymbols) {
  EXPECT_EQ(WFThreadStuckMonitor::calculateHash(std::nullopt), "0");
  EXPECT_EQ(WFThreadStuckMonitor::calculateHash(std::string()), "0");
  EXPECT_EQ(WFThreadStuckMonitor::calculateHash(std::string("0x1\n0x2")),
            WFThreadStuckMonitor::calculateHash(std::string("0x1\n0x2")));
  EXPECT_NE(WFThreadStuckMonitor::calculateHash(std::string("0x1\n0x2")),
            WFThreadStuckMonitor::calculateHash(std::string("0x1\n0x3")));

  EXPECT_EQ(WFThreadStuckMonitor::symbolicateStack(""), "<Empty Stack>");
  // Four bytes past the start is still inside the function, which gives the expected offset of "+
  // 4".
  const uint64_t inside = reinterpret_cast<uint64_t>(&wf_stuck_test_self) + 4;
  char hex[32];
  std::snprintf(hex, sizeof hex, "  0x%llx ", static_cast<unsigned long long>(inside));
  const std::string decimal = std::to_string(inside);
  // The samples cover padded hexadecimal, plain decimal and a mix. In the mix the middle line
  // becomes address 0, and the text is made all the same.
  for (const std::string& sample : {std::string(hex), decimal, std::string(hex) + "\nnot a number\n" + decimal}) {
    SCOPED_TRACE(sample);
    const std::string text = WFThreadStuckMonitor::symbolicateStack(sample);
    EXPECT_EQ(text.rfind("0 ", 0), 0u) << text;
    EXPECT_NE(text.find("wf_stuck_test_self + 4"), std::string::npos) << text;
  }
}

TEST(WFThreadStuckMonitor, RegisterTextFourToALine) {
  EXPECT_EQ(WFThreadStuckMonitor::formatThreadStateFromRegisters(std::nullopt, 7), "");
  EXPECT_EQ(WFThreadStuckMonitor::formatThreadStateFromRegisters(std::vector<WFRegisters>{}, 7), "");

  // Value initialisation zeroes the registers that are not set below, and the expected text relies
  // on that.
  wf_machine_context ctx{};
  ctx.ss.rax = 0x1;
  ctx.ss.rip = 0x401000;
  ctx.ss.gs = 0x2b;
  const std::vector<WFRegisters> regs = WFThreadStuckMonitor::dumpRegisterFromContext(&ctx);
  ASSERT_EQ(regs.size(), 21u);
  // A negative id shows that the headline prints the number as signed.
  const std::string text = WFThreadStuckMonitor::formatThreadStateFromRegisters(regs, -5);
  // Nonzero values are "0x" and 16 digits, zero is 18 zeros without the prefix, so the columns
  // line up either way. With four to a line, the 21st register stands alone in the last row and no
  // newline follows it.
  const std::string expected =
      "Thread -5 stuck with X86_64 Thread State (64-bit):\n"
      "     rax:0x0000000000000001     rbx:000000000000000000     rcx:000000000000000000     rdx:000000000000000000\n"
      "     rdi:000000000000000000     rsi:000000000000000000     rbp:000000000000000000     rsp:000000000000000000\n"
      "      r8:000000000000000000      r9:000000000000000000     r10:000000000000000000     r11:000000000000000000\n"
      "     r12:000000000000000000     r13:000000000000000000     r14:000000000000000000     r15:000000000000000000\n"
      "     rip:0x0000000000401000  rflags:000000000000000000      cs:000000000000000000      fs:000000000000000000\n"
      "      gs:0x000000000000002b";
  EXPECT_EQ(text, expected);
}

TEST(WFThreadStuckMonitor, RegistersOfAThreadThatCannotBeFound) {
  EXPECT_EQ(WFThreadStuckMonitor::sharedInstance().getThreadStateForThreadId(0x7FFFFFF0), "");
  // This thread exists, so the empty text comes from the failing capture and not from the lookup
  // as above.
  wf_testing::SignalBlocker blocker("wf-stuck-block");
  EXPECT_EQ(WFThreadStuckMonitor::sharedInstance().getThreadStateForThreadId(static_cast<int32_t>(blocker.tid())), "");
}

}  // namespace
