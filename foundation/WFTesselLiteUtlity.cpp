/*
 * Prepares the crash-record file ahead of a crash, writes single fields into it during one, and
 * lists or removes files left in the folder. The writing calls share one path: withWriter asks
 * shareTesselLiteWriter, which checks the configuration, makes sure the folder is known and hands
 * over to crashTimeWriter. State lives in the g_ variables of wf_tessel_state, where a flag or
 * pointer is stored after the data it announces. prepare() belongs before any crash, because it
 * does the allocating and the time zone lookup. The finished marker belongs after close(), since
 * paths() offers this process's own file once it is set.
 */
#include "foundation/WFTesselLiteUtlity.h"

#include <limits.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cerrno>
#include <mutex>
#include <new>
#include <set>

#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFTesselLiteUtlityWriterState.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace {

constexpr const char kFolderSuffix[] = "/com.wrenfall.wrenfall/mmap/tessellite/v2/crash";

using namespace wf_tessel_state;

constexpr const char kNamePrefix[] = "Crash-";
constexpr const char kNameSuffix[] = ".tessel";

std::atomic<WFTesselLiteUtlity::ConfigSource> g_configSource{nullptr};

// Computed once; a reset for tests leaks the old text on purpose (a reader
// may still hold a reference to it).
std::atomic<const std::string*> g_rootDir{nullptr};
// Never destroyed, so a thread still running while the process exits can lock it.
std::mutex& rootDirLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::mutex& preparedLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
bool g_preparedMade = false;  // under preparedLock

// Seconds east of UTC in force at t, daylight saving included: 3600 for one hour ahead. 0 stands
// for UTC and also for a failed lookup.
long localOffsetAt(time_t t) {
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

bool endsWith(const std::string& s, const char* suffix) {
  size_t n = ::strlen(suffix);
  // The length test must come first, as s.size() - n would wrap around for a shorter string.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// With start position 0, rfind can match only at the very beginning and does not search the rest.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

template <class F>
void withWriter(F&& f) {
  tessellite::TesselLiteWriter* w = WFTesselLiteUtlity::shareTesselLiteWriter();
  // A missing writer and one that tests false both drop the write silently, so the callers need no
  // check of their own.
  if (w == nullptr || !*w) return;
  f(*w);
}

void writeText(tessellite::TesselLiteWriter& w, int32_t key, const std::optional<std::string>& text) {
  if (text) {
    w.write(key, *text);
  } else {
    // The cast picks the text overload of write; a missing text is still passed on under its key
    // and not skipped here.
    w.write(key, static_cast<const char*>(nullptr));
  }
}

}  // namespace

void WFTesselLiteUtlity::setConfigSource(ConfigSource source) { g_configSource.store(source); }

bool WFTesselLiteUtlity::mmapEnabled() {
  ConfigSource source = g_configSource.load();
  if (source == nullptr) return false;
  // Asked anew on each call, so a source that returns null at first takes effect as soon as it has
  // a configuration.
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
  const std::string& dir = rootDir();
  // The offset is stored before its flag, so a crash that sees the flag also sees the value and
  // need not call localtime_r, which is not signal-safe.
  g_utcOffset.store(localOffsetAt(::time(nullptr)));
  g_offsetKnown.store(true);
  prepareFile(dir);
}

void WFTesselLiteUtlity::prepareFile(const std::string& dir) {
  std::lock_guard<std::mutex> g(preparedLock());
  // Once per process: the storage is the writer's once a crash took it.
  if (g_preparedMade || g_writerState.load(std::memory_order_acquire) != kNoWriter) return;
  // Set before the attempt, so a file that could not be prepared is not tried again.
  g_preparedMade = true;
  // Built in static storage and not on the heap, so it must be ended by an explicit destructor
  // call and never by delete.
  auto* prepared = new (g_preparedStorage) tessellite::TesselLiteWriter(tessellite::TesselLiteWriter::Unnamed{},
                                                                       dir.c_str(), false);
  if (!prepared->isPrepared()) {
    // The crash will create its file then (a file system without unnamed
    // files, say), as it would without this.
    prepared->~TesselLiteWriter();
    return;
  }
  g_preparedBy.store(::getpid());
  // The release store comes last: whoever loads this pointer with acquire also sees the finished
  // writer and the process id stored above.
  g_prepared.store(prepared, std::memory_order_release);
}

const std::string& WFTesselLiteUtlity::rootDir() {
  // Pairs with the release store at the end, so later calls get the complete string without the
  // lock. The second check, under the lock, stops two first callers from both creating it.
  if (const std::string* dir = g_rootDir.load(std::memory_order_acquire)) return *dir;
  std::lock_guard<std::mutex> g(rootDirLock());
  if (const std::string* dir = g_rootDir.load(std::memory_order_acquire)) return *dir;
  auto* dir = new std::string(platform::applicationSupportDirectory() + kFolderSuffix);
  std::error_code ec;
  if (!std::filesystem::is_directory(*dir, ec)) {
    ec.clear();
    // Each folder of the path 0700, like every other SDK folder.
    if (!platform::createDirectories(*dir)) ec = std::error_code(errno, std::generic_category());
    if (ec || !std::filesystem::is_directory(*dir)) {
      WFConstants::logError(" createDirectoryAtPath: " + *dir + " error, " +
                            (ec ? ec.message() : std::string("not a folder")));
    }
  }
  // Done before the path is published, so a thread taking the quick way out above finds the
  // crash-time copy already attempted. A folder that could not be created is only logged; its path
  // is still published and creation is not repeated.
  setFolder(dir->c_str());
  g_rootDir.store(dir, std::memory_order_release);
  return *dir;
}

void WFTesselLiteUtlity::fileNameForTime(int64_t ms, char* out, size_t size) {
  // Rounds towards minus infinity: -1 ms gives second -1 and -1001 ms gives -2, where plain
  // division would give 0 and -1.
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  long offset = g_offsetKnown.load() ? g_utcOffset.load() : localOffsetAt(static_cast<time_t>(secs));
  formatFileName(ms, offset, out, size);
}

tessellite::TesselLiteWriter* WFTesselLiteUtlity::shareTesselLiteWriter() {
  // Tested before rootDir(), so a write with the switch off creates no folder.
  if (!mmapEnabled()) return nullptr;
  // Called for its effect: it passes the folder to the crash-time state, without which
  // crashTimeWriter() has nowhere to create a file.
  rootDir();
  return crashTimeWriter();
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
  // Looks at the state directly, because going through shareTesselLiteWriter() could create a file
  // just to close it.
  if (g_writerState.load(std::memory_order_acquire) == kMade) g_writer->close();
}

bool WFTesselLiteUtlity::isCrashHandlFinshed() { return mmapEnabled() && g_finished.load(); }

void WFTesselLiteUtlity::setCrashHandlFinshed(bool finished) {
  if (mmapEnabled()) g_finished.store(finished);
}

std::optional<std::string> WFTesselLiteUtlity::mmapFileLeatestOpenPath() {
  // g_openPath is plain memory, so it is read only after the flag has been seen set.
  if (!g_hasOpenPath.load(std::memory_order_acquire)) return std::nullopt;
  return std::string(g_openPath);
}

std::optional<std::vector<std::string>> WFTesselLiteUtlity::paths() {
  try {
    namespace fs = std::filesystem;
    const std::string& dir = rootDir();
    std::error_code ec;
    // symlink_status does not follow links, so a folder that is itself a link gives nullopt, as a
    // missing one does.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
    // Sorted by path; as the names run from year down to millisecond, files directly in the folder
    // come out in order of local time.
    std::set<std::string> found;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) return std::nullopt;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      std::string relative = it->path().lexically_relative(dir).string();
      // The prefix is tested on the path relative to the folder, so old/Crash-1.tessel is passed
      // over.
      if (!startsWith(relative, kNamePrefix) || !endsWith(relative, kNameSuffix)) continue;
      // Only regular files: a link would upload whatever it points at.
      std::error_code sec;
      if (!fs::is_regular_file(it->symlink_status(sec))) continue;
      found.insert(dir + "/" + relative);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check; this one discards the partial list.
    if (ec) return std::nullopt;
    // Matches as text, so g_openPath has to be spelled like the entries: the folder, one slash and
    // the name.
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
    // Examines a link itself, so a dangling one counts as present and can be removed; a file
    // already gone ends quietly.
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

void wf_tessel_state::setFolder(const char* folder) {
  size_t len = ::strlen(folder);
  // A path that does not fit with its terminator is not copied and the flag is left as it was,
  // since a shortened path would name another folder.
  if (len >= sizeof g_folder) return;
  ::memcpy(g_folder, folder, len + 1);
  g_folderKnown.store(true, std::memory_order_release);
}

void WFTesselLiteUtlity::resetForTesting() {
  if (g_writerState.load() == kMade) {
    g_writer->close();
    // The writer was not made with new, so its destructor is called by hand; resetting the state
    // afterwards lets a new writer be made.
    g_writer->~TesselLiteWriter();
  }
  g_writer = nullptr;
  {
    std::lock_guard<std::mutex> g(preparedLock());
    if (tessellite::TesselLiteWriter* prepared = g_prepared.exchange(nullptr)) prepared->~TesselLiteWriter();
    g_preparedMade = false;
  }
  g_writerState.store(kNoWriter);
  g_hasOpenPath.store(false);
  g_finished.store(false);
  // Makes the next rootDir() compute the path again, so a test that changes the application
  // support folder gets its own.
  g_rootDir.store(nullptr);
  g_folderKnown.store(false);
  g_offsetKnown.store(false);
}
