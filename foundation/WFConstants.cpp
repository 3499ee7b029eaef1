#include "foundation/WFConstants.h"

#include <atomic>
#include <optional>

#include "foundation/WFLogger.h"
#include "foundation/WFStorager.h"
#include "platform/console.h"

#ifndef WF_DEFAULT_REPORT_URL
#define WF_DEFAULT_REPORT_URL ""
#endif

extern "C" {
const char WrenfallApplicationLifecycleChangedNotification[] =
    "com.wrenfall.wrenfall.applicationLifecycleChangedNotification";
const char WrenfallCrashedNotification[] = "com.wrenfall.wrenfall.crashedNotification";
const char WFUpdateStrategyNotification[] = "com.wrenfall.wrenfall.updateStrategyNotification";
const char WrenfallPersistenceSuccessNotification[] = "WrenfallPersistenceSuccessNotification";
const char WrenfallPersistenceFailNotification[] = "WrenfallPersistenceFailNotification";

// Two blanks before PROJECT; the literal's own terminating zero follows the
// line feed.
const unsigned char WrenfallVersionString[] = "@(#)PROGRAM:Wrenfall  PROJECT:WrenfallCocoa-1\n";
const double WrenfallVersionNumber = 1.0;
}

const char WrenfallTLSRequestUrl[] = WF_DEFAULT_REPORT_URL;

namespace {

// Relaxed is enough: the flag orders nothing, it only gates console lines.
std::atomic<bool> g_debugLogEnabled{false};

// The address stored under WFCrashRequestURL, when it is a text.
std::optional<std::string> storedCrashRequestUrl() {
  std::string url = WFStorager::sharedInstance().fetchStringForKey(WFCrashRequestURL);
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace

void WFConstants::enableDebugLog(bool enabled) {
  g_debugLogEnabled.store(enabled, std::memory_order_relaxed);
}

bool WFConstants::isDebugLogEnabled() { return g_debugLogEnabled.load(std::memory_order_relaxed); }

void WFConstants::logEvent(const std::string& text) {
  try {
    platform::NSLog("[Wrenfall][Event] " + text);
  } catch (...) {
    // Out of memory while building one console line: the line is lost, the
    // caller is not.
  }
}

void WFConstants::logError(const std::string& text) {
  try {
    platform::NSLog("[Wrenfall][Error] " + text);
    WFLogger::log(text, WFLogLevelSDK, nullptr, nullptr, 0, std::nullopt);
  } catch (...) {
  }
}

std::string WFConstants::defaultTLSRequestUrl() {
  try {
    std::optional<std::string> stored = storedCrashRequestUrl();
    if (stored && !stored->empty()) return *stored;
    if (WrenfallTLSRequestUrl[0] != '\0') return WrenfallTLSRequestUrl;
  } catch (...) {
  }
  logError(" Report Server ULR Is NULL, please set it!");
  return std::string();
}
