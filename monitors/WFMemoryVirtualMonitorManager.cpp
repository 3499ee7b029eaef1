/*
 * Runs a repeating memory check and keeps its results for the next launch. Enabling the module
 * starts a timer whose handler, tick, measures the process, hands the footprint to the near-limit
 * check and switches the allocation logger. While unexpected-exit detection is on, the tick also
 * writes a sample, either to the ring file or through recordSample to a settings value, and stores
 * the logs. The timer, the near-limit values, the sample ring and the system-log marks each have
 * their own lock, and the game's callback and the store writes run after it is released. The
 * common_/item_ pair is used without a lock, so ticks must not overlap.
 */
#include "monitors/WFMemoryVirtualMonitorManager.h"

#include <sys/time.h>

#include <cstring>
#include <exception>

#include "core/WFRuntimeInterfaceForHVT.h"
#include "core/WFWrenfallManager.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFLogger.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFValueParser.h"
#include "monitors/WFAllocLoggerManager.h"
#include "monitors/WFAppStateMonitor.h"
#include "monitors/WFSystemLogManager.h"
#include "monitors/WFUnknowExitManagerNew.h"
#include "platform/console.h"
#include "platform/notification_center.h"
#include "platform/system_info.h"
#include "wrenfall/WrenfallConstants.h"

namespace {

// N is deduced from the array, so the size passed on cannot differ from the field's. A missing
// text is copied as "", which wipes what an earlier tick left in the reused struct.
template <size_t N>
void copyText(char (&field)[N], const std::optional<std::string>& text) {
  WFMemonyInfoCopyText(field, N, text.value_or(""));
}

// Milliseconds since 1970, cut rather than rounded: 1700000000 s and 123987 us give 1700000000123.
uint64_t wallClockMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// Calling an empty std::function would throw, so a source that is not set counts as no value.
std::optional<std::string> fromSource(const std::function<std::optional<std::string>()>& source) {
  return source ? source() : std::nullopt;
}

}  // namespace

// Allocated once and not deleted, so the `this` captured by the timer handler and the crash
// observer stays valid even while statics are destroyed at exit.
WFMemoryVirtualMonitorManager& WFMemoryVirtualMonitorManager::sharedManager() {
  static auto* m = new WFMemoryVirtualMonitorManager;
  return *m;
}

bool WFMemoryVirtualMonitorManager::enableModule() {
  if (isEnabled()) return true;
  setFinished(false);
  // The observer is not removed by disableModule. The exchange lets just the first enable add it,
  // so repeated enabling does not stack up observers.
  if (!observing_.exchange(true)) {
    platform::NotificationCenter::defaultCenter().addObserver(WrenfallCrashedNotification, nullptr,
                                                              [this](const platform::Notification&) { appDidCrashed(); });
  }
  start();
  setEnable(true);
  setFinished(true);
  return true;
}

bool WFMemoryVirtualMonitorManager::disableModule() {
  if (!isEnabled()) return true;
  setFinished(false);
  stop();
  setEnable(false);
  setFinished(true);
  return true;
}

// Replaces a running timer instead of adding a second one. The interval is read here once, so a
// changed dumpMemoryInterval takes effect at the next start.
void WFMemoryVirtualMonitorManager::start() {
  const int64_t count = maxDoumMemoryCount_.load() > 0 ? maxDoumMemoryCount_.load() : 30;
  {
    std::lock_guard<std::mutex> lock(ringLock_);
    ring_.clear();
    ring_.reserve(static_cast<size_t>(count));
    // Only the process's first start begins with a full ring of empty samples.
    if (!firstStartDone_) {
      firstStartDone_ = true;
      // From here on each stored value has the full number of entries, with empty objects in slots
      // not yet reached. Later starts leave the ring empty and let recordSample grow it.
      ring_.assign(static_cast<size_t>(count), WFValue::object());
    }
  }
  const double interval = dumpMemoryInterval_.load();
  // The setting is in milliseconds and the timer takes seconds: 1000 becomes 1.0.
  auto timer = platform::DispatchTimer::create(platform::DispatchQueue::global(platform::QueuePriority::Default), 0,
                                               interval / 1000.0, [this] { tick(); });
  if (WFConstants::isDebugLogEnabled()) {
    auto config = WFWrenfallManager::sharedManager().config();
    platform::NSLogf(
        "[Wrenfall][Debug] resume WFMemoryVirtualMonitorManager timer, interval: %lldms, mmap is enabled(save oom "
        "memory info only):%d",
        static_cast<long long>(interval), config && config->mmapKetValuePersistenceEnabled() ? 1 : 0);
  }
  // The old timer is moved out under the lock and cancelled outside it. resume comes last, so
  // timer_ already holds the new timer when its first tick can run.
  platform::DispatchTimerPtr previous;
  {
    std::lock_guard<std::mutex> lock(timerLock_);
    previous = std::move(timer_);
    timer_ = timer;
  }
  if (previous) previous->cancel();
  if (timer) timer->resume();
}

// Moving the pointer out leaves timer_ null, so a second stop has nothing to cancel. Cancelling
// does not wait for a tick that is already running; a caller that needs it finished must wait on
// the queue.
void WFMemoryVirtualMonitorManager::stop() {
  platform::DispatchTimerPtr timer;
  {
    std::lock_guard<std::mutex> lock(timerLock_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
  if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] stop WFMemoryVirtualMonitorManager timer");
    if (timer) platform::NSLog("[Wrenfall][Debug] WFMemoryVirtualMonitorManager timer is canceled");
  }
}

// Stops the timer but leaves the module marked as enabled, so a later enableModule returns early
// and does not restart it.
void WFMemoryVirtualMonitorManager::appDidCrashed() { stop(); }

// Replaces the previous registration as a whole. An interval of zero or less selects one call per
// registration; otherwise seconds become whole milliseconds, so 5.0 gives 5000.
void WFMemoryVirtualMonitorManager::setMemoryNearLimitCallback(NearLimitCallback callback, uint64_t thresholdBytes,
                                                               int64_t limitBytes, double intervalSeconds) {
  std::lock_guard<std::mutex> lock(nearLimitLock_);
  nearLimitCallback_ = std::move(callback);
  nearLimitThresholdBytes_ = thresholdBytes;
  nearLimitMemoryLimitBytes_ = limitBytes;
  if (intervalSeconds <= 0) {
    nearLimitFireOnceMode_ = true;
    nearLimitIntervalMs_ = 0;
  } else {
    nearLimitFireOnceMode_ = false;
    nearLimitIntervalMs_ = static_cast<uint64_t>(intervalSeconds * 1000.0);
  }
  // Clearing both marks lets the new registration fire on the next tick, whatever the old one had
  // done.
  nearLimitDidFireOnce_ = false;
  nearLimitLastFireMs_ = 0;
}

// The clock is copied under the lock and called outside it, so a test clock may itself use the
// setters.
uint64_t WFMemoryVirtualMonitorManager::nowMs() {
  std::function<uint64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(testLock_);
    clock = clock_;
  }
  return clock ? clock() : wallClockMs();
}

// Works on a snapshot taken under the lock, so the callback can run without holding it.
void WFMemoryVirtualMonitorManager::dispatchMemoryNearLimitCallbackIfNeededWithFootprint(uint64_t footprint) {
  NearLimitCallback callback;
  uint64_t threshold, interval, last;
  int64_t limit;
  bool fireOnce, didFire;
  {
    std::lock_guard<std::mutex> lock(nearLimitLock_);
    callback = nearLimitCallback_;
    threshold = nearLimitThresholdBytes_;
    limit = nearLimitMemoryLimitBytes_;
    interval = nearLimitIntervalMs_;
    last = nearLimitLastFireMs_;
    fireOnce = nearLimitFireOnceMode_;
    didFire = nearLimitDidFireOnce_;
  }
  // A negative limit, which is also the initial value, means that no limit is known and nothing
  // can be compared.
  if (!callback || (fireOnce && didFire) || limit < 0) return;
  const uint64_t limitBytes = static_cast<uint64_t>(limit);
  // The values are unsigned, so a footprint above the limit must be clamped to room 0 instead of
  // wrapping to a huge number. With limit 1000 MiB and threshold 200 MiB, a footprint of 850
  // leaves 150 and passes on, while 800 leaves exactly 200 and returns. A threshold of 0 returns
  // for any footprint.
  const uint64_t room = limitBytes >= footprint ? limitBytes - footprint : 0;
  if (room >= threshold) return;
  const uint64_t now = nowMs();
  // A last time of 0 means not fired yet. With an interval of 5000 ms, a call at 4000 ms after the
  // last is held back and one at 5000 ms goes through.
  if (!(fireOnce || last == 0 || interval == 0 || now - last >= interval)) return;
  {
    // The marks are set before the call. A callback that throws therefore still counts as fired,
    // and one that registers a new callback does not have its fresh marks overwritten afterwards.
    std::lock_guard<std::mutex> lock(nearLimitLock_);
    nearLimitLastFireMs_ = now;
    if (fireOnce) nearLimitDidFireOnce_ = true;
  }
  // An exception from the game's code ends here, so the rest of the tick still runs.
  try {
    callback(footprint, limitBytes);
  } catch (const std::exception& e) {
    platform::NSLog(std::string("[Wrenfall][Error] [MemoryNearLimit] callback exception:") + e.what());
  } catch (...) {
    platform::NSLog("[Wrenfall][Error] [MemoryNearLimit] callback exception:unknown");
  }
}

// Fills everything except the footprint and resident size, which tick sets itself from its own
// measurement.
void WFMemoryVirtualMonitorManager::getProcessMemoryInfoForOOMTimerHeader(WFMemonyInfoCommon* common,
                                                                          WFMemonyInfoItem* item) {
  WFDevice& device = WFDevice::sharedInstance();
  const WFDeviceReportSources sources = WFDevice::reportSources();
  WFRuntimeInterfaceForHVT& hvt = WFRuntimeInterfaceForHVT::sharedInstance();
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  if (common != nullptr) {
    copyText(common->fullVersion, WFBundle::sharedInstance().fullVersion());
    copyText(common->deviceId, device.identifier());
    copyText(common->vendorId, WFDevice::vfdi());
    copyText(common->model, device.model());
    copyText(common->fullSysVer, device.fullSysVer());
    copyText(common->sdkVersion, WFWrenfallManager::sdkVersion());
    copyText(common->sessionUUID, hvt.sessionUUID());
    copyText(common->traceUUID, hvt.traceUUID());
    copyText(common->sessionId, global.sessionId());
    copyText(common->arch, device.arch());
    const WFStoreObject launch = WFStorager::sharedInstance().fetchValueForKey(WrenfallLaunchTimeArchiveKey);
    common->launchTime = static_cast<uint64_t>(WFValueParserSafeLongLong(launch.isNil() ? WFValue() : launch.value(), 0));
    common->physicalMemory = platform::physicalMemory();
  }
  if (item != nullptr) {
    // The stored user id is used just when the source gives no value; an empty string from the
    // source is kept as it is.
    std::optional<std::string> userId = fromSource(sources.userIdentifier);
    if (!userId) userId = WFStorager::sharedInstance().fetchStringForKey(WFTemporaryValueUserId);
    copyText(item->userId, userId);
    copyText(item->sceneTag, fromSource(sources.userSceneTag));
    copyText(item->matchId, global.matchId());
    copyText(item->matchUUID, hvt.matchUUID());
    copyText(item->stateTrail, WFAppStateMonitor::monitorReverseLogOfShared());
    item->freeMemory = WFDevice::freeMemeory2();
    item->appProcessFreeMemory = WFDevice::appProcessFreeMemory();
    // Takes the real clock, not nowMs, so a clock set for testing does not change sample stamps.
    item->timestamp = wallClockMs();
  }
}

void WFMemoryVirtualMonitorManager::tick() {
  uint64_t footprint = 0, resident = 0;
  std::function<bool(uint64_t*, uint64_t*)> reader;
  {
    std::lock_guard<std::mutex> lock(testLock_);
    reader = memoryReader_;
  }
  bool measured = reader ? reader(&footprint, &resident) : WFDevice::sharedInstance().getMemory(&footprint, &resident);
  // A failed measurement counts as 0 bytes. The tick still goes on, and with detection on the
  // sample is recorded with zeros.
  if (!measured) footprint = resident = 0;

  dispatchMemoryNearLimitCallbackIfNeededWithFootprint(footprint);

  std::shared_ptr<WFSDKConfig> config = WFWrenfallManager::sharedManager().config();
  // A default config stands in for a missing one, so the settings below can be read without null
  // checks.
  if (!config) config = std::make_shared<WFSDKConfig>();
  const int64_t mib = static_cast<int64_t>(footprint >> 20);
  const int64_t threshold = config->allocLoggerFootPrintThresholdValue();
  // The gap of 10 MiB keeps the logger from switching on and off around the threshold. With 100,
  // it starts at 100, keeps its state from 90 to 99 and stops at 89.
  if (mib >= threshold) {
    WFAllocLoggerManager::sharedManager().start();
  } else if (mib < threshold - 10) {
    WFAllocLoggerManager::sharedManager().stop();
  }

  // In a process that found the recorded run of another one alive, the
  // evidence stores are that run's: this one keeps nothing there.
  const bool detection =
      g_wf_unexpectedTerminatingDetectionEnable.load() && WFUnknowExitManagerNew::sharedManager().keepsRunRecords();
  if (detection) {
    if (config->mmapKetValuePersistenceV2Enabled()) {
      WFMemonyInfoStorage* storage = storage_.load();
      if (storage == nullptr) storage = &WFMemonyInfoStorage::sharedInstance();
      // setupWriter deletes the previous run's file, so that file must be loaded before the first
      // recording tick. Later ticks with the same storage skip this and keep adding to the ring.
      if (pairStorage_ != storage) {
        storage->setupWriter();
        common_ = WFMemonyInfoCommonMake();
        item_ = WFMemonyInfoItemMake();
        pairStorage_ = storage;
      }
      getProcessMemoryInfoForOOMTimerHeader(&common_, &item_);
      item_.footprint = footprint;
      item_.resident = resident;
      storage->saveMemonyInfoCommon(&common_);
      storage->saveMemonyInfo(&item_);
    } else {
      recordSample(footprint, resident);
    }
  }

  if (config->oomLogDataEnable() && detection) {
    std::optional<std::string> logs = WFLogger::logs();
    // An empty log is not written, so it does not replace text stored earlier.
    if (logs && !logs->empty()) {
      WFStorager::sharedInstance().useLoggerDataKVMmapPersistValue(
          *logs, WFPersistentLoggerDataMmapKey, [](const std::optional<WFError>& error) {
            if (error) platform::NSLog("[Wrenfall][Error] useLoggerDataKVMmapPersistValue error:" + error->message);
          });
    }
  }
  if (detection && WFGlobalVar::sharedManager().systemLogHookEnable()) persistSystemLog();
  // Runs even with detection off, and last, after the writes above have been handed over.
  WFStorager::sharedInstance().flushPendingMmapKVStoragesIfNeeded();
}

void WFMemoryVirtualMonitorManager::recordSample(uint64_t footprint, uint64_t resident) {
  const std::map<std::string, std::string> sample =
      WFDevice::sharedInstance().getProcessMemoryInfoForOOMTimer(footprint, resident);
  // Returning before the counter moves means that an empty sample uses up no slot.
  if (sample.empty()) return;
  WFValue copy = WFValue::array();
  {
    std::lock_guard<std::mutex> lock(ringLock_);
    const int64_t count = maxDoumMemoryCount_.load() > 0 ? maxDoumMemoryCount_.load() : 30;
    // With a count of 4, successive samples go to slots 0, 1, 2, 3, 0, 1. The counter runs on
    // across restarts while start empties the ring, so the slot may lie past the end; the sample
    // is then appended.
    const size_t slot = static_cast<size_t>(sampleCounter_++ % static_cast<uint64_t>(count));
    WFValue entry(sample);
    if (slot < ring_.size()) {
      ring_[slot] = std::move(entry);
    } else {
      ring_.push_back(std::move(entry));
    }
    // The whole ring is stored each time, not just the new entry. Copying it here lets the slower
    // store write run without the lock.
    for (const WFValue& v : ring_) copy.push_back(v);
  }
  std::shared_ptr<WFSDKConfig> config = WFWrenfallManager::sharedManager().config();
  if (config && config->mmapKetValuePersistenceEnabled()) {
    WFStorager::sharedInstance().useMemorySampleMmapPersistValue(copy, WFPersistentAppMemoryInfo,
                                                                [](const std::optional<WFError>&) {});
  } else {
    WFStorager::sharedInstance().saveValue(copy, WFPersistentAppMemoryInfo, true, [](const std::optional<WFError>&) {});
  }
}

// Writes the captured log just when its generation has moved since the last write or that write
// failed. The generation is read before and after the text, to notice lines added meanwhile.
void WFMemoryVirtualMonitorManager::persistSystemLog() {
  WFSystemLogManager& capture = WFSystemLogManager::sharedManager();
  const int64_t generation = static_cast<int64_t>(capture.logContentGeneration());
  {
    std::lock_guard<std::mutex> lock(systemLogPersistLock_);
    if (generation == lastPersistedSystemLogGeneration_ && !systemLogPersistNeedsRetry_) return;
  }
  const std::string text = capture.logsContent();
  const int64_t again = static_cast<int64_t>(capture.logContentGeneration());
  {
    std::lock_guard<std::mutex> lock(systemLogPersistLock_);
    // Cleared before the write is handed over, because the error handler sets it again. Clearing
    // it afterwards could lose a failure.
    systemLogPersistNeedsRetry_ = false;
    // A line added between the two reads leaves the mark, so the next tick
    // writes again.
    if (again == generation) lastPersistedSystemLogGeneration_ = generation;
  }
  WFStoreObject value = text.empty() ? WFStoreObject() : WFStoreObject(text);
  WFStorager::sharedInstance().useSystemLogKVMmapPersistValue(
      value, WFPersistentSystemLogMmapKey, [this](const std::optional<WFError>& error) {
        if (!error) return;
        platform::NSLog("[Wrenfall][Error] persist system log mmap error:" + error->message);
        std::lock_guard<std::mutex> lock(systemLogPersistLock_);
        // Makes the next tick write again even if the generation has not changed.
        systemLogPersistNeedsRetry_ = true;
      });
}

void WFMemoryVirtualMonitorManager::setMemoryReaderForTesting(std::function<bool(uint64_t*, uint64_t*)> reader) {
  std::lock_guard<std::mutex> lock(testLock_);
  memoryReader_ = std::move(reader);
}

void WFMemoryVirtualMonitorManager::setClockForTesting(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(testLock_);
  clock_ = std::move(clock);
}

void WFMemoryVirtualMonitorManager::setStorageForTesting(WFMemonyInfoStorage* storage) { storage_.store(storage); }

// Forgetting pairStorage_ makes the next recording tick call setupWriter again and so begin a new
// file.
void WFMemoryVirtualMonitorManager::resetSamplesForTesting() {
  std::lock_guard<std::mutex> lock(ringLock_);
  ring_.clear();
  sampleCounter_ = 0;
  firstStartDone_ = false;
  pairStorage_ = nullptr;
  std::lock_guard<std::mutex> persistLock(systemLogPersistLock_);
  lastPersistedSystemLogGeneration_ = 0;
  systemLogPersistNeedsRetry_ = false;
}

WF_REGISTER_MODULE_CLASS(WFMemoryVirtualMonitorManager, sharedManager);
