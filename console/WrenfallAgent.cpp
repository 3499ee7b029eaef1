/*
 * Keeps one process-wide record of application, session and device facts, and turns the game's
 * calls into uploads. InitContext fills the record, initialises the uploader and then queues a
 * start record, in that order. The setters change the record under a single mutex, and
 * snapshotCommonInfo hands out copies, so a reader need not hold the lock while it works. Reports
 * first pass an enabled flag and an interval check, both kept in atomics, before they reach
 * UploadManager.
 */
#include "console/WrenfallAgent.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "console/UploadHelper.h"
#include "console/console_debug.h"
#include "console/native_kv_list.h"
#include "console/native_log.h"
#include "platform/ps4/kernel.h"

#ifndef WF_CONSOLE_DEFAULT_HOST
#define WF_CONSOLE_DEFAULT_HOST "collector.wrenfall.invalid"
#endif

namespace Altocum::Wrenfall {
namespace {

using namespace platform::ps4;

// Indexed by log level, 1 to 5. printLog checks that range before it looks here, and the first
// entry only keeps the letters at their level's index.
constexpr const char* enum_str[] = {"", "E", "W", "I", "D", "V"};

// At most the field's size minus one characters of `text`; the rest is cut.
void copyInfoTextCut(char* field, const char* text) {
  // strnlen stops at the limit, so only the part that fits is read. `text` must not be null, which
  // the callers ensure.
  const size_t n = strnlen(text, kInfoTextSize - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// The setters' rule: a text of more than kInfoTextSize characters is refused
// (false, the field unchanged); a shorter one is stored cut to the field; a
// null text clears the field.
bool copyInfoText(char* field, const char* text) {
  if (!text) {
    field[0] = '\0';
    return true;
  }
  // Looking one character past the limit is enough to tell the cases apart. With a field of 64, a
  // text of 64 is accepted and stored as 63, while one of 65 is refused.
  if (strnlen(text, kInfoTextSize + 1) > kInfoTextSize) return false;
  copyInfoTextCut(field, text);
  return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string defaultServerUrl() { return std::string("https://") + WF_CONSOLE_DEFAULT_HOST + "/pb/async"; }

std::mutex& commonInfoMutex() {
  // Allocated and never deleted, so the mutex outlives static destruction and threads still
  // running at exit can lock it.
  static std::mutex* m = new std::mutex;
  return *m;
}

common_info& getCommonInfoRef() {
  // Initialised once, by whichever caller comes first.
  static common_info* info = [] {
    auto* i = new common_info{};
    for (char* field : {i->sessionId, i->headerBundleId, i->model, i->processName, i->sdkVer, i->deviceId,
                        i->userId, i->appVersion, i->appId, i->bundleId})
      std::strcpy(field, "NA");
    i->hbxSrcId = 15095;
    i->serverUrl = defaultServerUrl();
    return i;
  }();
  return *info;
}

common_info snapshotCommonInfo() {
  common_info& info = getCommonInfoRef();
  std::lock_guard<std::mutex> lock(commonInfoMutex());
  // The copy is complete before the lock is released, so its fields all belong to the same moment.
  return info;
}

int64_t getCurTimeSec() { return sceKernelTime(); }

std::string GetUUid() {
  SceKernelUuid u{};
  if (sceKernelUuidCreate(&u) != 0) return "";
  // The text takes 36 characters and the terminator, which fits the 40. If the platform call
  // fails, the result is empty and InitContext stores an empty id.
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid,
                u.timeHiAndVersion, u.clockSeqHiAndReserved, u.clockSeqLow, u.node[0], u.node[1], u.node[2],
                u.node[3], u.node[4], u.node[5]);
  return text;
}

std::string GetDeviceId() {
  // Formats only the node part of a newly created UUID: six bytes as pairs joined by colons, 17
  // characters.
  SceKernelUuid u{};
  if (sceKernelUuidCreate(&u) != 0) return "";
  char text[20];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", u.node[0], u.node[1], u.node[2], u.node[3],
                u.node[4], u.node[5]);
  return text;
}

WrenfallAgent* WrenfallAgent::getInstance() {
  static WrenfallAgent* agent = new WrenfallAgent;
  return agent;
}

int WrenfallAgent::InitContext(const char* appId, bool) {
  WF_CONSOLE_DEBUG("Init commonInfo start.\n");
  if (!appId) appId = "";
  // Clock and ids are fetched before the lock is taken, so no platform call runs under it.
  const int64_t launchTime = getCurTimeSec() * 1000;
  const std::string sessionId = GetUUid();
  const std::string deviceId = GetDeviceId();
  common_info& info = getCommonInfoRef();
  std::string serverUrl;
  {
    std::lock_guard<std::mutex> lock(commonInfoMutex());
    copyInfoTextCut(info.appId, appId);
    info.launchTime = launchTime;
    copyInfoTextCut(info.sdkVer, SDK_VERSION);
    copyInfoTextCut(info.sessionId, sessionId.c_str());
    copyInfoTextCut(info.deviceId, deviceId.c_str());
    info.platformId = 11;
    copyInfoTextCut(info.bundleId, "PS5");
    copyInfoTextCut(info.model, "PS4");
    // The URL is copied out so that the uploader can be called without the lock. The mutex is not
    // recursive, and code that takes a snapshot while this thread held it would deadlock.
    serverUrl = info.serverUrl;
  }
  WF_CONSOLE_DEBUG("set uuid %s %s", sessionId.c_str(), deviceId.c_str());
  WF_CONSOLE_DEBUG("Init commonInfo finished.\n");
  // This must precede uploadNetwork, because a record that the worker handles before the uploader
  // is initialised is dropped. The app id goes in uncut here.
  UploadHelper::getInstance()->Initialize(appId, serverUrl.c_str());
  UploadManager::uploadNetwork();
  WF_CONSOLE_DEBUG("Upload network info finished.\n");
  return 1;
}

int WrenfallAgent::reportException(int, const char* name, const char* reason, const char* stack, const char*,
                                   bool) {
  WF_CONSOLE_DEBUG("Upload error info start.\n");
  if (!uploadEnabled.load()) {
    WF_CONSOLE_DEBUG("Unable to report exception, beacuse Wrenfall is closed.\n");
    return -1;
  }
  const int64_t now = getCurTimeSec();
  const int64_t interval = errorUploadInterval.load();
  // Claims the slot atomically, so that two threads cannot both pass. A
  // clock set back (now before the last report) does not hold reports back
  // until it catches up.
  int64_t last = lastReportTime.load();
  do {
    // With an interval of 30 and a last report at 100, a report at 110 is refused and one at 130
    // passes. If another thread changes the time in between, the exchange fails and reloads
    // `last`, and the test runs again. The slot is claimed before the upload and not given back.
    if (now >= last && now - last < interval) {
      WF_CONSOLE_DEBUG("ReportException is refused, because of upload interval limit.\n");
      return -1;
    }
  } while (!lastReportTime.compare_exchange_weak(last, now));
  if (!name) WF_CONSOLE_DEBUG("Name is empty.\n");
  UploadManager::uploadError(name ? name : "", reason ? reason : "", stack ? stack : "");
  WF_CONSOLE_DEBUG("Upload error info finished.\n");
  return -1;
}

// A null argument leaves its field as it was, whereas the setters clear the field. The enabled
// flag is not consulted here.
int WrenfallAgent::DefaultConfig(const char* appVersion, const char* userId) {
  WF_CONSOLE_DEBUG("DefaultConfig start.\n");
  {
    common_info& info = getCommonInfoRef();
    std::lock_guard<std::mutex> lock(commonInfoMutex());
    // No length test here, unlike the setters: a long text is cut.
    if (appVersion) copyInfoTextCut(info.appVersion, appVersion);
    if (userId) copyInfoTextCut(info.userId, userId);
  }
  WF_CONSOLE_DEBUG("Set commonInfo finished.\n");
  return 1;
}

bool WrenfallAgent::setText(char* field, const char* text, const char* what) {
  std::lock_guard<std::mutex> lock(commonInfoMutex());
  if (copyInfoText(field, text)) return true;
  WF_CONSOLE_DEBUG("The length of %s is overlimit.", what);
  return false;
}

bool WrenfallAgent::setAppVersion(const char* version, bool upload) {
  WF_CONSOLE_DEBUG("setAppVersion start.\n");
  if (!uploadEnabled.load()) {
    WF_CONSOLE_DEBUG("Unable to set app version, beacuse Wrenfall is closed.\n");
    return false;
  }
  // setText has released the mutex when it returns, so the upload below runs without it. A refused
  // text sends no start record.
  if (!setText(getCommonInfoRef().appVersion, version, "appVersion")) return false;
  if (upload) UploadManager::uploadNetwork();
  WF_CONSOLE_DEBUG("Upload network finished.\n");
  return true;
}

bool WrenfallAgent::setUserId(const char* userId) {
  WF_CONSOLE_DEBUG("setUserId start.\n");
  if (!uploadEnabled.load()) {
    WF_CONSOLE_DEBUG("Unable to set set user id, beacuse Wrenfall is closed.\n");
    return false;
  }
  return setText(getCommonInfoRef().userId, userId, "userId");
}

void WrenfallAgent::setDeviceId(const char* deviceId) {
  WF_CONSOLE_DEBUG("setDeviceId start.\n");
  if (!uploadEnabled.load()) {
    WF_CONSOLE_DEBUG("Unable to set device id, beacuse Wrenfall is closed.\n");
    return;
  }
  // Lasts only until the next InitContext, which stores a generated id in the same field.
  setText(getCommonInfoRef().deviceId, deviceId, "deviceId");
}

bool WrenfallAgent::setErrorUploadInterval(int64_t seconds) {
  WF_CONSOLE_DEBUG("setErrorUploadInterval start.\n");
  if (!uploadEnabled.load()) {
    WF_CONSOLE_DEBUG("Unable to set error upload interval, beacuse Wrenfall is closed.\n");
    return false;
  }
  if (seconds < 0) {
    WF_CONSOLE_DEBUG("Unable to set error upload interval, beacuse interval is leass than 0.\n");
    return false;
  }
  // Zero is allowed and lifts the throttle, since no elapsed time is less than 0.
  errorUploadInterval.store(seconds);
  return true;
}

void WrenfallAgent::setErrorUploadEnable(bool enable) {
  WF_CONSOLE_DEBUG("setErrorUploadEnable start.\n");
  uploadEnabled.store(enable);
}

bool WrenfallAgent::setHbxSrcId(int id) {
  WF_CONSOLE_DEBUG("setHbxSrcId start.\n");
  if (!uploadEnabled.load()) {
    WF_CONSOLE_DEBUG("Unable to set hbxSrcId, beacuse Wrenfall is closed.\n");
    return false;
  }
  // An id of zero or less leaves the stored one unchanged, and the call still returns true.
  if (id > 0) {
    std::lock_guard<std::mutex> lock(commonInfoMutex());
    getCommonInfoRef().hbxSrcId = id;
  }
  return true;
}

// Only stores the URL. The uploader receives it at the next InitContext.
void WrenfallAgent::setServerUrl(const char* url) {
  if (!url) return;
  std::string_view text(url);
  std::string stored;
  // Whatever case the game wrote, an https URL is kept and a plain http one
  // is sent over https to the same place; anything else gains the scheme.
  if (startsWithNoCase(text, "https://")) {
    stored = "https://" + std::string(text.substr(8));
  } else if (startsWithNoCase(text, "http://")) {
    stored = "https://" + std::string(text.substr(7));
  } else {
    stored = "https://" + std::string(text);
  }
  std::lock_guard<std::mutex> lock(commonInfoMutex());
  getCommonInfoRef().serverUrl = std::move(stored);
}

void WrenfallAgent::setUserValue(const char* key, const char* value) { putNativeKeyValue(key, value); }

void WrenfallAgent::printLog(int level, const char* tag, const char* message) {
  // The range check protects the index into enum_str. At a configured level of 2, messages of
  // level 1 and 2 are written; at 0 none are.
  if (level < 1 || level > 5 || level > logLevel.load(std::memory_order_relaxed)) return;
  const char* letter = enum_str[level];
  WF_CONSOLE_DEBUG("print log info is %s %s %s \n", letter, tag ? tag : "(null)", message ? message : "(null)");
  appendNativeLog(letter, tag, message);
}

void WrenfallAgent::setLogPath(const char* path) {
  if (!path) return;
  std::lock_guard<std::mutex> lock(commonInfoMutex());
  getCommonInfoRef().logPath = path;
}

// Out-of-range levels are clamped: -3 becomes 0, which silences the log, and 9 becomes 5, which
// lets every level through.
void WrenfallAgent::configCrashReporter(int level) { logLevel.store(level < 0 ? 0 : level > 5 ? 5 : level); }

}  // namespace Altocum::Wrenfall
