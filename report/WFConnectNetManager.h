// WFConnectNetManager: the session module. It follows the application's life
// cycle and turns each cold start, return to the foreground and user-id change
// into a session record (and each scene tag set for upload into a lite
// record), built on its own serial queue "com.wrenfall.analytics" and sent as
// a session report operation. The answer to a session report is where a
// server strategy arrives.
//
//   auto& session = WFConnectNetManager::sharedManager();
//   session.enableModule();            // the manager's registry does this at start
//   session.recordSetUserInfoEvent();  // after the game set a user id
//
// Life-cycle handlers run on the thread that posts the run-time environment's
// notification; records are built on the analytics queue. Nothing here is
// async-signal-safe; appDidCrashed runs on the thread that posts the crash
// notification, after the crash handlers are done.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/WFCommonModule.h"
#include "foundation/WFServices.h"
#include "platform/dispatch.h"
#include "report/schema/WFPBVessaPkg.h"

// Record events: the startType of a session record, the type of a lite record.
enum WFConnectNetEvent : int32_t {
  WFConnectNetEventColdStart = 1,
  WFConnectNetEventHotStart = 2,
  WFConnectNetEventSetUser = 4,
  WFConnectNetEventSetScene = 6,
};

class WFConnectNetManager : public WFCommonModule, public WFSessionEvents {
 public:
  static WFConnectNetManager& sharedManager();
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFConnectNetManager"; }

  bool enableModule() override;
  bool disableModule() override;

  // WFSessionEvents
  void reportConnectNetInfo() override;
  void recordSetUserInfoEvent() override;
  void recordSetSceneIdEvent() override;

  // Queues the building of a record on the analytics queue.
  void recordEvent(int32_t event);
  void startLogicWithSummaryInfo(const WFPBSummaryInfo& info);
  // nullopt when records are off (no strategy with enableUserInfo after the
  // cold-start period).
  std::optional<WFPBSummaryInfo> createConnectNetInfo(int32_t event);
  WFPBUserInfoPackageLite createUserInfoPackageLite(int32_t event);
  std::map<std::string, std::string> lastSessionUseInfo();

  // Life-cycle handlers (events 1..6 of the run-time environment).
  void receivedEventNotification();
  void appDidCrashed();
  void didEnterBackgroundHandler();
  void willEnterForegroundHandler();
  void didFinishLaunchingHandler();
  void didBecomeActiveHandler();
  void willResignActiveHandler();
  void willTerminateHandler();

  // ---- fields (timestamps in ms since 1970; the three are also stored) ----
  int64_t launchTimestamp();
  void setLaunchTimestamp(int64_t v);
  int64_t activeTimestamp();
  void setActiveTimestamp(int64_t v);  // also sets inActiveTimestamp to 0
  int64_t inActiveTimestamp();
  void setInActiveTimestamp(int64_t v);
  bool coldStart() const { return coldStart_.load(); }
  void setColdStart(bool v) { coldStart_.store(v); }
  bool inProgress() const { return inProgress_.load(); }
  void setInProgress(bool v) { inProgress_.store(v); }
  int64_t previousActiveTimestamp() const;
  int64_t previousInActiveTimestamp() const;
  int64_t previousUsedTime() const;

  // The process's session id, created on first use.
  static std::string sessionId();

  // Forgets every field and the process state (tests that start the module
  // anew in the same process).
  void resetForTesting();

 private:
  WFConnectNetManager();
  void recordPrevUseTime();
  static std::shared_ptr<platform::DispatchQueue> analyticsQueue();

  mutable std::mutex mutex_;
  int64_t launchTimestamp_ = 0;
  int64_t activeTimestamp_ = 0;
  int64_t inActiveTimestamp_ = 0;
  std::atomic<bool> coldStart_{true};
  std::atomic<bool> inProgress_{false};
  bool crashedLastSession_ = false;
  int64_t previousActiveTimestamp_ = 0;
  int64_t previousInActiveTimestamp_ = 0;
  int64_t previousUsedTime_ = 0;
  std::optional<std::string> lastSessionId_;
  uint64_t lifecycleToken_ = 0;
  uint64_t crashToken_ = 0;
};
