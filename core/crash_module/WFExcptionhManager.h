// WFExcptionhManager: the crash module, the switchable module through which
// the manager owns crash capture. Enabling it makes it the crash reporter's
// delegate, installs the crash handlers and starts the next-launch work
// (stored user errors at once; 3 s later the crash reports and crash-record
// files earlier runs left). At crash time it persists the crashed flags,
// announces the crash and turns the crash model into one ExceptionUpload
// that it sends through the operation manager's emergency path before the
// crashing thread goes on. It is also the one hand-over point of records the
// game reported (user errors and log records).
//
//   auto m = WFExcptionhManager::sharedManager();   // the manager finds it by class name
//   m->setExcludeFilter(config->excludeModuleFilter());
//   m->enableModule();                    // handlers, delegate, next-launch work
//   m->startProtectTimer(5.0);            // re-check the handlers every 5 s
//   m->disableModule();                   // handlers removed; enabling again re-installs them
//
// Threads: enable/disable on the thread that starts the manager or applies
// a strategy; the protect timer and the delayed re-send on the global
// default-priority queue; the two crash-time operations (didCrashHappened,
// willSendCrashReport) and generateExceptionPackage on the crashing thread,
// where they allocate and block (not async-signal-safe: they run after the
// signal-safe part of crash handling). reportCrashReport and
// reportUserException may be called from any thread. Never throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/WFCrashReportModel.h"
#include "crash/WFCrashReporter.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "foundation/WFCommonModule.h"
#include "foundation/WFServices.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "report/schema/WFPBVessaPkg.h"

class WFExcptionhManager : public WFCommonModule,
                           public WFCrashModuleControl,
                           public WFCrashReporterDelegate,
                           public WFUserExceptionRecordSink,
                           public std::enable_shared_from_this<WFExcptionhManager> {
 public:
  // The process-wide module, created on first use and never destroyed. Its
  // creation makes it the user-exception handler's record sink, so reported
  // errors reach the record operations whether or not crash capture is on.
  static std::shared_ptr<WFExcptionhManager> sharedManager();
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFExcptionhManager"; }

  // A module of its own (tests; the SDK uses sharedManager). Copies
  // symbolicateInProcessEnable of the manager's configuration, if any.
  WFExcptionhManager();
  ~WFExcptionhManager() override;

  // ---- module --------------------------------------------------------------

  // Always true. Already enabled: nothing. Else guard on, startManager,
  // enabled, guard off.
  bool enableModule() override;
  // Always true. When enabled: stopManager, then disabled.
  bool disableModule() override;

  // Installs the handlers (mask 23) with this module as the reporter's
  // delegate and record sink, and registers the lifecycle observer. The
  // next-launch work (the delayed re-send of stored crash reports and the
  // rescan of stored user errors) and the making of the unnamed text
  // backtrace file (for a crash whose handling stops) run on the first
  // installation only; every installation after a stop installs the
  // handlers again.
  void startManager();
  // When installed: the handlers of mask 23 removed, the observer removed.
  void stopManager();

  // Makes this module the user-exception handler's record sink.
  void installRecordSink();

  // ---- WFCrashModuleControl ---------------------------------------------------

  void setExcludeFilter(const std::optional<std::vector<std::string>>& filter) override;
  // Nothing for 0 or less, or when a timer exists; the timer is never
  // cancelled.
  void startProtectTimer(double seconds) override;
  // While enabled and before a crash: lets the reporter re-install the
  // uncaught-exception and signal handlers that are no longer ours.
  void protectHandler() override;

  // ---- lifecycle re-check -------------------------------------------------------

  void registerObservers();
  void unregisterObservers();
  // Last event 1 (background) or 2 (foreground), with enableProtectHandler
  // on: protectHandler.
  void receivedEventNotification(const platform::Notification& notification);

  // ---- reports -----------------------------------------------------------------

  // After pendingReportDelay() seconds on the global default-priority queue:
  // reportCrashReport(nullptr), then reportLeftOverTextBacktraces().
  void pendCrashReport();
  // While the server's dump switch is off (with it on, the strategy sends
  // them): the plain-text backtrace file an earlier run left, or its stored
  // package, goes to the server whole, as a "144" record.
  void reportLeftOverTextBacktraces();
  // Queues a crash-report operation for the record (null: only the stored
  // reports are sent); isCrashed when a record is given. The first call of
  // this module also queues one raw upload per crash-record file found.
  void reportCrashReport(const std::shared_ptr<WFPBExceptionUpload>& record) override;
  // Queues a persist-only user-error operation for the record.
  void reportUserException(const std::shared_ptr<WFPBExceptionUpload>& record,
                           const std::optional<std::string>& mergeFileName,
                           const std::optional<std::string>& errorAttachmentPath) override;

  // Crash time: builds the message from the shared crash model and sends it
  // through the emergency path; returns when it was sent or timed out.
  void reportLiveCrashReport();
  // The message of the shared crash model, or of the given one.
  std::shared_ptr<WFPBExceptionUpload> generateExceptionPackage();
  std::shared_ptr<WFPBExceptionUpload> generateExceptionPackage(WFCrashReportModel& model);
  // "%d %@(%lu)" of index, name and thread id; "%d %@" for thread id 0.
  static std::string threadTitle(const WFThreadInfo& thread);

  // ---- WFCrashReporterDelegate (crashing thread) ---------------------------------

  bool respondsToDidCrashHappened() const override { return true; }
  // First crash: crashed flags persisted (and on disk before returning),
  // WrenfallCrashedNotification posted once, the log in urgent mode.
  void didCrashHappened() override;
  bool respondsToWillSendCrashReport() const override { return true; }
  void willSendCrashReport() override;

  // ---- state ---------------------------------------------------------------------

  // The shared crash reporter; null before the first installation.
  WFCrashReporter* crashReporter() const { return crashReporter_.load(); }
  bool isInstalled() const { return isInstalled_.load(); }
  bool isObserverRegistered() const { return isObserverRegistered_.load(); }
  bool didCrashed() const { return didCrashed_.load(); }
  bool protectTimerRunning() const { return protectTimerRunning_.load(); }
  bool isSymbolicationInApp() const { return enableSymbolicationInApp_.load(); }
  void setEnableSymbolicationInApp(bool v) { enableSymbolicationInApp_.store(v); }

  // The delay of pendCrashReport, 3 s (tests shorten it).
  double pendingReportDelay() const { return pendingReportDelay_.load(); }
  void setPendingReportDelay(double seconds) { pendingReportDelay_.store(seconds); }

  // The plain-text backtrace file's exception id, when that file is on and
  // the server's dump switch gave it one (the file's own id; a test sets
  // another source, null restores the file's). Without one, nullopt.
  using TextBacktraceIdSource = std::optional<std::string> (*)();
  static void setTextBacktraceIdSource(TextBacktraceIdSource source);

 private:
  std::optional<std::string> textBacktraceId() const;
  void queueCrashRecordFilesOnce();

  // Serialises installation and removal.
  std::mutex installLock_;
  // The module's monitor for the handler re-check: two never overlap.
  std::mutex protectLock_;
  std::mutex timerLock_;

  std::atomic<WFCrashReporter*> crashReporter_{nullptr};
  std::atomic<bool> isInstalled_{false};
  std::atomic<bool> isObserverRegistered_{false};
  std::atomic<bool> didCrashed_{false};
  std::atomic<bool> protectTimerRunning_{false};
  std::atomic<bool> enableSymbolicationInApp_{false};
  std::atomic<double> pendingReportDelay_{3.0};
  // The first installation's next-launch work, and the first reportCrashReport's
  // crash-record files: once each.
  std::atomic<bool> nextLaunchWorkDone_{false};
  std::atomic<bool> crashRecordFilesQueued_{false};

  uint64_t observerToken_ = 0;
  platform::DispatchTimerPtr timer_;
};
