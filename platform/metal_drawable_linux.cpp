/*
 * Routes each presentation through one process-wide function pointer that can be swapped at run
 * time; the starting one marks the drawable displayed. A static initialiser registers the class by
 * name.
 */
#include "platform/metal_drawable.h"

namespace platform {

namespace {

void originalPresent(const std::shared_ptr<MetalDrawable>& self, const char*) {
  if (self) self->markDisplayed();
}

std::atomic<MetalDrawablePresentIMP> g_present{&originalPresent};

const bool g_registered = [] {
  objc::ClassInfo info;
  info.name = kMetalDrawableClassName;
  info.make = [] { return std::make_shared<MetalDrawable>(); };
  objc::registerClass(std::move(info));
  return true;
}();

}  // namespace

MetalDrawablePresentIMP setMetalDrawablePresentImplementation(MetalDrawablePresentIMP imp) {
  // Null changes nothing, so g_present always holds a callable function and presentDrawable needs
  // no check.
  if (!imp) return g_present.load();
  return g_present.exchange(imp);
}

MetalDrawablePresentIMP metalDrawablePresentImplementation() { return g_present.load(); }

void presentDrawable(const std::shared_ptr<MetalDrawable>& drawable) {
  if (!drawable) return;
  g_present.load()(drawable, "present");
}

}  // namespace platform
