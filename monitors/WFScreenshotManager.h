// WFScreenshotManager: keeps the last Metal drawable the game presented, as
// the source of a screenshot for attachment uploads. The hook replaces the
// drawable class's `present` once per process (when a strategy turns
// screenshots on); it passes every presentation on to the replaced
// implementation and then keeps the drawable. On Linux nothing presents, and
// genJPEG() never gives an image.
//
//   if (auto s = WFServiceNamed<WFPresentHook>("WFScreenshotManager")) s->hookPresentMethod();
//   std::optional<std::string> jpeg = WFScreenshotManager::sharedInstance().genJPEG();   // none
//
// The hook runs on whatever thread the game presents from; drawable() may be
// read from any thread. Not for signal handlers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/WFServices.h"
#include "platform/metal_drawable.h"
#include "platform/object_runtime.h"

class WFScreenshotManager : public platform::objc::Object, public WFPresentHook {
 public:
  static WFScreenshotManager& sharedInstance();

  // Once per process. Without the drawable class, logs
  // " hook present failed not found CAMetalDrawable" and installs nothing.
  void hookPresentMethod() override;
  // Never an image: the drawable is not encoded. Callers take nullopt as
  // "no screenshot".
  std::optional<std::string> genJPEG() override { return std::nullopt; }

  // The last drawable presented through the hook; null until one is.
  std::shared_ptr<platform::MetalDrawable> drawable() const;
  void setDrawable(std::shared_ptr<platform::MetalDrawable> drawable);

 private:
  WFScreenshotManager() = default;

  std::once_flag hookOnce_;
  mutable std::mutex drawableLock_;
  std::shared_ptr<platform::MetalDrawable> drawable_;
};
