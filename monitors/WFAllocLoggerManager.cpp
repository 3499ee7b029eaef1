/*
 * Feeds the allocator hook with a memory-mapped ring file and decides when the hook may record
 * into it. Enabling replaces any old file with a fresh one and hands its writer to the hook.
 * Starting puts the image list and times in front of the ring, turns recording on and installs the
 * hook if it is not yet in place. Stopping only turns recording off, while a crash notification
 * also closes the writer. The writer and the started flag live on the hook's side; lock_ guards
 * the path override and the note that the addition data is written.
 */
#include "monitors/WFAllocLoggerManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/WFStrategyHandler.h"
#include "core/WFWrenfallManager.h"
#include "crash/WFCrashReporter.h"
#include "foundation/WFConstants.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/tessellite/TesselLiteCyclicArraryWriter.h"
#include "monitors/WFAllocLoggerHook.h"
#include "monitors/WFUnknowExitManagerNew.h"
#include "platform/console.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "wrenfall/WrenfallConstants.h"

namespace {

void debugLog(const char* text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog(text);
}

// The ring must fit in a mapped file: a count from the server that does not
// (or is not positive) gives the default.
uint32_t ringCapacity() {
  // Dividing the room by the element size, rather than multiplying the count by 272, keeps a huge
  // count from overflowing. A count of 0 or -1 gives 10, and 500 stays 500 if that many elements
  // fit.
  const int64_t count = wf_allocLoggerElementCount.load();
  constexpr uint64_t room = tessellite::kMemoryFileMaxSize - tessellite::kMemoryFileHeaderSize -
                            WFAllocLoggerManager::kAdditionDataReserve;
  if (count < 1 || static_cast<uint64_t>(count) > room / WFAllocLoggerManager::kElementSize) return 10;
  return static_cast<uint32_t>(count);
}

}  // namespace

WFAllocLoggerManager& WFAllocLoggerManager::sharedManager() {
  static auto* m = new WFAllocLoggerManager;
  return *m;
}

std::string WFAllocLoggerManager::allocLogerPathOfShared() {
  // The folder is created on the first call only. The string is never freed, so it stays valid
  // while the process exits.
  static const std::string* path = [] {
    const std::string folder =
        platform::applicationSupportDirectory() + "/com.wrenfall.wrenfall/mmap/tessellite/v2/memory";
    platform::createDirectories(folder);
    return new std::string(folder + "/AllocLoggerv2.tessel");
  }();
  return *path;
}

std::string WFAllocLoggerManager::allocLogerPath() {
  {
    // The lock covers the override alone and is released before the other manager is asked. An
    // override wins even in a process that keeps no run records.
    std::lock_guard<std::mutex> lock(lock_);
    if (!pathOverride_.empty()) return pathOverride_;
  }
  // The file of a live run of another process is not ours to read or remove.
  if (!WFUnknowExitManagerNew::sharedManager().keepsRunRecords()) return std::string();
  return allocLogerPathOfShared();
}

bool WFAllocLoggerManager::enableModule() {
  // A second call keeps the current file and its records.
  if (isEnabled()) return true;
  setFinished(false);
  const std::string path = allocLogerPath();
  if (path.empty()) {
    // No writer: start() records nothing in this process.
    WFConstants::logEvent("WFAllocLoggerManager keeps no allocation log: the file is a live run's of another process");
  } else {
    // The old file goes first, so the ring starts without an earlier run's records. A missing file
    // is the normal case on a first run; another failure is logged and the writer is still
    // created.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      WFConstants::logError(" Remove file: " + path + " error," + std::strerror(errno));
    }
    // A writer the hook may still hold is never freed.
    auto* writer = new tessellite::TesselLiteCyclicArraryWriter(path.c_str(), 0, kAdditionDataReserve, kElementSize,
                                                                ringCapacity(), kFileVersion, false, true);
    {
      // The new file has no addition data yet, so the next start() must write it even if an
      // earlier file had it.
      std::lock_guard<std::mutex> lock(lock_);
      additionWritten_ = false;
    }
    wf_alloc_logger_set_writer(writer);
    wf_logger_internal_init();
  }
  // The exchange keeps one observer per process, also when the module is disabled and enabled
  // again.
  if (!observing_.exchange(true)) {
    platform::NotificationCenter::defaultCenter().addObserver(WrenfallCrashedNotification, nullptr,
                                                              [this](const platform::Notification&) { appDidCrashed(); });
  }
  // start() does nothing until this is set, by which time the writer and the hook's state are
  // ready.
  setEnable(true);
  setFinished(true);
  debugLog("[Wrenfall][Debug] WFAllocLoggerManager enableModule");
  return true;
}

bool WFAllocLoggerManager::disableModule() {
  if (!isEnabled()) return true;
  // This must come before the module is disabled, because stop() returns at once for a disabled
  // module and recording would stay on.
  stop();
  setEnable(false);
  debugLog("[Wrenfall][Debug] WFAllocLoggerManager disableModule");
  return true;
}

// Builds the text block in front of the ring: image lines, then the begin time in milliseconds,
// then the launch value, each number on its own line. The 64 bytes held back cover both, as a
// 64-bit number takes at most 20 characters. The caller holds lock_.
void WFAllocLoggerManager::writeAdditionData(tessellite::TesselLiteCyclicArraryWriter& writer) {
  std::string text;
  WFCrashReporter::reportBinImagesForWFPBAppInfoWithIter([&](const std::string& line) {
    // Image lines beyond the room reserved for them are left out, so the
    // times below always fit.
    if (text.size() + line.size() + 64 <= kAdditionDataReserve) text += line;
  });
  const uint64_t begin = wf_alloc_logger_now_ms();
  wf_alloc_logger_set_begin_ms(begin);
  text += std::to_string(begin) + "\n" + std::to_string(g_wf_launch_us.load()) + "\n";
  writer.writeAdditionData(text.data(), static_cast<uint32_t>(text.size()));
}

void WFAllocLoggerManager::start() {
  std::lock_guard<std::mutex> lock(lock_);
  tessellite::TesselLiteCyclicArraryWriter* writer = wf_alloc_logger_writer();
  if (!isEnabled() || wf_alloc_logger_started() || crashed_.load() || writer == nullptr ||
      !writer->openSuccessfully()) {
    return;
  }
  // Before the hook can record: the ring begins behind the addition data.
  if (!additionWritten_) {
    additionWritten_ = true;
    writeAdditionData(*writer);
  }
  wf_alloc_logger_set_started(true);
  // A failed rebinding leaves this false, so a later start() after a stop() tries again. It
  // outlives resetForTesting().
  static bool hookInstalled = false;
  if (!hookInstalled && wf_install_allocator_rebinding()) {
    hookInstalled = true;
    malloc_logger_t previous = wf_exchange_malloc_logger(&wf_alloc_logger_hook);
    // If our hook was already in place, keeping it as its own predecessor would make it forward to
    // itself without end.
    if (previous != &wf_alloc_logger_hook) wf_alloc_logger_set_previous(previous);
  }
  debugLog("[Wrenfall][Debug] WFAllocLoggerManager start!!!!!!!!!!!!");
}

void WFAllocLoggerManager::stop() {
  // The hook stays installed and the file open, so start() can go on in the same ring.
  if (!isEnabled() || !wf_alloc_logger_started()) return;
  wf_alloc_logger_set_started(false);
  debugLog("[Wrenfall][Debug] WFAllocLoggerManager stop");
}

bool WFAllocLoggerManager::isStarted() const { return wf_alloc_logger_started(); }

void WFAllocLoggerManager::appDidCrashed() {
  // Set first, so that a later start() refuses; enabling the module again does not clear it.
  crashed_.store(true);
  stop();
  // stop() does nothing while the module is disabled, so the flag is cleared here in any case
  // before the file is closed.
  wf_alloc_logger_set_started(false);
  if (tessellite::TesselLiteCyclicArraryWriter* writer = wf_alloc_logger_writer()) writer->close();
  debugLog("[Wrenfall][Debug] WFAllocLoggerManager close allocLoggerWriter");
}

void WFAllocLoggerManager::setPathForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(lock_);
  pathOverride_ = std::move(path);
}

// The path override and the observer registration stay, and the file is left on disk.
void WFAllocLoggerManager::resetForTesting() {
  wf_alloc_logger_set_started(false);
  if (tessellite::TesselLiteCyclicArraryWriter* writer = wf_alloc_logger_writer()) writer->close();
  wf_alloc_logger_set_writer(nullptr);
  setEnable(false);
  crashed_.store(false);
  std::lock_guard<std::mutex> lock(lock_);
  additionWritten_ = false;
}

WF_REGISTER_MODULE_CLASS(WFAllocLoggerManager, sharedManager);
