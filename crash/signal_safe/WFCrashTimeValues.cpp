#include "crash/signal_safe/WFCrashTimeValues.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/tessellite/TesselLiteRawLog.h"
#include "foundation/tessellite/TesselLiteWriter.h"

namespace {

// Encoded as key (4) | type (1) | length (4) | data, back to back.
constexpr size_t kHeader = 9;

// A sequence lock: the storer makes the count odd, rewrites the words and
// makes it even again; a reader copies the words and keeps the copy only
// when the count was even and unchanged across it. The shared words are
// touched only through relaxed atomics, so a read that races a store is a
// discarded copy, never undefined behaviour; the fences order the words
// against the count on weakly ordered processors.
uint64_t g_tableWords[kWFCrashTimeValuesCapacity / sizeof(uint64_t)];
uint64_t g_homeWords[PATH_MAX / sizeof(uint64_t)];
std::atomic<size_t> g_tableSize{0};
std::atomic<uint64_t> g_sequence{0};
std::atomic<bool> g_ready{false};
std::atomic<bool> g_storing{false};

// What the storer encodes before publishing (only the storer that holds
// g_storing uses them).
unsigned char g_staging[kWFCrashTimeValuesCapacity];
char g_stagingHome[PATH_MAX];

// The crash-time copy: only the thread that claimed the crash reads it.
unsigned char g_copy[kWFCrashTimeValuesCapacity];
char g_copyHome[PATH_MAX];
std::atomic<bool> g_copyBusy{false};

void publishWords(uint64_t* shared, const void* from, size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(from);
  for (size_t i = 0, at = 0; at < bytes; ++i, at += sizeof(uint64_t)) {
    uint64_t word = 0;
    ::memcpy(&word, p + at, bytes - at < sizeof word ? bytes - at : sizeof word);
    std::atomic_ref<uint64_t>(shared[i]).store(word, std::memory_order_relaxed);
  }
}

void copyWords(void* to, uint64_t* shared, size_t bytes) {
  unsigned char* p = static_cast<unsigned char*>(to);
  for (size_t i = 0, at = 0; at < bytes; ++i, at += sizeof(uint64_t)) {
    const uint64_t word = std::atomic_ref<uint64_t>(shared[i]).load(std::memory_order_relaxed);
    ::memcpy(p + at, &word, bytes - at < sizeof word ? bytes - at : sizeof word);
  }
}

constexpr int kReadAttempts = 1000;

bool startsLine(const char* p, const char* begin, const char* key, size_t keyLength) {
  return (p == begin || p[-1] == '\n') && ::strncmp(p, key, keyLength) == 0;
}

// "Key:   1234 kB" of a /proc text, in bytes.
bool kiloBytes(const char* text, const char* key, uint64_t* out) {
  const size_t n = ::strlen(key);
  for (const char* p = text; (p = ::strstr(p, key)) != nullptr; p += n) {
    if (!startsLine(p, text, key, n) || p[n] != ':') continue;
    const char* q = p + n + 1;
    while (*q == ' ' || *q == '\t') ++q;
    uint64_t v = 0;
    bool any = false;
    for (; *q >= '0' && *q <= '9'; ++q) {
      v = v * 10 + static_cast<uint64_t>(*q - '0');
      any = true;
    }
    if (!any) return false;
    *out = v * 1024;
    return true;
  }
  return false;
}

void copyText(char* out, size_t size, const char* text) {
  size_t n = ::strlen(text);
  if (n >= size) n = size - 1;
  ::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

void WFCrashTimeFreeMemory(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  static char meminfo[8192];
  int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t used = 0;
  ssize_t r;
  while (used < sizeof meminfo - 1 && (r = ::read(fd, meminfo + used, sizeof meminfo - 1 - used)) > 0) {
    used += static_cast<size_t>(r);
  }
  ::close(fd);
  meminfo[used] = '\0';
  uint64_t freeBytes = 0, inactive = 0;
  if (!kiloBytes(meminfo, "MemFree", &freeBytes) || !kiloBytes(meminfo, "Inactive", &inactive)) return;
  copyText(out, size, tessellite::RawNumber(freeBytes + inactive).c_str());
}

void WFCrashTimeDiskSpace(const char* path, int32_t key, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  struct statfs st;
  // The system call itself: the C library's statvfs may read the mount
  // table, which allocates.
  if (path == nullptr || path[0] == '\0' || ::syscall(SYS_statfs, path, &st) != 0) {
    copyText(out, size, "0");
    return;
  }
  const uint64_t unit = st.f_frsize != 0 ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
  uint64_t blocks = static_cast<uint64_t>(st.f_bfree);
  if (key == WFTesselLiteKeyTotalDisk) blocks = static_cast<uint64_t>(st.f_blocks);
  if (key == WFTesselLiteKeyAvailableDisk) blocks = static_cast<uint64_t>(st.f_bavail);
  copyText(out, size, tessellite::RawNumber(blocks * unit).c_str());
}

bool WFCrashTimeValuesStore(const WFCrashTimeValue* values, size_t count, const char* homeDirectory) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += kHeader + values[i].length;
  if (total > sizeof g_staging) return false;
  bool expected = false;
  while (!g_storing.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
    expected = false;
    ::sched_yield();
  }
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const WFCrashTimeValue& v = values[i];
    ::memcpy(g_staging + at, &v.key, 4);
    g_staging[at + 4] = v.type;
    ::memcpy(g_staging + at + 5, &v.length, 4);
    if (v.length > 0) ::memcpy(g_staging + at + kHeader, v.data, v.length);
    at += kHeader + v.length;
  }
  copyText(g_stagingHome, sizeof g_stagingHome, homeDirectory != nullptr ? homeDirectory : "");

  g_sequence.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  publishWords(g_tableWords, g_staging, at);
  publishWords(g_homeWords, g_stagingHome, ::strlen(g_stagingHome) + 1);
  g_tableSize.store(at, std::memory_order_relaxed);
  g_sequence.fetch_add(1, std::memory_order_release);
  g_ready.store(true, std::memory_order_release);
  g_storing.store(false, std::memory_order_release);
  return true;
}

bool WFCrashTimeValuesReady() { return g_ready.load(std::memory_order_acquire); }

bool WFCrashTimeValuesWrite(tessellite::TesselLiteWriter& writer) {
  if (!WFCrashTimeValuesReady() || g_copyBusy.exchange(true)) return false;
  size_t size = 0;
  bool consistent = false;
  // A store interrupted by this crash on its own thread never finishes: a
  // bounded number of looks, then the second stage writes the records.
  for (int attempt = 0; attempt < kReadAttempts && !consistent; ++attempt) {
    const uint64_t before = g_sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      ::sched_yield();
      continue;
    }
    size = g_tableSize.load(std::memory_order_relaxed);
    if (size > sizeof g_copy) size = 0;
    copyWords(g_copy, g_tableWords, size);
    copyWords(g_copyHome, g_homeWords, sizeof g_copyHome);
    std::atomic_thread_fence(std::memory_order_acquire);
    consistent = g_sequence.load(std::memory_order_relaxed) == before;
  }
  if (!consistent) {
    g_copyBusy.store(false);
    tessellite::rawLogError({" crash-time records were being changed, left to the crash routine"});
    return false;
  }
  g_copyHome[sizeof g_copyHome - 1] = '\0';
  char live[32];
  for (size_t at = 0; at + kHeader <= size;) {
    int32_t key;
    uint32_t length;
    ::memcpy(&key, g_copy + at, 4);
    const uint8_t type = g_copy[at + 4];
    ::memcpy(&length, g_copy + at + 5, 4);
    if (length > size - at - kHeader) break;
    const unsigned char* data = g_copy + at + kHeader;
    switch (key) {
      case WFTesselLiteKeyFreeMemory:
        WFCrashTimeFreeMemory(live, sizeof live);
        writer.write(key, type, static_cast<uint32_t>(::strlen(live)), live);
        break;
      case WFTesselLiteKeyFreeDisk:
      case WFTesselLiteKeyTotalDisk:
      case WFTesselLiteKeyAvailableDisk:
        WFCrashTimeDiskSpace(g_copyHome, key, live, sizeof live);
        writer.write(key, type, static_cast<uint32_t>(::strlen(live)), live);
        break;
      default:
        writer.write(key, type, length, data);
    }
    at += kHeader + length;
  }
  g_copyBusy.store(false);
  return true;
}

void WFCrashTimeValuesResetForTesting() {
  g_ready.store(false);
  g_tableSize.store(0);
}
