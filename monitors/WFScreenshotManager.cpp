/*
 * Swaps the drawable class's present implementation for a hook and holds on to the drawable
 * presented last. hookPresentMethod() puts the replaced implementation in a global atomic;
 * wf_hook_present() calls it and then hands the drawable to the shared manager. Presenting threads
 * and readers meet at one mutex, and a reader gets its own shared_ptr, so its drawable stays alive
 * after a newer one takes its place.
 */
#include "monitors/WFScreenshotManager.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "foundation/WFConstants.h"
#include "platform/console.h"

namespace {

std::atomic<platform::MetalDrawablePresentIMP> g_replacedPresent{nullptr};

void wf_hook_present(const std::shared_ptr<platform::MetalDrawable>& self, const char* selector) {
  // The presentation reaches the display first; keeping the drawable comes
  // after.
  if (platform::MetalDrawablePresentIMP replaced = g_replacedPresent.load()) replaced(self, selector);
  WFScreenshotManager::sharedInstance().setDrawable(self);
}

}  // namespace

WFScreenshotManager& WFScreenshotManager::sharedInstance() {
  static auto* manager = new WFScreenshotManager;
  return *manager;
}

void WFScreenshotManager::hookPresentMethod() {
  std::call_once(hookOnce_, [] {
    // Returning normally from here still uses up the once flag: a class registered later is not
    // hooked by another call.
    if (!platform::objc::classNamed(platform::kMetalDrawableClassName)) {
      WFConstants::logError(" hook present failed not found CAMetalDrawable");
      return;
    }
    // Stored before the swap: a presentation racing the swap must find the
    // implementation it is to pass on.
    g_replacedPresent.store(platform::metalDrawablePresentImplementation());
    // The swap returns the implementation it actually replaced, which corrects the first store if
    // another hook was set between the two calls.
    g_replacedPresent.store(platform::setMetalDrawablePresentImplementation(&wf_hook_present));
    if (WFConstants::isDebugLogEnabled()) {
      char line[96];
      snprintf(line, sizeof line, "[Wrenfall][Debug] hook present method: %p",
               reinterpret_cast<void*>(g_replacedPresent.load()));
      platform::NSLog(line);
    }
  });
}

std::shared_ptr<platform::MetalDrawable> WFScreenshotManager::drawable() const {
  std::lock_guard<std::mutex> lock(drawableLock_);
  return drawable_;
}

void WFScreenshotManager::setDrawable(std::shared_ptr<platform::MetalDrawable> drawable) {
  std::shared_ptr<platform::MetalDrawable> previous;
  {
    // Only the pointer exchange is locked. Dropping the last reference runs the drawable's
    // destructor, which must not hold up other threads waiting here.
    std::lock_guard<std::mutex> lock(drawableLock_);
    previous = std::exchange(drawable_, std::move(drawable));
  }
  // `previous` is released here, outside the lock.
}

// The aliasing constructor with an empty owner gives a pointer to the singleton that owns nothing,
// so a caller releasing its copy never deletes the manager.
WF_REGISTER_CLASS(WFScreenshotManager, [] {
  return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(),
                                                 &WFScreenshotManager::sharedInstance());
});
