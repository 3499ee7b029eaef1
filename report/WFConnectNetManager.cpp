/*
 * Turns application life-cycle notifications into session records and hands them to the operation
 * manager. A handler on the notifying thread updates the timestamps and flags, then recordEvent
 * moves the building of the record to the analytics queue, where fields, store and device data are
 * read. The mutex guards the timestamps and previous-session values, while the cold-start and
 * in-progress flags are atomics; it is not recursive, so a timestamp accessor must not be called
 * while holding it. On a new activation the finished session must be measured before the new start
 * time is set, because that step clears the end time.
 */
#include "report/WFConnectNetManager.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "wrenfall/WrenfallConstants.h"
#include "platform/console.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "report/WFConnetNetOperation.h"
#include "report/WFOperationManager.h"

namespace {

constexpr char kActiveTimeKey[] = "com.wrenfall.wrenfall.activetimeKey";
constexpr char kInActiveTimeKey[] = "com.wrenfall.wrenfall.inactivetimeKey";

void debugLine(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

// Gives 0 for a value that is not a number. The getters below also use 0 for "not loaded yet", so
// they ask the store again on each call until a real time turns up.
int64_t storedNumber(const char* key) {
  const WFValue v = WFStorager::sharedInstance().fetchValueForKey(key).value();
  return v.is_number() ? WFValueParserSafeLongLong(v, 0) : 0;
}

int64_t timeDelta() {
  return WFValueParserSafeLongLong(WFStorager::sharedInstance().fetchValueForKey(WFPersistentTimeDelta).value(), 0);
}

std::string storedUserId() {
  std::string id = WFStorager::sharedInstance().fetchStringForKey(WFTemporaryValueUserId);
  return id.empty() ? "Unknown" : id;
}

}  // namespace

WF_REGISTER_MODULE_CLASS(WFConnectNetManager, sharedManager);

// The manager is never deleted: observers and queued blocks hold a bare this pointer, which must
// stay valid until the process ends.
WFConnectNetManager& WFConnectNetManager::sharedManager() {
  static WFConnectNetManager* manager = new WFConnectNetManager;
  return *manager;
}

WFConnectNetManager::WFConnectNetManager() = default;

std::shared_ptr<platform::DispatchQueue> WFConnectNetManager::analyticsQueue() {
  static auto* queue = new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::create("com.wrenfall.analytics"));
  return *queue;
}

// ---- fields ------------------------------------------------------------------

int64_t WFConnectNetManager::launchTimestamp() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (launchTimestamp_ == 0) launchTimestamp_ = storedNumber(WrenfallLaunchTimeArchiveKey);
  return launchTimestamp_;
}

void WFConnectNetManager::setLaunchTimestamp(int64_t v) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    launchTimestamp_ = v;
  }
  // A 0 stays in memory only, so the next read brings back the last stored time.
  if (v != 0) WFStorager::sharedInstance().persistValue(WFStoreObject(v), WrenfallLaunchTimeArchiveKey);
  debugLine("\nWFAnalyticsManager | LaunchTime changed to :" + std::to_string(v) + "\n");
}

int64_t WFConnectNetManager::activeTimestamp() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activeTimestamp_ == 0) activeTimestamp_ = storedNumber(kActiveTimeKey);
  return activeTimestamp_;
}

void WFConnectNetManager::setActiveTimestamp(int64_t v) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    activeTimestamp_ = v;
  }
  if (v != 0) WFStorager::sharedInstance().persistValue(WFStoreObject(v), kActiveTimeKey);
  debugLine("\nWFAnalyticsManager | ActiveTime changed to :" + std::to_string(v) + "\n");
  // Called after the lock scope has closed, since this setter takes the same mutex.
  setInActiveTimestamp(0);
}

int64_t WFConnectNetManager::inActiveTimestamp() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (inActiveTimestamp_ == 0) inActiveTimestamp_ = storedNumber(kInActiveTimeKey);
  return inActiveTimestamp_;
}

void WFConnectNetManager::setInActiveTimestamp(int64_t v) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unchanged value skips the write and the log line. Unlike in the two setters above, a
    // change to 0 is stored too, which replaces the end time of the session before.
    if (inActiveTimestamp_ == v) return;
    inActiveTimestamp_ = v;
  }
  WFStorager::sharedInstance().persistValue(WFStoreObject(v), kInActiveTimeKey);
  debugLine("\nWFAnalyticsManager | InActiveTime changed to :" + std::to_string(v) + "\n");
}

int64_t WFConnectNetManager::previousActiveTimestamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previousActiveTimestamp_;
}
int64_t WFConnectNetManager::previousInActiveTimestamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previousInActiveTimestamp_;
}
int64_t WFConnectNetManager::previousUsedTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previousUsedTime_;
}

// Only memory is cleared: the stored timestamps stay, and the getters will load them again. The
// crash observer stays registered and crashToken_ keeps its value, so the next enableModule does
// not add a second one.
void WFConnectNetManager::resetForTesting() {
  disableModule();
  std::lock_guard<std::mutex> lock(mutex_);
  launchTimestamp_ = activeTimestamp_ = inActiveTimestamp_ = 0;
  previousActiveTimestamp_ = previousInActiveTimestamp_ = previousUsedTime_ = 0;
  crashedLastSession_ = false;
  lastSessionId_.reset();
  coldStart_ = true;
  inProgress_ = false;
}

// ---- enable / disable ----------------------------------------------------------------

bool WFConnectNetManager::enableModule() {
  try {
    if (isEnabled()) return true;
    setFinished(false);
    auto& center = platform::NotificationCenter::defaultCenter();
    lifecycleToken_ = center.addObserver(WrenfallApplicationLifecycleChangedNotification, nullptr,
                                         [this](const platform::Notification&) { receivedEventNotification(); });
    // disableModule leaves this observer in place, so its token outlives a disable and enabling
    // again must not register it twice.
    if (crashToken_ == 0) {
      crashToken_ = center.addObserver(WrenfallCrashedNotification, nullptr,
                                       [this](const platform::Notification&) { appDidCrashed(); });
    }
    if (WFBundle::sharedInstance().isVerChanged()) {
      // Records of the previous version are not sent.
      WFStorager& store = WFStorager::sharedInstance();
      store.deleteFileWithKey(WFPersistentUserInfoFileName, 5, false, nullptr);
      store.deleteFileWithKey(WFPersistentUserInfoLiteFileName, 13, false, nullptr);
    }
    setLaunchTimestamp(WFUtility::currentTs());
    setEnable(true);
    setColdStart(true);
    // Without this the first activation would queue a second cold-start record, since coldStart is
    // still true then.
    setInProgress(true);
    // Must precede the report: the record's start time is read from this field on the analytics
    // queue.
    setActiveTimestamp(WFUtility::currentTs());
    reportConnectNetInfo();
    setFinished(true);
  } catch (const std::exception& e) {
    // A failure is logged and goes no further: the method still returns true, with
    // setFinished(true) left out when a step before it threw.
    WFConstants::logError(std::string(" session module: enable failed: ") + e.what());
  }
  return true;
}

bool WFConnectNetManager::disableModule() {
  if (isEnabled()) {
    platform::NotificationCenter::defaultCenter().removeObserver(lifecycleToken_);
    lifecycleToken_ = 0;
    setEnable(false);
  }
  return true;
}

// ---- events ----------------------------------------------------------------------------

void WFConnectNetManager::reportConnectNetInfo() {
  // The kind is fixed here on the calling thread, so a cold-start flag cleared before the block
  // runs does not change the event.
  recordEvent(coldStart() ? WFConnectNetEventColdStart : WFConnectNetEventHotStart);
}

void WFConnectNetManager::recordSetUserInfoEvent() { recordEvent(WFConnectNetEventSetUser); }

void WFConnectNetManager::recordSetSceneIdEvent() { recordEvent(WFConnectNetEventSetScene); }

void WFConnectNetManager::recordEvent(int32_t event) {
  auto queue = analyticsQueue();
  if (!queue) return;
  queue->async([this, event] {
    try {
      // Scene tags take their own path: a lite record, built without asking the strategy, so it is
      // queued even when session records are off.
      if (event == WFConnectNetEventSetScene) {
        WFOperationManager::sharedManager().addLogic(
            std::make_shared<WFConnetNetLiteOperation>(createUserInfoPackageLite(event)));
        return;
      }
      std::optional<WFPBSummaryInfo> info = createConnectNetInfo(event);
      if (!info) return;
      debugLine(std::string("\nWrenfallAppLifacycleManager | ") + (coldStart() ? "C" : "H") +
                " will start logic with info : " + info->ShortDebugString() + "\n");
      startLogicWithSummaryInfo(*info);
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(" session record failed: ") + e.what());
    }
  });
}

void WFConnectNetManager::startLogicWithSummaryInfo(const WFPBSummaryInfo& info) {
  WFOperationManager::sharedManager().addLogic(std::make_shared<WFConnetNetOperation>(info));
}

std::string WFConnectNetManager::sessionId() {
  // One lock covers look-up and creation, so two threads asking first at the same moment get the
  // same id instead of each setting its own.
  static std::mutex* m = new std::mutex;
  std::lock_guard<std::mutex> lock(*m);
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  if (std::optional<std::string> id = global.sessionId()) return *id;
  std::string id = WFUtility::generateUUID();
  global.setSessionId(id);
  // recordPrevUseTime reads this copy back as the id of the session that just ended.
  WFStorager::sharedInstance().saveValue(WFStoreObject(id), WFTemporaryValueSessionID, /*persistence=*/false, nullptr);
  return id;
}

std::optional<WFPBSummaryInfo> WFConnectNetManager::createConnectNetInfo(int32_t event) {
  WFStoreObject stored = WFStorager::sharedInstance().fetchValueForKey(WFPersistentStrategy);
  auto strategy = stored.messageAs<WFPBMvtStrategy>();
  // During the cold-start period a record is built whatever the strategy says, so a first run with
  // none stored still reports. After it, both a missing strategy and one with enableuserinfo off
  // end here.
  if (!(strategy && strategy->enableuserinfo()) && !coldStart()) {
    debugLine("AppLifacycleManager | will not record start events because Reporter is disabled");
    return std::nullopt;
  }
  WFPBSummaryInfo info;
  info.set_starttype(event);
  // Taken from the event, not the flag: a user-id change during the cold-start period is recorded
  // with coldstart false.
  info.set_coldstart(event == WFConnectNetEventColdStart);
  info.set_starttime(WFUtility::fixedTs(activeTimestamp()));
  info.set_sessionid(sessionId());
  info.set_userid(storedUserId());
  info.set_gatewayip(WFStorager::sharedInstance().fetchStringForKey(WFPersistentGatewayIP));
  info.set_procename(WFBundle::sharedInstance().name());
  // Until recordPrevUseTime has measured a session, this adds at most the scene tag.
  for (auto& [k, v] : lastSessionUseInfo()) (*info.mutable_valuemap())[k] = v;
  return info;
}

WFPBUserInfoPackageLite WFConnectNetManager::createUserInfoPackageLite(int32_t event) {
  WFStorager& store = WFStorager::sharedInstance();
  WFDevice& device = WFDevice::sharedInstance();
  WFPBUserInfoPackageLite r;
  r.set_type(event);
  r.set_starttime(WFUtility::fixedTs(activeTimestamp()));
  r.set_appid(store.fetchStringForKey(WFTemporaryValueAppId));
  r.set_sessionid(sessionId());
  r.set_deviceid(device.identifier());
  r.set_userid(storedUserId());
  r.set_sceneid(store.fetchStringForKey(WFTemporaryValueUserSceneTag));
  r.set_appversion(WFBundle::sharedInstance().fullVersion());
  r.set_cputype(device.arch());
  r.set_osversion(device.fullSysVer());
  r.set_rom("");
  r.set_model(device.model());
  r.set_platformid(4);
  r.set_launchtime(WFValueParserSafeLongLong(store.fetchValueForKey(WFTemporaryValueSDKStartTime).value(), 0));
  r.set_serverenv(store.fetchStringForKey(WFServerEnv));
  r.set_sdkversion(WFReportSettings::current().sdkVersion());
  return r;
}

// Two independent parts: the figures of the previous session, given only when recordPrevUseTime
// found a usable span, and the current scene tag, given whenever it is not empty. Session records
// and the values saved at a crash both use this map.
std::map<std::string, std::string> WFConnectNetManager::lastSessionUseInfo() {
  std::map<std::string, std::string> info;
  WFStorager& store = WFStorager::sharedInstance();
  int64_t prevActive, prevInActive, used;
  bool crashed;
  std::optional<std::string> lastId;
  {
    // Copying all five values under one lock keeps them from the same session; the store is read
    // after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    prevActive = previousActiveTimestamp_;
    prevInActive = previousInActiveTimestamp_;
    used = previousUsedTime_;
    crashed = crashedLastSession_;
    lastId = lastSessionId_;
  }
  if (prevActive != 0 && prevInActive != 0 && used != 0) {
    // The correction shifts both ends and leaves the length alone: start 1000, end 61000 and a
    // delta of 500 give 1500, 61500 and a used time of 60000.
    const int64_t delta = timeDelta();
    info[WFPropertyPrevStartTime] = std::to_string(prevActive + delta);
    info[WFPropertyPrevEndTime] = std::to_string(prevInActive + delta);
    info[WFPropertyPrevUsedTime] = std::to_string(used);
    if (lastId) info[WFPropertyPrevSessionId] = *lastId;
    info[WFPropertyCrashedLastSession] = crashed ? "1" : "0";
    WFStoreObject start = store.fetchValueForKey(WFTemporaryValueSDKStartTime);
    if (!start.isNil() && !start.value().is_null()) {
      const WFValue& v = start.value();
      // A string is used as it is, since dump() would add JSON quotes; a number becomes its
      // digits.
      info[WFPropertyLaunchTime] = v.is_string() ? v.get<std::string>() : v.dump();
    }
  }
  std::string scene = store.fetchStringForKey(WFTemporaryValueUserSceneTag);
  if (!scene.empty()) info[WFPropertySceneTag] = scene;
  return info;
}

// ---- life cycle ---------------------------------------------------------------------------

void WFConnectNetManager::receivedEventNotification() {
  switch (WFRuntimeEnvironmentInfo::sharedInfo().lastEvent()) {
    case 1: didEnterBackgroundHandler(); break;
    case 2: willEnterForegroundHandler(); break;
    case 3: didFinishLaunchingHandler(); break;
    case 4: didBecomeActiveHandler(); break;
    case 5: willResignActiveHandler(); break;
    case 6: willTerminateHandler(); break;
    default: break;
  }
}

void WFConnectNetManager::didEnterBackgroundHandler() {
  debugLine("\nWFAnalyticsManager | lifecycle didEnterBackgroundHandler event\n");
  setInProgress(false);
  setColdStart(false);
}

void WFConnectNetManager::willEnterForegroundHandler() {
  debugLine("\nWFAnalyticsManager | lifecycle willEnterForegroundHandler event\n");
}

void WFConnectNetManager::didFinishLaunchingHandler() {
  debugLine("\nWFAnalyticsManager | lifecycle didFinishLaunchingHandler event\n");
}

void WFConnectNetManager::didBecomeActiveHandler() {
  debugLine("\nWFAnalyticsManager | lifecycle didBecomeActiveHandler event\n");
  // The activation right after launch finds inProgress already set.
  if (inProgress_.exchange(true)) return;
  // The order matters. recordPrevUseTime needs the old start and end, setActiveTimestamp
  // overwrites the one and clears the other, and the report reads the new start time along with
  // the measured span.
  recordPrevUseTime();
  setActiveTimestamp(WFUtility::currentTs());
  reportConnectNetInfo();
}

void WFConnectNetManager::willResignActiveHandler() {
  debugLine("\nWFAnalyticsManager | lifecycle willResignActiveHandler event\n");
  // The session ends here and not on entering the background, so losing focus briefly without
  // going to the background also closes it, and the next activation records a hot start.
  setInActiveTimestamp(WFUtility::currentTs());
  setInProgress(false);
  setColdStart(false);
}

void WFConnectNetManager::willTerminateHandler() {
  debugLine("\nWFAnalyticsManager | lifecycle willTerminateHandler event\n");
  setInProgress(false);
  setColdStart(false);
  // The defaults are otherwise saved off this thread, and the process is
  // about to end: without the wait the reset may never reach the disk and the
  // next launch would count this normal exit as an early one.
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  defaults.setObject(int64_t{0}, WFPersistentExitedOnStartUpLimitKey);
  defaults.synchronize();
}

// The figures are cleared first, so an early return leaves none of an older session behind;
// lastSessionUseInfo then omits the whole previous-session part, crash flag and session id
// included.
void WFConnectNetManager::recordPrevUseTime() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previousActiveTimestamp_ = previousInActiveTimestamp_ = previousUsedTime_ = 0;
  }
  const int64_t active = activeTimestamp();
  const int64_t inActive = inActiveTimestamp();
  if (active == 0 || inActive == 0) return;
  // A span counts only when the end is later than the start. Start 1000 and end 91500 give 90500
  // ms, logged as 90.5; equal times, or a clock set back, leave the zeros.
  if (active < inActive) {
    WFStorager& store = WFStorager::sharedInstance();
    const bool crashed =
        WFValueParserSafeBool(store.fetchValueForKey(WFPersistentApplicationCrashedLastSession).value(), false);
    const std::string lastId = store.fetchStringForKey(WFTemporaryValueSessionID);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previousActiveTimestamp_ = active;
      previousInActiveTimestamp_ = inActive;
      previousUsedTime_ = inActive - active;
      crashedLastSession_ = crashed;
      lastSessionId_ = lastId;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(inActive - active) / 1000.0);
    debugLine("\nReocred Last Session Used Time:\npreviousActiveTimestamp " + std::to_string(active) +
              "\n previousInActiveTimestamp " + std::to_string(inActive) + "\n previousUsedTime " + seconds +
              "\n crashedLastSession " + (crashed ? "1" : "0") + "\n");
  } else {
    debugLine(std::to_string(inActive) + " <= " + std::to_string(active));
  }
}

void WFConnectNetManager::appDidCrashed() {
  try {
    // Taken first, so the time spent on the store reads below does not lengthen the session.
    const int64_t crashedAt = WFUtility::currentTs();
    // Read before the save below: a settings read waits behind every save
    // queued ahead of it, and this runs on the crashing thread.
    WFValue values = WFValue::object();
    for (auto& [k, v] : lastSessionUseInfo()) values[k] = v;
    setInActiveTimestamp(crashedAt);
    WFStorager::sharedInstance().saveValue(WFStoreObject(values), WFTemporaryValueLastSessionUseInfo);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" session module: crash values not saved: ") + e.what());
  }
}
