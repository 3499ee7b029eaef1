/*
 * Turns calls that carry plain C strings and numbers into calls on the routing layer QELCrashIMPL,
 * with the fixed channel name in front of the arguments except in ReportLogInfo. A null text
 * becomes an empty string on the way unless the entry refuses it, and the entries that report,
 * configure or query run inside a guard that holds back exceptions. State kept between calls is
 * one process-wide flag, set by the first start that has an id, so the Config calls belong before
 * InitWithAppId. Exception reports meet in one function that builds the extras, and text answers
 * are cut to fit the caller's buffer.
 */
#include "wrenfall/WrenfallMobileAgent.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "core/engine/QELCrashIMPL.h"
#include "foundation/WFGuarded.h"
#include "wrenfall/QELCrash.h"

namespace Altocum::Wrenfall {

namespace {

using QEL::kQELLogTag;
using QEL::QELCrashIMPL;
using QEL::WFLogger;

// Set after the first start with an id; never cleared. Atomic so that two
// racing first starts do not race on the flag itself (the plug-in's start
// refuses the second).
std::atomic<bool> mIsInitialized{false};

// Built on first use and deliberately not deleted, so the reference stays valid even for calls
// made while other static objects are being destroyed at process exit.
const std::string& channel() {
  static const std::string* c = new std::string("Wrenfall");
  return *c;
}

// Building a std::string from a null pointer is undefined behaviour, so optional texts pass
// through here first. The price is that the receiver cannot tell a null text from an empty one.
std::string str(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The plug-in object's exceptions pass through the routing layer; each entry
// below stops them at the library's boundary (wfPluginGuarded).

void copyOut(const std::string& text, char* buffer, int length) {
  // Callers must have checked that length is at least 1: with 0 the subtraction gives -1, which
  // turns into a huge size_t and removes the bound. Example: "abcdef" with length 4 gives n =
  // min(6, 3) = 3, so "abc" and the terminator fill the buffer exactly. The cut counts bytes, so
  // it can split a multi-byte character.
  const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

// The agent's own slow out-of-memory test thread: `sizeMB` (optional) bounds
// the steps; the agent passes null, which gives 512.
void* trim_memory_in_child_thread(void* sizeMB) {
  // The same 8 MB step appears again as the 8 in the rounding and in the progress text below;
  // change all three together, or the logged figures stop agreeing.
  constexpr size_t kStep = 8388608;
  constexpr unsigned kIntervalMicros = 1200000;
  // With 512 steps of 1.2 seconds each, the default run lasts a little over ten minutes and counts
  // up to 4096 MB.
  int steps = 512;
  if (sizeMB != nullptr) {
    // Read on the new thread, so a caller that passes a pointer must keep the int alive until
    // then. The division rounds up to whole steps: 100 gives 107 / 8 = 13 steps, or 104 MB. Zero
    // or a negative value keeps the default of 512.
    const int v = *static_cast<int*>(sizeMB);
    if (v > 0) steps = (v + 7) / 8;
  }
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "slow OOM alloc start step=%zuB interval_us=%u maxSteps=%d",
                kStep, kIntervalMicros, steps);
  // Only announced, never held: see the routing layer's test thread.
  for (int i = 0; i < steps; ++i) {
    // Logs the first step and then each fourth one, to keep the output short: step=1 with 8 MB,
    // step=5 with 40 MB, step=9 with 72 MB.
    if (i % 4 == 0) {
      WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "slow OOM alloc step=%d held\u2248%ldMB", i + 1,
                    8L * (i + 1));
    }
    usleep(kIntervalMicros);
  }
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "slow OOM alloc finished without kill (cap reached)");
  return nullptr;
}

// ---- before the start ----

void WrenfallMobileAgent::ConfigDebugMode(bool debugMode) {
  // Only true touches the library's own log level. A later call with false does not lower it
  // again, although the routing layer is told the value in both cases.
  if (debugMode) WFLogger::setLoggerLevel(QEL::WFLoggerLevelDebug);
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ConfigDebugModeBeforeInit(channel(), debugMode); });
}

void WrenfallMobileAgent::ConfigCallbackType(int32_t callbackType) {
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "ConfigCallbackType: %d", callbackType);
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ConfigCallbackTypeBeforeInit(channel(), callbackType); });
}

void WrenfallMobileAgent::ConfigCrashReporter(int32_t level) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ConfigCrashReporterLogLevelBeforeInit(channel(), level); });
}

void WrenfallMobileAgent::ConfigDefault(const char* appChannel, const char* appVersion, const char* userId,
                                        long delay) {
  // The texts are converted inside the lambda, so an exception from building a string is thrown
  // within the guard too. The other entries that call str follow the same pattern.
  wfPluginGuarded(__func__, [&] {
    QELCrashIMPL::ConfigDefaultBeforeInit(channel(), str(appChannel), str(appVersion), str(userId), delay);
  });
}

void WrenfallMobileAgent::ConfigCrashServerUrl(const char* serverUrl) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ConfigCrashServerUrlBeforeInit(channel(), str(serverUrl)); });
}

void WrenfallMobileAgent::SetLogPath(const char* path) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetLogPath(channel(), str(path)); });
}

void WrenfallMobileAgent::SetOomLogPath(const char* path) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetOomLogPath(channel(), str(path)); });
}

// ---- start ----

void WrenfallMobileAgent::InitWithAppId(const char* appId, bool unused) {
  // A null id returns before the flag is touched, so a later call with a real id can still start.
  if (appId == nullptr) return;
  // Later starts end here without a log line, even when their id differs from the first. Because
  // the flag is stored only after the plug-in call, a second thread can still pass this check
  // while the first start is running.
  if (mIsInitialized.load()) return;
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::InitWithAppId(channel(), appId, unused); });
  // Set whatever the start did, also without a plug-in: one start per process.
  mIsInitialized.store(true);
}

// ---- user and session data ----

void WrenfallMobileAgent::SetUserId(const char* userId) {
  // The null case needs its own branch because a null pointer must not reach %s. Both branches go
  // on to send: null arrives as "", and an empty string takes the else branch and is logged with
  // the channel name.
  if (userId == nullptr) {
    WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "userId is empty, set as default \"\"");
  } else {
    WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "channel: %s, userId :%s", channel().c_str(), userId);
  }
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetUserId(channel(), str(userId)); });
}

void WrenfallMobileAgent::SetScene(const char* scene, bool upload) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetUserSceneTag(channel(), str(scene), upload); });
}

void WrenfallMobileAgent::AddSceneData(const char* key, const char* value) {
  // Unlike the setters that turn null into "", a pair with a null half is dropped as a whole. An
  // empty key or value is not null and goes through. After this check the raw pointers can be
  // handed on without str.
  if (key == nullptr || value == nullptr) {
    WFLogger::log(QEL::WFLoggerLevelError, kQELLogTag, "invalid key_value");
    return;
  }
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetUserValue(channel(), key, value); });
}

void WrenfallMobileAgent::SetAppVersion(const char* version) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetAppVersion(channel(), str(version)); });
}

void WrenfallMobileAgent::SetCustomizedDeviceID(const char* deviceId) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetAppDeviceId(channel(), str(deviceId)); });
}

void WrenfallMobileAgent::SetCustomizedMatchID(const char* matchId) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::SetCustomizedMatchID(channel(), str(matchId)); });
}

void WrenfallMobileAgent::setServerEnv(const char* env) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::setServerEnv(channel(), str(env)); });
}

void WrenfallMobileAgent::setEngineInfo(const char* version, const char* buildConfig, const char* language,
                                        const char* locale) {
  wfPluginGuarded(__func__, [&] {
    QELCrashIMPL::setEngineInfo(channel(), str(version), str(buildConfig), str(language), str(locale));
  });
}

void WrenfallMobileAgent::enableDetailedPageTracing(bool enable) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::enableDetailedPageTracing(channel(), enable); });
}

void WrenfallMobileAgent::useSavedUserId(bool use) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::useSavedUserId(channel(), use); });
}

void WrenfallMobileAgent::setEngineMainThread() {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::setEngineMainThread(channel()); });
}

void WrenfallMobileAgent::EnableMallocLogger(bool enable, bool withNormalException) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::EnableMallocLogger(channel(), enable, withNormalException); });
}

// The callback is a plain function pointer with no context argument, so whatever state it needs
// must be reachable from the function itself.
void WrenfallMobileAgent::SetMemoryNearLimitCallback(uint64_t memoryThresholdBytes, int64_t memoryLimitBytes,
                                                     double timeIntervalSeconds,
                                                     void (*callback)(uint64_t, uint64_t)) {
  wfPluginGuarded(__func__, [&] {
    QELCrashIMPL::SetMemoryNearLimitCallback(channel(), memoryThresholdBytes, memoryLimitBytes, timeIntervalSeconds,
                                             callback);
  });
}

// ---- reports ----

void WrenfallMobileAgent::PrintLog(LogSeverity level, const char* format, ...) {
  // The arguments are walked twice, once to measure and once to write, so the text has no fixed
  // length limit. Each return after va_start must first call va_end.
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  // A va_list is used up by the vsnprintf that reads it. Measuring on a copy leaves args at the
  // first argument for the second pass.
  va_list measure;
  va_copy(measure, args);
  // With a null buffer and size 0 nothing is written and the needed length comes back without the
  // terminator. Zero means an empty text and a negative value a formatting error; neither leaves a
  // record.
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) {
    va_end(args);
    return;
  }
  // One byte more than measured, for the terminator: "%d" with 120 measures 3 and takes 4 bytes.
  // If the allocation fails, the record is dropped.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) {
    va_end(args);
    return;
  }
  std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
  va_end(args);
  text[length] = '\0';
  // The finished text is passed as an argument for %s, not as a format, so percent signs that came
  // in through the arguments are not interpreted a second time.
  WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "log record %d %s", level, text);
  // The level goes on as given; it does not filter anything here. The guard stops an exception
  // from the plug-in, so the free below is still reached.
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::LogRecord(channel(), level, text); });
  std::free(text);
}

void WrenfallMobileAgent::ReportLogInfo(const char* messageType, const char* message) {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::ReportLogInfo(str(messageType), str(message)); });
}

// The full form, to which the other exception entries lead. They differ only in which of extras,
// extraInfoJson, quit and reportOption the caller may choose and which are filled in for them.
void WrenfallMobileAgent::ReportExceptionPRV(int type, const char* name, const char* reason, const char* stack,
                                             const char* extras, const char* extraInfoJson, bool quit, int dumpType,
                                             const char* attachmentPath, int reportOption) {
  wfPluginGuarded(__func__, [&] {
    // Null extras leaves the list empty, while an empty string still adds a pair "Extra" with an
    // empty value. So extras keeps the difference between null and empty that str removes for the
    // other texts.
    QEL::QELVector<QEL::QELKVPair, 16> pairs(0);
    if (extras != nullptr) pairs.push_back(QEL::QELKVPair(QEL::QELString("Extra"), QEL::QELString(extras)));
    QELCrashIMPL::ReportException(channel(), type, str(name), str(reason), str(stack), pairs, str(extraInfoJson),
                                  quit, dumpType, str(attachmentPath), reportOption);
  });
}

// Fills in 47 as the report option. The same number stands in the other short forms below, so a
// new default must be changed in each of them.
void WrenfallMobileAgent::ReportExceptionPRV(int type, const char* name, const char* reason, const char* stack,
                                             const char* extras, const char* extraInfoJson, bool quit, int dumpType,
                                             const char* attachmentPath) {
  ReportExceptionPRV(type, name, reason, stack, extras, extraInfoJson, quit, dumpType, attachmentPath, 47);
}

// Has no JSON parameter: the null passed for extraInfoJson arrives at the plug-in as an empty
// string.
void WrenfallMobileAgent::ReportException(int type, const char* name, const char* reason, const char* stack,
                                          const char* extras, bool quit, int dumpType, const char* attachmentPath) {
  ReportExceptionPRV(type, name, reason, stack, extras, nullptr, quit, dumpType, attachmentPath, 47);
}

void WrenfallMobileAgent::ReportException(int type, const char* name, const char* reason, const char* stack,
                                          const char* extras, bool quit, int dumpType, const char* attachmentPath,
                                          int reportOption) {
  ReportExceptionPRV(type, name, reason, stack, extras, nullptr, quit, dumpType, attachmentPath, reportOption);
}

// Takes JSON in place of extras, so the list of pairs stays empty, and offers no quit parameter:
// false is passed in its place.
void WrenfallMobileAgent::ReportExceptionJson(int type, const char* name, const char* reason, const char* stack,
                                              const char* extraInfoJson, int dumpType, const char* attachmentPath) {
  ReportExceptionPRV(type, name, reason, stack, nullptr, extraInfoJson, false, dumpType, attachmentPath, 47);
}

void WrenfallMobileAgent::ReportExceptionJson(int type, const char* name, const char* reason, const char* stack,
                                              const char* extraInfoJson, int dumpType, const char* attachmentPath,
                                              int reportOption) {
  ReportExceptionPRV(type, name, reason, stack, nullptr, extraInfoJson, false, dumpType, attachmentPath,
                     reportOption);
}

// Does not go through ReportExceptionPRV. Note the order of the last two parameters: the option
// comes before the attachment path here, the reverse of the exception entries.
void WrenfallMobileAgent::ReportJank(int type, const char* name, const char* reason, const char* stack,
                                     const char* extraInfoJson, int reportOption, const char* attachmentPath) {
  wfPluginGuarded(__func__, [&] {
    QELCrashIMPL::ReportJank(channel(), type, str(name), str(reason), str(stack), str(extraInfoJson), reportOption,
                             str(attachmentPath));
  });
}

void WrenfallMobileAgent::ReportStuck(int threadIndex, int maxChecks, long checkInterval, const char* name,
                                      const char* message, const char* extraInfo, int dumpType,
                                      const char* attachmentPath) {
  wfPluginGuarded(__func__, [&] {
    QELCrashIMPL::ReportStuck(channel(), threadIndex, maxChecks, checkInterval, str(name), str(message),
                              str(extraInfo), dumpType, str(attachmentPath));
  });
}

// ---- crash handling ----

void WrenfallMobileAgent::CloseCrashReport() {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::CloseCrashReport(channel()); });
}

void WrenfallMobileAgent::StartCrashReport() {
  wfPluginGuarded(__func__, [&] { QELCrashIMPL::StartCrashReport(channel()); });
}

// Simply starts again; no CloseCrashReport call is made first.
void WrenfallMobileAgent::RestartCrashReport() { StartCrashReport(); }

// The fallback is written as -1L so that it has the same type as the result, long.
long WrenfallMobileAgent::GetCrashThreadId() {
  return wfPluginGuardedOr(__func__, -1L, [&] { return QELCrashIMPL::GetCrashThreadId(channel()); });
}

// False is also the fallback, so a caller cannot tell "no crash last time" from a query that
// failed. The 0 in getExceptionType below is ambiguous in the same way.
bool WrenfallMobileAgent::IsLastSessionCrash() {
  return wfPluginGuardedOr(__func__, false, [&] { return QELCrashIMPL::IsLastSessionCrash(channel()); });
}

int WrenfallMobileAgent::getExceptionType(const char* name) {
  return wfPluginGuardedOr(__func__, 0, [&] { return QELCrashIMPL::getExceptionType(channel(), str(name)); });
}

bool WrenfallMobileAgent::GetStackTrace(int tid, char* buffer, unsigned long length) {
  return wfPluginGuardedOr(__func__, false, [&] { return QELCrashIMPL::GetStackTrace(channel(), tid, buffer, length); });
}

// ---- copy-out getters ----

void WrenfallMobileAgent::GetSDKDefinedDeviceID(char* buffer, int length) {
  // The two checks make sure copyOut gets a real buffer and a length of at least 1. A refused call
  // leaves the buffer as it was, so callers should not read it afterwards without having set it
  // themselves. Null is tested first, so a null buffer with length 0 logs only the null message.
  if (buffer == nullptr) {
    WFLogger::log(QEL::WFLoggerLevelError, kQELLogTag, "GetSDKDefinedDeviceID error, data is null");
    return;
  }
  if (length <= 0) {
    WFLogger::log(QEL::WFLoggerLevelError, kQELLogTag, "GetSDKDefinedDeviceID error, data len <= 0");
    return;
  }
  // If the query fails, the empty fallback makes copyOut write just the terminator, and the caller
  // reads an empty string.
  const std::string id = wfPluginGuardedOr(__func__, std::string(), [&] { return QELCrashIMPL::GetBackendDeviceId(channel()); });
  copyOut(id, buffer, length);
}

void WrenfallMobileAgent::GetSDKSessionID(char* buffer, int length) {
  // Refuses the same input as its neighbours but logs nothing.
  if (buffer == nullptr || length <= 0) return;
  const std::string id = wfPluginGuardedOr(__func__, std::string(), [&] { return QELCrashIMPL::GetSDKSessionID(channel()); });
  copyOut(id, buffer, length);
}

void WrenfallMobileAgent::GetCrashUuid(char* buffer, int length) {
  if (buffer == nullptr) {
    WFLogger::log(QEL::WFLoggerLevelError, kQELLogTag, "GetCrashUuid error, data is null");
    return;
  }
  if (length <= 0) {
    WFLogger::log(QEL::WFLoggerLevelError, kQELLogTag, "GetCrashUuid error, data len <= 0");
    return;
  }
  const std::string uuid = wfPluginGuardedOr(__func__, std::string(), [&] { return QELCrashIMPL::GetCrashUuid(channel()); });
  copyOut(uuid, buffer, length);
}

void WrenfallMobileAgent::GetLastSessionUserId(char* buffer, int length) {
  if (buffer == nullptr) {
    WFLogger::log(QEL::WFLoggerLevelError, kQELLogTag, "GetLastSessionUserId error, data is null");
    return;
  }
  if (length <= 0) {
    WFLogger::log(QEL::WFLoggerLevelError, kQELLogTag, "GetLastSessionUserId error, data len <= 0");
    return;
  }
  // There is room for the terminator only, so the plug-in need not be asked. The buffer ends up
  // just as copyOut would leave it with n = 0.
  if (length == 1) {
    buffer[0] = '\0';
    return;
  }
  const std::string id = wfPluginGuardedOr(__func__, std::string(), [&] { return QELCrashIMPL::GetLastSessionUserId(channel()); });
  copyOut(id, buffer, length);
}

// Points to a string literal, which lives as long as the library is loaded; callers must not free
// it.
const char* WrenfallMobileAgent::GetWfVersion() { return "ALTOCUM_VERSION_WRENFALL_4.3.14.1107"; }

// ---- nothing to do on this platform ----

void WrenfallMobileAgent::SetGameType(int gameType) { QELCrashIMPL::SetGameType(channel(), gameType); }
// Texts still go through str in this section, so null is accepted here as it is by the setters
// above.
void WrenfallMobileAgent::SetDeviceId(const char* deviceId) { QELCrashIMPL::SetDeviceId(channel(), str(deviceId)); }
void WrenfallMobileAgent::SetDeviceModel(const char* model) { QELCrashIMPL::SetDeviceModel(channel(), str(model)); }
void WrenfallMobileAgent::setGpuInfo(const char* a, const char* b, const char* c) {
  QELCrashIMPL::setGpuInfo(channel(), str(a), str(b), str(c));
}
void WrenfallMobileAgent::setIsOpengles(bool isOpengles) { QELCrashIMPL::setIsOpengles(channel(), isOpengles); }
void WrenfallMobileAgent::setEnableGetPackageInfo(bool enable) {
  QELCrashIMPL::setEnableGetPackageInfo(channel(), enable);
}
void WrenfallMobileAgent::SetCatchMultiSignal(bool enable) { QELCrashIMPL::SetCatchMultiSignal(channel(), enable); }
void WrenfallMobileAgent::SetUnwindExtraStack(bool enable) { QELCrashIMPL::SetUnwindExtraStack(channel(), enable); }
void WrenfallMobileAgent::SetUploadThreadNum(int count) { QELCrashIMPL::SetUploadThreadNum(channel(), count); }
void WrenfallMobileAgent::SetLogcatBufferSize(int size) { QELCrashIMPL::SetLogcatBufferSize(channel(), size); }
void WrenfallMobileAgent::startDumpRoutine(int a, int b, long c, long d, int e, bool f, const char* g) {
  QELCrashIMPL::startDumpRoutine(channel(), a, b, c, d, e, f, str(g));
}
void WrenfallMobileAgent::startMonitorFdCount(int a, int b, int c) {
  QELCrashIMPL::startMonitorFdCount(channel(), a, b, c);
}
bool WrenfallMobileAgent::checkFdCount(int a, int b, bool c) { return QELCrashIMPL::checkFdCount(channel(), a, b, c); }

// ---- crash tests ----

void WrenfallMobileAgent::TestNativeCrash() { QELCrashIMPL::TestNativeCrash(channel()); }
void WrenfallMobileAgent::TestOcCrash() { QELCrashIMPL::TestOcCrash(channel()); }

void WrenfallMobileAgent::TestOomCrash() {
  pthread_t thread;
  // The null argument selects the default of 512 steps. The call returns at once while the thread
  // goes on logging.
  const int err = pthread_create(&thread, nullptr, trim_memory_in_child_thread, nullptr);
  if (err != 0) {
    // pthread_create returns its error code and does not promise to set errno, so the message is
    // built from err.
    WFLogger::log(QEL::WFLoggerLevelDebug, kQELLogTag, "can not create trim memory thread %s\n", std::strerror(err));
    return;
  }
  // Nobody waits for it; it ends by itself.
  pthread_detach(thread);
}

void WrenfallMobileAgent::TestJavaCrash() { QELCrashIMPL::TestJavaCrash(channel()); }
void WrenfallMobileAgent::TestANR() { QELCrashIMPL::TestANR(channel()); }
void WrenfallMobileAgent::testUseAfterFree() { QELCrashIMPL::testUseAfterFree(channel()); }

}  // namespace Altocum::Wrenfall
