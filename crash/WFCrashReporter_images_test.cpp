// The image list as the plug-in itself builds it, with the plug-in loaded
// into a program as an engine loads it: the program and libWrenfallMac.so
// appear with the build-ids their files carry and with bases and ends that
// hold their code. The program links nothing of ours (the plug-in carries
// its own copy of everything, and a second copy of the wire schema in one
// process is refused by the protobuf runtime); it reaches the plug-in only
// through its exported functions.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crash/wf_binary_image_info.h"

namespace {

// The GNU build-id of an ELF file on disk, as 32 lower-case hex digits of
// its first 16 bytes: read from the file's section headers, independently
// of the loader.
std::string buildIdOfFile(const std::string& path) {
  // Read in one piece: a sanitizer build's library is some hundred
  // megabytes, too many for a character-by-character copy.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) return {};
  if (bytes.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  for (int i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    size_t off = eh.e_shoff + static_cast<size_t>(i) * eh.e_shentsize;
    if (off + sizeof sh > bytes.size()) return {};
    std::memcpy(&sh, bytes.data() + off, sizeof sh);
    if (sh.sh_type != SHT_NOTE || sh.sh_offset + sh.sh_size > bytes.size()) continue;
    size_t p = sh.sh_offset;
    while (p + sizeof(Elf64_Nhdr) <= sh.sh_offset + sh.sh_size) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, bytes.data() + p, sizeof nh);
      size_t name = p + sizeof nh;
      size_t desc = name + ((nh.n_namesz + 3) & ~3u);
      if (nh.n_type == NT_GNU_BUILD_ID && std::strncmp(bytes.data() + name, "GNU", 3) == 0) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (size_t k = 0; k < 16; ++k) {
          unsigned char c = k < nh.n_descsz ? static_cast<unsigned char>(bytes[desc + k]) : 0;
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
        return hex;
      }
      p = desc + ((nh.n_descsz + 3) & ~3u);
    }
  }
  return {};
}

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

TEST(WFCrashReporterImageList, NamesExecutableAndPluginWithBuildIdsBasesAndEnds) {
  void* plugin = dlopen(WF_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  using LoadImages = int (*)(wf_binary_image_info*, uint32_t, void (*)(wf_binary_image_info), char*);
  auto load = reinterpret_cast<LoadImages>(dlsym(plugin, "wf_mach_load_binary_image"));
  ASSERT_NE(load, nullptr) << "the plug-in exports its image walk";
  void* exported = dlsym(plugin, "getStackTrace");
  ASSERT_NE(exported, nullptr) << "the plug-in exports getStackTrace";

  std::vector<wf_binary_image_info> records(512);
  ASSERT_EQ(load(records.data(), static_cast<uint32_t>(records.size()), nullptr, nullptr), 0);

  struct Expect {
    std::string name;
    std::string path;
    uintptr_t inside;
  } expected[] = {
      {selfPath().substr(selfPath().rfind('/') + 1), selfPath(), reinterpret_cast<uintptr_t>(&selfPath)},
      {"libWrenfallMac.so", realPath(WF_PLUGIN_PATH), reinterpret_cast<uintptr_t>(exported)},
  };
  EXPECT_EQ(records[0].name, expected[0].name) << "the program comes first";
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    const wf_binary_image_info* found = nullptr;
    for (const auto& r : records) {
      if (r.name != nullptr && e.name == r.name) found = &r;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(realPath(found->path), e.path);
    std::string fileId = buildIdOfFile(e.path);
    ASSERT_EQ(fileId.size(), 32u);
    EXPECT_EQ(std::string(found->uuid), fileId);
    EXPECT_STREQ(found->arch, "x86_64");
    EXPECT_LE(found->base, e.inside);
    EXPECT_LT(e.inside, found->base + found->size);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(found->base), "\177ELF", 4), 0);
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(e.inside), &info), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.dli_fbase), found->base);
  }
}

}  // namespace
