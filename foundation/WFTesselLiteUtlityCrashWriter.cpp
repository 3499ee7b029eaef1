// The part of the crash-record file that the first stage of the crash path
// runs before anything is allowed to allocate or lock: making the one writer
// of the process in static storage and naming its file. The signal-safety
// test of crash/signal_safe checks this unit's calls together with the
// first stage's, so it includes nothing that allocates.
#include <string.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/WFTesselLiteUtlityWriterState.h"

namespace wf_tessel_state {

// The writer lives in static storage so that making it at crash time needs
// no allocation.
alignas(tessellite::TesselLiteWriter) unsigned char g_writerStorage[sizeof(tessellite::TesselLiteWriter)];
tessellite::TesselLiteWriter* g_writer = nullptr;
std::atomic<int> g_writerState{kNoWriter};
char g_openPath[PATH_MAX];
std::atomic<bool> g_hasOpenPath{false};
std::atomic<bool> g_finished{false};
char g_folder[PATH_MAX];
std::atomic<bool> g_folderKnown{false};
alignas(tessellite::TesselLiteWriter) unsigned char g_preparedStorage[sizeof(tessellite::TesselLiteWriter)];
std::atomic<tessellite::TesselLiteWriter*> g_prepared{nullptr};
std::atomic<int> g_preparedBy{0};
std::atomic<bool> g_offsetKnown{false};
std::atomic<long> g_utcOffset{0};

}  // namespace wf_tessel_state

namespace {

using namespace wf_tessel_state;

constexpr const char kNamePrefix[] = "Crash-";
constexpr const char kNameSuffix[] = ".tessel";

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the
// C library's time-zone lock.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// Appends `value` with at least `width` digits; false when out of room.
bool appendNumber(char*& p, char* end, int64_t value, int width) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  if (negative) digits[n++] = '-';
  if (end - p < n) return false;
  while (n > 0) *p++ = digits[--n];
  return true;
}

bool appendText(char*& p, char* end, const char* s) {
  size_t len = ::strlen(s);
  if (static_cast<size_t>(end - p) < len) return false;
  ::memcpy(p, s, len);
  p += len;
  return true;
}

}  // namespace

void wf_tessel_state::formatFileName(int64_t ms, long utcOffset, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int64_t millis = ms - secs * 1000;
  int64_t local = secs + utcOffset;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t inDay = local - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, &year, &month, &day);

  char* p = out;
  char* end = out + size - 1;
  bool ok = appendText(p, end, kNamePrefix) && appendNumber(p, end, year, 4) && appendText(p, end, "-") &&
            appendNumber(p, end, month, 2) && appendText(p, end, "-") && appendNumber(p, end, day, 2) &&
            appendText(p, end, "-") && appendNumber(p, end, inDay / 3600, 2) && appendText(p, end, "-") &&
            appendNumber(p, end, inDay / 60 % 60, 2) && appendText(p, end, "-") &&
            appendNumber(p, end, inDay % 60, 2) && appendText(p, end, "-") && appendNumber(p, end, millis, 3) &&
            appendText(p, end, kNameSuffix);
  *(ok ? p : out) = '\0';
}

namespace {

// Names tried, one millisecond apart, before the crash goes without records.
constexpr int kNameAttempts = 16;

// The folder's path to the file named for `ms`; false if it does not fit.
// Without prepare the offset reads 0: the name is then in UTC rather than
// asking the C library's time-zone code, which locks.
bool crashFilePath(int64_t ms, char* path, size_t size) {
  char name[64];
  formatFileName(ms, g_utcOffset.load(), name, sizeof name);
  char* p = path;
  char* end = path + size - 1;
  bool fits = name[0] != '\0' && appendText(p, end, g_folder) && appendText(p, end, "/") && appendText(p, end, name);
  *p = '\0';
  return fits;
}

}  // namespace

tessellite::TesselLiteWriter* WFTesselLiteUtlity::crashTimeWriter() {
  int state = g_writerState.load(std::memory_order_acquire);
  if (state == kNoWriter) {
    int expected = kNoWriter;
    if (!g_folderKnown.load(std::memory_order_acquire)) return nullptr;
    if (g_writerState.compare_exchange_strong(expected, kMaking, std::memory_order_acq_rel)) {
      int result = kRefused;
      struct stat st;
      char path[PATH_MAX];
      tessellite::TesselLiteWriter* prepared = g_prepared.exchange(nullptr, std::memory_order_acq_rel);
      if (prepared != nullptr && g_preparedBy.load() != ::getpid()) {
        prepared->close();
        prepared = nullptr;
      }
      if (::stat(g_folder, &st) == 0 && S_ISDIR(st.st_mode)) {
        const int64_t stamp = tessellite::tessellite_timestamp();
        // A name is taken when another process of the game crashed in the
        // same millisecond: the next milliseconds' names are tried, so that
        // neither loses its records.
        for (int attempt = 0; attempt < kNameAttempts && result != kMade; ++attempt) {
          if (!crashFilePath(stamp + attempt, path, sizeof path)) break;
          // The file made ahead only needs its name: creating one now costs
          // a flush of the new file's header, milliseconds on a journalling
          // disk.
          if (prepared != nullptr && prepared->openAs(path)) {
            g_writer = prepared;
            prepared = nullptr;
          } else {
            // A taken name or an unusable file made ahead: new files from here.
            if (prepared != nullptr) prepared->close();
            prepared = nullptr;
            auto* made = new (g_writerStorage) tessellite::TesselLiteWriter(path, false);
            if (!*made) {
              made->~TesselLiteWriter();
              continue;
            }
            g_writer = made;
          }
          ::memcpy(g_openPath, path, ::strlen(path) + 1);
          g_hasOpenPath.store(true, std::memory_order_release);
          result = kMade;
        }
      }
      if (prepared != nullptr) prepared->close();
      g_writerState.store(result, std::memory_order_release);
      return result == kMade ? g_writer : nullptr;
    }
    state = expected;
  }
  // Another thread (a second crashing thread) is making it: wait a bounded
  // while, as a crash inside the making must not hang this one.
  for (int i = 0; state == kMaking && i < 100000; ++i) {
    ::sched_yield();
    state = g_writerState.load(std::memory_order_acquire);
  }
  return state == kMade ? g_writer : nullptr;
}
