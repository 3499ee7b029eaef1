#include "core/WFWrenfallManager.h"

#include <google/protobuf/util/message_differencer.h>

#include <cctype>
#include <exception>

#include "core/WFProcessSources.h"
#include "core/WFRuntimeInterfaceForHVT.h"
#include "core/WFStartGuard.h"
#include "core/WFStrategyHandler.h"
#include "core/WFStrategyValues.h"
#include "core/WFUserErrorSettings.h"
#include "core/WFUserKeyValues.h"
#include "crash/WFCrashStageOnePrepare.h"
#include "crash/WFCrashReportModel.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFLogger.h"
#include "foundation/WFReachability.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFServices.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "wrenfall/platform/value.h"

std::atomic<uint64_t> g_wf_launch_us{0};

namespace {

// The candidates of the module list besides the basic modules; they belong
// to subsystems that a program may not link.
constexpr char kSessionModule[] = "WFConnectNetManager";
constexpr char kCrashModule[] = "WFExcptionhManager";
constexpr char kRunloopMonitor[] = "WFMainRunloopMonitorManager";
constexpr char kAppStateMonitor[] = "WFAppStateMonitor";

// The basic modules are found by name like every module; referring to them
// here keeps their class registration in a statically linked program.
[[gnu::used]] const void* const kBasicModuleGetters[] = {
    reinterpret_cast<const void*>(&WFReachability::sharedReachability),
    reinterpret_cast<const void*>(&WFRuntimeEnvironmentInfo::sharedInfo),
};

bool debugLog() { return WFConstants::isDebugLogEnabled(); }

void debugLine(const std::string& text) {
  if (debugLog()) platform::NSLog("[Wrenfall][Debug] " + text);
}

std::optional<std::string> textOf(const WFStoreObject& object) {
  if (object.isString()) return object.stringValue();
  return std::nullopt;
}

// A memory-only save whose completion prints a debug line, or an error line
// through the error log.
void saveTemporary(const std::string& key, const std::optional<std::string>& value, std::string debugText,
                   std::string errorText = std::string()) {
  WFStorager::sharedInstance().saveValue(
      value ? WFStoreObject(*value) : WFStoreObject(), key, false,
      [debugText = std::move(debugText), errorText = std::move(errorText)](const std::optional<WFError>& error) {
        if (error && !errorText.empty()) {
          WFConstants::logError(errorText + error->message);
        } else if (!error && !debugText.empty()) {
          debugLine(debugText);
        }
      });
}

const WFPBMvtStrategy* strategyOf(const platform::Notification& notification) {
  if (!notification.object) return nullptr;
  return dynamic_cast<const WFPBMvtStrategy*>(static_cast<const google::protobuf::Message*>(notification.object));
}

// What the report pipeline and the attachment upload read of the manager.
// Each read asks sharedManager() anew, so the manager is still created by
// the first one.
class ManagerReportSettings final : public WFReportSettings {
 public:
  std::shared_ptr<WFSDKConfig> config() override { return WFWrenfallManager::sharedManager().config(); }
  std::string sdkVersion() override { return WFWrenfallManager::sdkVersion(); }
  std::string strategyValueMapJSONString() override {
    return WFWrenfallManager::sharedManager().strategyValueMapJSONString();
  }
  std::string userErrorMergeRootDir() override { return WFWrenfallManager::sharedManager().userErrorMergeRootDir(); }
  bool isCustomErrorType(uint64_t type) override { return WFWrenfallManager::isCustomErrorType(type); }
  bool lastAvoidUseTcp() override { return WFWrenfallManager::sharedManager().lastAvoidUseTcp(); }
  void setLastAvoidUseTcp(bool v) override { WFWrenfallManager::sharedManager().setLastAvoidUseTcp(v); }
  std::optional<std::string> lastSessionUserId() override {
    return WFWrenfallManager::sharedManager().lastSessionUserId();
  }
  std::optional<std::string> lastCrashUuid() override { return WFWrenfallManager::sharedManager().lastCrashUuid(); }
  std::optional<std::string> lastUnexpectedExitUuid() override {
    return WFWrenfallManager::sharedManager().lastUnexpectedExitUuid();
  }
  std::optional<std::string> sessionUUID() override { return hvt().sessionUUID(); }
  std::optional<std::string> traceUUID() override { return hvt().traceUUID(); }
  std::optional<std::string> matchUUID() override { return hvt().matchUUID(); }
  std::optional<std::string> lastSessionUUID() override { return hvt().lastSessionUUID(); }
  std::optional<std::string> lastTraceUUID() override { return hvt().lastTraceUUID(); }
  std::optional<std::string> lastMatchUUID() override { return hvt().lastMatchUUID(); }

 private:
  static WFRuntimeInterfaceForHVT& hvt() { return WFRuntimeInterfaceForHVT::sharedInstance(); }
};

// Installed once, before main: a read or the transport hint's write that
// comes before the manager exists must still reach the manager (and create
// it), which an install at its construction or start would come too late
// for. Nothing creates the manager during static initialisation.
[[maybe_unused]] const bool kReportSettingsInstalled = (WFReportSettings::install(new ManagerReportSettings), true);

}  // namespace

WFWrenfallManager& WFWrenfallManager::sharedManager() {
  static WFWrenfallManager* manager = new WFWrenfallManager;
  return *manager;
}

WFWrenfallManager::WFWrenfallManager() = default;

std::shared_ptr<WFStoragerKVOProtocol> WFWrenfallManager::asSubscriber() {
  // The manager is never destroyed: the store may hold it without owning it.
  return std::shared_ptr<WFStoragerKVOProtocol>(std::shared_ptr<WFStoragerKVOProtocol>(), this);
}

// ---- start-up ---------------------------------------------------------------

void WFWrenfallManager::startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                                       std::shared_ptr<WFSDKConfig> config) {
  try {
    if (started_.load()) {
      platform::NSLog("[Wrenfall][Info]  repeat initialization withAppId: " + appId.value_or("(null)") + "(" +
                      (appId ? "string" : "nil") + ")");
      return;
    }
    if (!appId || WFUtility::utf16Length(*appId) < 2) return;
    startWithAppIdUnguarded(*appId, developmentDevice, std::move(config));
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" start failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" start failed");
  }
}

void WFWrenfallManager::takeOverPreviousRun() {
  WFStorager& store = WFStorager::sharedInstance();

  // Everything the previous run left is read before anything is written: a
  // read behind a queued write waits until the store's queue has run that
  // write, a hand-over to another thread and back on the game's thread for
  // each key.
  const WFStoreObject crashedForInterface =
      store.fetchValueForKey(WFPersistentApplicationCrashedLastSessionForInterface);
  const std::optional<std::string> lastUserId = textOf(store.fetchValueForKey(WFPersistentUserId));
  const std::optional<std::string> lastCrash = textOf(store.fetchValueForKey(WFPersistentCrashUuid));
  const std::optional<std::string> lastExit = textOf(store.fetchValueForKey(WFPersistentUnexpectedExitUuid));

  // A previous run whose crash got no further than the crash path's first
  // stage left only its crash mark: it counts as crashed all the same.
  const bool crashMarked = WFCrashMarkTakePrevious();
  if (crashMarked) {
    store.persistValue(true, WFPersistentApplicationCrashedLastSession);
    store.persistValue(true, WFPersistentApplicationCrashedLastSessionForInterface);
    // Nor is such a run an unexpected exit: the detector judges it later,
    // at the first strategy application.
    if (auto detector = WFServiceNamed<WFUnexpectedExitDetection>("WFUnknowExitManagerNew")) detector->saveCrashEvent();
  }

  crashedLastSession_.store(crashMarked || WFValueParserSafeBool(crashedForInterface.value(), false));
  store.persistValue(false, WFPersistentApplicationCrashedLastSessionForInterface);

  {
    std::lock_guard<std::mutex> lock(lock_);
    lastSessionUserId_ = lastUserId;
  }
  if (useSavedUserId_.load()) {
    saveTemporary(WFTemporaryValueUserId, lastUserId, "Set userid: " + lastUserId.value_or("(null)"));
  } else {
    store.persistValue(WFStoreObject(), WFPersistentUserId);
  }

  debugLine("[CrashUuid] 读取上次会话 CrashUuid: " + lastCrash.value_or("(nil)"));
  const std::string crashUuid = WFUtility::generateUUID();
  store.persistValue(crashUuid, WFPersistentCrashUuid);
  debugLine("[CrashUuid] 生成并持久化当前会话 CrashUuid: " + crashUuid);
  WFCrashReportModel::setCrashUuidOfThisSession(crashUuid);
  const std::string modelId = WFCrashReportModel::sharedReport().identifier();
  debugLine("[CrashUuid] 预初始化 WFCrashReportModel.identifier: " + modelId);

  debugLine("[UnexpectedExitUuid] 读取上次会话异常退出UUID: " + lastExit.value_or("(nil)"));
  const std::string exitUuid = WFUtility::generateUUID();
  store.persistValue(exitUuid, WFPersistentUnexpectedExitUuid);
  debugLine("[UnexpectedExitUuid] 生成并持久化当前会话异常退出UUID: " + exitUuid);

  std::lock_guard<std::mutex> lock(lock_);
  lastCrashUuid_ = lastCrash;
  lastUnexpectedExitUuid_ = lastExit;
}

void WFWrenfallManager::startWithAppIdUnguarded(const std::string& appId, bool developmentDevice,
                                                std::shared_ptr<WFSDKConfig> config) {
  // A killed earlier run may have left half-written settings beside the
  // real ones; they go before anything reads or writes the store.
  WFStorager::sharedInstance().removeInterruptedWrites();
  // What the previous run left is read before this run overwrites it, also
  // when the guard then refuses the start.
  takeOverPreviousRun();
  {
    std::lock_guard<std::mutex> lock(lock_);
    appId_ = appId;
    if (!userErrorQueue_) {
      userErrorQueue_ = platform::DispatchQueue::create(WFUserErrorQueueLabel);
      // Each block is short and takes a reported error to its first write:
      // behind the pool's longer work a kill would find it still waiting.
      if (userErrorQueue_) userErrorQueue_->setAheadOfPool(true);
    }
  }
  if (WFStartGuard::raiseLaunchCounter()) setCrashedOverFlow(true);
  WFStartGuard::scheduleLaunchCounterReset(WFLaunchCounterResetDelay);

  // Counted are launches that end early, often by a crash: a count still in
  // memory when the process dies counts nothing. Each branch writes it before
  // anything else can happen (an accepted start together with its marker:
  // one disk write, not two, on the game's thread).
  if (!shouldEnableSDK(appId)) {
    WFStartGuard::synchronise();
    WFConstants::logError(" will not start sdk this time!");
    return;
  }

  if (!config) {
    WFConstants::logError(" start without a configuration, using the defaults");
    config = std::make_shared<WFSDKConfig>();
  }
  setInProgress(true);
  started_.store(true);
  setConfig(config);
  WFInstallProcessSources();

  WFConstants::enableDebugLog(config->debugMode());
  WFLogger::initLogger(config->customizedLogLevelReport(), config->debugMode());

  WFStorager& store = WFStorager::sharedInstance();
  store.saveValue(appId, WFTemporaryValueAppId, false, [appId](const std::optional<WFError>& error) {
    if (error) {
      WFConstants::logError(" persist appid error : " + error->message);
    } else {
      debugLine("persist appid success appid :" + appId);
    }
  });

  const uint64_t launch = static_cast<uint64_t>(WFUtility::currentTs());
  g_wf_launch_us.store(launch);
  store.saveValue(std::to_string(launch), WFTemporaryValueSDKStartTime);

  WFBundle& bundle = WFBundle::sharedInstance();
  if (config->channel()) bundle.setCustomdChannel(config->channel());
  if (!WFUtility::isEmptyStr(config->version())) bundle.setCustomVersion(config->version());
  if (!WFUtility::isEmptyStr(config->deviceIdentifier())) {
    saveTemporary(WFPersistentDeviceId, config->deviceIdentifier(), "", " persist device id error : ");
  }
  if (!WFUtility::isEmptyStr(config->applicationGroupIdentifier())) {
    saveTemporary(WFTemporaryValueApplicationGroupIdentifier, config->applicationGroupIdentifier(), "",
                  " persist applicationGroupIdentifier error : ");
  }

  setCrashRequestURL(config->crashServerUrl(), false);
  if (developmentDevice) WFDevice::sharedInstance().setDevDevice(true);
  if (auto crashModule = WFServiceNamed<WFCrashModuleControl>(kCrashModule)) {
    crashModule->setExcludeFilter(config->excludeModuleFilter());
  }

  loadStrategy();
  constructModules();
  start();
}

bool WFWrenfallManager::shouldEnableSDK(const std::optional<std::string>&) {
  return WFStartGuard::shouldEnableSDK(sdkVersion());
}

bool WFWrenfallManager::shouldEnableModule(const std::string& className) {
  return WFStartGuard::shouldEnableModule(className);
}

std::vector<std::string> WFWrenfallManager::basicModules() {
  return {"WFReachability", "WFRuntimeEnvironmentInfo"};
}

void WFWrenfallManager::constructModules() {
  try {
    std::vector<std::string> names = basicModules();
    const std::shared_ptr<const WFPBMvtStrategy> current = strategy();
    const std::shared_ptr<WFSDKConfig> cfg = config();
    const bool enabled = current && current->enable();

    if (shouldEnableModule(kSessionModule)) names.push_back(kSessionModule);
    if (enabled && shouldEnableModule(kCrashModule)) {
      debugLine("add module crash");
      names.push_back(kCrashModule);
    }
    if (enabled && WFStrategyValues(*current).boolValue("B1", false) && cfg && cfg->monitorEnabled() &&
        shouldEnableModule(kRunloopMonitor)) {
      names.push_back(kRunloopMonitor);
    }
    if (cfg && cfg->viewControllerTrackingEnable() && shouldEnableModule(kAppStateMonitor)) {
      names.push_back(kAppStateMonitor);
    }

    if (debugLog()) {
      std::string list;
      for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
      debugLine("moduleNames:(" + list + ")");
    }
    WFModuleRegistry::ModuleList modules;
    for (const std::string& n : names) modules.push_back(moduleWithClassName(n));
    registry_.setModules(std::move(modules));
  } catch (...) {
    WFConstants::logError(" module list could not be built");
  }
}

void WFWrenfallManager::start() {
  bool expected = false;
  if (!enablingPassRan_.compare_exchange_strong(expected, true)) {
    // A start after stop enables nothing, so nothing can be cut short: a
    // marker left set would refuse the next launch for a day.
    if (started_.load()) setInProgress(false);
    return;
  }
  started_.store(true);
  registry_.enableModulesOnce();
  // Each module's guard stamp is set and cleared through the store's queued
  // settings writes. A crash soon after start whose handling cannot finish
  // (allocator stopped: nothing flushes) would otherwise leave a stamp on
  // disk whose clearing never landed, and the next launch would skip that
  // module, the crash module included, for a day and never send the crash.
  WFStorager::sharedInstance().waitUntilSettingsArePersisted();
  setInProgress(false);
}

bool WFWrenfallManager::toggleModule(const std::shared_ptr<WFModule>& module, bool enable) {
  return registry_.toggleModule(module, enable);
}

std::shared_ptr<WFModule> WFWrenfallManager::moduleWithClassName(const std::string& className) {
  return WFModuleRegistry::moduleWithClassName(className);
}

std::shared_ptr<WFModule> WFWrenfallManager::findModuleWithClass(const WFModule::Class& cls) {
  return registry_.findModuleWithClass(cls);
}

void WFWrenfallManager::updateModule(const WFPBMvtStrategy* strategy) {
  try {
    debugLine("update module with strategy : " +
              (strategy ? WFStrategyHandler::redactedDescription(*strategy) : std::string("(null)")));
    if (!strategy) return;

    const WFModule::Class crashClass = platform::objc::classNamed(kCrashModule);
    if (strategy->enable()) {
      if (!findModuleWithClass(crashClass)) toggleModule(moduleWithClassName(kCrashModule), true);
    } else {
      toggleModule(moduleWithClassName(kCrashModule), false);
    }

    const bool b1 = WFStrategyValues(*strategy).boolValue("B1", false);
    const std::shared_ptr<WFSDKConfig> cfg = config();
    if (cfg && cfg->monitorEnabled() && b1) {
      if (!findModuleWithClass(platform::objc::classNamed(kRunloopMonitor))) {
        toggleModule(moduleWithClassName(kRunloopMonitor), true);
      }
    } else if (!b1) {
      toggleModule(moduleWithClassName(kRunloopMonitor), false);
    }
  } catch (...) {
  }
}

void WFWrenfallManager::stop() {
  if (!started_.load()) return;
  registry_.stop();
  started_.store(false);
}

std::optional<std::vector<std::string>> WFWrenfallManager::fixCallStackSymbols(
    const std::optional<std::vector<std::string>>& lines, uint64_t skipFrame) {
  if (!lines || lines->empty() || skipFrame == 0 || skipFrame >= lines->size()) return std::nullopt;
  std::vector<std::string> result;
  uint64_t position = 0;
  for (size_t i = skipFrame; i < lines->size(); ++i, ++position) {
    const std::string& line = (*lines)[i];
    if (line.empty()) continue;
    size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits > 0 && digits < line.size() && std::isspace(static_cast<unsigned char>(line[digits]))) {
      result.push_back(std::to_string(position) + " " + line.substr(digits + 1));
    } else {
      result.push_back(line);
    }
  }
  return result;
}

// ---- start-up state ---------------------------------------------------------

bool WFWrenfallManager::inProgress() const {
  std::lock_guard<std::mutex> lock(lock_);
  return inProgress_;
}

void WFWrenfallManager::setInProgress(bool inProgress) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    inProgress_ = inProgress;
  }
  // Written outside the lock: readers of the other fields must not wait for
  // the disk. Only the start thread changes it.
  WFStartGuard::setStartInProgress(inProgress);
}

bool WFWrenfallManager::crashedOverFlow() const {
  std::lock_guard<std::mutex> lock(lock_);
  return crashedOverFlow_;
}

void WFWrenfallManager::setCrashedOverFlow(bool v) {
  std::lock_guard<std::mutex> lock(lock_);
  crashedOverFlow_ = v;
}

std::vector<std::shared_ptr<WFModule>> WFWrenfallManager::modules() const { return registry_.modules(); }

std::vector<std::shared_ptr<WFModule>> WFWrenfallManager::enabledModules() const {
  return registry_.enabledModules();
}

std::shared_ptr<WFSDKConfig> WFWrenfallManager::config() const {
  std::lock_guard<std::mutex> lock(lock_);
  return config_;
}

void WFWrenfallManager::setConfig(std::shared_ptr<WFSDKConfig> config) {
  std::lock_guard<std::mutex> lock(lock_);
  config_ = std::move(config);
}

std::optional<std::string> WFWrenfallManager::lastSessionUserId() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lastSessionUserId_;
}

std::optional<std::string> WFWrenfallManager::lastCrashUuid() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lastCrashUuid_;
}

std::optional<std::string> WFWrenfallManager::lastUnexpectedExitUuid() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lastUnexpectedExitUuid_;
}

platform::DispatchQueuePtr WFWrenfallManager::userErrorQueue() const {
  std::lock_guard<std::mutex> lock(lock_);
  return userErrorQueue_;
}

// ---- strategy ---------------------------------------------------------------

std::shared_ptr<const WFPBMvtStrategy> WFWrenfallManager::strategy() const {
  std::lock_guard<std::mutex> lock(lock_);
  return strategy_;
}

void WFWrenfallManager::setStrategy(std::shared_ptr<const WFPBMvtStrategy> strategy) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    strategy_ = strategy;
  }
  refreshStrategyValueMapJSONCacheWithStrategy(strategy.get());
}

std::string WFWrenfallManager::strategyValueMapJSONString() const {
  std::lock_guard<std::mutex> lock(lock_);
  return strategyValueMapJSONString_;
}

void WFWrenfallManager::refreshStrategyValueMapJSONCacheWithStrategy(const WFPBMvtStrategy* strategy) {
  std::string json;
  if (strategy && !strategy->valuemap().empty()) {
    WFValue map = WFValue::object();
    for (const auto& [key, value] : strategy->valuemap()) map[key] = value;
    try {
      json = map.dump();
    } catch (const std::exception& e) {
      // Map texts that are not UTF-8 cannot become JSON.
      WFConstants::logError(std::string(" strategy valueMap convert to json error:") + e.what() +
                            ", dic:" + map.dump(-1, ' ', false, WFValue::error_handler_t::replace));
      json.clear();
    }
  }
  std::lock_guard<std::mutex> lock(lock_);
  strategyValueMapJSONString_ = std::move(json);
}

WFPBMvtStrategy WFWrenfallManager::defaultStrategy() { return WFStrategyHandler::defaultStrategy(); }

void WFWrenfallManager::loadStrategy() {
  try {
    WFStorager& store = WFStorager::sharedInstance();
    if (auto stored = store.fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>()) {
      debugLine("load strategy from kv");
      setStrategy(stored);
    } else {
      debugLine("load default strategy");
      auto fallback = std::make_shared<const WFPBMvtStrategy>(defaultStrategy());
      setStrategy(fallback);
      // Only a process that started with the built-in strategy follows the
      // stored one: the server's first answer replaces it there.
      store.saveValue(WFStoreObject(fallback), WFPersistentStrategy, true, [this](const std::optional<WFError>& error) {
        if (error) {
          WFConstants::logError(" " + error->message);
          return;
        }
        WFStorager::sharedInstance().addSubscriber(asSubscriber(), WFPersistentStrategy);
      });
    }

    platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
    bool observe = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      observe = strategyObserver_ == 0;
    }
    // A second start in the process (after stop) must not add a second
    // observer: every strategy would then be applied twice.
    if (observe) {
      const uint64_t token = center.addObserver(WFUpdateStrategyNotification, nullptr,
                                                [this](const platform::Notification& n) { didUpdateStrategy(n); });
      std::lock_guard<std::mutex> lock(lock_);
      strategyObserver_ = token;
    }
    if (auto current = strategy()) postUpdateStrategyNotification(*current, true);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" strategy could not be loaded: ") + e.what());
  } catch (...) {
    WFConstants::logError(" strategy could not be loaded");
  }
}

void WFWrenfallManager::postUpdateStrategyNotification(const WFPBMvtStrategy& strategy, bool local) {
  const google::protobuf::Message* object = &strategy;
  platform::NotificationCenter::defaultCenter().post(WFUpdateStrategyNotification, object,
                                                     WFValue{{"local", local}});
}

void WFWrenfallManager::didUpdateStrategy(const platform::Notification& notification) {
  try {
    const WFPBMvtStrategy* incoming = strategyOf(notification);
    if (!incoming) return;
    auto current = std::make_shared<const WFPBMvtStrategy>(*incoming);
    setStrategy(current);
    bool local = false;
    if (notification.userInfo.is_object()) {
      auto it = notification.userInfo.find("local");
      if (it != notification.userInfo.end()) local = WFValueParserSafeBool(*it, false);
    }
    WFStrategyHandler::applyStrategy(*current, local, config());
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" strategy could not be applied: ") + e.what());
  } catch (...) {
    WFConstants::logError(" strategy could not be applied");
  }
}

void WFWrenfallManager::dataManagerNotifyValue(const WFStoreObject& value, const std::string& key) {
  try {
    auto incoming = value.messageAs<WFPBMvtStrategy>();
    if (debugLog()) {
      const std::string shown = incoming ? WFStrategyHandler::redactedDescription(*incoming) : value.description();
      platform::NSLog(
          "[Wrenfall][Debug] \n=========================KVO==========================\nvalue:   " + shown +
          "\n\nkey:  " + key + "\n=========================KVO==========================\n");
    }
    if (key != WFPersistentStrategy || !incoming) return;
    const std::shared_ptr<const WFPBMvtStrategy> current = strategy();
    auto fixed =
        std::make_shared<const WFPBMvtStrategy>(WFStrategyHandler::strategyKeepingValidURLs(*incoming, current.get()));
    if (current && google::protobuf::util::MessageDifferencer::Equals(*fixed, *current)) return;
    setStrategy(fixed);
    updateModule(fixed.get());
  } catch (...) {
  }
}

void WFWrenfallManager::userErrorProcessInStart(const WFPBMvtStrategy& strategy) {
  WFUserErrorSettings::shared().userErrorProcessInStart(strategy, config().get());
}

// ---- versions ---------------------------------------------------------------

std::string WFWrenfallManager::sdkVersion() { return WFSdkVersionText; }

std::string WFWrenfallManager::userFriendlyVersion() { return WFSdkVersionText; }

// ---- testing ----------------------------------------------------------------

void WFWrenfallManager::resetForTesting() {
  WFWrenfallManager& m = sharedManager();
  uint64_t observer = 0;
  {
    std::lock_guard<std::mutex> lock(m.lock_);
    observer = m.strategyObserver_;
    m.strategyObserver_ = 0;
    m.inProgress_ = false;
    m.crashedOverFlow_ = false;
    m.config_.reset();
    m.strategy_.reset();
    m.strategyValueMapJSONString_.clear();
    m.appId_.reset();
    m.lastSessionUserId_.reset();
    m.lastCrashUuid_.reset();
    m.lastUnexpectedExitUuid_.reset();
  }
  if (observer) platform::NotificationCenter::defaultCenter().removeObserver(observer);
  WFStorager::sharedInstance().removeSubscriber(m.asSubscriber(), std::nullopt);
  m.started_.store(false);
  m.crashedLastSession_.store(false);
  m.lastAvoidUseTcp_.store(false);
  m.useSavedUserId_.store(true);
  m.enablingPassRan_.store(false);
  m.registry_.resetForTesting();
  WFStrategyHandler::resetForTesting();
  WFUserErrorSettings::shared().resetForTesting();
  WFUserKeyValues::resetForTesting();
}
