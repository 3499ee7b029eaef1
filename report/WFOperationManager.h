// WFOperationManager: runs the report operations. Ordinary reports go one at
// a time through the ordinary queue; at crash time the one crash report runs
// on a crash queue of its own while the crashing thread (and the main thread)
// wait for it, bounded by a time-out and backed by an abort watchdog.
//
//   auto& manager = WFOperationManager::sharedManager();
//   manager.addLogic(std::make_shared<WFExceptionOperation>(record));   // later
//   manager.executeImporentLogic(crashOperation);   // crashing thread: returns when
//                                                   // sent or the wait ran out
//
// The wait time T is the configuration's `zmoUploadTimeout` while attachment
// upload is on, else its `crashProcessTimeout`; a value of 0 or less (or no
// configuration) means the default time-out, 15 s and 20 s respectively. The
// watchdog ends the process with abort() T + 3 s after the wait began unless
// the report has finished by then.
//
// Reports that are only stored (user-error records) go through a record
// queue of their own, serial as well and under the same cap; so do the
// record steps of the crash, stall and session packages (their sends wait on
// the ordinary queue, see WFUploadOperation): a request of the ordinary
// queue that the server never answers holds the sending of the reports
// behind it, never the writing of a record.
//
// Thread-safe. Nothing here is async-signal-safe: the emergency send runs on
// the crashing thread after the signal-safe part of crash handling.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/operation_queue.h"

class WFAbstractOperation;

class WFOperationManager {
 public:
  // Operations the ordinary queue holds at most; more are dropped.
  static constexpr uint64_t kMaxPendingOperations = 200;
  // What the abort watchdog adds to the wait time, in seconds.
  static constexpr int32_t kAbortGraceSeconds = 3;
  // Steps of one second that a secondary crash waits for its report.
  static constexpr int32_t kSecondaryCrashWaitSteps = 5;
  // Wait times used when the configuration gives 0 or less.
  static constexpr int32_t kDefaultCrashProcessTimeout = 20;
  static constexpr int32_t kDefaultZmoUploadTimeout = 15;

  // The process-wide manager, created on first use and never destroyed.
  static WFOperationManager& sharedManager();

  // A manager of its own, with its own queues (tests).
  WFOperationManager();
  ~WFOperationManager();
  WFOperationManager(const WFOperationManager&) = delete;
  WFOperationManager& operator=(const WFOperationManager&) = delete;

  // Queues a report operation on the ordinary queue (one that only stores
  // its report, on the record queue) and gives it the next logic number. Null and operations that are no WFAbstractOperation are
  // dropped (a debug line); with kMaxPendingOperations or more in the queue
  // the operation is dropped with the error " Max operation count reached !".
  void addLogic(const std::shared_ptr<platform::Operation>& operation);
  // The same on the crash queue, without a cap.
  void addCrashLogic(const std::shared_ptr<platform::Operation>& operation);

  // The emergency send, on the crashing thread: cancels what waits on the
  // ordinary queue, runs the operation on the crash queue and returns when
  // it has finished (waited for in steps of at most one second, each ended
  // early by the report's completion) or T has passed. The abort
  // watchdog is armed before anything else and disarmed only when the report
  // has finished; the main thread is held by a wait posted to it, while this
  // thread waits for at most T. g_wf_block_other_thread_crash is cleared on
  // every way out. After a crash during crash handling the operation runs on
  // a serial queue of its own for at most 5 s instead, without watchdog, and
  // the flag is left as it is.
  void executeImporentLogic(const std::shared_ptr<platform::Operation>& operation);
  // Arms the abort watchdog for the current wait time; called by the
  // emergency send.
  void abortAfterSendingReportIfNeed();

  // The armed flag of the abort watchdog: true from creation and while an
  // emergency send waits; false once its report has finished. A wait that
  // ran out leaves it set, so the rest of the crash handling is bounded too.
  bool enableAbortAction() const;
  void setEnableAbortAction(bool v);

  // The queues, created on first use: serial, quality of service utility,
  // named "com.wrenfall.operationQueue" and "com.wrenfall.operationCrashQueue".
  std::shared_ptr<platform::OperationQueue> queue();
  void setQueue(std::shared_ptr<platform::OperationQueue> queue);
  std::shared_ptr<platform::OperationQueue> crashQueue();
  void setCrashQueue(std::shared_ptr<platform::OperationQueue> queue);
  // Serial, named "com.wrenfall.operationRecordQueue"; the crash-time cancel
  // of the ordinary queue leaves it alone, as its work is what keeps the
  // records of a run that is about to end.
  std::shared_ptr<platform::OperationQueue> recordQueue();
  // The logic number of the next queued operation.
  uint64_t count() const;
  void setCount(uint64_t count);

  // The wait time of an emergency send, in seconds (always above 0).
  static int32_t crashWaitSeconds();

 private:
  struct EmergencyWait;
  struct AbortState;
  // `onFinished` runs first in the operation's completion, on the thread that
  // finishes it.
  void addToQueue(const std::shared_ptr<platform::Operation>& operation, bool crashQueue,
                  std::function<void()> onFinished = nullptr);
  void executeSecondaryCrashLogic(const std::shared_ptr<WFAbstractOperation>& operation);

  mutable std::mutex mutex_;
  std::shared_ptr<platform::OperationQueue> queue_;
  std::shared_ptr<platform::OperationQueue> crashQueue_;
  std::shared_ptr<platform::OperationQueue> recordQueue_;
  uint64_t count_ = 0;
  // Shared with the watchdogs, which may outlive a manager of a test.
  std::shared_ptr<AbortState> abort_;
};
