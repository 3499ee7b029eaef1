// Operations and operation queues: units of work with a life cycle (ready,
// executing, finished, cancelled), priorities, dependencies and completion
// blocks, run by a queue that bounds how many run at once.
//
//   platform::OperationQueue queue;
//   queue.setName("com.wrenfall.example");
//   queue.setMaxConcurrentOperationCount(1);          // one at a time
//   auto upload = std::make_shared<UploadOperation>(); // overrides start()
//   auto cleanup = platform::BlockOperation::create([] { ... });
//   cleanup->addDependency(upload);                   // waits for upload
//   queue.addOperation(upload);
//   queue.addOperation(cleanup);
//   queue.waitUntilAllOperationsAreFinished();
//
// A synchronous operation overrides main(); the base start() marks it
// executing, runs main() and finishes it. An asynchronous one overrides
// start() (and isAsynchronous()), returns while its work goes on elsewhere,
// and calls finish() on every path that ends it; until then it holds its
// place in the queue. An operation may keep its own state flags by overriding
// the state getters; it then announces each change with
// willChangeValueForKey / didChangeValueForKey ("isReady", "isExecuting",
// "isFinished", "isCancelled"), and the queue re-reads the getter after each
// announcement. finish() and markExecuting() are virtual so that such an
// operation can replace them and the base start() still ends it correctly.
//
// When an operation announces that it has finished, its completion block
// runs once, on the announcing thread, then the operations that depend on it
// are re-examined, then its queue lets it go and starts the next ones. A
// cancelled operation that has not started is still started by its queue:
// the base start() finishes it without running main(). Cancelling does not
// stop an operation that runs; that is up to the operation.
//
// Operations must be owned by std::shared_ptr (make_shared). The queue holds
// each operation until it has finished and lets it go during the finished
// announcement, so code that calls finish() from outside the queue's start()
// (a network completion, say) must hold a shared_ptr to the operation for the
// length of the call, as the weak_ptr::lock idiom does. An operation holds
// its dependencies.
// A queue that is destroyed still runs the operations it holds (its inner
// state lives until they have finished). Queues run operations on the shared
// dispatch worker pool. Nothing here is async-signal-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class OperationQueuePriority : int64_t {
  VeryLow = -8,
  Low = -4,
  Normal = 0,
  High = 4,
  VeryHigh = 8,
};

// Kept as set and reported back; on this system it does not change thread
// priorities.
enum class QualityOfService : int64_t {
  UserInteractive = 0x21,
  UserInitiated = 0x19,
  Utility = 0x11,
  Background = 0x09,
  Default = -1,
};

class OperationQueue;
struct OperationQueueCore;

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation();
  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Called by the queue on one of its threads (or by anyone, for an
  // operation that is not queued). Base: a cancelled operation is finished at
  // once; otherwise markExecuting(), main(), finish().
  virtual void start();
  // The work of a synchronous operation. Base: nothing.
  virtual void main();
  // Base: marks the operation cancelled (no effect once finished) and
  // announces "isCancelled" and "isReady" (a cancelled operation is ready, so
  // that its queue can start it and let it finish).
  virtual void cancel();

  // States. Base: the operation's own flags; isReady() is true when every
  // dependency has finished, or when the operation is cancelled.
  virtual bool isReady() const;
  virtual bool isExecuting() const;
  virtual bool isFinished() const;
  virtual bool isCancelled() const;
  virtual bool isAsynchronous() const { return false; }
  virtual bool isConcurrent() const { return isAsynchronous(); }

  // Base-state transitions, each announced: executing; then finished (and no
  // longer executing).
  virtual void markExecuting();
  virtual void finish();

  // Announcements of state changes. After didChangeValueForKey the queue and
  // the dependent operations re-read the state named by `key`.
  void willChangeValueForKey(const std::string& key);
  void didChangeValueForKey(const std::string& key);

  // Dependencies: this operation is not ready before `operation` has
  // finished. Adding oneself, null or a duplicate is ignored.
  void addDependency(const std::shared_ptr<Operation>& operation);
  void removeDependency(const std::shared_ptr<Operation>& operation);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  OperationQueuePriority queuePriority() const;
  void setQueuePriority(OperationQueuePriority priority);
  QualityOfService qualityOfService() const;
  void setQualityOfService(QualityOfService qos);

  // Runs once when the operation announces that it has finished.
  std::function<void()> completionBlock() const;
  void setCompletionBlock(std::function<void()> block);

  std::string name() const;
  void setName(std::string name);

  // Blocks until the operation has announced that it has finished. Must not
  // be called by the operation itself.
  void waitUntilFinished();

 private:
  friend class OperationQueue;
  friend struct OperationQueueCore;
  struct State;
  std::unique_ptr<State> state_;

  void handleFinished();
  void notifyQueueStateChanged();
};

using OperationPtr = std::shared_ptr<Operation>;

// An operation that runs its blocks one after another (synchronously).
class BlockOperation : public Operation {
 public:
  static std::shared_ptr<BlockOperation> create(std::function<void()> block);
  BlockOperation() = default;
  explicit BlockOperation(std::function<void()> block);

  // Refused (returns false) once the operation has started.
  bool addExecutionBlock(std::function<void()> block);
  void main() override;

 private:
  std::mutex blocksMutex_;
  std::vector<std::function<void()>> blocks_;
  bool blocksTaken_ = false;
};

class OperationQueue {
 public:
  // The limit used while maxConcurrentOperationCount is the default (-1).
  static constexpr int64_t kDefaultConcurrency = 64;

  OperationQueue();
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // The queue whose operation the calling thread is starting, or null.
  static OperationQueue* current();

  // Queues the operation. Refused, with a log line, when it is null, already
  // in a queue, executing or finished. Returns whether it was queued.
  bool addOperation(const OperationPtr& operation);
  void addOperations(const std::vector<OperationPtr>& operations, bool waitUntilFinished);
  void addOperationWithBlock(std::function<void()> block);

  // Operations queued and not finished yet (the running ones included).
  std::vector<OperationPtr> operations() const;
  uint64_t operationCount() const;

  // -1: the system default (kDefaultConcurrency); 1: one at a time. 0 runs
  // nothing until raised, as on the platform; other negative values count as
  // -1.
  int64_t maxConcurrentOperationCount() const;
  void setMaxConcurrentOperationCount(int64_t count);

  // A suspended queue starts nothing new; running operations go on.
  bool isSuspended() const;
  void setSuspended(bool suspended);

  std::string name() const;
  void setName(std::string name);
  QualityOfService qualityOfService() const;
  void setQualityOfService(QualityOfService qos);

  // Cancels every queued operation (running ones are told, and decide).
  void cancelAllOperations();
  // Blocks until the queue holds no operation. Called from an operation that
  // this queue is running it could only deadlock, so it logs and returns at
  // once instead.
  void waitUntilAllOperationsAreFinished();

 private:
  std::shared_ptr<OperationQueueCore> core_;
};

}  // namespace platform
