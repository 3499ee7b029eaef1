/*
 * Checks the platform's system queries against a second source where there is one: uname, the
 * cpuid instruction, /proc/cpuinfo, the clock or an address on the test's own stack. Figures with
 * no exact expected value are tested by relation instead, such as free space not exceeding total
 * space. The locale and time zone tests run tables of cases, each under a ScopedEnv that lasts for
 * one row. That changes the environment of the whole process, so these tests must not run beside
 * threads that read or write it.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_data_dir.h"
#include "platform/threads.h"
#include "tests/support/child_process.h"

namespace {

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // A value of nullopt means the variable must be absent, which is not the same as set but empty.
  // The old text is copied into a string before the change, because setenv or unsetenv may
  // invalidate the pointer getenv returned.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }
  // Restores only the names passed to the constructor; one that was absent before is removed again
  // rather than left empty.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SystemInfo, KernelVersion_MatchesUnameRelease) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  int major = 0, minor = 0, patch = 0;
  // Reads the leading numbers and stops at the first mismatch, so "6.8.0-45-generic" gives 6, 8
  // and 0. A part the release lacks keeps its initial 0.
  sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
  auto v = platform::operatingSystemVersion();
  EXPECT_EQ(v.major, major);
  EXPECT_EQ(v.minor, minor);
  EXPECT_EQ(v.patch, patch);
  // Unlike the three numbers above, this is the whole release text, suffix included.
  EXPECT_EQ(platform::sysctlString("kern.osversion").value_or(""), u.release);
  EXPECT_EQ(platform::sysctlString("hw.machine").value_or(""), u.machine);
  // An unknown name must give no value, which callers can tell apart from an empty one.
  EXPECT_FALSE(platform::sysctlString("kern.nosuchvalue").has_value());
}

// The processor's own brand comes first; a virtual machine's kernel may name
// the model otherwise in /proc/cpuinfo, so either is the right answer there.
TEST(SystemInfo, CpuBrand_IsTheProcessorsBrandOrTheModelTheKernelReports) {
  std::vector<std::string> accepted;
#if defined(__x86_64__) || defined(__i386__)
  // Three cpuid leaves of four 4-byte registers each: 12 values, or 48 bytes of text.
  unsigned int regs[12];
  // Asks for the highest extended leaf first, since the brand text occupies 0x80000002 to
  // 0x80000004 and a processor may stop short of them.
  bool haveCpuid = __get_cpuid_max(0x80000000u, nullptr) >= 0x80000004u;
  for (unsigned int i = 0; haveCpuid && i < 3; ++i) {
    haveCpuid = __get_cpuid(0x80000002u + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
  }
  if (haveCpuid) {
    // The text may fill all 48 bytes without a terminating zero, so the length is bounded by
    // strnlen.
    std::string brand(reinterpret_cast<const char*>(regs), strnlen(reinterpret_cast<const char*>(regs), 48));
    // Trims padding spaces at both ends: for "  ABC " first is 2 and last is 4, giving a length of
    // 3. An all-blank brand is not added.
    const size_t first = brand.find_first_not_of(' ');
    const size_t last = brand.find_last_not_of(' ');
    if (first != std::string::npos) accepted.push_back(brand.substr(first, last - first + 1));
  }
#endif
  FILE* f = fopen("/proc/cpuinfo", "r");
  ASSERT_NE(f, nullptr);
  char line[512];
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "model name", 10) == 0) {
      const char* colon = strchr(line, ':');
      // Skips the colon and the one space after it, so "model name : Foo" yields "Foo" once the
      // newline is stripped.
      std::string model = colon ? colon + 2 : "";
      while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
      if (!model.empty()) accepted.push_back(model);
      // The file repeats the entry for each logical processor; the first is enough.
      break;
    }
  }
  fclose(f);
  if (accepted.empty()) GTEST_SKIP() << "neither a processor brand nor a model name here";
  const std::optional<std::string> brand = platform::sysctlString("machdep.cpu.brand_string");
  ASSERT_TRUE(brand.has_value());
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), *brand), accepted.end()) << *brand;
}

TEST(SystemInfo, TaskMemory_FootprintGrowsWhenMemoryIsTouched) {
  auto before = platform::taskMemoryInfo();
  ASSERT_TRUE(before.has_value());
  // 64 shifted left by 20 is 67,108,864 bytes (64 MiB), large enough to stand out from the
  // process's other memory use.
  const size_t size = 64u << 20;
  char* block = static_cast<char*>(malloc(size));
  ASSERT_NE(block, nullptr);
  // Writing to the block is what makes the kernel back its pages with physical memory; malloc
  // alone may only reserve addresses.
  memset(block, 1, size);
  auto after = platform::taskMemoryInfo();
  ASSERT_TRUE(after.has_value());
  // Asks for half the block, 32 MiB, so that other memory given back between the two readings does
  // not fail the test.
  EXPECT_GE(after->physicalFootprint, before->physicalFootprint + size / 2);
  // Must be read before the free below, while the block still counts as resident.
  EXPECT_GE(platform::residentSize().value_or(0), size);
  free(block);

  EXPECT_LE(after->residentSize, after->virtualSize);
  EXPECT_LT(after->minAddress, after->maxAddress);
  // A local variable gives an address known to be in use, which must lie below the reported upper
  // limit.
  int onStack = 0;
  EXPECT_LT(reinterpret_cast<uintptr_t>(&onStack), after->maxAddress);
}

TEST(SystemInfo, MemoryRegions_AreOrderedAndCoverLiveData) {
  auto regions = platform::memoryRegions();
  ASSERT_FALSE(regions.empty());
  // A region's end is exclusive, so neighbours may touch (end equal to the next start) but not
  // overlap.
  for (size_t i = 1; i < regions.size(); ++i) EXPECT_LE(regions[i - 1].end, regions[i].start);
  int onStack = 0;
  auto addr = reinterpret_cast<uint64_t>(&onStack);
  bool covered = false;
  for (const auto& r : regions) covered |= r.start <= addr && addr < r.end;
  EXPECT_TRUE(covered);
}

TEST(SystemInfo, HostAndDiskFigures) {
  EXPECT_GT(platform::physicalMemory(), 0u);
  auto host = platform::hostMemoryStatistics();
  ASSERT_TRUE(host.has_value());
  EXPECT_GT(host->pageSize, 0u);
  EXPECT_LE(host->freeBytes, platform::physicalMemory());

  // While this object lives the home directory is expected to be its folder, which the last check
  // of this test relies on.
  platform::testing::TempDataDir dir;
  auto disk = platform::volumeSpace(dir.path());
  ASSERT_TRUE(disk.has_value());
  EXPECT_GT(disk->totalBytes, 0u);
  EXPECT_LE(disk->freeBytes, disk->totalBytes);
  // Available space can be smaller than free space, because a file system may reserve blocks for
  // privileged users.
  EXPECT_LE(disk->availableBytes, disk->freeBytes);
  EXPECT_FALSE(platform::volumeSpace(dir.path() + "/missing").has_value());
  EXPECT_FALSE(platform::volumeSpace("").has_value());
  EXPECT_EQ(platform::homeDirectory(), dir.path());
}

TEST(SystemInfo, BootTime_IsInThePastAndStable) {
  // Read twice because a boot time worked out as the clock minus the uptime could differ by a
  // second between calls through rounding.
  int64_t a = platform::bootTimeSeconds();
  int64_t b = platform::bootTimeSeconds();
  EXPECT_GT(a, 0);
  EXPECT_LE(a, static_cast<int64_t>(time(nullptr)));
  EXPECT_EQ(a, b);
}

TEST(SystemInfo, Traced_TrueOnlyUnderATracer) {
  // Holds only when the test program itself is not run under a debugger or another tracer.
  EXPECT_FALSE(platform::isBeingTraced());
  // A child that asks to be traced by us sees a tracer.
  const int status = wftest::runForked([] {
    // The child reports through its exit code: 0 when the tracer was seen, 1 when it was not, 2
    // when ptrace was refused. The parent turns 2 into a skip.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 2;
    return platform::isBeingTraced() ? 0 : 1;
  });
  // False when a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each row sets or removes all four variables, so nothing from the caller's environment leaks in.
// The rows pin these rules: LC_ALL beats LC_MESSAGES and LANG, the encoding and modifier are
// dropped, and C maps to en_US_POSIX. In a LANGUAGE list, empty and repeated entries vanish while
// order is kept: "pt_BR:pt::en:pt_BR" gives pt-BR, pt, en.
TEST(SystemInfo, Locale_FromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string identifier;
    std::string country;
    std::vector<std::string> languages;
  } cases[] = {
      {"lang", {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "de_DE.UTF-8"}, {"LANGUAGE", std::nullopt}},
       "de_DE", "DE", {"de-DE"}},
      {"lc_all wins", {{"LC_ALL", "fr_CA.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE.UTF-8"}, {"LANGUAGE", std::nullopt}},
       "fr_CA", "CA", {"fr-CA"}},
      {"modifier", {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "sr_RS@latin"}, {"LANGUAGE", std::nullopt}},
       "sr_RS", "RS", {"sr-RS"}},
      {"posix", {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "C.UTF-8"}, {"LANGUAGE", std::nullopt}},
       "en_US_POSIX", "US", {"en"}},
      {"no region", {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "eo"}, {"LANGUAGE", std::nullopt}},
       "eo", "", {"eo"}},
      {"language list", {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", "pt_BR:pt::en:pt_BR"}},
       "pt_BR", "BR", {"pt-BR", "pt", "en"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    EXPECT_EQ(platform::currentLocaleIdentifier(), c.identifier);
    EXPECT_EQ(platform::localeCountryCode(), c.country);
    EXPECT_EQ(platform::preferredLanguages(), c.languages);
  }
}

// The same zone may be written with a leading colon or as a full zoneinfo path; both must be
// reduced to the plain zone name.
TEST(SystemInfo, TimeZone_FromTZ) {
  struct Case {
    const char* tz;
    const char* expected;
  } cases[] = {{":Europe/Berlin", "Europe/Berlin"},
               {"Asia/Tokyo", "Asia/Tokyo"},
               {"/usr/share/zoneinfo/America/New_York", "America/New_York"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"TZ", c.tz}});
    EXPECT_EQ(platform::systemTimeZoneName(), c.expected);
  }
  // Without TZ the answer depends on the machine, so the test can only require that some name
  // comes back.
  ScopedEnv none(std::map<std::string, std::optional<std::string>>{{"TZ", std::nullopt}});
  EXPECT_FALSE(platform::systemTimeZoneName().empty());
}

}  // namespace
