// WFWrenfallManager: the SDK's centre, one per process. The public start call
// hands it the application id and the configuration; it takes over what the
// previous run left (crashed flag, user id, crash and unexpected-exit ids),
// counts launches that end early, refuses to start within a day of a start
// that never finished, loads and applies the strategy and enables the
// modules, each skipped within a day of an enabling of its own that never
// finished. Every public call of the SDK ends in one of its operations: user
// id, scene tag, user key-values, server addresses, engine description, the
// allocation-logger switch.
//
//   WFWrenfallManager& m = WFWrenfallManager::sharedManager();
//   m.startWithAppId(std::string("1234567890"), /*developmentDevice=*/false, config);
//   m.setUserValue(std::string("3"), std::string("level"));     // reports carry "C03_level"
//   if (m.isAppCrashedOnStartUpExceedTheLimit()) ...              // 3 quick exits in a row
//   std::string json = m.strategyValueMapJSONString();            // "" before a strategy
//
// Threads: the start runs on the caller's thread, strategy application and
// module enabling included; only the launch-counter reset (main queue) and
// the store's writes run elsewhere. A server strategy is applied on the
// thread that posts WFUpdateStrategyNotification. Every member may be called
// from any thread and never throws; nothing here is async-signal-safe.
// Lock order: the manager's locks before WFGlobalVar's, never the other way.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/WFModuleRegistry.h"
#include "foundation/WFModule.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStoragerKVOProtocol.h"
#include "platform/dispatch.h"
#include "platform/exception.h"
#include "wrenfall/platform/value.h"
#include "platform/notification_center.h"
#include "report/schema/WFPBVessaPkg.h"

// The start time of the accepted start, ms since 1970; 0 before.
extern std::atomic<uint64_t> g_wf_launch_us;

// Label of the serial queue on which admitted user errors are processed.
inline constexpr const char WFUserErrorQueueLabel[] = "com.wrenfall.usererror.preoper";

class WFWrenfallManager : public WFStoragerKVOProtocol {
 public:
  // Created on first use, never destroyed.
  static WFWrenfallManager& sharedManager();

  WFWrenfallManager(const WFWrenfallManager&) = delete;
  WFWrenfallManager& operator=(const WFWrenfallManager&) = delete;

  // ==== start-up ============================================================

  // The start. Ignored (no message) for an id of fewer than 2 characters;
  // refused with a line for a second start. A start the SDK guard refuses
  // has still rotated the previous run's values and raised the launch
  // counter. A null configuration is replaced by a default one.
  void startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                      std::shared_ptr<WFSDKConfig> config);

  // The SDK guard (the argument is not used).
  bool shouldEnableSDK(const std::optional<std::string>& appId);
  // The module guard of one class.
  bool shouldEnableModule(const std::string& className);
  // Class names of the modules enabled at every start: WFReachability,
  // WFRuntimeEnvironmentInfo.
  static std::vector<std::string> basicModules();
  // Builds `modules` from the basic modules, the strategy and the
  // configuration.
  void constructModules();
  // The enabling pass; its body runs once per process.
  void start();
  bool toggleModule(const std::shared_ptr<WFModule>& module, bool enable);
  static std::shared_ptr<WFModule> moduleWithClassName(const std::string& className);
  std::shared_ptr<WFModule> findModuleWithClass(const WFModule::Class& cls);
  // Switches the crash module and the run-loop monitor after the stored
  // strategy changed. Null is ignored.
  void updateModule(const WFPBMvtStrategy* strategy);
  // Disables the modules the pass enabled. A later start runs again but
  // enables nothing: the pass ran.
  void stop();

  // The lines after the first `skipFrame`, empty ones dropped, with a leading
  // "<digits><blank>" renumbered from 0. nullopt for no or no lines, a skip
  // of 0 or one not smaller than the number of lines.
  static std::optional<std::vector<std::string>> fixCallStackSymbols(
      const std::optional<std::vector<std::string>>& lines, uint64_t skipFrame);

  // ---- start-up state ----
  // A start was accepted and its enabling pass has not ended; mirrored by the
  // start marker in the standard user defaults.
  bool inProgress() const;
  void setInProgress(bool inProgress);
  bool isStarted() const { return started_.load(); }
  // This launch found the launch counter at 3 or more.
  bool crashedOverFlow() const;
  void setCrashedOverFlow(bool v);
  bool crashedLastSession() const { return crashedLastSession_.load(); }
  // Transport hint kept by the upload operation: true means "do not try TCP".
  bool lastAvoidUseTcp() const { return lastAvoidUseTcp_.load(); }
  void setLastAvoidUseTcp(bool v) { lastAvoidUseTcp_.store(v); }
  // Whether the next start takes the previous run's user id (default true).
  bool useSavedUserId() const { return useSavedUserId_.load(); }
  void useSavedUserId(bool v) { useSavedUserId_.store(v); }

  std::vector<std::shared_ptr<WFModule>> modules() const;
  std::vector<std::shared_ptr<WFModule>> enabledModules() const;

  // Null before the first accepted start; a caller that finds none reads a
  // clock offset of 0 and no credential map.
  std::shared_ptr<WFSDKConfig> config() const;
  void setConfig(std::shared_ptr<WFSDKConfig> config);

  // The previous run's values, read at start (nullopt when none or before).
  std::optional<std::string> lastSessionUserId() const;
  std::optional<std::string> lastCrashUuid() const;
  std::optional<std::string> lastUnexpectedExitUuid() const;

  // The serial user-error queue; null until a start got that far.
  platform::DispatchQueuePtr userErrorQueue() const;

  // The manager object's monitor: held for a user key-value change and by the
  // user-error rate limit, so that each is one step for other threads.
  std::recursive_mutex& monitor() { return monitor_; }

  // ==== strategy ============================================================

  // The current strategy; null before one is set. The setter refreshes
  // strategyValueMapJSONString().
  std::shared_ptr<const WFPBMvtStrategy> strategy() const;
  void setStrategy(std::shared_ptr<const WFPBMvtStrategy> strategy);
  // The current strategy's value map as JSON text; "" when there is no
  // strategy, no map, or the map cannot be converted.
  std::string strategyValueMapJSONString() const;
  void refreshStrategyValueMapJSONCacheWithStrategy(const WFPBMvtStrategy* strategy);

  // Makes the stored strategy (or, without one, the built-in one, which is
  // then stored) current and applies it on this thread.
  void loadStrategy();
  static WFPBMvtStrategy defaultStrategy();

  // The observer of WFUpdateStrategyNotification. The notification's object
  // is a `const google::protobuf::Message*` (the strategy) valid during the
  // post; anything but a strategy is ignored. User info "local" (bool) marks
  // a strategy loaded at start.
  void didUpdateStrategy(const platform::Notification& notification);
  // Posts WFUpdateStrategyNotification for the strategy as the manager
  // expects it (the report pipeline, after a server answer).
  static void postUpdateStrategyNotification(const WFPBMvtStrategy& strategy, bool local);

  // The stored strategy changed (store subscription queue).
  void dataManagerNotifyValue(const WFStoreObject& value, const std::string& key) override;

  // The once-per-process user-error settings of the strategy.
  void userErrorProcessInStart(const WFPBMvtStrategy& strategy);

  // ==== operations ==========================================================

  // Stores a user key-value within the limits (WFUserKeyValues).
  void setUserValue(const std::optional<std::string>& value, const std::optional<std::string>& key);
  // A snapshot of the user key-values ("C03_" keys).
  std::map<std::string, std::string> allUserValues() const;

  // The SDK version text; both give the same.
  static std::string sdkVersion();
  static std::string userFriendlyVersion();
  std::string deviceIdentify();

  // A non-empty version replaces the bundle's and is persisted.
  void updateAppVersion(const std::optional<std::string>& version);
  // nullopt is ignored; the empty text is stored.
  void setUserSceneTag(const std::optional<std::string>& tag, bool isUpload);
  std::string currentUserSceneTag();
  // nullopt logs " userid can't be nil"; the empty text is stored.
  void setUserInfo(const std::optional<std::string>& userId);
  std::string getUserInfo();
  bool isAppCrashedOnStartUpExceedTheLimit() const { return crashedOverFlow(); }
  void setCrashRequestURL(const std::optional<std::string>& url, bool reportSummaryInfo);
  void closeCrashReport();
  void reregisterCrashHandler();
  // Does nothing before the start (no configuration).
  void setAttachmentPath(const std::optional<std::string>& path);
  void setServerEnv(const std::optional<std::string>& env);
  // All four must be non-empty; the first that is not is logged and nothing
  // is stored.
  void setEngineInfo(const std::optional<std::string>& version, const std::optional<std::string>& buildConfig,
                     const std::optional<std::string>& language, const std::optional<std::string>& locale);
  void setMallocLoggerEnable(bool enable, bool normalExceptionEnable);
  void setupAllocLoggerThresholdsIfNeeded();

  // ==== user errors (WFWrenfallManagerUserError.cpp) ========================

  // The intake of every error the game reports (WFUserErrorIntake): the
  // admission checks on the caller's thread, the rest on the user-error
  // queue. Rejections are silent to the caller (a log line at most).
  void reportCustomizedException(uint64_t category, const std::optional<std::string>& name,
                                 const std::optional<std::string>& reason,
                                 const std::optional<std::vector<std::string>>& callStack, const WFValue& extraInfo,
                                 const std::optional<std::string>& extraInfoJSONString, bool isInfoJSONString,
                                 bool terminateApp, int32_t dumpDataType, uint32_t option, bool useReportOption,
                                 const std::optional<std::string>& attachmentPath,
                                 const std::optional<std::vector<WFPBAppInfo>>& libImages,
                                 const std::optional<std::string>& threadState);
  // The per-interval rate limit the public report calls apply: true lets
  // this report through (and starts a new interval).
  bool consumeErrorUploadFrequencyAllowanceForCategory(uint64_t category);
  bool shouldMerge(int64_t category, const std::optional<std::string>& name);
  bool shouldMerge(int64_t category);
  // The merge folder of the user-error merge files.
  std::string userErrorMergeRootDir();
  // The flush thread's body; never returns.
  void cheakUserErrorMergeDicUpdate();
  // Direct reports of a platform exception or error: no admission checks;
  // finished on the global default-priority queue. Null is ignored; reason
  // and extra info are not used.
  void reportException(const platform::Exception* exception, const std::optional<std::string>& reason,
                       const WFValue& extraInfo);
  void reportError(const platform::Error* error, const std::optional<std::string>& reason, const WFValue& extraInfo);
  // Engine-language name to category; custom error types.
  static uint64_t getExceptionCategory(const std::optional<std::string>& name);
  static bool isCustomErrorType(uint64_t type);

  // ==== testing =============================================================

  // Back to a fresh process's manager: not started, no configuration or
  // strategy, once-per-process steps unspent, no strategy observer or
  // subscription. The store and the user defaults are left as they are.
  static void resetForTesting();

 private:
  WFWrenfallManager();
  void startWithAppIdUnguarded(const std::string& appId, bool developmentDevice, std::shared_ptr<WFSDKConfig> config);
  void takeOverPreviousRun();
  std::shared_ptr<WFStoragerKVOProtocol> asSubscriber();

  mutable std::mutex lock_;
  std::recursive_mutex monitor_;

  bool inProgress_ = false;
  bool crashedOverFlow_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> crashedLastSession_{false};
  std::atomic<bool> lastAvoidUseTcp_{false};
  std::atomic<bool> useSavedUserId_{true};
  std::atomic<bool> enablingPassRan_{false};

  std::shared_ptr<WFSDKConfig> config_;
  std::shared_ptr<const WFPBMvtStrategy> strategy_;
  std::string strategyValueMapJSONString_;
  std::optional<std::string> appId_;
  std::optional<std::string> lastSessionUserId_;
  std::optional<std::string> lastCrashUuid_;
  std::optional<std::string> lastUnexpectedExitUuid_;
  platform::DispatchQueuePtr userErrorQueue_;
  uint64_t strategyObserver_ = 0;

  WFModuleRegistry registry_;
};
