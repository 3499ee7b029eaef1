#include "crash/WFMacOSExceptionHandler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "crash/WFCrashTimeSwitches.h"
#include "platform/console.h"
#include "platform/exception.h"
#include "platform/testing/test_latch.h"

namespace {

class DummyDelegate : public platform::ExceptionHandlerDelegate {
 public:
  bool shouldLogException(const platform::Exception&, uint64_t) override { return false; }
  bool shouldHandleException(const platform::Exception&, uint64_t) override { return false; }
};

// Collects the delayed reports and the console lines of the delayed block.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WFMacOSExceptionReport> reports;
  std::vector<std::string> lines;

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, platform::testing::kTestTimeout, [&] { return pred(); });
  }
};

Collector* g_collector = nullptr;
platform::NSLogFunction g_realNSLog = nullptr;

void capturingNSLog(const std::string& text) {
  if (g_collector != nullptr && text.find("macos wf_nsexception_raised") != std::string::npos) {
    std::lock_guard<std::mutex> lock(g_collector->mutex);
    g_collector->lines.push_back(text);
    g_collector->cv.notify_all();
  }
  if (g_realNSLog != nullptr) g_realNSLog(text);
}

class MacOSExceptionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_collector = &collector_;
    g_realNSLog = platform::setNSLogImplementation(&capturingNSLog);
    WFMacOSExceptionHandler::setReportHandler([this](const WFMacOSExceptionReport& r) {
      std::lock_guard<std::mutex> lock(collector_.mutex);
      collector_.reports.push_back(r);
      collector_.cv.notify_all();
    });
    wf_nsexception_raised.store(false);
  }
  void TearDown() override {
    WFMacOSExceptionHandler::sharedHandler().uninstallHandler();
    WFMacOSExceptionHandler::setReportHandler(nullptr);
    platform::setNSLogImplementation(g_realNSLog);
    g_collector = nullptr;
    wf_nsexception_raised.store(false);
  }
  static void raiseAndCatch(const std::string& name, const std::string& reason) {
    try {
      platform::raise(platform::Exception(name, reason));
    } catch (const platform::Exception&) {
    }
  }

  Collector collector_;
};

TEST_F(MacOSExceptionHandlerTest, BecomesTheDelegateAndPutsBackTheOneItReplaced) {
  DummyDelegate dummy;
  platform::setExceptionHandlerDelegate(&dummy);
  platform::setExceptionHandlingMask(3);
  auto& handler = WFMacOSExceptionHandler::sharedHandler();
  EXPECT_TRUE(handler.installHandler());
  EXPECT_EQ(platform::exceptionHandlerDelegate(), &handler);
  EXPECT_EQ(platform::exceptionHandlingMask(), 1023u);
  EXPECT_EQ(handler.previewDelegate(), &dummy);
  EXPECT_EQ(handler.previewMask(), 3u);
  // Installing again keeps what it replaced the first time.
  EXPECT_TRUE(handler.installHandler());
  EXPECT_EQ(handler.previewDelegate(), &dummy);
  handler.uninstallHandler();
  EXPECT_EQ(platform::exceptionHandlerDelegate(), &dummy);
  EXPECT_EQ(platform::exceptionHandlingMask(), 3u);
  platform::setExceptionHandlerDelegate(nullptr);
  platform::setExceptionHandlingMask(0);
}

TEST_F(MacOSExceptionHandlerTest, CaughtExceptionIsReportedOnceAfterTheDelay) {
  WFMacOSExceptionHandler::sharedHandler().installHandler();
  raiseAndCatch("NSRangeException", "index 7 beyond bounds");
  raiseAndCatch("NSGenericException", "second");
  ASSERT_TRUE(collector_.waitFor([&] { return collector_.reports.size() >= 2; }));
  std::lock_guard<std::mutex> lock(collector_.mutex);
  // Both delegate methods fired for each raise; one report each.
  ASSERT_EQ(collector_.reports.size(), 2u);
  const WFMacOSExceptionReport* range = nullptr;
  for (const auto& r : collector_.reports) {
    if (r.name == "NSRangeException") range = &r;
  }
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->reason, "index 7 beyond bounds (is main thread:YES)");
  ASSERT_TRUE(range->callStack);
  EXPECT_FALSE(range->callStack->empty());
  ASSERT_TRUE(range->libImages);
  EXPECT_FALSE(range->libImages->empty());
}

TEST_F(MacOSExceptionHandlerTest, NothingIsReportedWhenTheUncaughtPathRan) {
  WFMacOSExceptionHandler::sharedHandler().installHandler();
  raiseAndCatch("NSInternalInconsistencyException", "fatal");
  wf_nsexception_raised.store(true);
  ASSERT_TRUE(collector_.waitFor([&] { return !collector_.lines.empty(); }));
  std::lock_guard<std::mutex> lock(collector_.mutex);
  EXPECT_NE(collector_.lines[0].find("macos wf_nsexception_raised has crashed"), std::string::npos);
  EXPECT_TRUE(collector_.reports.empty());
}

}  // namespace
