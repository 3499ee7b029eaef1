/*
 * Checks that the registry can make a drawable by class name, and that a replacement present
 * function sees presentations and can forward them to the function it displaced.
 */
#include "platform/metal_drawable.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace platform {
namespace {

// Must be set before a presentation reaches recordingPresent, which calls it without a check.
MetalDrawablePresentIMP g_replaced = nullptr;
std::vector<MetalDrawable*> g_seen;

void recordingPresent(const std::shared_ptr<MetalDrawable>& self, const char* selector) {
  EXPECT_STREQ(selector, "present");
  g_seen.push_back(self.get());
  g_replaced(self, selector);
}

TEST(MetalDrawable, ClassIsKnownByName) {
  auto cls = objc::classNamed(kMetalDrawableClassName);
  ASSERT_TRUE(cls);
  ASSERT_TRUE(cls->make);
  EXPECT_TRUE(std::dynamic_pointer_cast<MetalDrawable>(cls->make()));
}

TEST(MetalDrawable, ReplacedPresentSeesEveryPresentationAndCanPassItOn) {
  auto drawable = std::make_shared<MetalDrawable>();
  presentDrawable(drawable);
  EXPECT_EQ(drawable->displayedCount(), 1u);

  g_replaced = setMetalDrawablePresentImplementation(&recordingPresent);
  ASSERT_NE(g_replaced, nullptr);
  EXPECT_EQ(setMetalDrawablePresentImplementation(nullptr), &recordingPresent);  // null is ignored
  presentDrawable(drawable);
  // Returns before the installed function is called, so g_seen keeps one entry and the count stays
  // 2.
  presentDrawable(nullptr);
  EXPECT_EQ(g_seen, std::vector<MetalDrawable*>{drawable.get()});
  EXPECT_EQ(drawable->displayedCount(), 2u);

  // The installed function is process-wide, so the earlier one is put back for later tests.
  EXPECT_EQ(setMetalDrawablePresentImplementation(g_replaced), &recordingPresent);
}

}  // namespace
}  // namespace platform
