/*
 * Drives the shared handler with exceptions that are raised and caught, and checks which delayed
 * reports arrive. The fixture's hook stores the reports in a Collector from the queue's thread,
 * and the tests wait on its condition variable or, when no report is due, on the console output.
 * The handler, the hook, the delegate and wf_nsexception_raised are all process-wide, so TearDown
 * and the tests themselves put them back.
 */
#include "crash/WFMacOSExceptionHandler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "platform/exception.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/test_latch.h"

namespace {

using platform::testing::LogCapture;

// Stands in for a delegate that was there before the handler; only its address matters to the
// test.
class DummyDelegate : public platform::ExceptionHandlerDelegate {
 public:
  bool shouldLogException(const platform::Exception&, uint64_t) override { return false; }
  bool shouldHandleException(const platform::Exception&, uint64_t) override { return false; }
};

// Collects the delayed reports.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WFMacOSExceptionReport> reports;

  // The predicate runs with the mutex held, so it may read reports but must not lock again. False
  // means the timeout passed first.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, platform::testing::kTestTimeout, [&] { return pred(); });
  }
};

class MacOSExceptionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_.emplace(LogCapture::PassOn::yes);
    // The hook captures this, so TearDown has to clear it before the collector is destroyed.
    WFMacOSExceptionHandler::setReportHandler([this](const WFMacOSExceptionReport& r) {
      std::lock_guard<std::mutex> lock(collector_.mutex);
      collector_.reports.push_back(r);
      collector_.cv.notify_all();
    });
    wf_nsexception_raised.store(false);
  }
  void TearDown() override {
    // Comes first, so that later raises no longer reach the handler while the rest is taken down.
    WFMacOSExceptionHandler::sharedHandler().uninstallHandler();
    WFMacOSExceptionHandler::setReportHandler(nullptr);
    console_.reset();
    wf_nsexception_raised.store(false);
  }
  static void raiseAndCatch(const std::string& name, const std::string& reason) {
    try {
      platform::raise(platform::Exception(name, reason));
    } catch (const platform::Exception&) {
    }
  }

  Collector collector_;
  // The console lines of the delayed block, still printed.
  std::optional<LogCapture> console_;
};

TEST_F(MacOSExceptionHandlerTest, BecomesTheDelegateAndPutsBackTheOneItReplaced) {
  DummyDelegate dummy;
  platform::setExceptionHandlerDelegate(&dummy);
  // Differs from both 0 and 1023, so the test can tell a restored mask from a cleared or an
  // installed one.
  platform::setExceptionHandlingMask(3);
  auto& handler = WFMacOSExceptionHandler::sharedHandler();
  EXPECT_TRUE(handler.installHandler());
  EXPECT_EQ(platform::exceptionHandlerDelegate(), &handler);
  EXPECT_EQ(platform::exceptionHandlingMask(), 1023u);
  EXPECT_EQ(handler.previewDelegate(), &dummy);
  EXPECT_EQ(handler.previewMask(), 3u);
  // Installing again keeps what it replaced the first time.
  EXPECT_TRUE(handler.installHandler());
  // Had the second install saved again, this would be the handler itself.
  EXPECT_EQ(handler.previewDelegate(), &dummy);
  handler.uninstallHandler();
  EXPECT_EQ(platform::exceptionHandlerDelegate(), &dummy);
  EXPECT_EQ(platform::exceptionHandlingMask(), 3u);
  // The dummy is a local, so the global pointer to it must go before the test returns.
  platform::setExceptionHandlerDelegate(nullptr);
  platform::setExceptionHandlingMask(0);
}

TEST_F(MacOSExceptionHandlerTest, CaughtExceptionIsReportedOnceAfterTheDelay) {
  WFMacOSExceptionHandler::sharedHandler().installHandler();
  raiseAndCatch("NSRangeException", "index 7 beyond bounds");
  raiseAndCatch("NSGenericException", "second");
  // Waits for two or more, so that the exact count below can also fail on duplicates that have
  // arrived.
  ASSERT_TRUE(collector_.waitFor([&] { return collector_.reports.size() >= 2; }));
  std::lock_guard<std::mutex> lock(collector_.mutex);
  // Both delegate methods fired for each raise; one report each.
  ASSERT_EQ(collector_.reports.size(), 2u);
  const WFMacOSExceptionReport* range = nullptr;
  // Looked up by name, so the test does not depend on the order in which the two blocks ran.
  for (const auto& r : collector_.reports) {
    if (r.name == "NSRangeException") range = &r;
  }
  ASSERT_NE(range, nullptr);
  // YES because the test body raises on the main thread, although the report is built on a queue
  // thread.
  EXPECT_EQ(range->reason, "index 7 beyond bounds (is main thread:YES)");
  ASSERT_TRUE(range->callStack);
  EXPECT_FALSE(range->callStack->empty());
  ASSERT_TRUE(range->libImages);
  EXPECT_FALSE(range->libImages->empty());
}

TEST_F(MacOSExceptionHandlerTest, NothingIsReportedWhenTheUncaughtPathRan) {
  WFMacOSExceptionHandler::sharedHandler().installHandler();
  raiseAndCatch("NSInternalInconsistencyException", "fatal");
  // Set after the raise but within the one-second delay, which is when the uncaught path would set
  // it.
  wf_nsexception_raised.store(true);
  // The part common to both outcome lines, so the wait ends whichever way the block decides and
  // the check on the first such line tells which it was.
  const std::string said = "macos wf_nsexception_raised";
  ASSERT_TRUE(platform::testing::waitUntil([&] { return LogCapture::contains(said); }));
  std::string first;
  for (const std::string& line : LogCapture::all()) {
    if (first.empty() && line.find(said) != std::string::npos) first = line;
  }
  EXPECT_NE(first.find("macos wf_nsexception_raised has crashed"), std::string::npos);
  std::lock_guard<std::mutex> lock(collector_.mutex);
  EXPECT_TRUE(collector_.reports.empty());
}

}  // namespace
