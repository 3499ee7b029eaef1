// The services the manager switches and informs but does not own: the
// run-time monitors, session reporting, the crash module, the unexpected-exit
// detector, the screenshot hook and the plain-text backtrace file. The manager
// finds each by its class name in the object runtime, as it finds modules, so
// a service that is not linked into this program is simply skipped; what the
// manager asks of it beyond enable/disable is one of the small interfaces
// below, which the service's class implements.
//
//   // in the memory monitor's .cpp:
//   class WFMemoryVirtualMonitorManager : public WFCommonModule, public WFMemoryDumpSettings {...};
//   WF_REGISTER_MODULE_CLASS(WFMemoryVirtualMonitorManager, sharedManager);
//
//   // in the manager:
//   if (auto m = WFServiceNamed<WFMemoryDumpSettings>("WFMemoryVirtualMonitorManager"))
//     m->setDumpMemoryInterval(1000.0);
//   WFSwitchModuleNamed("WFMetricManager", false);
//
// Lookups are thread-safe and never throw; nothing here is for signal
// handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WFCommonModule.h"
#include "platform/object_runtime.h"

// ---- interfaces the services implement --------------------------------------

// WFMemoryVirtualMonitorManager: both values are kept for the next start of
// its sampling.
class WFMemoryDumpSettings {
 public:
  virtual ~WFMemoryDumpSettings() = default;
  virtual void setDumpMemoryInterval(double milliseconds) = 0;
  virtual void setMaxDoumMemoryCount(int64_t count) = 0;
};

// WFAllocLoggerManager: the process-wide virtual-memory trace switch.
class WFVMTraceSetting {
 public:
  virtual ~WFVMTraceSetting() = default;
  virtual void setVMTraceEnabled(bool enabled) = 0;
};

// WFAppStateMonitor: the application-state trail, one line per life-cycle
// event; both texts are empty while the module is not enabled.
class WFAppStateTrail {
 public:
  virtual ~WFAppStateTrail() = default;
  virtual std::string monitorLog() = 0;         // oldest line first
  virtual std::string monitorReverseLog() = 0;  // newest line first
};

// WFSystemLogManager: the captured console lines.
class WFSystemLogCapture {
 public:
  virtual ~WFSystemLogCapture() = default;
  // The lines joined by "\n", oldest first; empty when nothing was captured.
  virtual std::string logsContent() = 0;
  // Lines ever added; unchanged means nothing new was captured.
  virtual uint64_t logContentGeneration() = 0;
};

// WFAllocLoggerManager: where its ring file lives; empty when this process
// keeps no allocation log (the file is a live run's of another process).
class WFAllocLogFile {
 public:
  virtual ~WFAllocLogFile() = default;
  virtual std::string allocLogerPath() = 0;
};

// WFMemoryVirtualMonitorManager: the game's near-limit callback (footprint,
// limit in bytes). Seconds of 0 or less fire once per registration.
class WFMemoryNearLimit {
 public:
  virtual ~WFMemoryNearLimit() = default;
  virtual void setMemoryNearLimitCallback(std::function<void(uint64_t, uint64_t)> callback, uint64_t thresholdBytes,
                                          int64_t limitBytes, double intervalSeconds) = 0;
};

// WFThreadStuckMonitor: the engine's main thread, which stuck reports name by
// -1 (a system thread id).
class WFEngineMainThread {
 public:
  virtual ~WFEngineMainThread() = default;
  virtual void setEngineMainThread(int32_t tid) = 0;
};

// WFThreadStuckMonitor: starts a watch of a thread (-1: the engine's main
// thread) and returns at once; the interval in milliseconds, the extra
// information as JSON text.
class WFStuckThreadWatch {
 public:
  virtual ~WFStuckThreadWatch() = default;
  virtual void reportStuckWithThreadId(int32_t tid, int32_t maxChecks, double checkIntervalMs,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& message,
                                       const std::optional<std::string>& extraInfoJSON, int32_t dumpNativeType,
                                       const std::optional<std::string>& attachPath) = 0;
};

// WFScreenshotManager: installs its present hook once per process.
class WFPresentHook {
 public:
  virtual ~WFPresentHook() = default;
  virtual void hookPresentMethod() = 0;
  // JPEG bytes of the last presented frame; nullopt is no screenshot.
  virtual std::optional<std::string> genJPEG() { return std::nullopt; }
};

// WFMemonyInfoStorage: the previous run's samples from its memory-info file
// (one object of "M.." texts per sample, slot order), loaded on first ask;
// nullopt when there were none or the file could not be read.
class WFLastSessionMemonyInfos {
 public:
  virtual ~WFLastSessionMemonyInfos() = default;
  virtual std::optional<WFValue> loadLastSessionMemonyInfos() = 0;
};

// WFUnknowExitManagerNew: judges the previous run and starts watching this
// one; does nothing when already enabled. saveCrashEvent marks a run as
// crashed (this one, or the previous one whose crash left only the crash
// path's first-stage mark), so that it is not judged an unexpected exit.
class WFUnexpectedExitDetection {
 public:
  virtual ~WFUnexpectedExitDetection() = default;
  virtual void enable() = 0;
  virtual void saveCrashEvent() = 0;
};

// WFConnectNetManager (session reporting): the events the manager's
// operations record.
class WFSessionEvents {
 public:
  virtual ~WFSessionEvents() = default;
  virtual void recordSetUserInfoEvent() = 0;
  virtual void recordSetSceneIdEvent() = 0;
  virtual void reportConnectNetInfo() = 0;
};

// WFExcptionhManager (the crash module), beyond enable/disable.
class WFCrashModuleControl {
 public:
  virtual ~WFCrashModuleControl() = default;
  // Image names whose frames are left out of reports; nullopt for none.
  virtual void setExcludeFilter(const std::optional<std::vector<std::string>>& filter) = 0;
  // Created once, at the first positive interval.
  virtual void startProtectTimer(double seconds) = 0;
  // Re-installs the handlers that are no longer in place.
  virtual void protectHandler() = 0;
};

// What the plain-text backtrace file records of this run besides the stacks.
struct WFMallocBlockBaseInfo {
  std::string expuid;
  std::string appId;
  std::string deviceId;
  std::string deviceModel;
  std::string vendorId;
  std::string appVersion;
  std::string sdkVersion;
  std::string osVersion;
  std::string bundleId;
  std::string processName;
  std::string resourcePath;
  // ms since 1970
  uint64_t launchTime = 0;
};

// WFNoneMallocBacktraceManager with the plain-text backtrace file it opens:
// enabling processes the files earlier runs left; the base information and
// the user id go into this run's file.
class WFTextBacktraceService {
 public:
  virtual ~WFTextBacktraceService() = default;
  virtual void enable(bool localParse) = 0;
  virtual void setMallocBlockBaseInfo(const WFMallocBlockBaseInfo& info) = 0;
  // Whether this run's file is open.
  virtual bool createCrashBacktraceMmap() = 0;
  virtual void setMallocBlockUserId(const std::string& userId) = 0;
};

// WFReprotQueueManager: the report queue's reader of the merge files earlier
// runs left.
class WFUserErrorMergeReporting {
 public:
  virtual ~WFUserErrorMergeReporting() = default;
  virtual void reportErrorMerge() = 0;
};

// ---- lookups ----------------------------------------------------------------

// The instance the class of that name hands out, when it implements T; null
// when the class is not registered, makes nothing or is no T.
template <class T>
std::shared_ptr<T> WFServiceNamed(const std::string& className) {
  std::shared_ptr<const platform::objc::ClassInfo> cls = platform::objc::classNamed(className);
  if (!cls || !cls->make) return nullptr;
  try {
    return std::dynamic_pointer_cast<T>(cls->make());
  } catch (...) {
    return nullptr;
  }
}

// What the reports carry of the monitors, through the interfaces above; empty
// (nullopt) when the monitor is not in this build.
std::string WFAppStateMonitorLog();
std::string WFAppStateMonitorReverseLog();
std::optional<std::string> WFSystemLogContent();
std::optional<std::string> WFAllocLoggerFilePath();

// Enables or disables the module of that name directly (not through the
// registry's list). False when there is no such module or it answered NO.
bool WFSwitchModuleNamed(const std::string& className, bool enable);
