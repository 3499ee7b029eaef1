/*
 * Exercises the loader views on the test process itself: the image list is compared with readlink,
 * dladdr and known addresses, and the callback test loads libz to see which images are reported at
 * registration and at a rescan.
 */
#include "platform/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<platform::ImageView> images() {
  std::vector<platform::ImageView> out;
  platform::forEachLoadedImage(
      [](const platform::ImageView& v, void* ctx) {
        static_cast<std::vector<platform::ImageView>*>(ctx)->push_back(v);
        return true;
      },
      &out);
  return out;
}

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(PlatformLoader, ForEachLoadedImage_MainFirstWithPathBuildIdAndBounds) {
  auto list = images();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list.size(), platform::loadedImageCount());
  const platform::ImageView& exe = list[0];
  EXPECT_TRUE(exe.isMainExecutable);
  EXPECT_EQ(std::string(exe.path), selfPath());
  EXPECT_STREQ(platform::mainExecutablePath(), selfPath().c_str());
  ASSERT_NE(exe.buildId, nullptr);  // the toolchain links with a build-id
  EXPECT_GE(exe.buildIdSize, 16u);
  // The helper's own address serves as a probe: it must lie within the binary's bounds and within
  // its first executable segment.
  auto here = reinterpret_cast<uintptr_t>(&images);
  EXPECT_LE(exe.base, here);
  EXPECT_LT(here, exe.end);
  EXPECT_LE(exe.textStart, here);
  EXPECT_LT(here, exe.textStart + exe.textSize);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(exe.base), "\177ELF", 4), 0);

  // An address inside libc falls into the image that dladdr names.
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&strlen), &info), 0);
  bool found = false;
  for (const auto& v : list) {
    // dladdr gives the load address as dli_fbase, which must equal the view's base; the path then
    // has to match as well.
    if (v.base == reinterpret_cast<uintptr_t>(info.dli_fbase)) {
      found = true;
      EXPECT_STREQ(v.path, info.dli_fname);
    }
  }
  EXPECT_TRUE(found);

  // A visitor that stops after one image.
  size_t visited = platform::forEachLoadedImage([](const platform::ImageView&, void*) { return false; }, nullptr);
  // The image on which the visitor stopped is counted too, hence 1 and not 0.
  EXPECT_EQ(visited, 1u);
}

// The callback type has no context argument, so the paths go through a global. It is not deleted,
// as the callback stays registered after the test.
std::vector<std::string>* g_added = new std::vector<std::string>;
void recordAdded(const platform::ImageView& v) { g_added->push_back(v.path); }

TEST(PlatformLoader, AddImageCallback_PresentAtRegistrationNewOnRescan) {
  // RTLD_NOLOAD asks whether libz is present without loading it; if it were, the dlopen below
  // would add no image and the count of 1 could not hold.
  if (dlopen("libz.so.1", RTLD_NOW | RTLD_NOLOAD) != nullptr) GTEST_SKIP() << "libz already loaded";
  platform::registerAddImageCallback(&recordAdded);
  EXPECT_EQ(g_added->size(), platform::loadedImageCount());
  g_added->clear();

  platform::rescanLoadedImages();
  EXPECT_TRUE(g_added->empty()) << "nothing was loaded";

  uint64_t before = platform::loaderGeneration();
  void* z = dlopen("libz.so.1", RTLD_NOW);
  ASSERT_NE(z, nullptr);
  EXPECT_NE(platform::loaderGeneration(), before);
  platform::rescanLoadedImages();
  ASSERT_EQ(g_added->size(), 1u);
  EXPECT_NE(g_added->front().find("libz.so"), std::string::npos);
  g_added->clear();
  platform::rescanLoadedImages();
  EXPECT_TRUE(g_added->empty());
  dlclose(z);
}

}  // namespace
