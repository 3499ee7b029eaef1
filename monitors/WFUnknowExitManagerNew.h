// WFUnknowExitManagerNew: finds the runs that ended without a crash report
// and without a normal exit (killed for memory, by a watchdog, by the
// player). During a run it keeps three flags in the SDK's own user defaults
// (crashed, first installation, safely in the background); at the next
// start it judges how the previous run ended and, for a run that ended in
// the foreground without a crash, builds an error record "109" carrying the
// evidence the other monitors left on disk (allocation log, the SDK's log,
// the captured system log, the memory-sample history), keeps it in a pending
// package until the collection server took it, and sends it.
//
//   // the first strategy application of the process, when enabled and "B28":
//   WFUnknowExitManagerNew::sharedManager().enable();   // judges, then watches
//   // the crash path (both stages) and the crash module:
//   WFUnknowExitManagerNew::sharedManager().saveCrashEvent();
//
// The flags are shared by every process on the same data folder. A launch
// that finds the recorded run still running (another process of the game on
// the same folder) does not judge it and never writes the flags: they stay
// that run's, and a later launch judges it. The evidence files are that
// run's too: the memory timer and the allocation logger of such a launch
// keep none (keepsRunRecords()).
//
// The judgement must run before the allocation logger and the memory timer
// of the same strategy application start, since they overwrite the evidence.
// enable() reads its files on the caller's thread; persistence completes on
// the store's file queue, which starts the upload; the answer is judged on
// the transport's queue. Thread-safe; never throws. Not for signal handlers
// (saveCrashEvent writes a file: the crash path calls it in its second stage,
// and the first stage's crash mark covers a crash that never gets there).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WFError.h"
#include "foundation/WFServices.h"
#include "platform/notification_center.h"
#include "platform/object_runtime.h"
#include "report/WFNetworkAPI.h"
#include "report/schema/WFPBVessaPkg.h"

// The flags in WFUserDefaults.
inline constexpr const char kWFUnknowExitCrashedFlag[] = "WFUnknowExitManagerNew_crasheddFlag";
inline constexpr const char kWFUnknowExitFirstInstallFlag[] = "WFUnknowExitManagerNew_firstInstallFlag";
inline constexpr const char kWFUnknowExitSafelyInBackgroundFlag[] = "WFUnknowExitManagerNew_safelyInBackground";
inline constexpr const char kWFUnknowExitMemoryWarningFlag[] = "WFUnknowExitManagerNew_receivedMemoryWarningFlag";
// The run that keeps the flags: its process id, start time (clock ticks since
// boot, as text) and boot id, recorded when it judged the run before it.
inline constexpr const char kWFUnknowExitRunPidKey[] = "WFUnknowExitManagerNew_runPid";
inline constexpr const char kWFUnknowExitRunStartTimeKey[] = "WFUnknowExitManagerNew_runStartTime";
inline constexpr const char kWFUnknowExitRunBootIdKey[] = "WFUnknowExitManagerNew_runBootId";
// The settings key naming the pending package's record file (type 12).
inline constexpr const char kWFUnknowExitPersistentKey[] = "WFUnknowExitManagerNew_persistentKey";
inline constexpr int64_t kWFUnknowExitPersistenceType = 12;

class WFUnknowExitManagerNew : public platform::objc::Object, public WFUnexpectedExitDetection {
 public:
  using Package = WFPBExceptionUploadPackage;
  using PackagePtr = std::shared_ptr<Package>;
  // The attachment upload: completion, expuid, attachment path, screenshot
  // (JPEG bytes), screenshot time (ms), screenshot memory (bytes).
  using AttachmentUploader = std::function<void(std::function<void()>, const std::string&, const std::string&,
                                                const std::optional<std::string>&, int64_t, int64_t)>;

  static WFUnknowExitManagerNew& sharedManager();

  // Once per process: judges the previous run, watches this one's life
  // cycle, then persists and sends a new record (or sends the pending ones).
  void enable() override;
  bool enabled() const { return enabled_.load(); }
  // This run crashed: the next launch reports no unexpected exit.
  void saveCrashEvent() override;

  // The judgement of the previous run: the package to send (pending records
  // with the new one appended), or null. Resets the flags and the evidence
  // and records this process as the run that keeps the flags.
  PackagePtr checkUnexpectExit();
  // Whether the run recorded with the flags is another process still
  // running (its pid, start time and boot id all match a live process).
  // Missing or unreadable records count as ended (logged).
  bool previousRunStillRunning() const;
  // Whether this process keeps the records the next launch judges its run
  // by: the flags, the memory samples, the kept logs and the allocation log.
  // False in a process that found the recorded run alive, whose records
  // those are. Decided by enable(); asked before, it looks (quietly) now.
  bool keepsRunRecords() const;
  PackagePtr buildUnexpectExitUploadPackage();
  void resetCheckUnexpectExitFlags();
  // The pending package, or an empty one.
  PackagePtr loadHistoryUnexpectedExitUploadPackage();
  // Archives the package as the pending one; `complete(fileName, ok)` runs on
  // the store's file queue.
  void persistentWFUnexpectedExit(const PackagePtr& package,
                                  std::function<void(const std::optional<std::string>&, bool)> complete);
  // Sends it (command 631, the plain report address with "?aid=<uuid>"); the
  // completion is not called when there is no address or no body.
  void uploadUnexpectedExitPackage(const PackagePtr& package, WFNetworkCompletion complete);
  // Whether the server took the package; takes its clock offset and
  // object-storage credentials.
  bool verificateHttpResultWithResponseData(const std::optional<std::string>& data,
                                            const std::optional<WFURLResponse>& response,
                                            const std::optional<WFError>& error);
  void uploadAttchmentFileForOom();
  // The previous run's captured system log, taken out of the mapped stores.
  std::optional<std::string> dequeuePersistedOomSystemLog();
  void discardPersistedOomSystemLog() { (void)dequeuePersistedOomSystemLog(); }
  // This run's user key-values go to the mapped store, and later changes are
  // mirrored there.
  void clearLastSessionUerKVFlushCache();

  void registerAppLifeCycleEventNotification();
  void registerMemoryEventNotification() {}
  void goForeground();
  void goBackground();
  void receiveMemoryWarnin();

  std::string oomExpuidOfThisSession() const;

  // ---- tests ----
  // Replaces the attachment upload; null restores it.
  void setAttachmentUploaderForTesting(AttachmentUploader uploader);
  // Not enabled, no observers, no expuid: as at process start.
  void resetForTesting();

 private:
  WFUnknowExitManagerNew() = default;
  // Sends the package; on success deletes the pending file and, for a new
  // record, uploads the game's attachment.
  void sendPending(const PackagePtr& package, bool isNew);
  WFPBExceptionUpload makeRecord(bool memoryWarning);
  // previousRunStillRunning(), with its log lines or without.
  bool recordedRunAlive(bool logged) const;

  std::atomic<bool> enabled_{false};
  // Decided by enable(): whether this process keeps the flags (1), leaves
  // them to a run still alive (0), or has not decided yet (-1).
  std::atomic<int> keepsFlags_{-1};
  mutable std::mutex lock_;
  std::string oomExpuidOfThisSession_;
  AttachmentUploader attachmentUploader_;
  std::vector<uint64_t> observers_;
};
