#include "foundation/WFTesselLiteUtlity.h"

#include <limits.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>

#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace {

constexpr const char kFolderSuffix[] = "/com.wrenfall.wrenfall/mmap/tessellite/v2/crash";
constexpr const char kNamePrefix[] = "Crash-";
constexpr const char kNameSuffix[] = ".tessel";

enum WriterState : int { kNoWriter = 0, kMaking = 1, kMade = 2, kRefused = 3 };

std::atomic<WFTesselLiteUtlity::ConfigSource> g_configSource{nullptr};

// The writer lives in static storage so that making it at crash time needs
// no allocation.
alignas(tessellite::TesselLiteWriter) unsigned char g_writerStorage[sizeof(tessellite::TesselLiteWriter)];
tessellite::TesselLiteWriter* g_writer = nullptr;
std::atomic<int> g_writerState{kNoWriter};
char g_openPath[PATH_MAX];
std::atomic<bool> g_hasOpenPath{false};
std::atomic<bool> g_finished{false};

// Computed once; a reset for tests leaks the old text on purpose (a reader
// may still hold a reference to it).
std::atomic<const std::string*> g_rootDir{nullptr};
std::mutex& rootDirLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::atomic<bool> g_offsetKnown{false};
std::atomic<long> g_utcOffset{0};

long localOffsetAt(time_t t) {
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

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

bool endsWith(const std::string& s, const char* suffix) {
  size_t n = ::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

template <class F>
void withWriter(F&& f) {
  tessellite::TesselLiteWriter* w = WFTesselLiteUtlity::shareTesselLiteWriter();
  if (w == nullptr || !*w) return;
  f(*w);
}

void writeText(tessellite::TesselLiteWriter& w, int32_t key, const std::optional<std::string>& text) {
  if (text) {
    w.write(key, *text);
  } else {
    w.write(key, static_cast<const char*>(nullptr));
  }
}

}  // namespace

void WFTesselLiteUtlity::setConfigSource(ConfigSource source) { g_configSource.store(source); }

bool WFTesselLiteUtlity::mmapEnabled() {
  ConfigSource source = g_configSource.load();
  if (source == nullptr) return false;
  std::shared_ptr<WFSDKConfig> config = source();
  return config && config->mmapEnabled();
}

bool WFTesselLiteUtlity::symbolicateInProcessEnabled() {
  ConfigSource source = g_configSource.load();
  std::shared_ptr<WFSDKConfig> config = source != nullptr ? source() : nullptr;
  return config && config->symbolicateInProcessEnable();
}

bool WFTesselLiteUtlity::consoleLogEnabled() {
  ConfigSource source = g_configSource.load();
  std::shared_ptr<WFSDKConfig> config = source != nullptr ? source() : nullptr;
  return config && config->consolelogEnable();
}

void WFTesselLiteUtlity::prepare() {
  rootDir();
  g_utcOffset.store(localOffsetAt(::time(nullptr)));
  g_offsetKnown.store(true);
}

const std::string& WFTesselLiteUtlity::rootDir() {
  if (const std::string* dir = g_rootDir.load(std::memory_order_acquire)) return *dir;
  std::lock_guard<std::mutex> g(rootDirLock());
  if (const std::string* dir = g_rootDir.load(std::memory_order_acquire)) return *dir;
  auto* dir = new std::string(platform::applicationSupportDirectory() + kFolderSuffix);
  std::error_code ec;
  if (!std::filesystem::is_directory(*dir, ec)) {
    ec.clear();
    std::filesystem::create_directories(*dir, ec);
    if (ec || !std::filesystem::is_directory(*dir)) {
      WFConstants::logError(" createDirectoryAtPath: " + *dir + " error, " +
                            (ec ? ec.message() : std::string("not a folder")));
    }
  }
  g_rootDir.store(dir, std::memory_order_release);
  return *dir;
}

void WFTesselLiteUtlity::fileNameForTime(int64_t ms, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int64_t millis = ms - secs * 1000;
  long offset = g_offsetKnown.load() ? g_utcOffset.load() : localOffsetAt(static_cast<time_t>(secs));
  int64_t local = secs + offset;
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

tessellite::TesselLiteWriter* WFTesselLiteUtlity::openWriter() {
  int state = g_writerState.load(std::memory_order_acquire);
  if (state == kNoWriter) {
    int expected = kNoWriter;
    if (g_writerState.compare_exchange_strong(expected, kMaking, std::memory_order_acq_rel)) {
      int result = kRefused;
      const std::string& dir = rootDir();
      struct stat st;
      char path[PATH_MAX];
      char name[64];
      fileNameForTime(tessellite::tessellite_timestamp(), name, sizeof name);
      char* p = path;
      char* end = path + sizeof path - 1;
      bool fits = name[0] != '\0' && appendText(p, end, dir.c_str()) && appendText(p, end, "/") &&
                  appendText(p, end, name);
      *p = '\0';
      if (fits && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        g_writer = new (g_writerStorage) tessellite::TesselLiteWriter(path, false);
        // Only a file this process created is its own: a taken name must not
        // make it hide or remove another process's file.
        if (*g_writer) {
          ::memcpy(g_openPath, path, static_cast<size_t>(p - path) + 1);
          g_hasOpenPath.store(true, std::memory_order_release);
        }
        result = kMade;
      }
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

tessellite::TesselLiteWriter* WFTesselLiteUtlity::shareTesselLiteWriter() {
  if (!mmapEnabled()) return nullptr;
  return openWriter();
}

void WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo(const char* info) {
  withWriter([&](tessellite::TesselLiteWriter& w) {
    w.write(WFTesselLiteKeyHandlerInfo, info);
    w.sync();
  });
}

void WFTesselLiteUtlity::writeCrashType(const std::optional<std::string>& crashCategory) {
  withWriter([&](tessellite::TesselLiteWriter& w) { writeText(w, WFTesselLiteKeyCrashCategory, crashCategory); });
}

void WFTesselLiteUtlity::writeCrashTime(double crashedTime) {
  withWriter([&](tessellite::TesselLiteWriter& w) {
    w.write(WFTesselLiteKeyCrashTime, crashedTime);
    w.sync();
  });
}

void WFTesselLiteUtlity::writeExpName(const std::optional<std::string>& crashName) {
  withWriter([&](tessellite::TesselLiteWriter& w) { writeText(w, WFTesselLiteKeyCrashName, crashName); });
}

void WFTesselLiteUtlity::writeExpMessage(const std::optional<std::string>& crashReason) {
  withWriter([&](tessellite::TesselLiteWriter& w) {
    writeText(w, WFTesselLiteKeyCrashReason, crashReason);
    w.sync();
  });
}

void WFTesselLiteUtlity::writeExpAddr(const std::optional<std::string>& faultAddress) {
  withWriter([&](tessellite::TesselLiteWriter& w) { writeText(w, WFTesselLiteKeyFaultAddress, faultAddress); });
}

void WFTesselLiteUtlity::close() {
  if (!mmapEnabled()) return;
  if (g_writerState.load(std::memory_order_acquire) == kMade) g_writer->close();
}

bool WFTesselLiteUtlity::isCrashHandlFinshed() { return mmapEnabled() && g_finished.load(); }

void WFTesselLiteUtlity::setCrashHandlFinshed(bool finished) {
  if (mmapEnabled()) g_finished.store(finished);
}

std::optional<std::string> WFTesselLiteUtlity::mmapFileLeatestOpenPath() {
  if (!g_hasOpenPath.load(std::memory_order_acquire)) return std::nullopt;
  return std::string(g_openPath);
}

std::optional<std::vector<std::string>> WFTesselLiteUtlity::paths() {
  try {
    namespace fs = std::filesystem;
    const std::string& dir = rootDir();
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
    std::set<std::string> found;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) return std::nullopt;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      std::string relative = it->path().lexically_relative(dir).string();
      if (!startsWith(relative, kNamePrefix) || !endsWith(relative, kNameSuffix)) continue;
      // Only regular files: a link would upload whatever it points at.
      std::error_code sec;
      if (!fs::is_regular_file(it->symlink_status(sec))) continue;
      found.insert(dir + "/" + relative);
    }
    if (ec) return std::nullopt;
    if (auto own = mmapFileLeatestOpenPath(); own && !g_finished.load()) found.erase(*own);
    return std::vector<std::string>(found.begin(), found.end());
  } catch (...) {
    return std::nullopt;
  }
}

void WFTesselLiteUtlity::removeFileAthPath(const std::optional<std::string>& path) {
  if (!path) return;
  try {
    namespace fs = std::filesystem;
    std::string name = fs::path(*path).filename().string();
    if (!startsWith(name, kNamePrefix) || !endsWith(name, kNameSuffix)) return;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*path, ec))) return;
    if (fs::remove(*path, ec) && !ec) {
      platform::NSLog("[Wrenfall][Info] removeItemAtPath: " + *path + " successfully");
    } else {
      WFConstants::logError(" removeItemAtPath: " + *path + " error, " + ec.message());
    }
  } catch (...) {
  }
}

void WFTesselLiteUtlity::removeLeatestOpen() { removeFileAthPath(mmapFileLeatestOpenPath()); }

void WFTesselLiteUtlity::resetForTesting() {
  if (g_writerState.load() == kMade) {
    g_writer->close();
    g_writer->~TesselLiteWriter();
  }
  g_writer = nullptr;
  g_writerState.store(kNoWriter);
  g_hasOpenPath.store(false);
  g_finished.store(false);
  g_rootDir.store(nullptr);
  g_offsetKnown.store(false);
}
