/*
 * Gives the engine a crash-reporting front end that works in two directions. Inbound, each
 * Dispatch call goes through invokeObserver, which reads the registered observer from the shared
 * Registry, counts the running callback, and lets the observer fill the buffers that the record
 * points to. Replacing an observer waits on that same count, so an old observer is normally idle
 * by the time the setter returns. Outbound, the remaining QELCrash calls check or convert their
 * arguments and pass them to QELCrashIMPL under one fixed channel name. QELString carries the
 * texts in both directions and owns its buffer.
 */
#include "wrenfall/QELCrash.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "core/engine/QELCrashIMPL.h"
#include "foundation/WFGuarded.h"
#include "platform/console.h"

namespace QEL {

// ---------------------------------------------------------------------------
// Value types

namespace {
// What a text points at when its buffer could not be allocated, so that
// c_str() is never null.
char kEmptyText[1] = {0};
}  // namespace

// Even an empty string tries for its own one-byte buffer; the shared kEmptyText set first stays in
// place only if that allocation fails.
QELString::QELString() : text_(kEmptyText), length_(0) { assign("", 0); }

QELString::QELString(const char* text) : text_(kEmptyText), length_(0) {
  if (text == nullptr) {
    assign("", 0);
  } else {
    assign(text, std::strlen(text));
  }
}

// Deep copy by the stored length, so two strings never share a heap buffer and each destructor
// frees its own.
QELString::QELString(const QELString& other) : text_(kEmptyText), length_(0) { assign(other.text_, other.length_); }

QELString::~QELString() { release(); }

QELString& QELString::operator=(const QELString& other) {
  // Without this check, release() would free the very bytes that assign() is about to copy.
  if (this == &other) return *this;
  release();
  assign(other.text_, other.length_);
  return *this;
}

QELString& QELString::operator=(const char* text) {
  // Assigning our own buffer: copy before releasing it.
  if (text == text_) return *this;
  release();
  if (text == nullptr) {
    assign("", 0);
  } else {
    assign(text, std::strlen(text));
  }
  return *this;
}

// Overwrites text_ without freeing it, so a caller that already owns a buffer must call release()
// first. If allocation fails, the string becomes empty and nothing is reported to the caller.
void QELString::assign(const char* bytes, uint64_t length) {
  // The extra zeroed byte is the terminator: for "abc", 4 bytes are allocated and 3 are copied.
  char* buffer = static_cast<char*>(std::calloc(length + 1, 1));
  if (buffer == nullptr) {
    text_ = kEmptyText;
    length_ = 0;
    return;
  }
  if (length > 0) std::memcpy(buffer, bytes, length);
  text_ = buffer;
  length_ = length;
}

void QELString::release() {
  // kEmptyText is static storage and must never reach free().
  if (text_ != nullptr && text_ != kEmptyText) std::free(text_);
  text_ = kEmptyText;
  length_ = 0;
}

QELCrashObserver::~QELCrashObserver() = default;
// The defaults amount to "no answer": 0 makes CrashDataObserver report a length of 0, and the null
// message below sends CrashMessageObserver to the per-thread store.
int QELCrashObserver::OnCrashExtraDataNotify(const QELInnerCrashRet&) { return 0; }
const char* QELCrashObserver::OnCrashExtraMessageNotify(int) { return nullptr; }

QELCrashLogObserver::~QELCrashLogObserver() = default;
// Null makes CrashSetLogPathObserver leave the record's buffer alone. An override must return
// memory from malloc, because the caller frees it.
char* QELCrashLogObserver::OnCrashSetLogPathNotify(int) { return nullptr; }
void QELCrashLogObserver::OnCrashLogUploadResultNotify(int, int) {}

// ---------------------------------------------------------------------------
// Observer registry

namespace {

// Process-wide, never destroyed: a callback may still run on a report thread
// while the process exits.
struct Registry {
  // Guards both observer slots and the count. It is not recursive, so it must not be held while an
  // observer runs: a callback that called a setter would lock it again.
  std::mutex s_crashObserverMutex;
  std::condition_variable s_invokeIdleCv;
  // Callbacks now running on all threads, for both slots together. Replacing one observer
  // therefore also waits for callbacks of the other.
  int s_activeInvokeCount = 0;
  QELCrashObserver* mCrashObserver = nullptr;
  QELCrashLogObserver* mCrashLogObserver = nullptr;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// How many callbacks this thread is inside. replaceObserver reads it to tell a call made from
// within a callback from one made outside.
thread_local int s_tlsInvokeDepth = 0;

// The per-thread message store. Guarded by its own mutex, never held together
// with the registry's.
pthread_mutex_t retMsgMutex = PTHREAD_MUTEX_INITIALIZER;
// Touch only with retMsgMutex held. Each value is a malloc'd, terminated text owned by its entry;
// whoever erases the entry frees the text first.
std::map<int, char*>& retMsg() {
  static auto* m = new std::map<int, char*>;
  return *m;
}

// Key of the message store. SetCallBackMsg and the CrashMessageObserver call that picks the text
// up must run on the same thread to meet under one key.
int currentThreadPort() { return static_cast<int>(gettid()); }

const char* tagOrEmpty(const char* tag) { return tag != nullptr ? tag : ""; }

// Undoes the counting of one invocation whatever way it ends.
struct InvocationScope {
  ~InvocationScope() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.s_crashObserverMutex);
    --s_tlsInvokeDepth;
    // The last callback to finish wakes the setters waiting in replaceObserver; without this they
    // would sleep on.
    if (--r.s_activeInvokeCount == 0) r.s_invokeIdleCv.notify_all();
  }
};

// Reads the slot and counts the invocation under the lock, then runs `call`
// with no lock held. False when the slot is empty.
template <typename Observer, typename Call>
bool invokeObserver(Observer* Registry::*slot, const char* callerTag, const char* who, Call&& call) {
  // True means an observer was present and was called, not that it gave a useful answer.
  Registry& r = registry();
  Observer* observer = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.s_crashObserverMutex);
    observer = r.*slot;
    if (observer == nullptr) {
      WFLogger::log(WFLoggerLevelError, kQELLogTag, " [ %s ] %s observer is null", tagOrEmpty(callerTag), who);
      return false;
    }
    // Counted under the same lock that read the slot. Otherwise a setter could see a count of 0
    // and return while this thread was about to use the old observer.
    ++r.s_activeInvokeCount;
    ++s_tlsInvokeDepth;
  }
  // Declared after the lock's block has closed, because its destructor takes the same mutex and
  // would deadlock if the lock were still held.
  InvocationScope scope;
  // The engine's exception never leaves the registry; the kinds treat it as
  // "no answer".
  wfGuarded(who, nullptr, [&] { call(observer); });
  return true;
}

// Bounds a text length by a buffer size: 300 with limit 256 gives 256, and 10 gives 10. The test
// for limit <= 0 has to come first, since a negative limit cast to uint64_t would become huge and
// let the full length through.
int32_t clampLength(uint64_t length, int32_t limit) {
  if (limit <= 0) return 0;
  return length < static_cast<uint64_t>(limit) ? static_cast<int32_t>(length) : limit;
}

template <typename Observer>
void replaceObserver(Observer* Registry::*slot, Observer* observer, const char* nullLine) {
  // Once this returns to a caller outside any callback, no callback still uses the old observer,
  // so the caller may destroy it. Called from inside a callback it does not wait, and the old
  // observer must outlive the callbacks still running. A caller must not hold a lock that a
  // running callback needs, or the wait never ends.
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.s_crashObserverMutex);
  // From inside a callback on this thread our own invocation is counted:
  // waiting would never end.
  if (s_tlsInvokeDepth == 0) {
    r.s_invokeIdleCv.wait(lock, [&r] { return r.s_activeInvokeCount == 0; });
  }
  // Null is stored like any other value: it logs a line and empties the slot, and later dispatches
  // then find no observer.
  r.*slot = observer;
  if (observer == nullptr) WFLogger::log(WFLoggerLevelError, kQELLogTag, "%s", nullLine);
}

}  // namespace

void QELCrash::SetCrashObserver(QELCrashObserver* observer) {
  replaceObserver(&Registry::mCrashObserver, observer, "QELCrashObserver cant not be NULL");
}

void QELCrash::SetCrashLogObserver(QELCrashLogObserver* observer) {
  replaceObserver(&Registry::mCrashLogObserver, observer, "QELCrashLogObserver cant not be NULL");
}

void QELCrash::SetCallBackMsg(const QELString& message) {
  // Parks a text for this thread until CrashMessageObserver collects it, for observers that cannot
  // return the text directly. If memory runs out, the message is dropped silently.
  const int key = currentThreadPort();
  char* copy = static_cast<char*>(std::malloc(message.size() + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, message.c_str(), message.size());
  copy[message.size()] = '\0';
  pthread_mutex_lock(&retMsgMutex);
  bool inserted = false;
  try {
    // emplace may throw when out of memory. Catching it here ensures the plain pthread mutex is
    // unlocked, and inserted stays false so the copy is freed below.
    inserted = retMsg().emplace(key, copy).second;
  } catch (...) {
  }
  pthread_mutex_unlock(&retMsgMutex);
  // An unconsumed earlier message of this thread wins.
  if (!inserted) std::free(copy);
}

void QELCrash::CrashDataObserver(const QELInnerCrashRet& record, const char* callerTag) {
  invokeObserver(&Registry::mCrashObserver, callerTag, "CrashDataObserver", [&](QELCrashObserver* observer) {
    // Guarded separately from invokeObserver so that an observer that throws counts as 0 bytes and
    // outLength is still set.
    const int written =
        wfGuardedOr("CrashDataObserver", nullptr, 0, [&] { return observer->OnCrashExtraDataNotify(record); });
    // Caps the claimed size at the buffer's: a return of 300 with bufferLength 256 reports 256.
    if (record.outLength != nullptr) *record.outLength = written < record.bufferLength ? written : record.bufferLength;
  });
}

void QELCrash::CrashMessageObserver(const QELInnerCrashRet& record, const char* callerTag) {
  invokeObserver(&Registry::mCrashObserver, callerTag, "CrashMessageObserver", [&](QELCrashObserver* observer) {
    // The observer's own return value comes first; a null or empty text falls through to the
    // store. If neither has a text, outLength and buffer stay untouched.
    const char* text = observer->OnCrashExtraMessageNotify(record.exceptionType);
    if (text != nullptr && text[0] != '\0') {
      const int32_t n = clampLength(std::strlen(text), record.bufferLength);
      if (record.outLength != nullptr) *record.outLength = n;
      // Copies no terminator; the reader has to go by outLength.
      if (record.buffer != nullptr && n > 0) std::memcpy(record.buffer, text, static_cast<size_t>(n));
      return;
    }
    // The engine may have handed the text over out of band on this thread.
    const int key = currentThreadPort();
    pthread_mutex_lock(&retMsgMutex);
    auto& store = retMsg();
    auto it = store.find(key);
    if (it != store.end() && it->second != nullptr) {
      const int32_t n = clampLength(std::strlen(it->second), record.bufferLength);
      if (record.outLength != nullptr) *record.outLength = n;
      if (record.buffer != nullptr && n > 0) std::memcpy(record.buffer, it->second, static_cast<size_t>(n));
      // Collected once, even if the text was cut to fit. Erasing the entry lets this thread's next
      // SetCallBackMsg succeed.
      std::free(it->second);
      store.erase(it);
      pthread_mutex_unlock(&retMsgMutex);
    } else {
      pthread_mutex_unlock(&retMsgMutex);
      WFLogger::log(WFLoggerLevelError, kQELLogTag, "CrashMessageObserver retMsg for thread %d is not exist.", key);
    }
  });
}

void QELCrash::CrashSetLogPathObserver(const QELInnerCrashRet& record, const char* callerTag) {
  invokeObserver(&Registry::mCrashLogObserver, callerTag, "CrashSetLogPathObserver",
                 [&](QELCrashLogObserver* observer) {
                   char* path = observer->OnCrashSetLogPathNotify(record.exceptionType);
                   if (path == nullptr) return;
                   // One byte less than the buffer, so its last byte is never written: a
                   // 300-character path with bufferLength 256 copies 255. A bufferLength of 0
                   // gives limit -1, and nothing is copied.
                   const int32_t n = clampLength(std::strlen(path), record.bufferLength - 1);
                   if (record.buffer != nullptr && n > 0) std::memcpy(record.buffer, path, static_cast<size_t>(n));
                   // Ownership of the path passes to this call, which frees it even when there was
                   // no buffer to fill.
                   std::free(path);
                 });
}

void QELCrash::CrashLogUploadResultObserver(const QELInnerCrashRet& record, const char* callerTag) {
  invokeObserver(&Registry::mCrashLogObserver, callerTag, "CrashLogUploadResultObserver",
                 [&](QELCrashLogObserver* observer) {
                   observer->OnCrashLogUploadResultNotify(record.exceptionType, record.resultCode);
                 });
}

void QELCrash::DispatchCrashExtraData(const QELInnerCrashRet& record, const char* callerTag) {
  CrashDataObserver(record, callerTag);
}
void QELCrash::DispatchCrashExtraMessage(const QELInnerCrashRet& record, const char* callerTag) {
  CrashMessageObserver(record, callerTag);
}
void QELCrash::DispatchCrashSetLogPath(const QELInnerCrashRet& record, const char* callerTag) {
  CrashSetLogPathObserver(record, callerTag);
}
void QELCrash::DispatchCrashLogUploadResult(const QELInnerCrashRet& record, const char* callerTag) {
  CrashLogUploadResultObserver(record, callerTag);
}

// ---------------------------------------------------------------------------
// Forwarding to the channel "Wrenfall"

namespace {

// Under the "<channel>Plugin" naming rule in QELCrashDelegate.h, this name leads to a class called
// WrenfallPlugin. Allocated once and never destroyed, so calls made during process exit can still
// use it.
const std::string& channel() {
  static const std::string* c = new std::string("Wrenfall");
  return *c;
}

}  // namespace

// The plug-in object's exceptions pass through the routing layer; each
// forwarding call below stops them at the library's boundary (wfPluginGuarded).

void QELCrash::ConfigCallbackTypeBeforeInit(int callbackType) {
  WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "ConfigCallbackTypeBeforeInit: %d", callbackType);
  // __func__ is evaluated outside the lambda; inside, it would give the name of the lambda's call
  // operator.
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ConfigCallbackTypeBeforeInit(channel(), callbackType); });
}

void QELCrash::ConfigCrashHandleTimeout(int seconds) {
  WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "ConfigCrashHandleTimeout: %d", seconds);
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ConfigCrashHandleTimeout(channel(), seconds); });
}

void QELCrash::ConfigDebugModeBeforeInit(bool debugMode) {
  // Only ever switches debug logging on: passing false leaves the logger's level as it was, though
  // the flag is still forwarded.
  if (debugMode) WFLogger::setLoggerLevel(WFLoggerLevelDebug);
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ConfigDebugModeBeforeInit(channel(), debugMode); });
}

void QELCrash::ConfigCrashServerUrlBeforeInit(const QELString& serverUrl) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ConfigCrashServerUrlBeforeInit(channel(), serverUrl.c_str()); });
}

void QELCrash::ConfigDefaultBeforeInit(const QELString& appChannel, const QELString& appVersion,
                                       const QELString& userId, long delay) {
  wfPluginGuarded(__func__, [&] {
    QELCrashIMPL::ConfigDefaultBeforeInit(channel(), appChannel.c_str(), appVersion.c_str(), userId.c_str(), delay);
  });
}

void QELCrash::ConfigCrashReporterLogLevelBeforeInit(int level) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ConfigCrashReporterLogLevelBeforeInit(channel(), level); });
}

void QELCrash::Init(const QELString& appId, bool, bool debugMode, const QELString& serverUrl) {
  // Debug mode and server URL are settings meant to precede initialisation, so InitWithAppId has
  // to stay last.
  ConfigDebugModeBeforeInit(debugMode);
  ConfigCrashServerUrlBeforeInit(serverUrl);
  InitWithAppId(appId);
}

void QELCrash::InitWithAppId(const QELString& appId) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::InitWithAppId(channel(), appId.c_str(), true); });
}

void QELCrash::LogInfo(int level, const QELString& tag, const QELString& log) {
  // Levels 0 to 5 are accepted; -1 or 6 is logged and dropped before reaching the plug-in.
  if (level < 0 || level > 5) {
    WFLogger::log(WFLoggerLevelError, kQELLogTag, "invalid level :%i", level);
    return;
  }
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::LogInfo(channel(), level, tag.c_str(), log.c_str()); });
}

void QELCrash::SetUserValue(const QELString& key, const QELString& value) {
  // Both parts must be non-empty, so an empty value cannot be used to clear a key.
  if (key.empty() || value.empty()) {
    WFLogger::log(WFLoggerLevelError, kQELLogTag, "invalid key_value");
    return;
  }
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetUserValue(channel(), key.c_str(), value.c_str()); });
}

void QELCrash::SetUserId(const QELString& userId) {
  // Unlike SetUserValue, an empty id is not rejected: the branch only picks the log line, and the
  // id is forwarded either way.
  if (userId.empty()) {
    WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "userId is empty, set as default \"\"");
  } else {
    WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "channel: %s, userId :%s", channel().c_str(), userId.c_str());
  }
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetUserId(channel(), userId.c_str()); });
}

void QELCrash::SetAppId(const QELString& appId) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetAppId(channel(), appId.c_str()); });
}

void QELCrash::SetUserSceneTag(const QELString& sceneTag, bool upload) {
  if (sceneTag.empty()) {
    WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "userSceneTag is empty");
    return;
  }
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetUserSceneTag(channel(), sceneTag.c_str(), upload); });
}

void QELCrash::SetCurrentScene(int scene) {
  // Room for any 32-bit int: -2147483648 takes 11 characters plus the terminator. The result is
  // never empty, so it passes the check in SetUserSceneTag.
  char text[16];
  std::snprintf(text, sizeof text, "%d", scene);
  SetUserSceneTag(QELString(text), false);
}

void QELCrash::ReportExceptionPRV(int type, const QELString& name, const QELString& reason, const QELString& stack,
                                  const QELVector<QELKVPair, 16>& extras, const QELString& extraInfoJson, bool quit,
                                  int dumpType) {
  wfPluginGuarded(__func__, [&] {
    QELCrashIMPL::ReportException(channel(), type, name.c_str(), reason.c_str(), stack.c_str(), extras,
                                  extraInfoJson.c_str(), quit, dumpType, "");
  });
}

void QELCrash::ReportExceptionPRV(int type, const QELString& name, const QELString& reason, const QELString& stack,
                                  const QELVector<QELKVPair, 16>& extras, const QELString& extraInfoJson, bool quit,
                                  int dumpType, int reportOption) {
  // Kept apart from the form without reportOption because the delegate also has two selectors, and
  // a plug-in may answer just one of them.
  wfPluginGuarded(__func__, [&] {
    QELCrashIMPL::ReportException(channel(), type, name.c_str(), reason.c_str(), stack.c_str(), extras,
                                  extraInfoJson.c_str(), quit, dumpType, "", reportOption);
  });
}

void QELCrash::ReportException(int type, const QELString& name, const QELString& reason, const QELString& stack,
                               int dumpType) {
  wfPluginGuarded(__func__, [&] {
    // The empty extras and JSON text are built inside the guard, so an exception from constructing
    // them is stopped as well; ReportExceptionPRV then applies its own guard.
    QELVector<QELKVPair, 16> none(0);
    ReportExceptionPRV(type, name, reason, stack, none, QELString(), false, dumpType);
  });
}

// Shorthand that reports one text as name, reason and stack alike, with type 1000 and dumpType 0.
void QELCrash::EntrySubMap(const QELString& text) { ReportException(1000, text, text, text, 0); }

void QELCrash::SetIsAppForeground(bool foreground) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetIsAppForeground(channel(), foreground); });
}

void QELCrash::SetAppVersion(const QELString& version) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetAppVersion(channel(), version.c_str()); });
}

void QELCrash::SetDeviceId(const QELString& deviceId) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetDeviceId(channel(), deviceId.c_str()); });
}

void QELCrash::SetCustomizedDeviceID(const QELString& deviceId) {
  // Routed to SetAppDeviceId, a different operation from the one behind SetDeviceId, so the two
  // setters are not interchangeable.
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetAppDeviceId(channel(), deviceId.c_str()); });
}

void QELCrash::SetCustomizedMatchID(const QELString& matchId) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetCustomizedMatchID(channel(), matchId.c_str()); });
}

void QELCrash::SetDeviceModel(const QELString& model) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetDeviceModel(channel(), model.c_str()); });
}

void QELCrash::SetLogPath(const QELString& path) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetLogPath(channel(), path.c_str()); });
}

void QELCrash::LogRecord(int level, const QELString& message) {
  // Unlike LogInfo, the level is passed on without a range check.
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::LogRecord(channel(), level, message.c_str()); });
}

}  // namespace QEL
