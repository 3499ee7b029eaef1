// Metal drawables and their `present` method: a game presents one drawable
// per frame it shows. Linux has no Metal, so nothing presents here; a host or
// a test presents through presentDrawable(), which calls whatever
// implementation `present` has at that moment, so a replaced implementation
// (the SDK's screenshot hook) sees every presentation, as method replacement
// would give it.
//
//   auto drawable = std::make_shared<platform::MetalDrawable>();
//   platform::presentDrawable(drawable);                       // [drawable present]
//   auto replaced = platform::setMetalDrawablePresentImplementation(&myPresent);
//
// The class is known to the object runtime as "CAMetalDrawable", so a lookup
// by name finds it; a test unregisters that name to stand for a process
// without Metal. Thread-safe; not for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/object_runtime.h"

namespace platform {

inline constexpr const char kMetalDrawableClassName[] = "CAMetalDrawable";

class MetalDrawable : public objc::Object {
 public:
  // How often the original implementation put this drawable on the display.
  uint64_t displayedCount() const { return displayed_.load(); }
  void markDisplayed() { displayed_.fetch_add(1); }

 private:
  std::atomic<uint64_t> displayed_{0};
};

// An implementation of `present`: the receiver and the selector ("present").
using MetalDrawablePresentIMP = void (*)(const std::shared_ptr<MetalDrawable>& self, const char* selector);

// Installs `imp` as the implementation of `present` and returns the one it
// replaced (the original at first). Null restores nothing: it is ignored and
// the current one returned.
MetalDrawablePresentIMP setMetalDrawablePresentImplementation(MetalDrawablePresentIMP imp);
MetalDrawablePresentIMP metalDrawablePresentImplementation();

// [drawable present]: the current implementation with that receiver. A null
// drawable does nothing.
void presentDrawable(const std::shared_ptr<MetalDrawable>& drawable);

}  // namespace platform
