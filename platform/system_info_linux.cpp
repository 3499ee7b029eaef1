/*
 * Turns kernel text files, system calls and environment variables into typed values; apart from
 * the address-space bounds, which are worked out once per process, nothing is kept between calls.
 * The file-based queries load the text into a local string, pick out a line and convert it. The
 * parsing helpers return views into that string, so it has to outlive them. What cannot be read
 * becomes an empty optional, 0, false or an empty string, while the locale identifier, the
 * language list and the time zone end in a fixed default. The locale identifier, its region and
 * the languages all draw on the same stripped environment value.
 */
#include "platform/system_info.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/threads.h"

namespace platform {
namespace {

// Reads a whole /proc or /sys file. Such files report size 0, so read until
// EOF; `limit` bounds what we keep.
bool readSmallFile(const char* path, std::string* out, size_t limit = 1 << 20) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only after a successful open, so a failed open leaves the caller's string as it was. A
  // read error further on can leave partial text behind, so the result must be checked before the
  // text is used.
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Tested after a whole chunk is appended, so the limit is a stopping mark and not an exact
    // size: with a limit of 256, one read may still keep up to 4096 bytes.
    if (out->size() >= limit) break;
  }
  close(fd);
  return true;
}

// Returns a view into the caller's characters, nothing is copied. The casts matter because
// std::isspace is undefined for negative char values, which bytes above 127 can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value of "Key:" in a "Key:  value" text such as /proc/self/status.
std::optional<std::string_view> fieldOf(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    // The colon must follow the key directly, so "Inactive" does not match the "Inactive(anon):"
    // line of /proc/meminfo. The size test comes first to keep line[key.size()] in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return trim(line.substr(key.size() + 1));
    }
    pos = eol + 1;
  }
  return std::nullopt;
}

// "1234 kB" -> bytes.
std::optional<uint64_t> kiloBytesField(std::string_view text, std::string_view key) {
  auto v = fieldOf(text, key);
  if (!v) return std::nullopt;
  uint64_t n = 0;
  bool any = false;
  // Stops at the first character that is no digit, which drops the unit: "1234 kB" gives 1234,
  // returned as 1234 * 1024 = 1263616. A value with no leading digit gives nullopt and not 0.
  for (char c : *v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return n * 1024;
}

uint64_t pageSize() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

// Selects by number: 0 is the release, 1 the machine name, anything else the version text. The
// result is a copy, since the buffer lives only as long as this call.
std::string unameField(int which) {
  struct utsname u;
  if (uname(&u) != 0) return {};
  switch (which) {
    case 0: return u.release;
    case 1: return u.machine;
    default: return u.version;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The processor's own brand string (CPUID leaves 0x80000002-4), the value the
// "machdep.cpu.brand_string" name stands for; no file to generate.
std::optional<std::string> cpuBrandFromCpuid() {
  unsigned int maxLeaf = __get_cpuid_max(0x80000000u, nullptr);
  // All three leaves must exist, so the highest one is checked before any is read.
  if (maxLeaf < 0x80000004u) return std::nullopt;
  // Three leaves of four 4-byte registers make 48 bytes of text in register order; the extra byte
  // in the array below guarantees a terminator even when all 48 are used.
  unsigned int regs[12];
  for (unsigned int i = 0; i < 3; ++i) {
    if (!__get_cpuid(0x80000002u + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3])) {
      return std::nullopt;
    }
  }
  char brand[49];
  std::memcpy(brand, regs, 48);
  brand[48] = 0;
  std::string_view v = trim(brand);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}
#endif

std::optional<std::string> cpuBrandFromCpuinfo() {
#if defined(__x86_64__) || defined(__i386__)
  if (auto b = cpuBrandFromCpuid()) return b;
#endif
  std::string text;
  // The kernel writes the file one processor at a time as it is read: the
  // first processor's block (the first few KiB) usually names the model.
  for (size_t limit : {size_t{4096}, size_t{64 * 1024}}) {
    if (!readSmallFile("/proc/cpuinfo", &text, limit)) return std::nullopt;
    size_t pos = text.find("model name");
    // A model name counts only when its line end was read too; otherwise the 4 KiB cut could
    // shorten it. The second pass reads again from the start of the file, up to about 64 KiB.
    if (pos != std::string::npos && text.find('\n', pos) != std::string::npos) break;
  }
  // The keys are the outer loop, so an earlier key wins wherever its line stands: "Hardware" is
  // tried only when no non-empty "model name" line was found.
  for (std::string_view key : {"model name", "Hardware", "Model", "cpu model"}) {
    size_t pos = 0;
    std::string_view t(text);
    while (pos < t.size()) {
      size_t eol = t.find('\n', pos);
      if (eol == std::string_view::npos) eol = t.size();
      std::string_view line = t.substr(pos, eol - pos);
      size_t colon = line.find(':');
      // The text before the colon is padded with tabs, so it is trimmed and then compared as a
      // whole; a mere prefix match does not count.
      if (colon != std::string_view::npos && trim(line.substr(0, colon)) == key) {
        auto v = trim(line.substr(colon + 1));
        if (!v.empty()) return std::string(v);
      }
      pos = eol + 1;
    }
  }
  return std::nullopt;
}

// "en_US.UTF-8@euro" -> "en_US"; the POSIX locale -> "".
std::string localeBase(std::string_view v) {
  size_t cut = v.find_first_of(".@");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  if (v.empty() || v == "C" || v == "POSIX") return {};
  return std::string(v);
}

std::string localeFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // The first variable that is set and not empty decides, even if it names the POSIX locale:
    // LC_ALL=C with LANG=de_DE.UTF-8 gives "", and LANG is not consulted.
    if (v && *v) return localeBase(v);
  }
  return {};
}

}  // namespace

OperatingSystemVersion operatingSystemVersion() {
  OperatingSystemVersion v;
  std::string rel = unameField(0);
  int* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t i = 0;
  // Parses up to three dot-separated numbers and stops at the first thing that does not fit,
  // leaving the remaining parts 0. "6.1.0-18-amd64" gives 6, 1, 0 and ends at the '-'; "6.1-rc2"
  // gives 6, 1, 0 as well.
  for (int idx = 0; idx < 3; ++idx) {
    if (i >= rel.size() || !std::isdigit(static_cast<unsigned char>(rel[i]))) break;
    long n = 0;
    while (i < rel.size() && std::isdigit(static_cast<unsigned char>(rel[i]))) {
      // Keeps n within int for the cast below: the largest n let through is 214748363, which grows
      // to at most 2147483639. Further digits are skipped but still consumed, so the parse reaches
      // the next dot.
      if (n < INT_MAX / 10) n = n * 10 + (rel[i] - '0');
      ++i;
    }
    *parts[idx] = static_cast<int>(n);
    if (i >= rel.size() || rel[i] != '.') break;
    ++i;
  }
  return v;
}

std::optional<std::string> sysctlString(const std::string& name) {
  std::string v;
  if (name == "kern.osversion") {
    v = unameField(0);
  } else if (name == "hw.machine") {
    v = unameField(1);
  } else if (name == "machdep.cpu.brand_string") {
    return cpuBrandFromCpuinfo();
  } else {
    return std::nullopt;
  }
  if (v.empty()) return std::nullopt;
  return v;
}

std::string operatingSystemName() {
  std::string text;
  if (!readSmallFile("/etc/os-release", &text, 64 * 1024) &&
      !readSmallFile("/usr/lib/os-release", &text, 64 * 1024)) {
    return {};
  }
  std::string_view t(text);
  size_t pos = 0;
  while (pos < t.size()) {
    size_t eol = t.find('\n', pos);
    if (eol == std::string_view::npos) eol = t.size();
    std::string_view line = t.substr(pos, eol - pos);
    if (line.substr(0, 12) == "PRETTY_NAME=") {
      std::string_view v = trim(line.substr(12));
      // The length test keeps a lone quote character from counting as both the opening and the
      // closing one.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return std::string(v);
    }
    pos = eol + 1;
  }
  return {};
}

uint64_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return 0;
  return static_cast<uint64_t>(pages) * pageSize();
}

std::optional<HostMemoryStatistics> hostMemoryStatistics() {
  std::string text;
  if (!readSmallFile("/proc/meminfo", &text)) return std::nullopt;
  auto freeB = kiloBytesField(text, "MemFree");
  auto inactive = kiloBytesField(text, "Inactive");
  if (!freeB || !inactive) return std::nullopt;
  HostMemoryStatistics s;
  s.pageSize = pageSize();
  s.freeBytes = *freeB;
  s.inactiveBytes = *inactive;
  return s;
}

std::optional<TaskMemoryInfo> taskMemoryInfo() {
  std::string text;
  if (!readSmallFile("/proc/self/status", &text)) return std::nullopt;
  auto vmSize = kiloBytesField(text, "VmSize");
  auto rss = kiloBytesField(text, "VmRSS");
  auto anon = kiloBytesField(text, "RssAnon");
  if (!vmSize || !rss || !anon) return std::nullopt;
  TaskMemoryInfo m;
  m.virtualSize = *vmSize;
  m.residentSize = *rss;
  // VmSwap may be absent and then counts as 0, unlike the three fields above, without which there
  // is no result.
  m.physicalFootprint = *anon + kiloBytesField(text, "VmSwap").value_or(0);

  // The address-space bounds never change during a run.
  static const std::pair<uint64_t, uint64_t> bounds = [] {
    uint64_t minAddr = pageSize();
    std::string v;
    if (readSmallFile("/proc/sys/vm/mmap_min_addr", &v)) {
      // Text that is no number parses as 0, and like a real 0 it leaves the page size as the lower
      // bound.
      uint64_t n = std::strtoull(v.c_str(), nullptr, 10);
      if (n > 0) minAddr = n;
    }
    // The top of the user address space is not published; it is the power of
    // two just above the highest user mapping (the main stack sits there).
    uint64_t highest = 0;
    for (const auto& r : memoryRegions()) {
      // Skips mappings above 2^56, such as the x86-64 vsyscall page near the top of the 64-bit
      // range, which would otherwise push the result far too high.
      if (r.end <= (uint64_t{1} << 56)) highest = std::max(highest, r.end);
    }
    // Doubles from 4 GiB until the highest mapping fits: a stack ending near 0x7ffd00000000 gives
    // 2^47, and on x86-64 with 4096-byte pages the result is then 0x7ffffffff000.
    uint64_t top = uint64_t{1} << 32;
    while (top < highest && top < (uint64_t{1} << 56)) top <<= 1;
#if defined(__x86_64__)
    // x86-64 keeps the last page below the boundary unmapped.
    top -= pageSize();
#endif
    return std::make_pair(minAddr, top);
  }();
  m.minAddress = bounds.first;
  m.maxAddress = bounds.second;
  return m;
}

std::optional<uint64_t> residentSize() {
  std::string text;
  if (!readSmallFile("/proc/self/statm", &text, 256)) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  // The first two numbers of statm are total and resident size, both counted in pages, hence the
  // multiplication below.
  if (std::sscanf(text.c_str(), "%llu %llu", &size, &resident) != 2) return std::nullopt;
  return static_cast<uint64_t>(resident) * pageSize();
}

std::optional<TaskEventCounters> taskEventCounters() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  TaskEventCounters c;
  c.faults = static_cast<uint64_t>(ru.ru_minflt) + static_cast<uint64_t>(ru.ru_majflt);
  c.pageins = static_cast<uint64_t>(ru.ru_majflt);
  return c;
}

std::optional<TaskTimes> taskTimes() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  // Only the whole seconds are taken: 1.9 s of user time is reported as 1.
  return TaskTimes{static_cast<uint64_t>(ru.ru_utime.tv_sec),
                   static_cast<uint64_t>(ru.ru_stime.tv_sec)};
}

std::optional<VolumeSpace> volumeSpace(const std::string& path) {
  struct statvfs st;
  if (path.empty() || statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // statvfs counts blocks in fragment units, so f_frsize is the factor; f_bsize stands in only
  // when that is 0.
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  VolumeSpace v;
  v.totalBytes = static_cast<uint64_t>(st.f_blocks) * unit;
  v.freeBytes = static_cast<uint64_t>(st.f_bfree) * unit;
  v.availableBytes = static_cast<uint64_t>(st.f_bavail) * unit;
  return v;
}

std::string homeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // The entry's strings live in buf, so the directory is copied into the returned string before
  // buf goes away.
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return {};
}

int64_t bootTimeSeconds() {
  std::string text;
  if (readSmallFile("/proc/stat", &text)) {
    // The leading newline ties the match to the start of a line; the 7 added below is the length
    // of this search text.
    size_t pos = text.find("\nbtime ");
    if (pos != std::string::npos) {
      long long v = std::strtoll(text.c_str() + pos + 7, nullptr, 10);
      if (v > 0) return v;
    }
  }
  struct timespec now, up;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || clock_gettime(CLOCK_BOOTTIME, &up) != 0) return 0;
  // Fallback when btime is missing: the wall clock minus the time since boot, suspended time
  // included. 1700000100.5 - 100.25 gives 1700000000.
  double boot = (now.tv_sec + now.tv_nsec / 1e9) - (up.tv_sec + up.tv_nsec / 1e9);
  return boot > 0 ? static_cast<int64_t>(boot) : 0;
}

std::optional<uint64_t> processStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string text;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!readSmallFile(path.c_str(), &text, 4096)) return std::nullopt;
  // The name (field 2) may hold blanks and parentheses: count the fields
  // from the last ')' on, where field 3 starts.
  size_t at = text.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  // Counting starts at 2, the name just passed, so the first word after the ')' becomes field 3
  // and the start time is reached at 22.
  int field = 2;
  const char* p = text.c_str() + at + 1;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    ++field;
    if (field == 22) {
      char* end = nullptr;
      errno = 0;
      unsigned long long v = std::strtoull(p, &end, 10);
      // Accepts only a complete number: no digits, a value out of range (errno) or trailing
      // characters other than a separator give nullopt.
      if (end == p || errno != 0 || (*end != ' ' && *end != '\0' && *end != '\n')) return std::nullopt;
      return static_cast<uint64_t>(v);
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  return std::nullopt;
}

std::string bootId() {
  std::string text;
  if (!readSmallFile("/proc/sys/kernel/random/boot_id", &text, 256)) return std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool isBeingTraced() {
  std::string text;
  if (!readSmallFile("/proc/self/status", &text)) return false;
  auto v = fieldOf(text, "TracerPid");
  // The field holds the tracer's pid, 0 when there is none. An unreadable file or a missing field
  // counts as not traced.
  return v && !v->empty() && *v != "0";
}

std::string currentLocaleIdentifier() {
  std::string base = localeFromEnvironment();
  return base.empty() ? "en_US_POSIX" : base;
}

std::string localeCountryCode() {
  std::string id = currentLocaleIdentifier();
  size_t us = id.find('_');
  if (us == std::string::npos) return {};
  std::string region = id.substr(us + 1);
  // Cuts off a further part, so the default "en_US_POSIX" yields "US" and not "US_POSIX".
  size_t next = region.find('_');
  if (next != std::string::npos) region = region.substr(0, next);
  return region;
}

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view item) {
    std::string tag = localeBase(item);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    if (tag.empty()) return;
    // Keeps the first occurrence, so the order of preference stands: LANGUAGE="de_DE:en:de_DE"
    // gives "de-DE", "en".
    for (const auto& existing : out) {
      if (existing == tag) return;
    }
    out.push_back(tag);
  };
  if (const char* lang = std::getenv("LANGUAGE"); lang && *lang) {
    std::string_view list(lang);
    size_t pos = 0;
    // With <= the last item is handled like the others; pos then becomes size + 1 and ends the
    // loop. Empty items reach add, which drops them.
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      if (colon == std::string_view::npos) colon = list.size();
      add(list.substr(pos, colon - pos));
      pos = colon + 1;
    }
  }
  // Tests the list and not the variable, so a LANGUAGE holding only "C" or empty items also falls
  // back to the locale.
  if (out.empty()) add(localeFromEnvironment());
  if (out.empty()) out.push_back("en");
  return out;
}

std::string systemTimeZoneName() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string v = tz[0] == ':' ? tz + 1 : tz;
    const std::string zoneinfo = "zoneinfo/";
    // Reduces a path to the zone name: ":/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
    // A value without that directory, such as "CET-1CEST", is returned as it is.
    if (size_t pos = v.rfind(zoneinfo); pos != std::string::npos) v = v.substr(pos + zoneinfo.size());
    if (!v.empty()) return v;
  }
  std::string text;
  if (readSmallFile("/etc/timezone", &text, 256)) {
    auto v = trim(text);
    if (!v.empty()) return std::string(v);
  }
  char buf[PATH_MAX];
  ssize_t n = readlink("/etc/localtime", buf, sizeof(buf) - 1);
  if (n > 0) {
    // readlink does not terminate the text, so the string is built from the returned length.
    std::string target(buf, static_cast<size_t>(n));
    const std::string zoneinfo = "zoneinfo/";
    if (size_t pos = target.rfind(zoneinfo); pos != std::string::npos) {
      std::string v = target.substr(pos + zoneinfo.size());
      if (!v.empty()) return v;
    }
  }
  return "UTC";
}

}  // namespace platform
