/*
 * Checks the present hook with the drawable class missing and with it registered. Each scenario is
 * a plain function returning a step number, which the test passes to _Exit() in a child process,
 * so a failure shows up as the child's exit code. Both present through the platform call and then
 * compare the display count with the drawable the manager kept.
 */
#include "monitors/WFScreenshotManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/WFConstants.h"
#include "foundation/WFServices.h"
#include "platform/metal_drawable.h"
#include "platform/testing/log_capture.h"

using platform::testing::LogCapture;

namespace {

// The hook is installed once per process, so each case runs in a child of
// its own; a child exits 0 when every check held, else the number of the
// first that failed.

int withoutDrawableClass() {
  LogCapture log;
  // Has to precede the first hookPresentMethod() call, since that call settles the outcome for the
  // whole process.
  platform::objc::unregisterClass(platform::kMetalDrawableClassName);
  const platform::MetalDrawablePresentIMP before = platform::metalDrawablePresentImplementation();
  auto hook = WFServiceNamed<WFPresentHook>("WFScreenshotManager");
  if (!hook) return 1;
  hook->hookPresentMethod();
  hook->hookPresentMethod();
  if (platform::metalDrawablePresentImplementation() != before) return 2;
  // Two calls but one message: the failed attempt counts as the one attempt.
  if (log.count("[Wrenfall][Error]  hook present failed not found CAMetalDrawable") != 1) return 3;
  auto drawable = std::make_shared<platform::MetalDrawable>();
  platform::presentDrawable(drawable);
  // With nothing installed, a presentation still reaches the display, and the manager never hears
  // of it.
  if (drawable->displayedCount() != 1) return 4;
  if (WFScreenshotManager::sharedInstance().drawable()) return 5;
  return 0;
}

int withDrawableClass() {
  LogCapture log;
  WFConstants::enableDebugLog(true);
  WFScreenshotManager& manager = WFScreenshotManager::sharedInstance();
  if (manager.drawable()) return 1;
  manager.hookPresentMethod();
  // If the hook were wrapped again it would be its own replaced implementation, and a presentation
  // would recurse without end.
  manager.hookPresentMethod();  // once per process: not wrapped twice
  if (log.count("[Wrenfall][Debug] hook present method: 0x") != 1) return 2;
  auto first = std::make_shared<platform::MetalDrawable>();
  auto second = std::make_shared<platform::MetalDrawable>();
  platform::presentDrawable(first);
  if (first->displayedCount() != 1 || manager.drawable() != first) return 3;
  platform::presentDrawable(second);
  // The first drawable's count must stay at 1: keeping a drawable must not present it again.
  if (second->displayedCount() != 1 || first->displayedCount() != 1 || manager.drawable() != second) return 4;
  // The drawable is never encoded: no screenshot.
  if (manager.genJPEG()) return 5;
  if (WFServiceNamed<WFPresentHook>("WFScreenshotManager")->genJPEG()) return 6;
  return 0;
}

class ScreenshotManagerTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for each child instead of only forking, so
  // the child begins with its own unused once flag.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ScreenshotManagerTest, PresentHook_WithoutDrawableClassInstallsNothingAndLogsOnce) {
  EXPECT_EXIT(
      {
        std::_Exit(withoutDrawableClass());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ScreenshotManagerTest, PresentHook_PassesPresentationsOnAndKeepsTheLastDrawable) {
  EXPECT_EXIT(
      {
        std::_Exit(withDrawableClass());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
