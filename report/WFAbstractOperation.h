// WFAbstractOperation: the root of every report operation of the ordinary
// and crash queues (crash and error reports, stalls, crash-record files,
// user-error records, session records). It is an asynchronous operation that
// keeps its own state flags: its work starts in `main()` and ends, possibly
// on a network thread, with exactly one `finish()`.
//
//   class PingOperation : public WFAbstractOperation {
//     void main() override {
//       setLogicExecuting(true);
//       send([weak = weak_from_this()] { if (auto op = weak.lock()) op->finish(); });
//     }
//   };
//   WFOperationManager::sharedManager().addLogic(std::make_shared<PingOperation>());
//
// The state getters answer the operation's own flags, never the platform
// operation's. An operation is ready from creation; cancel moves only an
// operation that has not begun executing to cancelled (a running report
// goes on to its own end). Operations must be owned by std::shared_ptr.
// Thread-safe; nothing here is async-signal-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/WFError.h"
#include "platform/operation_queue.h"

class WFAbstractOperation : public platform::Operation {
 public:
  WFAbstractOperation();
  ~WFAbstractOperation() override;

  // The queue starts the operation here: its work begins in main(). A
  // cancelled operation is finished without running its work, so that it
  // never holds its serial queue.
  void start() override;

  bool isExecuting() const override { return logicExecuting_.load(); }
  bool isFinished() const override { return logicFinished_.load(); }
  // A cancelled operation is ready: its queue must start it to let it finish.
  bool isReady() const override { return logicReady_.load() || logicCanceled_.load(); }
  bool isCancelled() const override { return logicCanceled_.load(); }
  bool isAsynchronous() const override { return true; }
  bool isConcurrent() const override { return true; }

  // Marks a waiting operation cancelled; no effect on one that is executing,
  // finished or already cancelled.
  void cancel() override;
  // Ends the operation: not executing, finished; the completion block runs
  // once, here, inside the operation's lock, before "isFinished" is
  // announced. A second call does nothing.
  void finish() override;
  // The base start() is replaced, so this only sets the executing flag.
  void markExecuting() override;

  // Hooks of the report kinds.
  virtual std::string persistKey() const { return ""; }
  virtual int64_t persistType() const { return 0; }
  virtual std::string cmdStr() const { return ""; }
  // True for a report that is only stored, never sent by its own operation
  // (a user-error record): it needs no network, so it must not wait behind
  // the requests of the ordinary queue, one of which may hang for as long as
  // the transport lets it.
  virtual bool storesWithoutSending() const { return false; }

  // An error in WrenfallErrorDomain with code WrenfallErrorMessage; "unknown
  // error" for no text. Never fails.
  static WFError errorWithDesc(const std::optional<std::string>& desc);

  // Set to false when a failure is final; nothing retries on it.
  bool shouldRetry() const { return shouldRetry_.load(); }
  void setShouldRetry(bool v) { shouldRetry_.store(v); }
  bool logicExecuting() const { return logicExecuting_.load(); }
  void setLogicExecuting(bool v) { logicExecuting_.store(v); }
  bool logicFinished() const { return logicFinished_.load(); }
  void setLogicFinished(bool v) { logicFinished_.store(v); }
  bool logicReady() const { return logicReady_.load(); }
  void setLogicReady(bool v) { logicReady_.store(v); }
  // Sets the ready flag and announces it, so that a queue holding this
  // operation back starts it.
  void markReady();
  bool logicCanceled() const { return logicCanceled_.load(); }
  void setLogicCanceled(bool v) { logicCanceled_.store(v); }
  uint64_t executionTimes() const { return executionTimes_.load(); }
  void setExecutionTimes(uint64_t v) { executionTimes_.store(v); }
  // The running number given when the operation was queued (log lines only).
  uint64_t logicNumber() const { return logicNumber_.load(); }
  void setLogicNumber(uint64_t v) { logicNumber_.store(v); }
  // The last failure; nullopt after success.
  std::optional<WFError> error() const;
  void setError(std::optional<WFError> error);

  // Guards finish() and cancel(); recursive, so that a completion block may
  // end in code that takes it again.
  std::recursive_mutex& lock() const { return lock_; }

  // "<class name> #<logic number>", for log lines.
  virtual std::string description() const;

 protected:
  // The steps of cancel() without taking the lock: for subclasses that
  // extend it under the lock. Returns whether the operation became cancelled.
  bool cancelLocked();

 private:
  std::atomic<bool> shouldRetry_{true};
  std::atomic<bool> logicExecuting_{false};
  std::atomic<bool> logicFinished_{false};
  std::atomic<bool> logicReady_{true};
  std::atomic<bool> logicCanceled_{false};
  std::atomic<uint64_t> executionTimes_{0};
  std::atomic<uint64_t> logicNumber_{0};
  mutable std::mutex errorMutex_;
  std::optional<WFError> error_;
  mutable std::recursive_mutex lock_;
};
