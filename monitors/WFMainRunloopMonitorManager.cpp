#include "monitors/WFMainRunloopMonitorManager.h"

#include <pthread.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "core/crash_module/WFExcptionhManager.h"
#include "core/WFStrategyHandler.h"
#include "core/WFStrategyValues.h"
#include "core/WFWrenfallManager.h"
#include "crash/WFBinImageAppInfo.h"
#include "crash/WFCrashReporter.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "report/WFBlockOperaton.h"
#include "report/WFOperationManager.h"

WF_REGISTER_MODULE_CLASS(WFMainRunloopMonitorManager, sharedManager);

namespace {

// Set while a stall report is being made.
std::atomic<bool> g_generatingStallReport{false};

// "%p" as the platform prints it: 0x and lower-case digits, "0x0" for zero.
std::string pointerText(uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, address);
  return text;
}

bool isProcessingActivity(uint32_t activity) {
  return activity == platform::kRunLoopAfterWaiting || activity == platform::kRunLoopBeforeSources;
}

}  // namespace

// One watcher thread's own state: a stopped watcher may still be finishing
// its last step while the next one starts.
struct WFMainRunloopMonitorManager::Watch {
  std::atomic<bool> canceled{false};
  std::shared_ptr<platform::DispatchSemaphore> semaphore;
  double duration = 0;
  // When the current phase began, as the watcher saw it, and the count of
  // activities then.
  std::chrono::steady_clock::time_point phaseStart = std::chrono::steady_clock::now();
  uint64_t phaseChanges = 0;
  std::optional<std::string> runloopTimeoutEvent;
};

WFMainRunloopMonitorManager& WFMainRunloopMonitorManager::sharedManager() {
  static auto* m = new WFMainRunloopMonitorManager;
  return *m;
}

WFMainRunloopMonitorManager::WFMainRunloopMonitorManager() {
  try {
    updateStrategy(WFStorager::sharedInstance().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>());
    if (const std::shared_ptr<WFSDKConfig> config = WFWrenfallManager::sharedManager().config()) {
      const double configured = config->monitorTimeout() * 1000.0;
      if (configured > 199 && configured < 10000) runloopTimeoutThreshold_.store(configured);
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" run-loop monitor settings: ") + e.what());
  }
}

std::shared_ptr<WFStoragerKVOProtocol> WFMainRunloopMonitorManager::asSubscriber() {
  // Never destroyed: the store may hold it without owning it.
  return std::shared_ptr<WFStoragerKVOProtocol>(std::shared_ptr<WFStoragerKVOProtocol>(), this);
}

bool WFMainRunloopMonitorManager::enableModule() {
  if (isEnabled()) return true;
  setFinished(false);
  WFStorager::sharedInstance().addSubscriber(asSubscriber(), WFPersistentStrategy);
  start();
  sendPendingData();
  setEnable(true);
  setFinished(true);
  return true;
}

bool WFMainRunloopMonitorManager::disableModule() {
  if (!isEnabled()) return true;
  setFinished(false);
  WFStorager::sharedInstance().removeSubscriber(asSubscriber(), std::string(WFPersistentStrategy));
  stop();
  setEnable(false);
  setFinished(true);
  return true;
}

void WFMainRunloopMonitorManager::dataManagerNotifyValue(const WFStoreObject& value, const std::string& key) {
  if (key != WFPersistentStrategy || !isEnabled()) return;
  if (auto strategy = value.messageAs<WFPBMvtStrategy>()) updateStrategy(strategy);
}

void WFMainRunloopMonitorManager::updateStrategy(const std::shared_ptr<const WFPBMvtStrategy>& strategy) {
  setFinished(false);
  if (strategy && !strategy->valuemap().empty()) {
    const WFStrategyValues values(*strategy);
    if (values.has("B3")) runloopTimeoutThreshold_.store(static_cast<double>(values.integerValue("B3", 0)));
    if (values.has("B4")) runloopCPURatioThreshold_.store(values.integerValue("B4", 0));
    if (values.has("B9")) runloopReportCountForWiFi_.store(values.integerValue("B9", 0));
    if (values.has("B10")) runloopReportTrafficForWiFi_.store(values.integerValue("B10", 0));
    if (values.has("B7")) runloopReportCountForCellular_.store(values.integerValue("B7", 0));
    if (values.has("B8")) runloopReportTrafficForCellular_.store(values.integerValue("B8", 0));
  }
  if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] strategy will update: " +
                    (strategy ? WFStrategyHandler::redactedDescription(*strategy) : std::string("(null)")));
  }
  setFinished(true);
}

void WFMainRunloopMonitorManager::start() {
  addRunloopObserver();
  startMonitorThread();
}

void WFMainRunloopMonitorManager::stop() {
  stopMonitorThread();
  removeRunloopObserver();
}

void WFMainRunloopMonitorManager::addRunloopObserver() {
  std::shared_ptr<platform::DispatchSemaphore> semaphore;
  platform::RunLoopObserver observer;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (observerToken_ != 0) return;
    semaphore = std::make_shared<platform::DispatchSemaphore>(0);
    // On the main thread, on every activity: two atomic writes and one
    // signal, no lock of ours.
    std::atomic<uint32_t>* activity = &activity_;
    std::atomic<uint64_t>* changes = &activityChanges_;
    observer = [activity, changes, semaphore](platform::RunLoopActivity a) {
      activity->store(a, std::memory_order_relaxed);
      changes->fetch_add(1, std::memory_order_release);
      semaphore->signal();
    };
    semaphore_ = semaphore;
    observer_ = observer;
    // Reserved before the loop knows the observer, so that a racing stop
    // sees it.
    observerToken_ = UINT64_MAX;
  }
  const uint64_t token = platform::MainRunLoop::shared().addObserver(platform::kRunLoopAllActivities, observer);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (observerToken_ == UINT64_MAX) {
      observerToken_ = token;
      return;
    }
  }
  // Removed while it was being added.
  platform::MainRunLoop::shared().removeObserver(token);
}

void WFMainRunloopMonitorManager::removeRunloopObserver() {
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    token = observerToken_;
    observerToken_ = 0;
    semaphore_.reset();
    observer_ = nullptr;
  }
  // Outside the lock: removal waits for a call of the observer in progress.
  if (token != 0 && token != UINT64_MAX) platform::MainRunLoop::shared().removeObserver(token);
}

void WFMainRunloopMonitorManager::startMonitorThread() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (watch_ || !semaphore_) return;
    watch = std::make_shared<Watch>();
    watch->semaphore = semaphore_;
    watch_ = watch;
  }
  try {
    std::thread([this, watch] {
      // Thread names hold 15 bytes.
      pthread_setname_np(pthread_self(), std::string("MainRunloopMonitor").substr(0, 15).c_str());
      try {
        monitorThreadRun(watch);
      } catch (...) {
        WFConstants::logError(" run-loop watcher ended by an error");
      }
    }).detach();
  } catch (const std::system_error& e) {
    WFConstants::logError(std::string(" run-loop watcher not started: ") + e.what());
    std::lock_guard<std::mutex> lock(lock_);
    if (watch_ == watch) watch_.reset();
  }
}

void WFMainRunloopMonitorManager::stopMonitorThread() {
  std::lock_guard<std::mutex> lock(lock_);
  if (watch_) watch_->canceled.store(true);
  watch_.reset();
}

bool WFMainRunloopMonitorManager::isWatching() const {
  std::lock_guard<std::mutex> lock(lock_);
  return watch_ != nullptr;
}

void WFMainRunloopMonitorManager::monitorThreadRun(const std::shared_ptr<Watch>& watch) {
  if (watch->canceled.load()) return;
  const double stepSeconds = kStepMilliseconds / 1000.0;
  for (;;) {
    const bool signalled = watch->semaphore->wait(stepSeconds);
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (watch->canceled.load()) return;
    const auto now = std::chrono::steady_clock::now();
    auto newPhase = [&] {
      watch->duration = 0;
      watch->phaseStart = now;
      watch->phaseChanges = activityChanges_.load(std::memory_order_acquire);
    };
    if (signalled) {
      newPhase();
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (semaphore_ != watch->semaphore) {
        // The observer is gone: nothing will tell this watcher anything.
        activity_.store(0);
        if (watch_ == watch) watch_.reset();
        return;
      }
    }
    // The loop went on after the wait timed out (its signals are still to
    // be taken): the phase seen began just now, whatever its activity.
    if (activityChanges_.load(std::memory_order_acquire) != watch->phaseChanges ||
        !isProcessingActivity(activity_.load(std::memory_order_relaxed))) {
      newPhase();
      continue;
    }
    // Whole steps of the time spent in the phase, read from the clock: on a
    // loaded machine each timed wait overruns, and counting the waits would
    // miss stalls that did last long enough.
    const double elapsed = std::chrono::duration<double, std::milli>(now - watch->phaseStart).count();
    const double steps = std::floor(elapsed / kStepMilliseconds);
    watch->duration = steps < 1 ? kStepMilliseconds : steps * kStepMilliseconds;
    if (watch->duration < runloopTimeoutThreshold()) continue;

    WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
    if (reporter.hasCrashIncident()) {
      std::lock_guard<std::mutex> lock(lock_);
      if (watch_ == watch) watch_.reset();
      return;
    }
    const uint32_t mainTid = static_cast<uint32_t>(platform::MainRunLoop::shared().mainThreadTid());
    std::optional<std::vector<uint64_t>> addresses = reporter.threadCallStackReturnAddresses(mainTid);
    if (!addresses) {
      WFConstants::logError(" Failed to dump runloop main call stack");
      continue;
    }
    // Left the phase before it was held: the stack is of what the main
    // thread did next, not of this stall. (An activity before the hold is
    // seen here: the hold's hand-over orders it.)
    if (activityChanges_.load(std::memory_order_acquire) != watch->phaseChanges) continue;
    // The return addresses only: the instruction pointer of a main thread
    // that computes moves at every step, and the same stall would then be
    // reported again and again.
    std::string stack;
    for (size_t i = 1; i < addresses->size(); ++i) {
      if (i != 1) stack += '\n';
      stack += pointerText((*addresses)[i]);
    }
    if (stack != watch->runloopTimeoutEvent) {
      watch->runloopTimeoutEvent = std::move(stack);
      dumpAllThreadCallStackSymbols();
    }
  }
}

void WFMainRunloopMonitorManager::dumpAllThreadCallStackSymbols() {
  if (g_generatingStallReport.exchange(true)) return;
  setFinished(false);
  try {
    std::shared_ptr<WFCrashReportModel> model = WFCrashReporter::sharedReporter().allThreadCallStackSymbols();
    if (std::shared_ptr<WFPBExceptionUpload> record = packageModelFromCrashReport(model)) {
      std::function<void(std::shared_ptr<WFPBExceptionUpload>)> sink;
      {
        std::lock_guard<std::mutex> lock(sinkLock_);
        sink = sink_;
      }
      if (sink) {
        sink(record);
      } else {
        WFOperationManager::sharedManager().addLogic(std::make_shared<WFBlockOperaton>(record));
      }
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" stall report failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" stall report failed");
  }
  g_generatingStallReport.store(false);
  setFinished(true);
}

std::shared_ptr<WFPBExceptionUpload> WFMainRunloopMonitorManager::packageModelFromCrashReport(
    const std::shared_ptr<WFCrashReportModel>& model) {
  if (!model) return nullptr;
  auto record = std::make_shared<WFPBExceptionUpload>();
  record->set_type(WFCrashTypeBlockNormal);
  record->set_crashtime(static_cast<int64_t>(model->crashedTime()));
  record->set_expname("NotSmoothFrameException");
  record->set_expmessage("There are some notsmooth frames in the main thread");
  record->set_expaddr("0");
  record->set_expuid(WFUtility::generateUUID());

  std::shared_ptr<WFExcptionhManager> crashModule = WFExcptionhManager::sharedManager();
  const bool inApp = crashModule && crashModule->isSymbolicationInApp();
  const auto& threads = model->threads();
  auto& stacks = *record->mutable_allstacks();
  for (const std::shared_ptr<WFThreadInfo>& thread : threads) {
    if (!thread) continue;
    stacks[WFExcptionhManager::threadTitle(*thread)] =
        WFUtility::joinLines(inApp ? thread->callStackSymbols() : thread->callStack());
  }
  WFConstants::logError(" All stacks count: " + std::to_string(stacks.size()));
  if (!threads.empty() && threads.front()) {
    const WFThreadInfo& first = *threads.front();
    record->set_crashthread(std::to_string(static_cast<int>(first.index())));
    record->set_callstack(WFUtility::joinLines(first.callStackSymbols()));
  }
  for (const WFBinImage& image : model->images()) {
    WFFillAppInfo(image, WFAppInfoBaseFormat::Hex, WFAppInfoSystemFlag::Omitted, record->add_libinfos());
  }
  return record;
}

void WFMainRunloopMonitorManager::sendPendingData() {
  platform::DispatchQueue::global(platform::QueuePriority::Low)->after(kPendingDataDelaySeconds, [] {
    try {
      WFOperationManager::sharedManager().addLogic(std::make_shared<WFBlockOperaton>(nullptr));
    } catch (...) {
    }
  });
}

platform::RunLoopObserver WFMainRunloopMonitorManager::observerForTesting() const {
  std::lock_guard<std::mutex> lock(lock_);
  return observer_;
}

void WFMainRunloopMonitorManager::setStallSinkForTesting(
    std::function<void(std::shared_ptr<WFPBExceptionUpload>)> sink) {
  std::lock_guard<std::mutex> lock(sinkLock_);
  sink_ = std::move(sink);
}
