#include "report/WFOperationManager.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "crash/WFCrashReportModel.h"
#include "crash/WFCrashWatchdog.h"
#include "crash/WFTextBacktraceWriter.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/runloop.h"
#include "report/WFAbstractOperation.h"
#include "report/WFUploadOperation.h"

namespace {

constexpr char kOperationQueueName[] = "com.wrenfall.operationQueue";
constexpr char kOperationCrashQueueName[] = "com.wrenfall.operationCrashQueue";
constexpr char kOperationRecordQueueName[] = "com.wrenfall.operationRecordQueue";
constexpr char kSecondaryCrashQueueName[] = "com.wrenfall.secondaryCrashQueue";

void debugLog(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

std::string currentThreadText() {
  return "<thread tid " + std::to_string(static_cast<long>(syscall(SYS_gettid))) +
         (platform::isMainThread() ? ", main>" : ">");
}

std::string errorText(const WFError& error) {
  return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + error.message + "\"";
}

bool isRunning(const std::weak_ptr<WFAbstractOperation>& weak) {
  std::shared_ptr<WFAbstractOperation> operation = weak.lock();
  // The queue lets an operation go only once it has finished.
  return operation && (operation->isExecuting() || !operation->isFinished());
}

std::shared_ptr<platform::OperationQueue> makeSerialQueue(const char* name) {
  auto queue = std::make_shared<platform::OperationQueue>();
  queue->setName(name);
  queue->setMaxConcurrentOperationCount(1);
  queue->setQualityOfService(platform::QualityOfService::Utility);
  return queue;
}

void sleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace

struct WFOperationManager::AbortState {
  std::atomic<bool> enabled{true};
  std::atomic<uint64_t> generation{0};
};

// One emergency send's wait, shared by the crashing thread and the wait it
// posts to the main thread; whichever ends it first reports a time-out. Each
// waits in steps of at most one second, and wakes as soon as the report
// ends: a crashed game must not linger up to a second after its report went
// out.
struct WFOperationManager::EmergencyWait {
  std::weak_ptr<WFAbstractOperation> operation;
  int32_t seconds = 0;
  std::atomic<bool> ended{false};

  // The report's completion (on whatever thread ends it) and the end of the
  // main thread's wait.
  void operationEnded() { wake([this] { operationOver = true; }); }
  void mainWaitDone() { wake([this] { mainWaitOver = true; }); }

  // In at most `seconds` steps of one second, as long as the report runs.
  void run() {
    for (int32_t step = 0; step < seconds; ++step) {
      if (ended.load() || !reportRunning()) break;
      debugLog("block mainthread 1s for instant crash reporting " + currentThreadText());
      if (waitOneStep(/*untilMainWaitEnds=*/false)) break;
    }
    end();
  }

  // One step of at most one second; true when the report ended in it (or,
  // when asked, the main thread's wait).
  bool waitOneStep(bool untilMainWaitEnds) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(1), [&] {
      return operationOver || !isRunning(operation) || (untilMainWaitEnds && mainWaitOver);
    });
  }

  bool reportRunning() {
    std::lock_guard<std::mutex> lock(mutex);
    return !operationOver && isRunning(operation);
  }

  void end() {
    if (ended.exchange(true)) return;
    if (!isRunning(operation)) return;
    platform::NSLog("[Wrenfall][Info] Instant Report Timeout! Abort!");
    // A running report ignores this; the crash handling simply goes on.
    if (auto op = operation.lock()) op->cancel();
  }

 private:
  template <class Change>
  void wake(Change change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool operationOver = false;
  bool mainWaitOver = false;
};

WFOperationManager& WFOperationManager::sharedManager() {
  static WFOperationManager* manager = new WFOperationManager;
  return *manager;
}

WFOperationManager::WFOperationManager() : abort_(std::make_shared<AbortState>()) {}
WFOperationManager::~WFOperationManager() = default;

bool WFOperationManager::enableAbortAction() const { return abort_->enabled.load(); }
void WFOperationManager::setEnableAbortAction(bool v) { abort_->enabled.store(v); }

std::shared_ptr<platform::OperationQueue> WFOperationManager::queue() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!queue_) queue_ = makeSerialQueue(kOperationQueueName);
  return queue_;
}

void WFOperationManager::setQueue(std::shared_ptr<platform::OperationQueue> queue) {
  std::lock_guard<std::mutex> guard(mutex_);
  queue_ = std::move(queue);
}

std::shared_ptr<platform::OperationQueue> WFOperationManager::crashQueue() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!crashQueue_) crashQueue_ = makeSerialQueue(kOperationCrashQueueName);
  return crashQueue_;
}

void WFOperationManager::setCrashQueue(std::shared_ptr<platform::OperationQueue> queue) {
  std::lock_guard<std::mutex> guard(mutex_);
  crashQueue_ = std::move(queue);
}

std::shared_ptr<platform::OperationQueue> WFOperationManager::recordQueue() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!recordQueue_) recordQueue_ = makeSerialQueue(kOperationRecordQueueName);
  return recordQueue_;
}

uint64_t WFOperationManager::count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_;
}

void WFOperationManager::setCount(uint64_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  count_ = count;
}

void WFOperationManager::addLogic(const std::shared_ptr<platform::Operation>& operation) {
  addToQueue(operation, /*crashQueue=*/false);
}

void WFOperationManager::addCrashLogic(const std::shared_ptr<platform::Operation>& operation) {
  addToQueue(operation, /*crashQueue=*/true);
}

void WFOperationManager::addToQueue(const std::shared_ptr<platform::Operation>& operation, bool toCrashQueue,
                                    std::function<void()> onFinished) {
  try {
    auto logic = std::dynamic_pointer_cast<WFAbstractOperation>(operation);
    if (!logic) {
      debugLog("Logic Manager | try to add invalid logic");
      return;
    }
    std::shared_ptr<platform::OperationQueue> target =
        toCrashQueue ? crashQueue() : (logic->storesWithoutSending() ? recordQueue() : queue());
    if (!toCrashQueue && target->operationCount() >= kMaxPendingOperations) {
      WFConstants::logError(" Max operation count reached !");
      return;
    }
    // Taken and advanced in one step, so that two threads never share a number.
    uint64_t number = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      number = count_++;
    }
    logic->setLogicNumber(number);
    std::weak_ptr<WFAbstractOperation> weak = logic;
    logic->setCompletionBlock([weak, onFinished = std::move(onFinished)] {
      if (onFinished) onFinished();
      auto op = weak.lock();
      if (!op || !WFConstants::isDebugLogEnabled()) return;
      if (auto error = op->error()) {
        debugLog("excute logic error " + errorText(*error) + " " + (op->isCancelled() ? "1" : "0") + " " +
                 (op->isFinished() ? "1" : "0") + " #" + std::to_string(op->logicNumber()));
      }
    });
    // A report of the fixed-name kinds is written to its package on the
    // record queue first, and waits on the ordinary queue only to be sent.
    // With the record queue full it goes as a whole, as before.
    auto upload = std::dynamic_pointer_cast<WFUploadOperation>(logic);
    if (!toCrashQueue && upload && upload->recordsAheadOfSending()) {
      std::shared_ptr<platform::OperationQueue> records = recordQueue();
      if (records->operationCount() < kMaxPendingOperations) {
        if (std::shared_ptr<platform::Operation> step = upload->makeRecordStep(records)) records->addOperation(step);
      }
    }
    target->addOperation(logic);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" add logic failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" add logic failed");
  }
}

int32_t WFOperationManager::crashWaitSeconds() {
  std::shared_ptr<WFSDKConfig> config = WFReportSettings::current().config();
  const bool attachments = config && config->uploadUserAttchmeentFileEnabled();
  int32_t seconds = 0;
  if (config) seconds = attachments ? config->zmoUploadTimeout() : config->crashProcessTimeout();
  // 0 or less is what the configuration reads as "the default"; taken as it
  // stands, a negative value would wait without limit and disarm the watchdog.
  if (seconds <= 0) seconds = attachments ? kDefaultZmoUploadTimeout : kDefaultCrashProcessTimeout;
  return seconds;
}

void WFOperationManager::abortAfterSendingReportIfNeed() {
  const int64_t steps = static_cast<int64_t>(crashWaitSeconds()) + kAbortGraceSeconds;
  std::shared_ptr<AbortState> state = abort_;
  const uint64_t generation = state->generation.fetch_add(1) + 1;
  auto abortLater = [state, generation, steps] {
    for (int64_t i = 0; i < steps; ++i) sleepOneSecond();
    if (!state->enabled.load() || state->generation.load() != generation) return;
    g_wf_block_other_thread_crash = false;
    // The report was not sent: unless it is stored, the crash's plain-text
    // backtrace goes to the next launch instead.
    wf_write_unreported_crash_backtrace();
    std::abort();
  };
  // On a thread of its own, not on a worker of the shared pool asleep for
  // the whole wait: the report's own work needs the pool's few workers right
  // now, and would otherwise wait until the pool sees it is short of one.
  try {
    std::thread([abortLater] {
      pthread_setname_np(pthread_self(), "wf-crash-abort");
      abortLater();
    }).detach();
  } catch (const std::system_error&) {
    platform::DispatchQueue::global(platform::QueuePriority::Default)->async(abortLater);
  }
}

void WFOperationManager::executeImporentLogic(const std::shared_ptr<platform::Operation>& operation) {
  std::weak_ptr<WFAbstractOperation> sent;
  try {
    auto logic = std::dynamic_pointer_cast<WFAbstractOperation>(operation);
    if (!logic) {
      debugLog("Logic Manager | try to add invalid logic");
      return;
    }
    debugLog("Execute Emergency Logic " + logic->description() + " " + std::to_string(logic->logicNumber()) + " " +
             currentThreadText());

    if (WFCrashReportModel::sharedReport().isCrashedDuringCrashHandling()) {
      executeSecondaryCrashLogic(logic);
      return;
    }

    // Armed before anything else, so that the process ends even when a step
    // below hangs.
    setEnableAbortAction(true);
    abortAfterSendingReportIfNeed();

    std::shared_ptr<platform::OperationQueue> ordinary = queue();
    ordinary->cancelAllOperations();
    logic->setQueuePriority(platform::OperationQueuePriority::VeryHigh);
    ordinary->setQualityOfService(platform::QualityOfService::UserInteractive);

    sent = logic;
    auto wait = std::make_shared<EmergencyWait>();
    wait->operation = logic;
    wait->seconds = crashWaitSeconds();
    platform::NSLog("[Wrenfall][Info] [ZMO] wiil process crash data with timeout:" + std::to_string(wait->seconds));

    // Queued with a completion that ends the wait at once.
    addToQueue(logic, /*crashQueue=*/true, [wait] { wait->operationEnded(); });
    logic.reset();

    // The wait has a bound of its own (T, then the watchdog's T + 3 s): the
    // game's callback and the send may take their time without a step of
    // the handling to show.
    WFCrashWatchdogStallGuardEnd();
    if (platform::isMainThread()) {
      wait->run();
    } else {
      // The main thread is held by a wait of its own. It is posted, not run
      // synchronously: a main thread that is blocked (by the game, or by this
      // very crash) would otherwise hold this thread for ever.
      platform::DispatchQueue::main()->async([wait] {
        wait->run();
        wait->mainWaitDone();
      });
      for (int32_t step = 0; step < wait->seconds; ++step) {
        if (wait->waitOneStep(/*untilMainWaitEnds=*/true)) break;
      }
      wait->end();
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" emergency send failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" emergency send failed");
  }
  // On every way out, also after a failure above: crashes of other threads
  // wait for this flag.
  g_wf_block_other_thread_crash = false;
  // Disarmed only when the report went out. After a time-out the crash
  // handling goes on, and the watchdog still bounds it: T + 3 s after the
  // wait began the process ends even if that handling hangs.
  if (!isRunning(sent)) setEnableAbortAction(false);
}

void WFOperationManager::executeSecondaryCrashLogic(const std::shared_ptr<WFAbstractOperation>& operation) {
  platform::NSLog("[Wrenfall][Info] Secondary crash detected, executing synchronously without queue, with 5s timeout");
  platform::DispatchQueuePtr queue = platform::DispatchQueue::create(kSecondaryCrashQueueName);
  auto work = [operation] {
    operation->start();
    int32_t step = 0;
    while ((operation->isExecuting() || !operation->isFinished()) && step < kSecondaryCrashWaitSteps) {
      ++step;
      debugLog("Secondary crash reporting, waiting... " + std::to_string(step) + "/" +
               std::to_string(kSecondaryCrashWaitSteps));
      // A bounded wait: it counts as the handling's progress.
      WFCrashWatchdogProgress();
      sleepOneSecond();
    }
    if (operation->isExecuting() || !operation->isFinished()) {
      platform::NSLog("[Wrenfall][Info] Secondary crash report timeout after 5s, cancelling");
      operation->cancel();
    }
  };
  if (queue) {
    queue->sync(work);
  } else {
    work();
  }
}
