/*
 * Checks the owned image list against independent sources: readelf for the build-id,
 * /proc/self/exe for the path, and the address of a function in this binary for the bounds. The
 * remaining tests look for libc among the shared objects and feed fixed values to the two text
 * helpers.
 */
#include "platform/loaded_images.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {


int markerInMainExecutable() { return 42; }

TEST(LoadedImages, MainExecutable_UUIDIsFirst16BytesOfBuildId) {
  // readelf runs in a child, so /proc/self/exe there is readelf: ask for ours.
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  FILE* p = popen(("readelf -n '" + std::string(self) + "' 2>/dev/null").c_str(), "r");
  if (!p) GTEST_SKIP() << "readelf not available";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  // popen starts a shell, so it succeeds even without readelf; a failing exit status with no
  // output is what reveals the missing tool.
  if (pclose(p) != 0 && out.empty()) GTEST_SKIP() << "readelf not available";
  const std::string label = "Build ID: ";
  size_t pos = out.find(label);
  auto exe = platform::mainExecutableImage();
  ASSERT_TRUE(exe.has_value());
  if (pos == std::string::npos) {
    EXPECT_FALSE(exe->hasUUID);
    return;
  }
  size_t end = out.find_first_not_of("0123456789abcdef", pos + label.size());
  std::string hex = out.substr(pos + label.size(), end - pos - label.size());
  // A 40-digit id is cut to 32 digits, and a 16-digit one is padded with zeros to 32, as unfilled
  // uuid bytes are expected to be zero.
  std::string expected = hex.substr(0, 32);
  expected.resize(32, '0');
  ASSERT_TRUE(exe->hasUUID);
  EXPECT_EQ(platform::uuidText(exe->uuid, false, false), expected);
  EXPECT_EQ(exe->buildId.size() * 2, hex.size());
}

TEST(LoadedImages, MainExecutable_ComesFirstAndContainsItsCode) {
  auto images = platform::loadedImages();
  ASSERT_FALSE(images.empty());
  const auto& exe = images.front();
  EXPECT_TRUE(exe.isMainExecutable);
  for (size_t i = 1; i < images.size(); ++i) EXPECT_FALSE(images[i].isMainExecutable);

  // base is inclusive and end exclusive, so the address must satisfy base <= code < end.
  auto code = reinterpret_cast<uintptr_t>(&markerInMainExecutable);
  EXPECT_LE(exe.base, code);
  EXPECT_LT(code, exe.end);
  // The ELF header is mapped at the base.
  EXPECT_EQ(0, memcmp(reinterpret_cast<const void*>(exe.base), ELFMAG, SELFMAG));
  EXPECT_EQ(exe.machine, platform::currentMachine());
  EXPECT_EQ(exe.is64Bit, sizeof(void*) == 8);

  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(exe.path, std::string(self, static_cast<size_t>(n)));
}

TEST(LoadedImages, SharedObjects_AreListedWithTheirPaths) {
  bool sawLibc = false;
  for (const auto& img : platform::loadedImages()) {
    if (img.path.find("libc.so") != std::string::npos) {
      sawLibc = true;
      EXPECT_LT(img.base, img.end);
    }
  }
  EXPECT_TRUE(sawLibc);
}

TEST(LoadedImages, ArchNames) {
  struct Case {
    uint16_t machine;
    const char* name;
  } cases[] = {{EM_X86_64, "x86_64"}, {EM_AARCH64, "arm64"}, {EM_386, "i386"},
               {EM_ARM, "arm"}, {EM_NONE, ""}, {0xBEEF, ""}};
  // EM_NONE and 0xBEEF have no case in the switch and must yield an empty name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(platform::archNameForMachine(c.machine), c.name);
  }
}

TEST(LoadedImages, UUIDText_CaseAndDashes) {
  std::array<uint8_t, 16> b{};
  // The bytes run from 0xA0 to 0xAF: they all differ, so a swapped nibble or byte changes the
  // text, and the letters expose the chosen case.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(platform::uuidText(b, true, false), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  EXPECT_EQ(platform::uuidText(b, false, true), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

}  // namespace
