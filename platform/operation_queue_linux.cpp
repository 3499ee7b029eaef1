/*
 * Runs operations on pool threads and keeps their life cycle in step with the queue's bookkeeping.
 * Adding an operation appends an entry to the queue's shared core and calls schedule(), which
 * picks ready entries up to the limit and submits one pool ticket for each; runPoolTicket() then
 * calls start() on the next picked operation. The finished announcement comes back through
 * handleFinished() to operationFinished(), which drops the entry, frees its slot and schedules
 * again. Operation state and core have separate mutexes, taken one after the other and not nested,
 * so announcements cannot deadlock on their order.
 */
#include "platform/operation_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/console.h"
#include "platform/dispatch_internal.h"

namespace platform {
namespace {

thread_local OperationQueue* t_currentQueue = nullptr;
// Compared instead of t_currentQueue to detect a wait from inside the queue, because it still
// identifies the core when the OperationQueue object is gone and the queue pointer is null.
thread_local const OperationQueueCore* t_currentCore = nullptr;
thread_local const Operation* t_currentOperation = nullptr;

void logRefused(const std::string& what) { NSLog("[platform] operation queue: " + what); }

}  // namespace

struct Operation::State {
  mutable std::mutex mutex;
  std::condition_variable finishedCv;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> executing{false};
  std::atomic<bool> finished{false};
  std::atomic<int64_t> priority{static_cast<int64_t>(OperationQueuePriority::Normal)};
  std::atomic<int64_t> qos{static_cast<int64_t>(QualityOfService::Default)};
  // Guarded by mutex:
  bool finishHandled = false;
  // Set on queueing and not reset afterwards, so an operation can enter a queue once in its life,
  // even after that queue has let it go.
  bool queued = false;
  std::weak_ptr<OperationQueueCore> queue;
  std::vector<OperationPtr> dependencies;
  std::vector<std::weak_ptr<Operation>> dependents;
  std::function<void()> completion;
  std::string name;
};

// The core is its own pool task: the same object is submitted once for each picked operation, and
// each ticket takes one element of toStart.
struct OperationQueueCore : detail::PoolTask, std::enable_shared_from_this<OperationQueueCore> {
  struct Entry {
    OperationPtr operation;
    bool started = false;
  };

  mutable std::mutex mutex;
  std::condition_variable emptyCv;
  std::vector<Entry> entries;  // in the order they were added
  std::deque<OperationPtr> toStart;  // picked, waiting for a pool thread
  // Slots in use: an operation counts from the moment it is picked, while it still waits in
  // toStart, until its finished announcement, even if its start() has long returned.
  int64_t running = 0;
  int64_t maxCount = -1;
  bool suspended = false;
  std::string name;
  QualityOfService qos = QualityOfService::Default;
  bool scheduling = false;
  bool rescan = false;
  // Set while the queue holds operations, so that they run even when the
  // OperationQueue object is gone.
  std::shared_ptr<OperationQueueCore> keepAlive;
  std::atomic<OperationQueue*> owner{nullptr};

  int64_t limitLocked() const { return maxCount < 0 ? OperationQueue::kDefaultConcurrency : maxCount; }

  // Starts the ready operations that fit, highest priority first and in
  // queue order among equals. The state getters are user code, so they are
  // read without the queue's lock (an operation may hold its own lock while it
  // announces a change to us); one thread schedules at a time and any
  // announcement that arrives meanwhile makes it look again.
  void schedule() {
    std::unique_lock<std::mutex> lock(mutex);
    // This also catches re-entry on one thread: a state getter that announces a change during the
    // scan below arrives here with the lock free and returns.
    if (scheduling) {
      rescan = true;
      return;
    }
    scheduling = true;
    do {
      // Cleared under the lock before the entries are read, so a later request leads to another
      // pass. The breaks before the unlock lose no request, since the lock has been held since
      // this line.
      rescan = false;
      if (suspended || running >= limitLocked()) break;
      std::vector<OperationPtr> candidates;
      for (const auto& e : entries) {
        if (!e.started) candidates.push_back(e.operation);
      }
      if (candidates.empty()) break;
      lock.unlock();
      std::vector<std::pair<OperationPtr, int64_t>> ready;
      for (auto& op : candidates) {
        if (!op->isFinished() && op->isReady()) {
          int64_t priority = static_cast<int64_t>(op->queuePriority());
          ready.emplace_back(std::move(op), priority);
        }
      }
      // Stable, so equal priorities keep the order of entries: Normal, High, Normal becomes High,
      // first Normal, second Normal.
      std::stable_sort(ready.begin(), ready.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      candidates.clear();
      lock.lock();
      // The lock was free during the scan, so the conditions are checked again: the queue may have
      // been suspended, the limit lowered or an entry removed by its finish. With a limit of 2 and
      // 1 running, three ready operations give one start; the other two stay in entries for the
      // pass that follows a finish.
      for (auto& r : ready) {
        if (suspended || running >= limitLocked()) break;
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.operation == r.first; });
        if (it == entries.end() || it->started) continue;
        it->started = true;
        ++running;
        // Each element gets one ticket under the same lock, so runPoolTicket() can take the front
        // without testing for an empty deque.
        toStart.push_back(std::move(r.first));
        detail::submitToPool(shared_from_this());
      }
    } while (rescan);
    scheduling = false;
    lock.unlock();
  }

  void runPoolTicket() override {
    OperationPtr op;
    {
      std::lock_guard<std::mutex> lock(mutex);
      op = std::move(toStart.front());
      toStart.pop_front();
    }
    OperationQueue* previousQueue = t_currentQueue;
    const OperationQueueCore* previousCore = t_currentCore;
    const Operation* previousOperation = t_currentOperation;
    t_currentQueue = owner.load();
    t_currentCore = this;
    t_currentOperation = op.get();
    // `op` is held until start() returns, so a synchronous operation is not
    // destroyed inside its own finish().
    detail::runBlock([&op] { op->start(); });
    t_currentOperation = previousOperation;
    t_currentCore = previousCore;
    t_currentQueue = previousQueue;
  }

  void operationFinished(const Operation* op) {
    OperationPtr released;
    std::shared_ptr<OperationQueueCore> self;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = std::find_if(entries.begin(), entries.end(),
                             [op](const Entry& e) { return e.operation.get() == op; });
      if (it == entries.end()) return;  // announced twice, or not ours
      // An operation can finish without having been picked, for example when other code calls its
      // start() directly. It held no slot then, and subtracting one would let the queue exceed its
      // limit.
      if (it->started) --running;
      released = std::move(it->operation);
      entries.erase(it);
      // Moving keepAlive out ends the core's reference to itself; self carries that reference out
      // of the locked block, so that it is not released while the mutex is held.
      if (entries.empty()) {
        emptyCv.notify_all();
        self = std::move(keepAlive);
      }
    }
    schedule();
    // `released` and `self` go here, outside the lock: destructors are user code.
  }
};

// --- Operation ----------------------------------------------------------------

Operation::Operation() : state_(std::make_unique<State>()) {}
Operation::~Operation() = default;

void Operation::start() {
  // Asks the virtual getters, so that a subclass with its own flags is honoured. A pool ticket for
  // an operation that other code has already started does nothing here.
  if (isFinished() || isExecuting()) return;
  if (isCancelled()) {
    finish();
    return;
  }
  markExecuting();
  main();
  finish();
}

void Operation::main() {}

void Operation::cancel() {
  if (isFinished() || state_->cancelled.load()) return;
  willChangeValueForKey("isCancelled");
  state_->cancelled.store(true);
  didChangeValueForKey("isCancelled");
  willChangeValueForKey("isReady");
  didChangeValueForKey("isReady");
}

bool Operation::isReady() const {
  // Dependencies are skipped: a cancelled operation has to reach start() to be finished, even when
  // something it depends on never ends.
  if (isCancelled()) return true;
  std::vector<OperationPtr> deps;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Copied so that isFinished(), which may be overridden, is called without this lock. With no
    // dependencies the result is true, as all_of gives for an empty range.
    deps = state_->dependencies;
  }
  return std::all_of(deps.begin(), deps.end(), [](const OperationPtr& d) { return d->isFinished(); });
}

bool Operation::isExecuting() const { return state_->executing.load(); }
bool Operation::isFinished() const { return state_->finished.load(); }
bool Operation::isCancelled() const { return state_->cancelled.load(); }

void Operation::markExecuting() {
  willChangeValueForKey("isExecuting");
  state_->executing.store(true);
  didChangeValueForKey("isExecuting");
}

void Operation::finish() {
  willChangeValueForKey("isExecuting");
  willChangeValueForKey("isFinished");
  // Both flags change before either announcement, so whoever re-reads the state then sees the
  // final values. Executing is cleared first, so a thread that sees finished set does not still
  // find executing set.
  state_->executing.store(false);
  state_->finished.store(true);
  didChangeValueForKey("isExecuting");
  didChangeValueForKey("isFinished");
}

void Operation::willChangeValueForKey(const std::string&) {
  // Nothing to prepare: observers re-read the state after the change.
}

void Operation::didChangeValueForKey(const std::string& key) {
  if (key == "isFinished") {
    if (isFinished()) handleFinished();
  } else if (key == "isReady" || key == "isCancelled") {
    notifyQueueStateChanged();
  }
}

void Operation::handleFinished() {
  // Held for the rest of this call: the queue lets the operation go below.
  std::shared_ptr<Operation> self = weak_from_this().lock();
  std::function<void()> completion;
  std::vector<std::weak_ptr<Operation>> dependents;
  std::shared_ptr<OperationQueueCore> queue;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A repeated announcement stops here. Test and set share one lock, so of two threads that
    // announce at once a single one goes on.
    if (state_->finishHandled) return;
    state_->finishHandled = true;
    // Cleared after use, so that what the block captures is let go.
    completion = std::move(state_->completion);
    state_->completion = nullptr;
    dependents = state_->dependents;
    queue = state_->queue.lock();
  }
  // Runs unlocked, because the block may call back into this operation, for instance name() or
  // setCompletionBlock(), which take the same mutex.
  if (completion) detail::runBlock(completion);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finishedCv.notify_all();
  }
  for (const auto& weak : dependents) {
    if (auto dependent = weak.lock()) dependent->notifyQueueStateChanged();
  }
  if (queue) queue->operationFinished(this);
}

void Operation::notifyQueueStateChanged() {
  std::shared_ptr<OperationQueueCore> queue;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    queue = state_->queue.lock();
  }
  if (queue) queue->schedule();
}

// Stores the link in both directions, taking one lock at a time, so two threads linking a pair of
// operations in opposite directions cannot deadlock. The re-examination at the end covers a
// dependency that finishes between the two steps: its notification misses this operation, but
// isReady() then sees it finished.
void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation || operation.get() == this) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& deps = state_->dependencies;
    if (std::find(deps.begin(), deps.end(), operation) != deps.end()) return;
    deps.push_back(operation);
  }
  {
    std::lock_guard<std::mutex> lock(operation->state_->mutex);
    operation->state_->dependents.push_back(weak_from_this());
  }
  notifyQueueStateChanged();
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& deps = state_->dependencies;
    auto it = std::find(deps.begin(), deps.end(), operation);
    if (it == deps.end()) return;
    deps.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(operation->state_->mutex);
    auto& dependents = operation->state_->dependents;
    dependents.erase(std::remove_if(dependents.begin(), dependents.end(),
                                    [this](const std::weak_ptr<Operation>& w) {
                                      auto p = w.lock();
                                      return !p || p.get() == this;
                                    }),
                     dependents.end());
  }
  notifyQueueStateChanged();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->dependencies;
}

OperationQueuePriority Operation::queuePriority() const {
  return static_cast<OperationQueuePriority>(state_->priority.load());
}

// Starts no scheduling pass; the new value counts in the next pass that finds the operation not
// yet picked.
void Operation::setQueuePriority(OperationQueuePriority priority) {
  state_->priority.store(static_cast<int64_t>(priority));
}

QualityOfService Operation::qualityOfService() const { return static_cast<QualityOfService>(state_->qos.load()); }
void Operation::setQualityOfService(QualityOfService qos) { state_->qos.store(static_cast<int64_t>(qos)); }

std::function<void()> Operation::completionBlock() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->completion;
}

void Operation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->completion = std::move(block);
}

std::string Operation::name() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->name;
}

void Operation::setName(std::string name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->name = std::move(name);
}

void Operation::waitUntilFinished() {
  if (t_currentOperation == this) {
    logRefused("an operation waited for itself to finish; not waiting");
    return;
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Waits for the announcement, not for isFinished(), so a flag set without announcing it does not
  // release the waiter. If the announcement has already come, the predicate holds and the call
  // returns at once.
  state_->finishedCv.wait(lock, [this] { return state_->finishHandled; });
}

// --- BlockOperation -----------------------------------------------------------

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

BlockOperation::BlockOperation(std::function<void()> block) {
  if (block) blocks_.push_back(std::move(block));
}

bool BlockOperation::addExecutionBlock(std::function<void()> block) {
  if (!block) return false;
  std::lock_guard<std::mutex> lock(blocksMutex_);
  if (blocksTaken_) return false;
  blocks_.push_back(std::move(block));
  return true;
}

void BlockOperation::main() {
  std::vector<std::function<void()>> blocks;
  {
    std::lock_guard<std::mutex> lock(blocksMutex_);
    // The blocks run after the lock is released, so one that calls addExecutionBlock() on its own
    // operation gets false instead of deadlocking.
    blocksTaken_ = true;
    blocks.swap(blocks_);
  }
  for (const auto& block : blocks) block();
}

// --- OperationQueue -----------------------------------------------------------

OperationQueue::OperationQueue() : core_(std::make_shared<OperationQueueCore>()) { core_->owner.store(this); }

// Clears just the back pointer. While operations remain, keepAlive holds the core, which goes on
// scheduling them.
OperationQueue::~OperationQueue() { core_->owner.store(nullptr); }

OperationQueue* OperationQueue::current() { return t_currentQueue; }

bool OperationQueue::addOperation(const OperationPtr& operation) {
  if (!operation) {
    logRefused("a null operation was not queued");
    return false;
  }
  if (operation->isFinished() || operation->isExecuting()) {
    logRefused("an operation that is executing or finished was not queued");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(operation->state_->mutex);
    if (operation->state_->queued) {
      logRefused("an operation already in a queue was not queued again");
      return false;
    }
    // Marked before the entry exists, so that a concurrent add to another queue is refused and an
    // announcement already finds the core.
    operation->state_->queued = true;
    operation->state_->queue = core_;
  }
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->entries.push_back(OperationQueueCore::Entry{operation, false});
    if (!core_->keepAlive) core_->keepAlive = core_;
  }
  core_->schedule();
  return true;
}

void OperationQueue::addOperations(const std::vector<OperationPtr>& operations, bool waitUntilFinished) {
  std::vector<OperationPtr> added;
  for (const auto& op : operations) {
    // Refused operations are left out of the wait, as they may never finish.
    if (addOperation(op)) added.push_back(op);
  }
  if (waitUntilFinished) {
    for (const auto& op : added) op->waitUntilFinished();
  }
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
  if (!block) return;
  addOperation(BlockOperation::create(std::move(block)));
}

std::vector<OperationPtr> OperationQueue::operations() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  std::vector<OperationPtr> result;
  result.reserve(core_->entries.size());
  for (const auto& e : core_->entries) result.push_back(e.operation);
  return result;
}

uint64_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->entries.size();
}

int64_t OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->maxCount;
}

void OperationQueue::setMaxConcurrentOperationCount(int64_t count) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    // Lowering the limit stops nothing that runs: with 4 running and a new limit of 2, the next
    // start waits until 1 is left.
    core_->maxCount = count < 0 ? -1 : count;
  }
  core_->schedule();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->suspended;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->suspended = suspended;
  }
  // Passes made while suspended started nothing, so resuming has to look for ready operations
  // itself.
  if (!suspended) core_->schedule();
}

std::string OperationQueue::name() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->name;
}

void OperationQueue::setName(std::string name) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->name = std::move(name);
}

QualityOfService OperationQueue::qualityOfService() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->qos;
}

void OperationQueue::setQualityOfService(QualityOfService qos) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->qos = qos;
}

void OperationQueue::cancelAllOperations() {
  // Goes over a copy, because cancel() announces a change and so enters schedule(), which takes
  // the core's lock.
  for (const auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  if (t_currentCore == core_.get()) {
    logRefused("waitUntilAllOperationsAreFinished called from an operation of the same queue \"" + name() +
               "\"; not waiting");
    return;
  }
  std::unique_lock<std::mutex> lock(core_->mutex);
  core_->emptyCv.wait(lock, [this] { return core_->entries.empty(); });
}

}  // namespace platform
