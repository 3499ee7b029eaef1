// The crash-time routine called directly, in this process: no signal is
// raised, so every path (first, secondary, third crash, the abort after an
// exception, the module filter, concurrent crashes) can be driven and looked
// at without the process ending. Real crashes are in the _crash_test.
#include "crash/WFCrashHandlerCallback.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "crash/WFCrashReportModel.h"
#include "crash/WFCrashReporter.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/tessellite/TesselLiteReader.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/testing/test_latch.h"

namespace {

using platform::testing::LogCapture;

// The pointer lives on the heap and is never freed, so no static destructor can take the config
// away from code that still asks for it while the process ends.
std::shared_ptr<WFSDKConfig>& callbackConfig() {
  static auto* c = new std::shared_ptr<WFSDKConfig>;
  return *c;
}
// A plain function, because it is handed over by address to both config sources. It returns a copy
// of the shared pointer to the same object, so a setting changed in a test through
// callbackConfig() is seen at the next call, and so is the new config SetUp() puts in place.
std::shared_ptr<WFSDKConfig> callbackCurrentConfig() { return callbackConfig(); }

// What the crash module would be told, and what the model held then.
struct Report {
  bool fromFirstThread;  // sent by the thread that was told didCrashHappened
  bool secondary;
  int64_t crashType;
  std::string name;
  std::string reason;
  std::string fault;
  size_t threads;
  bool crashedThreadHighlighted;
  size_t exceptionFrames;
  size_t images;
  size_t registers;
};

// Both callbacks run on whichever thread crashes, and some tests crash several at once, so the
// counter, the thread id and the list are guarded by the mutex. The model is one shared object
// that the next crash changes, so its values are copied into a Report here and the tests compare
// those copies.
class RecordingDelegate : public WFCrashReporterDelegate {
 public:
  bool respondsToDidCrashHappened() const override { return true; }
  void didCrashHappened() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++didCrash;
    // Identifies the first crash by its thread, independently of the secondary flag in the shared
    // model.
    firstThread = std::this_thread::get_id();
  }
  bool respondsToWillSendCrashReport() const override { return true; }
  void willSendCrashReport() override {
    WFCrashReportModel& m = WFCrashReportModel::sharedReport();
    auto crashed = m.crashedThread();
    bool fromFirst;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The lock is needed because another thread may be writing firstThread in didCrashHappened()
      // at this moment.
      fromFirst = firstThread == std::this_thread::get_id();
    }
    // The values are taken before the beforeSend hook runs, so they show the model as it was on
    // entry. Without a crashed thread the highlight is false and the exception frame count 0.
    Report r{fromFirst,
             m.isCrashedDuringCrashHandling(),
             m.crashType(),
             m.crashName().value_or(""),
             m.crashReason().value_or(""),
             m.faultAddress().value_or(""),
             m.threads().size(),
             crashed && crashed->isHighLightedThread(),
             crashed ? crashed->exceptionCallStack().size() : 0,
             m.images().size(),
             m.registers().size()};
    // Called with the mutex free, since the hook may block while another crashing thread enters
    // the delegate. The report is added only after the hook returns, so a held report is not yet
    // in the list.
    if (beforeSend) beforeSend();
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(r);
  }

  std::mutex mutex;
  int didCrash = 0;
  std::vector<Report> reports;
  std::function<void()> beforeSend;
  std::thread::id firstThread;
};

// Among the console lines of the routine, so that its place in their order shows.
void textBacktraceWriter(int32_t signo, siginfo_t*, void*) { LogCapture::add("text backtrace " + std::to_string(signo)); }
// Global because the recorder is a plain function pointer and cannot capture anything. The count
// is never reset between tests, so a test compares it with the value it read beforehand.
std::atomic<int> g_crashEvents{0};
// Whether the crashed flag's write was made without waiting for the disk.
std::atomic<bool> g_crashEventSkippedDiskWaits{false};
void crashEventRecorder() {
  // The state is sampled inside the call, since it must hold at the moment of the write. Storing
  // it before the count goes up means that whoever sees the new count also sees this value.
  g_crashEventSkippedDiskWaits.store(platform::diskWaitsSkipped());
  g_crashEvents.fetch_add(1);
}

siginfo_t signalInfo(int signo, int code, uintptr_t address) {
  siginfo_t info;
  // Clears the whole union first, so fields not set below read as zero rather than as stack
  // garbage; the address must be set after this.
  std::memset(&info, 0, sizeof info);
  info.si_signo = signo;
  info.si_code = code;
  info.si_addr = reinterpret_cast<void*>(address);
  return info;
}

// Drives the routine through segv() and exception(). The crash state, the switches and the
// reporter are process-wide, so each test starts and ends with idle().
class CrashHandlerCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    callbackConfig() = std::make_shared<WFSDKConfig>();
    callbackConfig()->setCrashProcessTimeout(1);
    callbackConfig()->setSymbolicateInProcessEnable(true);
    WFCrashHandlerSetConfigSource(&callbackCurrentConfig);
    WFTesselLiteUtlity::setConfigSource(&callbackCurrentConfig);
    WFTesselLiteUtlity::resetForTesting();
    delegate_ = std::make_shared<RecordingDelegate>();
    WFCrashReporter::sharedReporter().setDelegate(delegate_);
    // The reporter outlives the test, and TearDown() leaves its filter alone, so a filter set by
    // an earlier test is dropped here.
    WFCrashReporter::sharedReporter().setCallStackSymbolExcludeFilter(std::nullopt);
    idle();
    // Capture starts after the reset, so the line counts of a test begin with its own work.
    lines_.emplace(LogCapture::PassOn::yes);
  }
  void TearDown() override {
    lines_.reset();
    idle();
    WFCrashReporter::sharedReporter().setDelegate(nullptr);
    WFCrashHandlerSetTextBacktraceWriter(nullptr);
    WFCrashHandlerSetCrashEventRecorder(nullptr);
    WFTesselLiteUtlity::resetForTesting();
    WFTesselLiteUtlity::setConfigSource(nullptr);
    WFCrashHandlerSetConfigSource(nullptr);
  }
  // Brings the process back to the state before any crash. The fallback call clears the crash
  // flags and the incident, and the rest is cleared by hand. Tests also call it halfway through to
  // get another first crash: since it turns the switches off, a switch that is needed must be set
  // after it. It leaves the config, the filter, the delegate's counts and the captured lines as
  // they are.
  static void idle() {
    wf_crash_prepare_signal_fallback_after_mach_failure();
    WFCrashReportModel::sharedReport().setUncaughtException(nullptr);
    g_wf_enable_secondary_crash_report.store(false);
    g_wf_block_other_thread_crash_enable.store(false);
    g_wf_malloc_block_mmap_dump_enable.store(false);
    wf_errorno.store(0);
  }
  // Counts over everything captured since SetUp(), so the numbers add up across several crashes
  // and across idle().
  static size_t linesWith(const std::string& text) { return static_cast<size_t>(LogCapture::count(text)); }
  // Gives the first line holding the text, or -1. As -1 is smaller than any real index, a missing
  // line would pass as the earlier one in a comparison.
  static int lineIndex(const std::string& text) {
    const std::vector<std::string> lines = LogCapture::all();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  // A signal crash has no exception and, here, no machine context. The result is the routine's
  // own: false where the module filter ignores the crash, true in the other cases tested.
  static bool segv(uintptr_t address = 0x10) {
    siginfo_t info = signalInfo(SIGSEGV, SEGV_MAPERR, address);
    return WFCrashHandlerCallback(nullptr, SIGSEGV, &info, nullptr);
  }
  // An exception crash is told by the exception pointer, with signal -1 and no signal info. The
  // exception is a local that is gone after the return, while the model is still asked for its
  // exception then.
  static bool exception(const std::string& name = "NSRangeException", const std::string& reason = "out of range") {
    platform::Exception e(name, reason);
    return WFCrashHandlerCallback(&e, -1, nullptr, nullptr);
  }

  platform::testing::TempDataDir dir_;
  std::shared_ptr<RecordingDelegate> delegate_;
  // The console lines of the routine, in order, still printed.
  std::optional<LogCapture> lines_;
};

TEST_F(CrashHandlerCallbackTest, FirstSignalCrashFillsTheModel) {
  WFCrashHandlerSetCrashEventRecorder(&crashEventRecorder);
  const int before = g_crashEvents.load();
  // Set directly before the crash so that no other call can change it in between; ENOENT differs
  // from the 0 that idle() stores, so a value that was not saved shows.
  errno = ENOENT;
  EXPECT_TRUE(segv(0x10));
  EXPECT_EQ(g_crashEvents.load(), before + 1);
  EXPECT_TRUE(g_crashEventSkippedDiskWaits.load());
  EXPECT_TRUE(wf_crashed.load());
  EXPECT_TRUE(wf_crashed2.load());
  EXPECT_EQ(wf_errorno.load(), ENOENT);
  EXPECT_EQ(delegate_->didCrash, 1);
  ASSERT_EQ(delegate_->reports.size(), 1u);
  const Report& r = delegate_->reports[0];
  EXPECT_FALSE(r.secondary);
  EXPECT_EQ(r.crashType, 2);
  EXPECT_EQ(r.name, "SIGSEGV");
  EXPECT_EQ(r.reason, "SEGV_MAPERR");
  // The address 0x10 is padded to 16 hex digits.
  EXPECT_EQ(r.fault, "0x0000000000000010");
  EXPECT_GE(r.threads, 1u);
  EXPECT_TRUE(r.crashedThreadHighlighted);
  EXPECT_GT(r.images, 0u);
  // The full set is expected even though segv() passes no machine context.
  EXPECT_EQ(r.registers, 21u);
  EXPECT_EQ(WFCrashReportModel::sharedReport().crashCategory(), std::optional<std::string>("100"));
  // The scene has to be handled completely before the handlers are taken down.
  EXPECT_LT(lineIndex("Handle the crash scene done."), lineIndex("Uninstalling crash handler."));
}

TEST_F(CrashHandlerCallbackTest, FirstExceptionCrashCarriesItsStack) {
  EXPECT_TRUE(exception("NSRangeException", "out of range"));
  ASSERT_EQ(delegate_->reports.size(), 1u);
  const Report& r = delegate_->reports[0];
  EXPECT_EQ(r.crashType, 1);
  EXPECT_EQ(r.name, "NSRangeException");
  EXPECT_EQ(r.reason, "out of range");
  // The exception was only constructed, never thrown, and still has to come with a stack.
  EXPECT_GT(r.exceptionFrames, 0u);
  ASSERT_TRUE(WFCrashReportModel::sharedReport().uncaughtException());
  EXPECT_EQ(linesWith("Trapped uncaught exception 'NSRangeException', reason: 'out of range'"), 1u);
}

// Each row makes a first crash, then a signal at 0x20. With secondary reports off, the "disabled"
// line is expected whether a signal or an exception came first. With them on, a signal after an
// exception is taken as its aftermath and ignored, while a signal after a signal gives a second
// report.
TEST_F(CrashHandlerCallbackTest, LaterCrashesFollowTheSecondaryRules) {
  struct Case {
    const char* label;
    bool secondaryReports;
    bool exceptionFirst;
    std::vector<const char*> lines;  // after the first crash and one signal
    size_t reports;
  } cases[] = {
      {"secondary off", false, false,
       {"Secondary crash detected but report is disabled by cloud control, exiting"}, 1},
      {"secondary on", true, false, {"Secondary crash detected during crash handling"}, 2},
      {"abort after exception, secondary on", true, true, {"Trapped on NSException and ignore the signal(11)"}, 1},
      {"abort after exception, secondary off", false, true,
       {"Secondary crash detected but report is disabled by cloud control, exiting"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Has to come before the switch is set, because it turns secondary reports off. The delegate's
    // counts are not part of it and are cleared separately.
    idle();
    delegate_->reports.clear();
    delegate_->didCrash = 0;
    g_wf_enable_secondary_crash_report.store(c.secondaryReports);
    if (c.exceptionFirst) {
      exception();
    } else {
      segv();
    }
    EXPECT_TRUE(segv(0x20));
    EXPECT_EQ(delegate_->didCrash, 1);
    ASSERT_EQ(delegate_->reports.size(), c.reports);
    // At least once, not exactly: the lines add up over the rows, and the first and last rows
    // expect the same text.
    for (const char* line : c.lines) EXPECT_GE(linesWith(line), 1u) << line;
    // Only the "secondary on" row gets this far, since the others stop at one report.
    if (c.reports == 2) {
      const Report& second = delegate_->reports[1];
      EXPECT_TRUE(second.secondary);
      EXPECT_EQ(second.reason, "Secondary crash during crash handling: SEGV_MAPERR");
      EXPECT_EQ(second.threads, delegate_->reports[0].threads);  // the first crash's list stays
      // A third crash ends at once.
      EXPECT_TRUE(segv(0x30));
      EXPECT_EQ(delegate_->reports.size(), 2u);
      EXPECT_EQ(linesWith("crash three times, exiting immediately without reporting"), 1u);
    }
  }
}

TEST_F(CrashHandlerCallbackTest, ModuleFilterIgnoresTheCrash) {
  // The test program's own name is on every stack made here, so this filter matches the crash
  // whatever its kind.
  const std::string module = platform::applicationName();
  WFCrashReporter::sharedReporter().setCallStackSymbolExcludeFilter(std::vector<std::string>{module});
  EXPECT_FALSE(segv());
  EXPECT_TRUE(delegate_->reports.empty());
  EXPECT_EQ(linesWith("IGNORED to report because of the module filter '" + module + "'"), 1u);
  // The ignored crash still holds the handling: the next one is secondary.
  EXPECT_TRUE(exception());
  EXPECT_EQ(linesWith("Secondary crash detected but report is disabled"), 1u);

  // The filter survives the reset, so the exception path meets it as well; the count below is 2
  // because the line of the signal crash is still captured.
  idle();
  EXPECT_FALSE(exception());
  EXPECT_TRUE(delegate_->reports.empty());
  EXPECT_EQ(linesWith("IGNORED to report because of the module filter '" + module + "'"), 2u);
}

TEST_F(CrashHandlerCallbackTest, FallbackResetMakesTheNextCrashAFirstOne) {
  segv();
  wf_crash_prepare_signal_fallback_after_mach_failure();
  EXPECT_FALSE(wf_crashed.load());
  EXPECT_FALSE(platform::diskWaitsSkipped());
  EXPECT_FALSE(wf_crashed2.load());
  EXPECT_FALSE(WFCrashReporter::sharedReporter().hasCrashIncident());
  segv();
  // The delegate is not cleared by the reset, so 2 means that the second signal was announced as a
  // first crash too.
  EXPECT_EQ(delegate_->didCrash, 2);
  ASSERT_EQ(delegate_->reports.size(), 2u);
  EXPECT_FALSE(delegate_->reports[1].secondary);
}

TEST_F(CrashHandlerCallbackTest, TextBacktraceIsWrittenFirstWhenTheDumpIsOn) {
  WFCrashHandlerSetTextBacktraceWriter(&textBacktraceWriter);
  g_wf_malloc_block_mmap_dump_enable.store(true);
  exception();
  EXPECT_EQ(linesWith("text backtrace"), 0u);  // signals only
  idle();
  // The reset has just turned the dump off, so it is switched on again for the signal.
  g_wf_malloc_block_mmap_dump_enable.store(true);
  segv();
  // Checked on its own, because a missing line gives -1 and would satisfy the order check that
  // follows.
  ASSERT_GE(lineIndex("text backtrace 11"), 0);
  EXPECT_LT(lineIndex("text backtrace 11"), lineIndex("Handle the crash scene in callback signo:11"));
}

// Gives an empty list both when no record file was opened and when it cannot be read, so a caller
// that expects records fails on its own checks.
std::vector<tessellite::TesselLiteRecord> recordsOfOwnFile() {
  auto path = WFTesselLiteUtlity::mmapFileLeatestOpenPath();
  if (!path) return {};
  auto file = tessellite::TesselLiteReader::readRecordFile(*path);
  return file ? file->records : std::vector<tessellite::TesselLiteRecord>{};
}

TEST_F(CrashHandlerCallbackTest, OnlyTheFirstCrashIsRecordedInTheCrashRecordFile) {
  callbackConfig()->setMmapEnabled(true);
  g_wf_enable_secondary_crash_report.store(true);
  segv(0x10);
  EXPECT_TRUE(WFTesselLiteUtlity::isCrashHandlFinshed());
  auto first = recordsOfOwnFile();
  std::vector<int32_t> keys;
  for (const auto& r : first) keys.push_back(r.key);
  // Only the presence of these keys is checked, so further records and another order do not fail
  // the test.
  for (int32_t key : {100, 110, 104, 103, 105, 106, 107, 214, 600, 601, 602, 108, 109, 700, 705}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  segv(0x20);
  ASSERT_EQ(delegate_->reports.size(), 2u);
  // The second crash reached the delegate, yet the file has as many records as before.
  EXPECT_EQ(recordsOfOwnFile().size(), first.size());
}

// Holds the first report inside the delegate by means of two latches, so the second crash surely
// arrives while it is being sent.
TEST_F(CrashHandlerCallbackTest, OtherCrashingThreadWaitsForTheFirstReport) {
  g_wf_block_other_thread_crash_enable.store(true);
  g_wf_enable_secondary_crash_report.store(true);
  platform::testing::TestLatch sending;
  platform::testing::TestLatch release;
  std::atomic<bool> firstInSend{true};
  delegate_->beforeSend = [&] {
    // The exchange gives true to one caller only. The second report passes straight through; it
    // must not touch the latches or the block switch again.
    if (!firstInSend.exchange(false)) return;
    sending.countDown();
    ASSERT_TRUE(release.wait());
    // What the report pipeline does when its crash send ends.
    g_wf_block_other_thread_crash.store(false);
  };
  std::thread first([] { segv(0x10); });
  // The second thread starts only once the first is inside its send, so which of them is the first
  // crash is not left to chance.
  ASSERT_TRUE(sending.wait());
  std::thread second([] { segv(0x20); });
  // The second thread waits in rounds while the first report is sent.
  for (int i = 0; i < 2000 && linesWith("multithread crash block:0") == 0; ++i) {
    // Polls for at most 2000 times 5 ms, about 10 s, so a missing wait fails the check below
    // instead of hanging the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(linesWith("multithread crash block:0"), 1u);
  // Neither is listed yet: the first is held in the hook and the second has not been let through.
  EXPECT_EQ(delegate_->reports.size(), 0u);
  release.countDown();
  first.join();
  second.join();
  EXPECT_EQ(linesWith("multithread crash unblock"), 1u);
  ASSERT_EQ(delegate_->reports.size(), 2u);
  EXPECT_FALSE(delegate_->reports[0].secondary);
  EXPECT_TRUE(delegate_->reports[1].secondary);
}

TEST_F(CrashHandlerCallbackTest, ConcurrentCrashesHaveExactlyOneFirst) {
  g_wf_enable_secondary_crash_report.store(true);
  constexpr int kThreads = 6;
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      arrived.fetch_add(1);
      // Spins until all six have arrived, so that they enter the routine as close together as
      // possible; starting threads one by one would let the first finish early.
      while (arrived.load() < kThreads) {
      }
      segv();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(delegate_->didCrash, 1);
  int firsts = 0;
  int secondaries = 0;
  // Sorted by thread and not by the secondary flag, because that flag sits in the shared model,
  // which a concurrent crash can change before the first thread reads it.
  for (const Report& r : delegate_->reports) (r.fromFirstThread ? firsts : secondaries)++;
  EXPECT_EQ(firsts, 1);
  EXPECT_LE(secondaries, 1);
  // Every thread that sent no report must have left by the third-crash exit: of six threads that
  // is 4 when one secondary was reported and 5 when none was.
  EXPECT_EQ(linesWith("crash three times"), static_cast<size_t>(kThreads - 1 - secondaries));
}

}  // namespace
