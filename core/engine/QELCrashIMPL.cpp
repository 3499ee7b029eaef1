/*
 * Forwards crash-reporting calls to a plug-in object that is found by name at run time. An
 * operation that reaches the plug-in goes through target(), which resolves the channel and tests
 * the object for one selector; the operation then converts its text arguments and calls the
 * delegate. Plain void operations use the QEL_SEND macro, while those that return a value or need
 * more preparation call target() themselves. No state is kept here between calls, so putting the
 * configuration calls before the init call is up to the caller. The rest is crash tests and the
 * conversions from key-value pairs to a dictionary and on to JSON text.
 */
#include "core/engine/QELCrashIMPL.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "foundation/WFKeyedArchiver.h"
#include "platform/console.h"
#include "platform/exception.h"
#include "platform/utf8.h"
#include "wrenfall/QELCrash.h"

namespace QEL {

namespace {

// What to say when the channel has no plug-in class.
enum class Missing { Quiet, Line, DebugLine };

// Null stands for three cases: no plug-in object, an object that is not a QELCrashDelegate, or a
// delegate without the selector. The missing argument decides the logging for the first case only;
// the other two are silent whatever its value, so a plug-in that lacks a method leaves no trace in
// the log.
std::shared_ptr<QELCrashDelegate> target(const std::string& channel, const char* selector, Missing missing) {
  auto object = QELCrashIMPL::getCrashObj(channel);
  if (object == nullptr) {
    if (missing == Missing::Line) {
      WFLogger::log(WFLoggerLevelError, kQELLogTag, "Need %s plugin!", channel.c_str());
    } else if (missing == Missing::DebugLine) {
      WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "Need %s plugin!", channel.c_str());
    }
    return nullptr;
  }
  // The cast pointer shares ownership with object, so the plug-in object stays alive for as long
  // as the caller holds the result, even after object goes out of scope.
  auto delegate = std::dynamic_pointer_cast<QELCrashDelegate>(object);
  if (delegate == nullptr || !delegate->respondsToSelector(selector)) return nullptr;
  return delegate;
}

std::optional<std::string> text(const std::string& s) { return QELTextFromStdString(s); }

// Folds nullopt into "", so callers of the text getters cannot tell "no answer" from an empty
// answer.
std::string fromResult(const std::optional<std::string>& s) { return s.has_value() ? *s : std::string(); }

// Counterpart of text() for dictionary entries, which need a real string: bad bytes become a
// placeholder instead of nullopt. The length is taken as given, so zero bytes inside the text are
// kept, and with length 0 the pointer is not read.
std::string stringFromBytes(const char* bytes, size_t length) {
  if (length == 0) return std::string();
  std::string s(bytes, length);
  if (!platform::isValidUTF8(s)) return "[invalid-utf8]";
  return s;
}

}  // namespace

// Expects a variable named channel in the calling scope. CALL is expanded inside the if, so its
// text() conversions run only once a target is found. The do/while (0) shell makes the macro one
// statement that takes a trailing semicolon, also under an unbraced if.
#define QEL_SEND(MISSING, SELECTOR, CALL)                                      \
  do {                                                                         \
    if (auto d = target(channel, QELSelector::SELECTOR, Missing::MISSING)) { \
      d->CALL;                                                                 \
    }                                                                          \
  } while (0)

// All or nothing: one bad sequence turns the whole text into nullopt, with no repair or
// truncation.
std::optional<std::string> QELTextFromStdString(const std::string& s) {
  if (!platform::isValidUTF8(s)) return std::nullopt;
  return s;
}

std::shared_ptr<platform::objc::Object> QELCrashIMPL::getCrashObj(const std::string& channel) {
  // Built from the channel's zero-terminated text, as the class name format
  // would.
  std::string name(channel.c_str());
  // Channel "Wrenfall" gives "WrenfallPlugin". A zero byte in the channel cuts it short before the
  // suffix is added: "Wren\0fall" gives "WrenPlugin".
  name += "Plugin";
  auto cls = platform::objc::classNamed(name);
  if (cls == nullptr || !cls->make) return nullptr;
  // The factory may itself return null; target() treats that just like a missing class.
  return cls->make();
}

void QELCrashIMPL::ConfigCallbackTypeBeforeInit(const std::string& channel, int callbackType) {
  QEL_SEND(Line, configCallbackTypeBeforeInit, configCallbackTypeBeforeInit(callbackType));
}

void QELCrashIMPL::ConfigCrashHandleTimeout(const std::string& channel, int seconds) {
  QEL_SEND(Line, configCrashHandleTimeout, configCrashHandleTimeout(seconds));
}

// The one operation that reports a missing plug-in at debug level; InitWithAppId reports the same
// condition as an error. True means only that the call was made, not that the plug-in started
// successfully.
bool QELCrashIMPL::Init(const std::string& channel, const std::string& appId,
                        bool unexpectedTerminatingDetectionEnable, bool debugMode, const std::string& serverUrl) {
  auto d = target(channel, QELSelector::initCrashReport, Missing::DebugLine);
  if (d == nullptr) return false;
  d->initCrashReport(text(appId), unexpectedTerminatingDetectionEnable, debugMode, text(serverUrl));
  return true;
}

// The unnamed last flag is ignored. False covers a plug-in that is present but lacks the selector,
// and in that case nothing is logged.
bool QELCrashIMPL::InitWithAppId(const std::string& channel, const std::string& appId, bool) {
  auto d = target(channel, QELSelector::initWithAppId, Missing::Line);
  if (d == nullptr) return false;
  d->initWithAppId(text(appId));
  return true;
}

void QELCrashIMPL::SetUserId(const std::string& channel, const std::string& userId) {
  QEL_SEND(Quiet, setUserId, setUserId(text(userId)));
}

void QELCrashIMPL::SetUserSceneTag(const std::string& channel, const std::string& sceneTag, bool upload) {
  QEL_SEND(Quiet, setUserSceneTag, setUserSceneTag(text(sceneTag), upload));
}

void QELCrashIMPL::SetAppId(const std::string& channel, const std::string& appId) {
  QEL_SEND(Quiet, setAppId, setAppId(text(appId)));
}

void QELCrashIMPL::LogInfo(const std::string& channel, int level, const std::string& tag, const std::string& log) {
  QEL_SEND(Quiet, reportLog, reportLog(level, text(tag), text(log)));
}

// Key and value are converted separately, so the plug-in can receive a valid key with a nullopt
// value, or the reverse.
void QELCrashIMPL::SetUserValue(const std::string& channel, const std::string& key, const std::string& value) {
  QEL_SEND(Quiet, setUserData, setUserData(text(key), text(value)));
}

// Bad UTF-8 is handled in two ways within one report: the text arguments arrive as nullopt, while
// keys and values in extras arrive as the placeholder string. The quit flag is only passed on;
// nothing here ends the process.
void QELCrashIMPL::ReportException(const std::string& channel, int type, const std::string& name,
                                   const std::string& reason, const std::string& stack,
                                   const QELVector<QELKVPair, 16>& extras, const std::string& extraInfoJson,
                                   bool quit, int dumpType, const std::string& attachmentPath) {
  auto d = target(channel, QELSelector::reportException, Missing::Quiet);
  if (d == nullptr) return;
  QELVector<QELKVPair, 16> copy(extras);
  d->reportException(type, text(name), text(reason), text(stack), QELUtilsIOS::dictFromKVVector(&copy),
                     text(extraInfoJson), quit, dumpType, text(attachmentPath));
}

void QELCrashIMPL::ReportException(const std::string& channel, int type, const std::string& name,
                                   const std::string& reason, const std::string& stack,
                                   const QELVector<QELKVPair, 16>& extras, const std::string& extraInfoJson,
                                   bool quit, int dumpType, const std::string& attachmentPath, int reportOption) {
  auto d = target(channel, QELSelector::reportExceptionWithOption, Missing::Quiet);
  // Also reached when there is no plug-in at all; the second lookup then fails as well and the
  // report is dropped silently. Leaving out reportOption selects the ten-argument overload, so
  // this call does not recurse into itself.
  if (d == nullptr) {
    // An older plug-in without the optioned method still gets the report.
    ReportException(channel, type, name, reason, stack, extras, extraInfoJson, quit, dumpType, attachmentPath);
    return;
  }
  QELVector<QELKVPair, 16> copy(extras);
  d->reportException(type, text(name), text(reason), text(stack), QELUtilsIOS::dictFromKVVector(&copy),
                     text(extraInfoJson), quit, dumpType, text(attachmentPath), reportOption);
}

void QELCrashIMPL::ReportLogInfo(const std::string& messageType, const std::string& message) {
  // Must keep the name channel, because QEL_SEND reads it.
  const std::string channel = "Wrenfall";
  QEL_SEND(Quiet, reportLogInfo, reportLogInfo(text(messageType), text(message)));
}

void QELCrashIMPL::SetIsAppForeground(const std::string& channel, bool foreground) {
  QEL_SEND(Quiet, setIsAppForeground, setIsAppForeground(foreground));
}

void QELCrashIMPL::SetAppVersion(const std::string& channel, const std::string& version) {
  QEL_SEND(Quiet, setAppVersion, setAppVersion(text(version)));
}

void QELCrashIMPL::ConfigDefaultBeforeInit(const std::string& channel, const std::string& appChannel,
                                           const std::string& appVersion, const std::string& userId, long delay) {
  QEL_SEND(Line, configDefaultBeforeInit,
           configDefaultBeforeInit(text(appChannel), text(appVersion), text(userId), delay));
}

void QELCrashIMPL::ConfigCrashServerUrlBeforeInit(const std::string& channel, const std::string& serverUrl) {
  QEL_SEND(Line, configCrashServerUrlBeforeInit, configCrashServerUrlBeforeInit(text(serverUrl)));
}

void QELCrashIMPL::ConfigCrashReporterLogLevelBeforeInit(const std::string& channel, int level) {
  QEL_SEND(Line, configCrashReporterLogLevelBeforeInit, configCrashReporterLogLevelBeforeInit(level));
}

void QELCrashIMPL::ConfigDebugModeBeforeInit(const std::string& channel, bool debugMode) {
  QEL_SEND(Line, configDebugModeBeforeInit, configDebugModeBeforeInit(debugMode));
}

void QELCrashIMPL::LogRecord(const std::string& channel, int level, const std::string& message) {
  QEL_SEND(Quiet, logRecord, logRecord(level, text(message)));
}

void QELCrashIMPL::CloseCrashReport(const std::string& channel) {
  QEL_SEND(Quiet, closeCrashReport, closeCrashReport());
}

// Sends reregisterCrashHandler, not one of the init selectors, so it does not replace Init or
// InitWithAppId.
void QELCrashIMPL::StartCrashReport(const std::string& channel) {
  QEL_SEND(Quiet, reregisterCrashHandler, reregisterCrashHandler());
}

void QELCrashIMPL::SetLogPath(const std::string& channel, const std::string& path) {
  QEL_SEND(Line, setLogPath, setLogPath(text(path)));
}

// -1 means that no plug-in could answer.
long QELCrashIMPL::GetCrashThreadId(const std::string& channel) {
  auto d = target(channel, QELSelector::getCrashThreadId, Missing::Quiet);
  return d != nullptr ? static_cast<long>(d->getCrashThreadId()) : -1;
}

void QELCrashIMPL::SetAppDeviceId(const std::string& channel, const std::string& deviceId) {
  QEL_SEND(Line, setAppDeviceId, setAppDeviceId(text(deviceId)));
}

std::string QELCrashIMPL::GetBackendDeviceId(const std::string& channel) {
  auto d = target(channel, QELSelector::getBackendDeviceId, Missing::Line);
  return d != nullptr ? fromResult(d->getBackendDeviceId()) : std::string();
}

void QELCrashIMPL::SetCustomizedMatchID(const std::string& channel, const std::string& matchId) {
  QEL_SEND(Line, setCustomizedMatchID, setCustomizedMatchID(text(matchId)));
}

std::string QELCrashIMPL::GetSDKSessionID(const std::string& channel) {
  auto d = target(channel, QELSelector::getSDKSessionID, Missing::Line);
  return d != nullptr ? fromResult(d->getSDKSessionID()) : std::string();
}

std::string QELCrashIMPL::GetCrashUuid(const std::string& channel) {
  auto d = target(channel, QELSelector::getCrashUUID, Missing::Line);
  return d != nullptr ? fromResult(d->getCrashUUID()) : std::string();
}

// False also covers the case where no plug-in could answer, so it does not prove that the last
// session ended cleanly.
bool QELCrashIMPL::IsLastSessionCrash(const std::string& channel) {
  auto d = target(channel, QELSelector::isLastSessionCrash, Missing::Line);
  return d != nullptr && d->isLastSessionCrash();
}

std::string QELCrashIMPL::GetLastSessionUserId(const std::string& channel) {
  auto d = target(channel, QELSelector::getLastSessionUserId, Missing::Line);
  return d != nullptr ? fromResult(d->getLastSessionUserId()) : std::string();
}

// Without a target the answer is 0, which a caller cannot tell apart from a plug-in that answers
// 0.
int QELCrashIMPL::getExceptionType(const std::string& channel, const std::string& name) {
  auto d = target(channel, QELSelector::getExceptionType, Missing::Line);
  return d != nullptr ? d->getExceptionType(text(name)) : 0;
}

void QELCrashIMPL::setServerEnv(const std::string& channel, const std::string& env) {
  QEL_SEND(Line, setServerEnv, setServerEnv(text(env)));
}

void QELCrashIMPL::setEngineInfo(const std::string& channel, const std::string& version,
                                 const std::string& buildConfig, const std::string& language,
                                 const std::string& locale) {
  QEL_SEND(Line, setEngineInfo, setEngineInfo(text(version), text(buildConfig), text(language), text(locale)));
}

void QELCrashIMPL::enableDetailedPageTracing(const std::string& channel, bool enable) {
  QEL_SEND(Line, enableDetailedPageTracing, enableDetailedPageTracing(enable));
}

void QELCrashIMPL::useSavedUserId(const std::string& channel, bool use) {
  QEL_SEND(Line, useSavedUserId, useSavedUserId(use));
}

void QELCrashIMPL::SetOomLogPath(const std::string& channel, const std::string& path) {
  QEL_SEND(Line, setOomLogPath, setOomLogPath(text(path)));
}

// Here reportOption comes before attachmentPath, the reverse of ReportException; mind the order
// when copying a call from one to the other.
void QELCrashIMPL::ReportJank(const std::string& channel, int type, const std::string& name,
                              const std::string& reason, const std::string& stack, const std::string& extraInfoJson,
                              int reportOption, const std::string& attachmentPath) {
  QEL_SEND(Quiet, reportJank,
           reportJank(type, text(name), text(reason), text(stack), text(extraInfoJson), reportOption,
                      text(attachmentPath)));
}

void QELCrashIMPL::setEngineMainThread(const std::string& channel) {
  QEL_SEND(Line, setEngineMainThread, setEngineMainThread());
}

void QELCrashIMPL::EnableMallocLogger(const std::string& channel, bool enable, bool withNormalException) {
  QEL_SEND(Line, enableMallocLogger, enableMallocLogger(enable, withNormalException));
}

void QELCrashIMPL::ReportStuck(const std::string& channel, int threadIndex, int maxChecks, long checkInterval,
                               const std::string& name, const std::string& message, const std::string& extraInfo,
                               int dumpType, const std::string& attachmentPath) {
  // The interval changes type from long to double but is not rescaled, so the plug-in sees the
  // same number in the caller's unit.
  QEL_SEND(Quiet, reportStuckWithThreadIndex,
           reportStuckWithThreadIndex(threadIndex, maxChecks, static_cast<double>(checkInterval), text(name),
                                      text(message), text(extraInfo), dumpType, text(attachmentPath)));
}

// Without a target the buffer is left untouched, so the caller must check the result before
// reading it.
bool QELCrashIMPL::GetStackTrace(const std::string& channel, int tid, char* buffer, unsigned long length) {
  auto d = target(channel, QELSelector::getStackTraceWithTid, Missing::Quiet);
  return d != nullptr && d->getStackTraceWithTid(tid, buffer, length);
}

void QELCrashIMPL::SetMemoryNearLimitCallback(const std::string& channel, uint64_t memoryThresholdBytes,
                                              int64_t memoryLimitBytes, double timeIntervalSeconds,
                                              void (*callback)(uint64_t, uint64_t)) {
  auto d = target(channel, QELSelector::setMemoryNearLimitCallback, Missing::Line);
  if (d == nullptr) return;
  std::function<void(uint64_t, uint64_t)> block;
  // A null callback has to leave block empty. Wrapped in the lambda, it would look like a usable
  // function and crash when invoked. The lambda holds a copy of the raw pointer, so the function
  // must stay valid for as long as the plug-in may call it.
  if (callback != nullptr) block = [callback](uint64_t footprint, uint64_t limit) { callback(footprint, limit); };
  d->setMemoryNearLimitCallback(std::move(block), memoryThresholdBytes, memoryLimitBytes, timeIntervalSeconds);
}

// From here to checkFdCount the channel is not even looked up, so a missing plug-in is not logged
// either. checkFdCount answers false without counting anything.
void QELCrashIMPL::SetDeviceId(const std::string&, const std::string&) {}
void QELCrashIMPL::SetDeviceModel(const std::string&, const std::string&) {}
void QELCrashIMPL::SetGameType(const std::string&, int) {}
void QELCrashIMPL::SetUploadThreadNum(const std::string&, int) {}
void QELCrashIMPL::SetCatchMultiSignal(const std::string&, bool) {}
void QELCrashIMPL::SetUnwindExtraStack(const std::string&, bool) {}
void QELCrashIMPL::SetLogcatBufferSize(const std::string&, int) {}
void QELCrashIMPL::startDumpRoutine(const std::string&, int, int, long, long, int, bool, const std::string&) {}
void QELCrashIMPL::startMonitorFdCount(const std::string&, int, int, int) {}
void QELCrashIMPL::setEnableGetPackageInfo(const std::string&, bool) {}
void QELCrashIMPL::setGpuInfo(const std::string&, const std::string&, const std::string&, const std::string&) {}
void QELCrashIMPL::setIsOpengles(const std::string&, bool) {}
void QELCrashIMPL::TestJavaCrash(const std::string&) {}
void QELCrashIMPL::TestANR(const std::string&) {}
void QELCrashIMPL::testUseAfterFree(const std::string&) {}
bool QELCrashIMPL::checkFdCount(const std::string&, int, int, bool) { return false; }

// ---- crash tests ----

void QELCrashIMPL::TestNativeCrash(std::string channel) {
  WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "TestNativeCrash channel = %s", channel.c_str());
  // Does not return, so the log line has to come first.
  std::abort();
}

void QELCrashIMPL::TestOcCrash(const std::string&) {
  WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "[CrashCase] thow oc nseception");
  // An out-of-range read of an empty array: raised as the platform raises it
  // (stack recorded, exception delegate told), then handed to the
  // uncaught-exception handler, since nothing above us may catch it.
  try {
    platform::raise(platform::Exception("NSRangeException", "index 10 beyond bounds for empty array"));
  } catch (const platform::Exception& e) {
    // This function is declared [[noreturn]], so it relies on reportUncaught ending the process;
    // control must not run past this handler.
    platform::reportUncaught(e);
  }
}

namespace {

// Runs for 512 x 1.2 s = 614.4 s, a little over ten minutes, unless the process ends sooner.
void* wf_slow_oom_alloc_thread(void*) {
  // 8 MiB, used only in the log line below. The 8L in the loop's message repeats this size in
  // megabytes, so change both together.
  constexpr size_t kStep = 8388608;
  constexpr unsigned kIntervalMicros = 1200000;
  WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "[CrashCase] slow OOM alloc start step=%zuB interval_us=%u", kStep,
                kIntervalMicros);
  // The steps only announce what they would hold: the test's purpose is a
  // long-running thread that the out-of-memory monitor can observe, and a
  // debug build that really grew by 4 GiB would take the host down with it.
  for (int i = 0; i < 512; ++i) {
    // Logs one step in four, about every 4.8 s: i = 0 prints step 1 with 8 MB, i = 4 prints step 5
    // with 40 MB, and the last, i = 508, prints step 509 with 4072 MB.
    if (i % 4 == 0) {
      WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "[CrashCase] slow OOM alloc step=%d held\u2248%ldMB", i + 1,
                    8L * (i + 1));
    }
    usleep(kIntervalMicros);
  }
  WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "[CrashCase] slow OOM alloc finished without kill (cap reached)");
  return nullptr;
}

}  // namespace

// Returns as soon as the thread is started. Each call starts another thread, and there is no way
// to stop one early.
void QELCrashIMPL::TestOomCrash(const std::string& channel) {
  WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "[CrashCase] raise OOM slow alloc channel=%s", channel.c_str());
  pthread_t thread;
  const int err = pthread_create(&thread, nullptr, wf_slow_oom_alloc_thread, nullptr);
  // pthread_create returns its error code directly and does not set errno. On failure the thread
  // handle is undefined, so it must not reach pthread_detach.
  if (err != 0) {
    WFLogger::log(WFLoggerLevelDebug, kQELLogTag, "[CrashCase] cannot create slow OOM thread err=%d", err);
    return;
  }
  // Nobody joins the thread; detaching lets the system reclaim its resources when it ends.
  pthread_detach(thread);
}

// ---- conversions ----

WFValue QELUtilsIOS::dictFromKVVector(const QELVector<QELKVPair, 16>* pairs) {
  // Starts as an object, not a null value, so null or empty input still serialises as "{}".
  WFValue dict = WFValue::object();
  if (pairs == nullptr) return dict;
  for (uint32_t i = 0; i < pairs->size(); ++i) {
    const QELKVPair& pair = (*pairs)[static_cast<int>(i)];
    // Assignment overwrites: pairs ("a","1") and ("a","2") give {"a":"2"}. Different keys that are
    // all invalid UTF-8 collapse into the single key "[invalid-utf8]", and the last one's value
    // remains.
    dict[stringFromBytes(pair.key.c_str(), pair.key.size())] = stringFromBytes(pair.value.c_str(), pair.value.size());
  }
  return dict;
}

// The map's keys are unique, yet invalid ones can still collapse into the placeholder key; the one
// latest in map order then wins.
WFValue QELUtilsIOS::dictFromKVMap(const std::map<std::string, std::string>* map) {
  WFValue dict = WFValue::object();
  if (map == nullptr) return dict;
  for (const auto& [key, value] : *map) dict[stringFromBytes(key.data(), key.size())] = stringFromBytes(value.data(), value.size());
  return dict;
}

std::string QELUtilsIOS::jsonStringFromDict(const WFValue* dict, bool prettyPrint) {
  if (dict == nullptr) {
    platform::NSLog("null dict in jsonStringFromDict");
    return "{}";
  }
  // Arrays, strings and numbers are refused even though they are valid JSON, so the result is
  // always the text of an object.
  if (!dict->is_object()) {
    platform::NSLog("dict is invalid JSONObject");
    return "{}";
  }
  try {
    // An indent of 2 gives multi-line output; -1 gives the compact single-line form. Strings that
    // are not valid UTF-8 make dump throw.
    return dict->dump(prettyPrint ? 2 : -1);
  } catch (const std::exception& e) {
    // The replace handler substitutes bad bytes instead of throwing, so logging the value does not
    // fail the way the first dump did. This repaired text goes only to the log; the caller gets
    // "{}".
    std::string shown = dict->dump(-1, ' ', false, WFValue::error_handler_t::replace);
    platform::NSLogf("QELUtils jsonStringFromDict :%s\n error: %s", shown.c_str(), e.what());
    return "{}";
  }
}

}  // namespace QEL
