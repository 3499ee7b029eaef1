// The dynamic loader as crash capture needs it: visiting the loaded images
// without allocating, their count, and add-image callbacks.
//
// platform/loaded_images.h lists the images as owned values (it allocates);
// this unit hands out views into the loader's own memory instead, so that
// crash-time code can fill fixed tables.
//
//   platform::forEachLoadedImage([](const platform::ImageView& img, void*) {
//     use(img.path, img.base, img.end, img.buildId, img.buildIdSize);
//     return true;   // go on
//   }, nullptr);
//
//   platform::registerAddImageCallback(&onImage);   // runs now for every image
//   dlopen("libgame.so", RTLD_NOW);
//   platform::rescanLoadedImages();                 // runs for libgame.so
//
// Linux tells nobody when an image is loaded, so add-image callbacks run for
// the images present at registration and, for images added since, at each
// rescan. The crash code rescans when it takes an image snapshot, before it
// rebinds symbols, and when the crash reporter is enabled.
//
// Signal safety: `forEachLoadedImage`, `loadedImageCount`, `loaderGeneration`
// and `mainExecutablePath` allocate nothing, but dl_iterate_phdr takes the
// loader's lock: never call them while another thread is held suspended.
// Registration and rescans allocate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// One loaded image as the loader sees it. The pointers are valid while the
// image stays loaded.
struct ImageView {
  const char* path;        // full path; the main executable's from /proc/self/exe; "" when unknown
  uintptr_t base;          // start of the lowest load segment (the ELF header)
  intptr_t slide;          // run-time address minus link-time address
  uintptr_t end;           // end of the highest load segment
  const void* phdr;        // program headers
  uint16_t phnum;
  uintptr_t textStart;     // the first executable load segment, slide applied
  uintptr_t textSize;      // 0 when the image has none
  const uint8_t* buildId;  // GNU build-id bytes, null when none
  size_t buildIdSize;
  uint16_t machine;        // ELF e_machine
  bool isMainExecutable;
};

// The GNU build-id among the notes of one PT_NOTE segment (`size` bytes at
// `notes`, aligned to `align`), every length checked against the segment:
// true with `*id`/`*idSize` pointing into the notes, false when there is
// none or a note is malformed. Async-signal-safe: reads only the given bytes.
bool findGnuBuildId(const uint8_t* notes, size_t size, size_t align, const uint8_t** id, size_t* idSize);

// Calls `visit` for every loaded image in the loader's order (the main
// executable first) until it returns false. Returns the number visited.
using ImageVisitor = bool (*)(const ImageView& image, void* context);
size_t forEachLoadedImage(ImageVisitor visit, void* context);

// The number of loaded images.
size_t loadedImageCount();
// A number that changes whenever an image is loaded or unloaded.
uint64_t loaderGeneration();

// The main executable's full path (read once, kept in static storage).
const char* mainExecutablePath();

// Add-image callbacks. Registering runs the callback at once for every image
// already loaded; rescans run every callback for the images added since the
// previous rescan. A callback runs outside the loader's lock and may load
// images itself.
using AddImageCallback = void (*)(const ImageView& image);
void registerAddImageCallback(AddImageCallback callback);
void rescanLoadedImages();

}  // namespace platform
