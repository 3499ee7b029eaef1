/*
 * Sits between a game engine and the Wrenfall reporting library, in both directions. Settings made
 * before the start are kept in one locked, process-wide store; the start copies them into a
 * configuration and registers the plug-in as delegate, so they must be set before it. Later engine
 * calls are converted (texts to dictionaries, stacks to lines, signed numbers to unsigned) and
 * forwarded inside an exception guard. Script errors also pass a repeat check and a stack filter.
 * In the other direction, the delegate methods lend a buffer to the crash dispatcher and copy its
 * answer into an optional text.
 */
#include "core/engine/WrenfallPlugin.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "foundation/WFGuarded.h"
#include "platform/dispatch.h"
#include "platform/object_runtime.h"
#include "wrenfall/QELCrash.h"
#include "wrenfall/Wrenfall.h"
#include "wrenfall/WrenfallConfig.h"
#include "wrenfall/WrenfallLog.h"

namespace {

using Text = QELCrashDelegate::Text;

#define WF_PLUGIN_DEBUG(...) QEL::WFLogger::log(QEL::WFLoggerLevelDebug, QEL::kQELLogTag, __VA_ARGS__)
#define WF_PLUGIN_ERROR(...) QEL::WFLogger::log(QEL::WFLoggerLevelError, QEL::kQELLogTag, __VA_ARGS__)

// Sizes of the engine's answers: the buffers are one byte longer than what the
// dispatcher may write, so the text stays terminated.
constexpr size_t kAttachmentBufferSize = 131072;
constexpr size_t kLogPathBufferSize = 1024;

// Engine calls and the report pipeline's delegate calls both end in
// wfPluginGuarded: an exception thrown below (a JSON library, an allocation)
// must reach neither.

const char* cstr(const Text& t) { return t ? t->c_str() : ""; }

constexpr const char* kWhiteSpaceAndNewlines = " \t\n\r\v\f";

// Cuts from the first to the last character that is not white space, inclusive: "  ab " gives
// first 2 and last 3, so two characters are taken. A text of white space alone gives the empty
// text, and the early return keeps npos out of the arithmetic.
std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(kWhiteSpaceAndNewlines);
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(kWhiteSpaceAndNewlines);
  return s.substr(first, last - first + 1);
}

// Every piece between "\n" separators, the empty ones included (a text that
// ends with "\n" ends with an empty line).
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, end - start));
    // For "a\nb\n" the separators at 1 and 3 move start to 4, the size of the text. substr accepts
    // that position and gives the last, empty piece, so an empty input also yields one empty line
    // and never an empty list.
    start = end + 1;
  }
}

// The chunk name of a script error: the line up to and including the "]" of
// its first "]:" ("[string \"main.lua\"]:12: boom" gives "[string \"main.lua\"]").
std::optional<std::string> chunkName(const std::string& line) {
  const size_t at = line.find("]:");
  if (at == std::string::npos) return std::nullopt;
  // The position is that of "]", so one more character keeps the bracket and drops the colon. With
  // "[string \"a\"]:12: x" the match is at 11 and the first 12 characters are returned.
  return line.substr(0, at + 1);
}

// The one "Extra" entry of an engine's extInfo, as text.
std::optional<std::string> singleExtra(const std::optional<WFValue>& extInfo) {
  // Exactly one entry is required: an object with "Extra" and a second key is not reduced to a
  // text, because the other key would be lost. Callers then pass the whole dictionary on.
  if (!extInfo || !extInfo->is_object() || extInfo->size() != 1) return std::nullopt;
  auto it = extInfo->find("Extra");
  if (it == extInfo->end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Not a text: its JSON form keeps what the engine sent.
  return it->dump(-1, ' ', false, WFValue::error_handler_t::replace);
}

// Wraps the whole stack as a single list element without splitting it at line breaks. A null or
// empty stack becomes no list at all rather than a list holding an empty text.
std::optional<std::vector<std::string>> oneLineStack(const Text& stack) {
  if (!stack || stack->empty()) return std::nullopt;
  return std::vector<std::string>{*stack};
}

// Process-wide values of the plug-in (they outlive any instance handle).
std::atomic<bool> g_initialized{false};
// A plain integer is enough because the serial use of one queue replaces a lock. Reading or
// writing it from another thread would be a data race.
uint64_t g_repeatCount = 0;  // touched only on the repeat queue

std::shared_ptr<platform::DispatchQueue> repeatQueue() {
  // The shared pointer itself lives on the heap and is never deleted, so no static destructor
  // releases the queue at process exit while an engine thread may still report. The static
  // initialisation runs once even when several threads arrive together.
  static auto* queue = new std::shared_ptr<platform::DispatchQueue>(
      platform::DispatchQueue::create("com.wrenfall.checkStacktraceQueue"));
  return *queue;
}

}  // namespace

// ---------------------------------------------------------------------------
// WrenfallBeforeInitConfig

WrenfallBeforeInitConfig& WrenfallBeforeInitConfig::sharedInstance() {
  // Never deleted, for the same reason as the repeat queue: a report that comes late in process
  // exit can still read the settings.
  static auto* instance = new WrenfallBeforeInitConfig;
  return *instance;
}

// Generates a getter and setter that each take the mutex for one field. The getter returns a copy,
// so no reference to a guarded field leaves the lock. Each call locks on its own: two getters in a
// row are not one snapshot, and a read followed by a write needs its own serialisation, as
// checkShouldIgnore does with the queue. A TYPE with a comma outside parentheses would split into
// two macro arguments and needs an alias.
#define WF_LOCKED_PROPERTY(TYPE, GETTER, SETTER, FIELD)        \
  TYPE WrenfallBeforeInitConfig::GETTER() const {              \
    std::lock_guard<std::mutex> lock(mutex_);                  \
    return FIELD;                                              \
  }                                                            \
  void WrenfallBeforeInitConfig::SETTER(TYPE v) {              \
    std::lock_guard<std::mutex> lock(mutex_);                  \
    FIELD = std::move(v);                                      \
  }

WF_LOCKED_PROPERTY(bool, isRunInDebugMode, setRunInDebugMode, runInDebugMode_)
WF_LOCKED_PROPERTY(uint64_t, appReportLogLevel, setAppReportLogLevel, appReportLogLevel_)
WF_LOCKED_PROPERTY(int32_t, callbackType, setCallbackType, callbackType_)
WF_LOCKED_PROPERTY(int32_t, crashHandleTimeout, setCrashHandleTimeout, crashHandleTimeout_)
WF_LOCKED_PROPERTY(std::optional<std::string>, appChannel, setAppChannel, appChannel_)
WF_LOCKED_PROPERTY(std::optional<std::string>, appVersion, setAppVersion, appVersion_)
WF_LOCKED_PROPERTY(std::optional<std::string>, crashServerUrl, setCrashServerUrl, crashServerUrl_)
WF_LOCKED_PROPERTY(std::optional<std::string>, logPath, setLogPath, logPath_)
WF_LOCKED_PROPERTY(std::optional<std::string>, oomLogPath, setOomLogPath, oomLogPath_)
WF_LOCKED_PROPERTY(std::optional<std::string>, latestStackTrace, setLatestStackTrace, latestStackTrace_)

#undef WF_LOCKED_PROPERTY

void WrenfallBeforeInitConfig::resetForTesting() {
  // The fields are written directly because each setter takes this same mutex, and locking a
  // std::mutex twice on one thread is not allowed.
  std::lock_guard<std::mutex> lock(mutex_);
  runInDebugMode_ = false;
  appReportLogLevel_ = 3;
  callbackType_ = -1;
  crashHandleTimeout_ = 2;
  appChannel_.reset();
  appVersion_.reset();
  crashServerUrl_.reset();
  logPath_.reset();
  oomLogPath_.reset();
  latestStackTrace_.reset();
}

// ---------------------------------------------------------------------------
// WrenfallPlugin: the object and its registration

WrenfallPlugin& WrenfallPlugin::sharedInstance() {
  static auto* instance = new WrenfallPlugin;
  return *instance;
}

std::shared_ptr<WrenfallPlugin> WrenfallPlugin::sharedObject() {
  // The instance is never destroyed, so the handle owns nothing.
  return std::shared_ptr<WrenfallPlugin>(&sharedInstance(), [](WrenfallPlugin*) {});
}

// The factory hands out the shared object instead of making a new one, so an instance obtained
// through the registration and one from sharedInstance share the same state.
WF_REGISTER_CLASS(WrenfallPlugin, [] { return std::shared_ptr<platform::objc::Object>(WrenfallPlugin::sharedObject()); });

bool WrenfallPlugin::respondsToSelector(const std::string& selector) const {
  return QELSelector::isRequired(selector) || QELSelector::isOptional(selector);
}

void WrenfallPlugin::resetForTesting() {
  g_initialized.store(false);
  // The reset runs on the queue to keep the rule that the counter is touched only there. The
  // remembered stack trace lives in the configuration store, so a test that wants a fresh repeat
  // check must reset that store as well: otherwise the same trace again counts as the first
  // repeat.
  repeatQueue()->sync([] { g_repeatCount = 0; });
}

bool WrenfallPlugin::isInitialized() const { return g_initialized.load(); }

// ---------------------------------------------------------------------------
// before the start

void WrenfallPlugin::configCallbackTypeBeforeInit(int32_t callbackType) {
  auto& store = WrenfallBeforeInitConfig::sharedInstance();
  store.setCallbackType(callbackType);
  WF_PLUGIN_DEBUG("configCallbackTypeBeforeInit: %d", store.callbackType());
}

void WrenfallPlugin::configCrashHandleTimeout(int32_t seconds) {
  auto& store = WrenfallBeforeInitConfig::sharedInstance();
  store.setCrashHandleTimeout(seconds);
  WF_PLUGIN_DEBUG("configCrashHandleTimeout: %d", store.crashHandleTimeout());
}

void WrenfallPlugin::initCrashReport(const Text& appId, bool, bool debugMode, const Text& serverUrl) {
  auto& store = WrenfallBeforeInitConfig::sharedInstance();
  store.setRunInDebugMode(debugMode);
  // Stored without a null check: a null URL here clears one set earlier, unlike in
  // configCrashServerUrlBeforeInit, which ignores null.
  store.setCrashServerUrl(serverUrl);
  // Must come last, since the start reads the store. With a blank app id nothing is started, but
  // the two settings above stay stored for a later start.
  initWithAppId(appId);
}

void WrenfallPlugin::configCrashServerUrlBeforeInit(const Text& url) {
  if (!url) return;
  WrenfallBeforeInitConfig::sharedInstance().setCrashServerUrl(url);
  // The URL goes to the library at once as well as into the store, from which the start reads it
  // again.
  wfPluginGuarded("configCrashServerUrlBeforeInit", [&] { Wrenfall::setServerUrl(url); });
}

void WrenfallPlugin::configDefaultBeforeInit(const Text& channel, const Text& version, const Text&, int64_t) {
  auto& store = WrenfallBeforeInitConfig::sharedInstance();
  // A missing channel or version leaves the earlier value in place, so the engine can call this
  // with only one of them.
  if (channel) store.setAppChannel(channel);
  if (version) store.setAppVersion(version);
}

void WrenfallPlugin::configCrashReporterLogLevelBeforeInit(int32_t level) {
  // A negative level would read as a huge index: keep it at "off".
  WrenfallBeforeInitConfig::sharedInstance().setAppReportLogLevel(level < 0 ? 0 : static_cast<uint64_t>(level));
}

void WrenfallPlugin::configDebugModeBeforeInit(bool debugMode) {
  WrenfallBeforeInitConfig::sharedInstance().setRunInDebugMode(debugMode);
}

void WrenfallPlugin::setAppVersion(const Text& version) {
  WF_PLUGIN_DEBUG("Wrenfall setAppVersion: %s", cstr(version));
  // Null is stored too and clears the version, in contrast to configDefaultBeforeInit. The start
  // then leaves the configuration's own version untouched.
  WrenfallBeforeInitConfig::sharedInstance().setAppVersion(version);
}

void WrenfallPlugin::setOomLogPath(const Text& path) {
  if (path) WrenfallBeforeInitConfig::sharedInstance().setOomLogPath(path);
}

void WrenfallPlugin::setLogPath(const Text& path) {
  if (!path) return;
  WrenfallBeforeInitConfig::sharedInstance().setLogPath(path);
  // The start has already read the store by now, so a new path must be handed over directly.
  // Before the start, storing it is enough because initWithAppId picks it up.
  if (g_initialized.load()) wfPluginGuarded("setLogPath", [&] { Wrenfall::setAttachmentPath(path); });
}

// ---------------------------------------------------------------------------
// start

void WrenfallPlugin::initWithAppId(const Text& appId) {
  // An app id that is null, empty or only white space starts nothing, and isInitialized keeps its
  // value. The check also makes the later appId->c_str() valid.
  if (stringIsEmpty(appId, true)) return;
  wfPluginGuarded("initWithAppId", [&] {
    const auto& store = WrenfallBeforeInitConfig::sharedInstance();
    // The start reads the configuration on this thread and keeps no reference
    // to it; only the delegate pointer (this never-destroyed object) stays.
    WrenfallConfig config;
    config.setDebugMode(store.isRunInDebugMode());
    // Optional settings are copied only when present, so an unset one leaves whatever default the
    // configuration was built with. The getter is called once and its copy is used, so a setter on
    // another thread cannot change the value between test and use.
    if (auto v = store.appChannel()) config.setChannel(v);
    if (auto v = store.appVersion()) config.setVersion(v);
    if (auto v = store.crashServerUrl()) config.setCrashServerUrl(v);
    config.setReportLogLevel(store.appReportLogLevel());
    // The signed value becomes a bit set: -1 turns into 0xFFFFFFFF, which means every flag is on.
    // The log line below casts back to int and shows -1 again.
    config.setCallbackFlags(static_cast<uint32_t>(store.callbackType()));
    if (auto v = store.logPath()) config.setUploadUserAttchmentFilePath(v);
    if (auto v = store.oomLogPath()) config.setOomAttchmentFilePath(v);
    config.setCrashProcessTimeout(store.crashHandleTimeout());
    config.setDelegate(this);
    Wrenfall::startWithAppId(appId, &config);
    // Set only after the start has returned. If the start throws, the flag is not raised, and
    // setLogPath goes on storing the path without calling the library.
    g_initialized.store(true);
    WF_PLUGIN_DEBUG("Wrenfall appid :%s , version :%s callbackType :%d", appId->c_str(),
                    Wrenfall::sdkVersion().c_str(), static_cast<int>(config.callbackFlags()));
  });
}

// ---------------------------------------------------------------------------
// user data and logs

void WrenfallPlugin::setUserId(const Text& userId) {
  if (!userId) WF_PLUGIN_DEBUG("setUserId: no user id, the empty text is used");
  // Null becomes the empty text and is still forwarded, so a call without an id replaces the user
  // id instead of being dropped.
  const std::string id = userId.value_or("");
  WF_PLUGIN_DEBUG("Wrenfall setUserId: %s", id.c_str());
  wfPluginGuarded("setUserId", [&] { Wrenfall::setUserIdentifier(id); });
}

void WrenfallPlugin::setUserSceneTag(const Text& tag, bool isUpload) {
  if (!tag) WF_PLUGIN_DEBUG("setUserSceneTag: no scene tag, the empty text is used");
  const std::string t = tag.value_or("");
  WF_PLUGIN_DEBUG("Wrenfall userSceneTag: %s", t.c_str());
  wfPluginGuarded("setUserSceneTag", [&] { Wrenfall::setUserSceneTag(t, isUpload); });
}

void WrenfallPlugin::setAppId(const Text& appId) {
  if (!appId) {
    WF_PLUGIN_DEBUG("Wrenfall setAppId: no app id, the empty text is used");
    return;
  }
  WF_PLUGIN_DEBUG("Wrenfall setAppId: %s", appId->c_str());
}

void WrenfallPlugin::setUserData(const Text& key, const Text& value) {
  WF_PLUGIN_DEBUG("setUserData key : %s , value : %s", cstr(key), cstr(value));
  // The library takes the value first and the key second, the reverse of this method's own order.
  // Both are texts, so a swap would compile without a warning.
  wfPluginGuarded("setUserData", [&] { Wrenfall::setUserValue(value.value_or(""), key.value_or("")); });
}

// Goes through setUserData so that the device id and the match id below share its logging, null
// handling and guard; only the reserved key differs.
void WrenfallPlugin::setAppDeviceId(const Text& deviceId) { setUserData(std::string("K#AppDeviceId"), deviceId); }

void WrenfallPlugin::setCustomizedMatchID(const Text& matchId) { setUserData(std::string("K#AppMatchId"), matchId); }

void WrenfallPlugin::reportLog(int32_t level, const Text& tag, const Text& log) {
  WF_PLUGIN_DEBUG("reportLog level : %d , tag : %s , log : %s", level, cstr(tag), cstr(log));
  // Levels outside 0 to 5 fall back to 0: both -1 and 6 give 0. logRecord bounds only the lower
  // end.
  const uint64_t index = (level >= 0 && level <= 5) ? static_cast<uint64_t>(level) : 0;
  // The engine's text is passed as an argument of "%s" and never as the format itself, so a
  // percent sign in a message such as "50% done" is not read as a conversion.
  wfPluginGuarded("reportLog", [&] { WrenfallLog::levelTagLog(index, tag, "%s", cstr(log)); });
}

void WrenfallPlugin::logRecord(int32_t level, const Text& message) {
  if (stringIsEmpty(message, true)) return;
  // A negative level would read as a huge index (verbose): treat it as off.
  const uint64_t index = level < 0 ? 0 : static_cast<uint64_t>(level);
  wfPluginGuarded("logRecord", [&] { WrenfallLog::levelTagLog(index, std::nullopt, "%s", message->c_str()); });
}

// ---------------------------------------------------------------------------
// reports

void WrenfallPlugin::reportException(int32_t category, const Text& exceptionName, const Text& exceptionMsg,
                                     const Text& exceptionStack, const std::optional<WFValue>& extInfo,
                                     const Text& extInfoJsonStr, bool quit, int32_t dumpNativeType,
                                     const Text& errorAttachmentPath) {
  // Only the number of entries is logged, not their content; a missing or non-object extInfo
  // counts as 0.
  const size_t entries = (extInfo && extInfo->is_object()) ? extInfo->size() : 0;
  WF_PLUGIN_DEBUG(
      "reportException type : %d , exceptionName : %s , exceptionMsg : %s , exceptionStack : %s , extInfo : %lu, "
      "quit : %s, dumpNativeType : %s, errorAttachmentPath : %s",
      category, cstr(exceptionName), cstr(exceptionMsg), cstr(exceptionStack), static_cast<unsigned long>(entries),
      quit ? "true" : "false", dumpNativeType ? "true" : "false", cstr(errorAttachmentPath));
  wfPluginGuarded("reportException", [&] {
    // A lone "Extra" entry marks a script error and takes precedence over extInfoJsonStr, which is
    // then not used. The call goes to the overload with a text for extras, the one that checks for
    // repeats, filters the stack and looks for a chunk name. The other branches do none of this
    // and send the stack as one element.
    if (auto extra = singleExtra(extInfo)) {
      reportException(category, exceptionName, exceptionMsg, exceptionStack, Text(*extra), quit, dumpNativeType,
                      errorAttachmentPath);
      return;
    }
    const auto stack = oneLineStack(exceptionStack);
    // The detour over uint32_t prevents sign extension: -1 becomes 4294967295 and not a value with
    // all 64 bits set.
    const auto categoryBits = static_cast<uint64_t>(static_cast<uint32_t>(category));
    // A non-empty JSON text wins over the dictionary in extInfo. White space is not stripped for
    // this test, so a text of blanks counts as given.
    if (!stringIsEmpty(extInfoJsonStr, false)) {
      Wrenfall::reportExceptionWithCategoryExtraInfoJSONString(categoryBits, exceptionName, exceptionMsg, stack,
                                                               extInfoJsonStr, quit, dumpNativeType,
                                                               errorAttachmentPath);
    } else {
      Wrenfall::reportExceptionWithCategory(categoryBits, exceptionName, exceptionMsg, stack, extInfo, quit,
                                            dumpNativeType, errorAttachmentPath);
    }
  });
}

void WrenfallPlugin::reportException(int32_t category, const Text& exceptionName, const Text& exceptionMsg,
                                     const Text& exceptionStack, const std::optional<WFValue>& extInfo,
                                     const Text& extInfoJsonStr, bool quit, int32_t dumpNativeType,
                                     const Text& errorAttachmentPath, int32_t reportInfoOption) {
  WF_PLUGIN_DEBUG("reportException type : %d reportInfoOption : %d", category, reportInfoOption);
  wfPluginGuarded("reportException", [&] {
    const auto stack = oneLineStack(exceptionStack);
    uint32_t option = static_cast<uint32_t>(reportInfoOption);
    // Asking for every thread's stack (0x20) implies the threads' list (0x10).
    if (option & 0x20u) option |= 0x10u;
    const auto categoryBits = static_cast<uint64_t>(static_cast<uint32_t>(category));
    // Unlike the overload without an option, this one reports directly, with no repeat check and
    // no stack filter. The entry is rebuilt as a dictionary, which also turns a non-text value
    // into its JSON text: a number 5 arrives as "5".
    if (auto extra = singleExtra(extInfo)) {
      Wrenfall::reportExceptionWithCategory(categoryBits, exceptionName, exceptionMsg, stack,
                                            WFValue{{"Extra", *extra}}, quit, dumpNativeType, errorAttachmentPath,
                                            option);
    } else if (!stringIsEmpty(extInfoJsonStr, false)) {
      Wrenfall::reportExceptionWithCategoryExtraInfoJSONString(categoryBits, exceptionName, exceptionMsg, stack,
                                                               extInfoJsonStr, quit, dumpNativeType,
                                                               errorAttachmentPath, option);
    } else {
      Wrenfall::reportExceptionWithCategory(categoryBits, exceptionName, exceptionMsg, stack, extInfo, quit,
                                            dumpNativeType, errorAttachmentPath, option);
    }
  });
}

void WrenfallPlugin::reportException(int32_t category, const Text& name, const Text& reason,
                                     const Text& stackTrace, const Text& extras, bool quit, int32_t dumpNativeType,
                                     const Text& errorAttachmentPath) {
  wfPluginGuarded("reportException", [&] {
    const auto extraInfo = dictionaryFromText(extras);
    // Compares the stack as the engine sent it, before filtering. The check also updates the
    // repeat state, so it must run exactly once per report; a second call would count the same
    // report twice.
    if (checkShouldIgnore(stackTrace)) return;

    Text exceptionName;
    // An empty name is left as null so that the search for a chunk name below starts. A given name
    // is kept and neither search replaces it.
    if (!stringIsEmpty(name, false)) exceptionName = name;
    // The line that may carry the chunk name: the reason's first line, later
    // the first kept stack line.
    std::optional<std::string> remembered;
    if (!exceptionName && reason) {
      const size_t newline = reason->find('\n');
      // The line break is kept in the remembered text, which does no harm because chunkName cuts
      // at the bracket before it. A reason of "[string \"main.lua\"]:12: boom\nmore" gives the
      // name "[string \"main.lua\"]".
      remembered = newline == std::string::npos ? *reason : reason->substr(0, newline + 1);
      if (auto chunk = chunkName(*remembered)) exceptionName = chunk;
    }

    Text stack = stackTrace;
    if (stackTrace) {
      std::string firstKept;
      // When at least one line is kept, the filtered text replaces the stack, and its first line
      // becomes the new candidate for the chunk name. When none is, the original stack is sent and
      // the reason's first line stays the candidate.
      if (auto filtered = filterStack(*stackTrace, &firstKept)) {
        remembered = firstKept;
        stack = std::move(filtered);
      }
    }
    // Second attempt, for a reason that carried no chunk name or was null. If this fails too, the
    // report goes out with a null name.
    if (stringIsEmpty(exceptionName, false) && remembered) {
      if (auto chunk = chunkName(*remembered)) exceptionName = chunk;
    }

    std::optional<std::vector<std::string>> lines;
    // Filtered text ends with a line break, so the list ends with an empty element: "a\nb\n" gives
    // "a", "b" and "".
    if (stack) lines = splitLines(*stack);
    Wrenfall::reportExceptionWithCategory(static_cast<uint64_t>(static_cast<uint32_t>(category)), exceptionName,
                                          reason, lines, extraInfo, quit, dumpNativeType, errorAttachmentPath);
  });
}

void WrenfallPlugin::reportLogInfo(const Text& messageType, const Text& msg) {
  wfPluginGuarded("reportLogInfo", [&] { Wrenfall::reportLogInfo(messageType, msg); });
}

void WrenfallPlugin::reportJank(int32_t, const Text& exceptionName, const Text& exceptionMsg,
                                const Text& exceptionStack, const Text& extInfoJsonStr, int32_t reportInfoOption,
                                const Text& jankAttachmentPath) {
  wfPluginGuarded("reportJank", [&] {
    const auto extraInfo = dictionaryFromText(extInfoJsonStr);
    std::optional<std::vector<std::string>> lines;
    if (exceptionStack) {
      auto filtered = filterStack(*exceptionStack, nullptr);
      // Falls back to the unfiltered stack when the filter kept nothing, so a stack that was given
      // is never reported as missing. Jank reports skip the repeat check, and their first argument
      // is not used.
      lines = splitLines(filtered ? *filtered : *exceptionStack);
    }
    Wrenfall::reportJankWithName(exceptionName, exceptionMsg, lines, extraInfo,
                                 static_cast<uint32_t>(reportInfoOption), jankAttachmentPath);
  });
}

// ---------------------------------------------------------------------------
// forwarded

void WrenfallPlugin::reportStuckWithThreadIndex(int32_t threadIndex, int32_t maxChecks, double checkInterval,
                                                const Text& name, const Text& message, const Text& extraInfo,
                                                int32_t dumpNativeType, const Text& attachPath) {
  wfPluginGuarded("reportStuckWithThreadIndex", [&] {
    // The public call takes a dictionary; the engine hands a JSON text.
    Wrenfall::reportStuckWithThreadIndex(threadIndex, maxChecks, checkInterval, name, message,
                                         dictionaryFromText(extraInfo), dumpNativeType, attachPath);
  });
}

bool WrenfallPlugin::getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length) {
  // The guarded calls that return a value name their fallback here: false for this one, -1 for the
  // crash thread id, 0 for the exception type and null for most texts. A caller cannot tell the
  // fallback from the same answer given by the library.
  return wfPluginGuardedOr("getStackTraceWithTid", false,
                       [&] { return Wrenfall::getStackTraceWithTid(tid, buffer, length); });
}

void WrenfallPlugin::setEngineMainThread() {
  wfPluginGuarded("setEngineMainThread", [] { Wrenfall::setEngineMainThread(); });
}

void WrenfallPlugin::enableMallocLogger(bool enable, bool withNormalException) {
  wfPluginGuarded("enableMallocLogger", [&] { Wrenfall::enableMallocLogger(enable, withNormalException); });
}

void WrenfallPlugin::setMemoryNearLimitCallback(std::function<void(uint64_t, uint64_t)> callback,
                                                uint64_t memoryThresholdBytes, int64_t memoryLimitBytes,
                                                double timeIntervalSeconds) {
  wfPluginGuarded("setMemoryNearLimitCallback", [&] {
    // The callback was taken by value, so it can be moved on; it is empty or unspecified
    // afterwards and must not be used again in this method.
    Wrenfall::setMemoryNearLimitCallback(std::move(callback), memoryThresholdBytes, memoryLimitBytes,
                                         timeIntervalSeconds);
  });
}

void WrenfallPlugin::closeCrashReport() {
  wfPluginGuarded("closeCrashReport", [] { Wrenfall::closeCrashReport(); });
}

void WrenfallPlugin::reregisterCrashHandler() {
  wfPluginGuarded("reregisterCrashHandler", [] { Wrenfall::reregisterCrashHandler(); });
}

int64_t WrenfallPlugin::getCrashThreadId() {
  return wfPluginGuardedOr<int64_t>("getCrashThreadId", -1, [] { return Wrenfall::getCrashThreadId(); });
}

bool WrenfallPlugin::isLastSessionCrash() {
  return wfPluginGuardedOr("isLastSessionCrash", false, [] { return Wrenfall::isLastSessionCrash(); });
}

Text WrenfallPlugin::getLastSessionUserId() {
  return wfPluginGuardedOr<Text>("getLastSessionUserId", std::nullopt, [] { return Wrenfall::getLastSessionUserId(); });
}

int32_t WrenfallPlugin::getExceptionType(const Text& name) {
  return wfPluginGuardedOr<int32_t>("getExceptionType", 0, [&] { return Wrenfall::getExceptionType(name); });
}

void WrenfallPlugin::setServerEnv(const Text& env) {
  wfPluginGuarded("setServerEnv", [&] { Wrenfall::setServerEnv(env); });
}

void WrenfallPlugin::setEngineInfo(const Text& version, const Text& buildConfig, const Text& language,
                                   const Text& locale) {
  wfPluginGuarded("setEngineInfo", [&] { Wrenfall::setEngineInfo(version, buildConfig, language, locale); });
}

void WrenfallPlugin::enableDetailedPageTracing(bool enable) {
  wfPluginGuarded("enableDetailedPageTracing", [&] { Wrenfall::enableDetailedPageTracing(enable); });
}

Text WrenfallPlugin::getBackendDeviceId() {
  return wfPluginGuardedOr<Text>("getBackendDeviceId", std::nullopt, [] { return Wrenfall::wrenfallDeviceId(); });
}

Text WrenfallPlugin::getSDKSessionID() {
  return wfPluginGuardedOr<Text>("getSDKSessionID", std::nullopt, [] { return Wrenfall::wrenfallSessionId(); });
}

// Differs from the other text getters: both a missing id and an exception give the empty text, so
// the engine does not receive null here.
Text WrenfallPlugin::getCrashUUID() {
  return wfPluginGuardedOr<Text>("getCrashUUID", std::string(),
                             [] { return Text(Wrenfall::getCrashUUID().value_or("")); });
}

void WrenfallPlugin::setIsAppForeground(bool) {}

void WrenfallPlugin::useSavedUserId(bool) {}

// ---------------------------------------------------------------------------
// WrenfallDelegate

std::optional<std::string> WrenfallPlugin::attachmentForException(const platform::Exception*, int64_t callbackType) {
  WF_PLUGIN_DEBUG("attachmentForException invoked");
  // Zeroed memory matters twice: a first byte of zero later means that the engine wrote nothing,
  // and the last byte remains a terminator because the dispatcher is told about one byte less.
  auto* buffer = static_cast<char*>(std::calloc(kAttachmentBufferSize, 1));
  auto* outLength = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  // Either allocation may have failed alone, so both are released; free accepts a null pointer.
  if (buffer == nullptr || outLength == nullptr) {
    WF_PLUGIN_ERROR("[attachmentForException] QEL_SAFE_MALLOC failed.");
    std::free(buffer);
    std::free(outLength);
    return std::nullopt;
  }
  // Declared outside the guard so that the cleanup and the return below are reached even when the
  // dispatch throws; the result is then null.
  std::optional<std::string> result;
  wfPluginGuarded("attachmentForException", [&] {
    QEL::QELInnerCrashRet record;
    record.buffer = buffer;
    // Announces 131071 of the 131072 bytes.
    record.bufferLength = static_cast<int32_t>(kAttachmentBufferSize - 1);
    record.outLength = outLength;
    record.exceptionType = static_cast<int32_t>(callbackType);
    QEL::QELCrash::DispatchCrashExtraMessage(record, "");
    if (buffer[0] != '\0') {
      WF_PLUGIN_DEBUG("attachmentForException message");
      // Takes an own copy, so the result stays valid after the buffer is released. The length
      // comes from the first zero byte and not from outLength, so data after an embedded zero is
      // cut off.
      result = std::string(buffer, strnlen(buffer, kAttachmentBufferSize - 1));
    }
  });
  // During a native crash (type 2) the process is about to end and the
  // engine's callback may still look at the buffer from another thread: leave
  // it. Otherwise release both.
  if (callbackType != 2) {
    std::free(buffer);
    std::free(outLength);
  }
  return result;
}

std::optional<std::string> WrenfallPlugin::attachmentLogPathForExceptionType(int64_t exceptionType) {
  WF_PLUGIN_DEBUG("attachmentLogPathForExceptionType invoked");
  auto* buffer = static_cast<char*>(std::calloc(kLogPathBufferSize, 1));
  if (buffer == nullptr) {
    WF_PLUGIN_ERROR("[attachmentLogPathForExceptionType] QEL_SAFE_MALLOC failed.");
    return std::nullopt;
  }
  std::optional<std::string> result;
  wfPluginGuarded("attachmentLogPathForExceptionType", [&] {
    QEL::QELInnerCrashRet record;
    record.buffer = buffer;
    record.bufferLength = static_cast<int32_t>(kLogPathBufferSize - 1);
    record.exceptionType = static_cast<int32_t>(exceptionType);
    QEL::QELCrash::DispatchCrashSetLogPath(record, "");
    // An untouched buffer means that the engine has no log path, and null is returned instead of
    // an empty path.
    if (buffer[0] != '\0') {
      WF_PLUGIN_DEBUG("attachmentLogPathForExceptionType path : %s", buffer);
      result = std::string(buffer, strnlen(buffer, kLogPathBufferSize - 1));
    }
  });
  std::free(buffer);
  return result;
}

void WrenfallPlugin::attachmentLogUploadResultForExceptionType(int64_t exceptionType, int32_t result) {
  WF_PLUGIN_DEBUG("attachmentLogUploadResultForExceptionType invoked");
  wfPluginGuarded("attachmentLogUploadResultForExceptionType", [&] {
    // Carries only the type and the result code; no buffer is lent because the engine has nothing
    // to answer.
    QEL::QELInnerCrashRet record;
    record.exceptionType = static_cast<int32_t>(exceptionType);
    record.resultCode = result;
    QEL::QELCrash::DispatchCrashLogUploadResult(record, "");
  });
  WF_PLUGIN_DEBUG("attachmentLogUploadResultForExceptionType crashType:%d result:%d",
                  static_cast<int>(exceptionType), result);
}

// ---------------------------------------------------------------------------
// utilities

bool WrenfallPlugin::stringIsEmpty(const Text& text, bool shouldCleanWhiteSpace) {
  if (!text || text->empty()) return true;
  // With the flag set, " \n" counts as empty; without it, only null and the zero-length text do.
  return shouldCleanWhiteSpace && text->find_first_not_of(kWhiteSpaceAndNewlines) == std::string::npos;
}

bool WrenfallPlugin::checkShouldIgnore(const Text& stackTrace) {
  bool ignore = false;
  // One compare-and-update at a time, whichever engine thread reports.
  repeatQueue()->sync([&] {
    // The store locks each access separately, so it is the queue that makes this read, comparison
    // and write one step. Two threads reporting the same trace could otherwise both miss the
    // repeat.
    auto& store = WrenfallBeforeInitConfig::sharedInstance();
    const auto latest = store.latestStackTrace();
    // A null trace never counts as a repeat: it resets the counter and is stored, so the next real
    // trace starts afresh.
    if (stackTrace && latest && *stackTrace == *latest) {
      ++g_repeatCount;
    } else {
      g_repeatCount = 0;
      store.setLatestStackTrace(stackTrace);
    }
    // The first report of a trace leaves the counter at 0, and repeats two to six raise it to 5
    // and still pass. The seventh identical report in a row reaches 6 and is ignored, as are the
    // following ones until a different trace arrives.
    ignore = g_repeatCount >= 6;
  });
  if (ignore) WF_PLUGIN_DEBUG("The stack trace is too frequently, it will be IGNORED!!!");
  return ignore;
}

std::optional<WFValue> WrenfallPlugin::dictionaryFromText(const Text& text) {
  if (!text || text->empty()) return std::nullopt;
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // takes the "Extra" path below.
  WFValue parsed = WFValue::parse(*text, nullptr, /*allow_exceptions=*/false);
  // The public report calls take a dictionary: a JSON array or number keeps
  // its text under "Extra" like any other non-object text.
  if (parsed.is_object()) return parsed;
  // For example, "[1,2]" becomes an object whose "Extra" is the text "[1,2]", and plain words are
  // wrapped the same way. Only a null or empty input gives no dictionary.
  return WFValue{{"Extra", *text}};
}

std::optional<std::string> WrenfallPlugin::filterStack(const std::string& stack, std::string* firstKept) {
  std::string filtered;
  bool any = false;
  for (const std::string& line : splitLines(stack)) {
    // Drops empty lines, the traceback header and frames of the framework's own start script, so
    // the first kept line is more likely to name the failing script. The test for empty runs
    // before trimming, so a line of blanks is kept as an empty line.
    if (line.empty() || line.find("stack traceback:") != std::string::npos ||
        line.find("cocos/init.lua") != std::string::npos) {
      continue;
    }
    const std::string kept = trimmed(line);
    // Written only for the first kept line, and left untouched when nothing is kept, so callers
    // should read it only if a text is returned. Null is allowed for callers that do not need it.
    if (!any && firstKept != nullptr) *firstKept = kept;
    any = true;
    filtered += kept;
    filtered += '\n';
  }
  // Null means that nothing was left, which lets callers fall back to the original stack; an empty
  // text would look like a valid result.
  if (!any) return std::nullopt;
  return filtered;
}
