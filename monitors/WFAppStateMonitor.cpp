/*
 * Keeps a short, time-stamped trail of application life-cycle events for reports. A notification
 * makes the monitor look up the last event code, turn it into text and queue a line. The lines are
 * touched only on the tracker queue: writes are barrier blocks that run alone, and read-outs are
 * plain blocks the caller waits for. The enabled flag is checked when a write runs and when the
 * shared trail is read.
 */
#include "monitors/WFAppStateMonitor.h"

#include <ctime>

#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "platform/notification_center.h"
#include "wrenfall/WrenfallConstants.h"

WFAppStateMonitor& WFAppStateMonitor::sharedMonitor() {
  // Never deleted, because the observer and queued blocks keep using the pointer.
  static auto* m = new WFAppStateMonitor;
  return *m;
}

WFAppStateMonitor::WFAppStateMonitor()
    : trackerQueue_(platform::DispatchQueue::create("com.wrenfall.wrenfall.TavertTrackerQueue",
                                                    platform::QueueKind::Concurrent)) {}

bool WFAppStateMonitor::enableModule() {
  if (isEnabled()) return true;
  setFinished(false);
  setEnable(true);
  startMonitor();
  setFinished(true);
  return true;
}

bool WFAppStateMonitor::disableModule() {
  // The observer stays; disabled, it records nothing.
  if (isEnabled()) setEnable(false);
  return true;
}

void WFAppStateMonitor::startMonitor() {
  // The observer outlives disabling, so enabling again must not add a second one, which would
  // record each event twice.
  if (observing_.exchange(true)) return;
  platform::NotificationCenter::defaultCenter().addObserver(
      WrenfallApplicationLifecycleChangedNotification, nullptr,
      [this](const platform::Notification&) { didReceiveAppLifeCycleEvent(); });
}

void WFAppStateMonitor::didReceiveAppLifeCycleEvent() {
  // The notification's own content is not used; the code is read from the run-time environment,
  // which must be up to date before posting.
  monitorAppLifeCycleEvent(eventText(WFRuntimeEnvironmentInfo::sharedInfo().lastEvent()));
}

void WFAppStateMonitor::monitorAppLifeCycleEvent(const std::optional<std::string>& event) {
  if (event) getMonitorMessage(*event);
}

void WFAppStateMonitor::getMonitorMessage(const std::string& event) {
  if (!trackerQueue_) return;
  trackerQueue_->barrierAsync([this, event] {
    // Checked here and not when queuing, so a line still waiting when the module is disabled is
    // dropped.
    if (!isEnabled()) return;
    while (trackerMessages_.size() >= kMaxLines) trackerMessages_.pop_front();
    // Room was made first: from 21 lines the oldest goes, leaving 20, and this one makes 21 again.
    trackerMessages_.push_back(currentTs() + " " + event);
  });
}

std::string WFAppStateMonitor::allLogs() {
  std::string text;
  if (!trackerQueue_) return text;
  // Waits for writes queued earlier, so events posted before this call are included.
  trackerQueue_->sync([&] {
    for (auto it = trackerMessages_.begin(); it != trackerMessages_.end(); ++it) {
      // The separator goes before each line but the first, so the text has no newline at its end.
      if (it != trackerMessages_.begin()) text += '\n';
      text += *it;
    }
  });
  return text;
}

std::string WFAppStateMonitor::allReverseLogs() {
  std::string text;
  if (!trackerQueue_) return text;
  trackerQueue_->sync([&] {
    for (auto it = trackerMessages_.rbegin(); it != trackerMessages_.rend(); ++it) {
      if (it != trackerMessages_.rbegin()) text += '\n';
      text += *it;
    }
  });
  return text;
}

std::string WFAppStateMonitor::monitorLogOfShared() {
  WFAppStateMonitor& m = sharedMonitor();
  // Disabling hides the lines without erasing them; they show again once the module is enabled.
  return m.isEnabled() ? m.allLogs() : std::string();
}

std::string WFAppStateMonitor::monitorReverseLogOfShared() {
  WFAppStateMonitor& m = sharedMonitor();
  return m.isEnabled() ? m.allReverseLogs() : std::string();
}

std::string WFAppStateMonitor::eventText(int64_t code) {
  switch (code) {
    case 1: return "UIApplication DidEnterBackground";
    case 2: return "UIApplication WillEnterForeground";
    case 3: return "UIApplication DidFinishLaunching";
    case 4: return "UIApplication DidBecomeActive";
    case 5: return "UIApplication WillResignActive";
    case 6: return "UIApplication WillTerminate";
    default: return "";
  }
}

std::string WFAppStateMonitor::currentTs() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  // The text takes 19 characters, so the buffer has room to spare.
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

void WFAppStateMonitor::drainForTesting() {
  // An empty barrier block runs only after the blocks queued before it have finished.
  if (trackerQueue_) trackerQueue_->barrierSync([] {});
}

void WFAppStateMonitor::clearForTesting() {
  if (trackerQueue_) trackerQueue_->barrierSync([this] { trackerMessages_.clear(); });
}

WF_REGISTER_MODULE_CLASS(WFAppStateMonitor, sharedMonitor);
