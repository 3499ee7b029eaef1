/*
 * Decides at launch whether the previous run ended with no recorded reason, and if so builds,
 * stores and uploads a "109" record for it. The evidence is a set of persisted flags (crash, first
 * install, background, memory warning) plus the pid, start time and boot id of the run that owns
 * them. enable() drives it all: it asks whether the recorded run is still alive, judges and resets
 * the flags, subscribes to life-cycle events so that the flags describe this run, then sends the
 * new package or one left on disk. keepsFlags_ gates the flag writers: -1 is undecided, 0 means
 * the flags belong to another live process, 1 means they are ours. A package is stored before it
 * is sent and deleted after a verified answer, so a failed upload waits for a later launch.
 */
#include "monitors/WFUnknowExitManagerNew.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>

#include "attachment/WFAttachmentPolicy.h"
#include "core/WFWrenfallManager.h"
#include "crash/WFCrashHandlerCallback.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUserDefaults.h"
#include "foundation/WFUtility.h"
#include "monitors/WFMemonyInfoStorage.h"
#include "platform/application.h"
#include "platform/console.h"
#include "platform/system_info.h"
#include "platform/threads.h"
#include "report/VessaSerializer.h"
#include "report/WFAnswerBounds.h"
#include "report/WFInlineAttachments.h"
#include "report/WFReportValueMap.h"
#include "report/WFUploadOperation.h"

namespace {

bool debugLog() { return WFConstants::isDebugLogEnabled(); }
void debugLine(const std::string& text) {
  if (debugLog()) platform::NSLog("[Wrenfall][Debug] [UnexpectExit] " + text);
}
std::string yesNo(bool b) { return b ? "YES" : "NO"; }

std::shared_ptr<WFSDKConfig> config() { return WFWrenfallManager::sharedManager().config(); }

// The crash path calls this (second stage) through the crash module's table.
void recordCrashEvent() { WFUnknowExitManagerNew::sharedManager().saveCrashEvent(); }

// The class is found by name (foundation/WFServices.h); the crash path is told
// whom to call at load time, whether or not the detector is ever enabled.
WF_REGISTER_CLASS(WFUnknowExitManagerNew, [] {
  // Aliasing constructor with an empty owner: the pointer has no reference count behind it, so
  // dropping the last copy never deletes the singleton.
  return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(),
                                                 &WFUnknowExitManagerNew::sharedManager());
});
const bool kRecorderRegistered = [] {
  WFCrashHandlerSetCrashEventRecorder(&recordCrashEvent);
  return true;
}();

// A nil object and a value of another type both come back as "", so callers cannot tell a missing
// entry from an empty one.
std::string textOfStoreObject(const WFStoreObject& object) {
  const WFValue& v = object.value();
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The memory-sample history of the previous run, from where this build's
// switches say the memory timer kept it; null when there is none.
WFValue memoryHistory(const WFSDKConfig& c) {
  // The V2 switch wins when both are on. Just one source is consulted, with no fall back to the
  // others when it holds nothing.
  if (c.mmapKetValuePersistenceV2Enabled()) {
    WFMemonyInfoStorage& storage = WFMemonyInfoStorage::sharedInstance();
    storage.loadLastSessionMemonyInfos();
    auto samples = storage.lastSessionMemonyInfos();
    // A null list means no history, while a list with no samples becomes an empty array. The
    // caller treats these differently: null leaves the memory rows out, an empty array is sent as
    // "[]".
    if (!samples) return WFValue();
    WFValue array = WFValue::array();
    for (const WFMemonyInfoSample& sample : *samples) array.push_back(WFValue(sample));
    return array;
  }
  WFStorager& store = WFStorager::sharedInstance();
  WFValue v = c.mmapKetValuePersistenceEnabled()
                  ? store.fetchValueInMemorySampleMmapForKey(WFPersistentAppMemoryInfo).value()
                  : store.fetchValueForKey(WFPersistentAppMemoryInfo).value();
  return v.is_array() ? v : WFValue();
}

// An absent path, an empty one and a directory all give false. stat() follows symbolic links, so a
// link to a file counts as the file.
bool isExistingFile(const std::optional<std::string>& path) {
  struct stat st;
  return path && !path->empty() && ::stat(path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The value map rows of the crash report that a "109" record leaves out.
const std::set<std::string>& rowsNotInUnexpectedExit() {
  static const std::set<std::string> rows = {"engine_version", "engine_build_config", "engine_language",
                                             "engine_locale", "vpn"};
  return rows;
}

// Takes the common rows and replaces the two time rows with the texts kept in the mapped store,
// where there are any.
WFReportValueEntries unexpectedExitValueMap() {
  WFStorager& store = WFStorager::sharedInstance();
  const std::string mmapServerTime = textOfStoreObject(store.fetchValueInUserKVMmapForKey(WFTemporaryValueServerTimeKey));
  const std::string mmapLocalTime = textOfStoreObject(store.fetchValueInUserKVMmapForKey(WFTemporaryValueLocalTimeKey));
  WFReportValueEntries out;
  // Every row is sent, as "" when its source gives nothing (the strategy
  // before any was applied, a device figure that could not be read).
  for (auto& [key, value] :
       WFReportValueMap::commonEntries(/*includeErrno=*/false, WFReportValueMap::EmptyRows::kEmptyText)) {
    if (rowsNotInUnexpectedExit().count(key)) continue;
    if (key == "G06" && !mmapServerTime.empty()) value = mmapServerTime;
    // G06 keeps its common value when the mapped text is empty, but G07 does not: it becomes the
    // mapped text or, failing that, the current timestamp.
    if (key == "G07") {
      if (!mmapLocalTime.empty()) {
        value = mmapLocalTime;
      } else {
        value = std::to_string(WFUtility::currentTs());
      }
      debugLine("buildUploadPackage G06(serverTime)=" + (mmapServerTime.empty() ? std::string("(config)") : mmapServerTime) +
                ", G07(localTime)=" + value + ", fromMmap=" + (mmapServerTime.empty() ? "0" : "1"));
    }
    out.emplace_back(key, value);
  }
  // Unlike the common rows, C06 is left out altogether when there is no tag, not sent as "".
  if (std::optional<std::string> tag = WFReportValueMap::sceneTag()) out.emplace_back("C06", *tag);
  return out;
}

// This process as the run that keeps the flags; empty when its start time
// cannot be read (the next launch then judges as before).
std::vector<std::pair<std::string, WFValue>> thisRunRecord() {
  // A pid alone can be reused by a later process, so it is paired with the start time, and the
  // boot id keeps pairs from different boots apart. The three are recorded together or not at all,
  // since recordedRunAlive() rejects a partial record.
  const int pid = static_cast<int>(::getpid());
  const std::optional<uint64_t> start = platform::processStartTime(pid);
  const std::string boot = platform::bootId();
  if (!start || boot.empty()) {
    WFConstants::logError(" [UnexpectExit] this run's process start time or boot id is unknown: not recorded");
    return {};
  }
  // The start time is stored as decimal text because decimalText() reads back strings only; this
  // also keeps all 64 bits exact.
  return {{kWFUnknowExitRunPidKey, WFValue(pid)},
          {kWFUnknowExitRunStartTimeKey, WFValue(std::to_string(*start))},
          {kWFUnknowExitRunBootIdKey, WFValue(boot)}};
}

// Strict reader for the stored start time: anything but plain digits that fit 64 bits gives
// nullopt, which recordedRunAlive() treats as an unreadable record.
std::optional<uint64_t> decimalText(const WFValue& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A 20-digit text can still be
  // too large, for example 99999999999999999999; the errno test below catches that.
  if (text.empty() || text.size() > 20) return std::nullopt;
  // strtoull would accept leading blanks and signs, and would turn "-1" into the largest value, so
  // each character is checked first.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace

WFUnknowExitManagerNew& WFUnknowExitManagerNew::sharedManager() {
  (void)kRecorderRegistered;
  // Allocated once and never deleted, so observers and callbacks that hold a raw pointer to the
  // manager can still use it while the process exits.
  static auto* manager = new WFUnknowExitManagerNew;
  return *manager;
}

// ---- flags --------------------------------------------------------------------

bool WFUnknowExitManagerNew::keepsRunRecords() const {
  // Loaded once, so the test and the return see the same value even if enable() stores meanwhile.
  // An answer worked out while the state is -1 is not cached: the record is read again on each
  // call until enable() decides.
  const int keeps = keepsFlags_.load();
  if (keeps >= 0) return keeps == 1;
  // Before enable() decided (a crash before the first strategy, the crash
  // mark of the previous run, a strategy without the detector): ask now.
  // Quietly: the memory timer may ask on every tick.
  return !recordedRunAlive(false);
}

// Marks this run as crashed, which makes checkUnexpectExit() at the next launch build no record
// for it. Nothing may be thrown from here into the crash path, so a failure is only logged and the
// mark stays unset.
void WFUnknowExitManagerNew::saveCrashEvent() {
  try {
    // A crash of this process says nothing of the live run the flags are of.
    if (!keepsRunRecords()) return;
    WFUserDefaults& d = WFUserDefaults::standardUserDefaults();
    // Both crash stages and the crash module tell it: one file write.
    if (!d.boolForKey(kWFUnknowExitCrashedFlag, false)) d.setBool(true, kWFUnknowExitCrashedFlag);
  } catch (...) {
    platform::NSLog("[Wrenfall][Error] [UnexpectExit] saveCrashEvent failed");
  }
}

// With the flag false, an exit from now on counts as unexpected unless a crash is recorded or the
// app goes to the background again.
void WFUnknowExitManagerNew::goForeground() {
  // Only 0 blocks the write: the flags then describe another live process, and writing would
  // falsify its judgement. The undecided state -1 lets the write through.
  if (keepsFlags_.load() == 0) return;
  WFUserDefaults::standardUserDefaults().setBool(false, kWFUnknowExitSafelyInBackgroundFlag);
  debugLine("goForeground");
}

// Also runs on will-terminate, so an ordinary quit leaves the flag true and the next launch takes
// the background branch, with no record.
void WFUnknowExitManagerNew::goBackground() {
  if (keepsFlags_.load() == 0) return;
  WFUserDefaults::standardUserDefaults().setBool(true, kWFUnknowExitSafelyInBackgroundFlag);
  debugLine("goBackground");
}

// This flag does not influence the verdict. It only adds a sentence to the message in
// makeRecord(), and it stays set until the next reset, so it tells of one warning or more, not how
// many.
void WFUnknowExitManagerNew::receiveMemoryWarnin() {
  if (keepsFlags_.load() == 0) return;
  WFUserDefaults::standardUserDefaults().setBool(true, kWFUnknowExitMemoryWarningFlag);
  debugLine("receiveMemoryWarnin");
}

void WFUnknowExitManagerNew::registerAppLifeCycleEventNotification() {
  // Touching the application object installs its will-terminate at exit.
  (void)platform::Application::shared();
  auto& center = platform::NotificationCenter::defaultCenter();
  // The handlers capture a raw this, which holds because the singleton is never destroyed.
  auto foreground = [this](const platform::Notification&) { goForeground(); };
  auto background = [this](const platform::Notification&) { goBackground(); };
  // Window and application events drive the same flag and the latest one wins: a resign followed
  // by a become leaves it false, a become followed by a resign leaves it true.
  std::vector<uint64_t> tokens = {
      center.addObserver(platform::NSWindowDidBecomeKeyNotification, nullptr, foreground),
      center.addObserver(platform::NSApplicationDidBecomeActiveNotification, nullptr, foreground),
      center.addObserver(platform::NSApplicationWillResignActiveNotification, nullptr, background),
      center.addObserver(platform::NSWindowDidResignKeyNotification, nullptr, background),
      center.addObserver(platform::NSApplicationWillTerminateNotification, nullptr, background),
  };
  // Taken only after the observers are added, so lock_ is not held during calls into the
  // notification center.
  std::lock_guard<std::mutex> lock(lock_);
  // Appended, not assigned, so that tokens already held can still be removed by resetForTesting().
  observers_.insert(observers_.end(), tokens.begin(), tokens.end());
}

// ---- the judgement --------------------------------------------------------------

WFUnknowExitManagerNew::PackagePtr WFUnknowExitManagerNew::checkUnexpectExit() {
  // The first match wins: crash, then first install, then background. Only when none applies was
  // the exit unexpected. Each path ends in the reset, so one run's evidence is judged once.
  WFUserDefaults& d = WFUserDefaults::standardUserDefaults();
  const bool crashed = d.boolForKey(kWFUnknowExitCrashedFlag, false);
  // Defaults to true, so a missing flag means there is no earlier run to judge. The reset writes
  // false, and from the next launch on the other flags decide.
  const bool firstInstall = d.boolForKey(kWFUnknowExitFirstInstallFlag, true);
  const bool background = d.boolForKey(kWFUnknowExitSafelyInBackgroundFlag, false);
  if (crashed) {
    resetCheckUnexpectExitFlags();
    debugLine("iscrasheddFlag: " + yesNo(crashed));
    return nullptr;
  }
  if (firstInstall) {
    resetCheckUnexpectExitFlags();
    debugLine("isFirstInstallAppFlag: " + yesNo(firstInstall));
    return nullptr;
  }
  if (background) {
    resetCheckUnexpectExitFlags();
    debugLine("isSafelyInBackgroundLastSessionFlag: " + yesNo(background));
    return nullptr;
  }
  // Building must come before the reset: it still reads the memory warning flag and the allocation
  // log file, and the reset clears the one and unlinks the other.
  PackagePtr package = buildUnexpectExitUploadPackage();
  resetCheckUnexpectExitFlags();
  return package;
}

bool WFUnknowExitManagerNew::previousRunStillRunning() const { return recordedRunAlive(true); }

// True only when the record is complete, names another pid, comes from the current boot and
// matches that process's start time. Every doubt, exceptions included, gives false, so a damaged
// record cannot hold up the judgement at each launch. logged only decides whether the reasons are
// written out.
bool WFUnknowExitManagerNew::recordedRunAlive(bool logged) const {
  try {
    const WFUserDefaults& d = WFUserDefaults::standardUserDefaults();
    const WFValue pidValue = d.valueForKey(kWFUnknowExitRunPidKey);
    const WFValue startValue = d.valueForKey(kWFUnknowExitRunStartTimeKey);
    const WFValue bootValue = d.valueForKey(kWFUnknowExitRunBootIdKey);
    // All three missing means that no run was ever recorded, which is no error. If just one or two
    // are missing, the check below reports the record as unreadable.
    if (pidValue.is_null() && startValue.is_null() && bootValue.is_null()) {
      if (logged) {
        platform::NSLog("[Wrenfall][Info] [UnexpectExit] no process recorded for the previous run: judged as ended");
      }
      return false;
    }
    const std::optional<uint64_t> start = decimalText(startValue);
    // The type is tested before the value is read, and the range is tested in 64 bits before the
    // cast to int. Zero, negative values and values above INT_MAX are refused.
    const bool pidValid = pidValue.is_number_integer() && pidValue.get<int64_t>() > 0 && pidValue.get<int64_t>() <= INT_MAX;
    if (!pidValid || !start || !bootValue.is_string() || bootValue.get_ref<const std::string&>().empty()) {
      if (logged) {
        WFConstants::logError(" [UnexpectExit] the previous run's process record is unreadable: judged as ended");
      }
      return false;
    }
    const int pid = static_cast<int>(pidValue.get<int64_t>());
    // The run that recorded itself is this process only when the detector is
    // set up again in it (a test's new launch): it has not ended, but it is
    // no other run either.
    if (pid == static_cast<int>(::getpid())) return false;
    // After a reboot the recorded process cannot still be running, whatever now has its pid.
    if (bootValue.get_ref<const std::string&>() != platform::bootId()) return false;
    // Guards against a reused pid. If the record says pid 4120 with start 9000 and pid 4120 now
    // has start 15000, it is another process and the recorded run has ended. No start time at all
    // also counts as ended.
    const std::optional<uint64_t> now = platform::processStartTime(pid);
    return now && *now == *start;
  } catch (...) {
    if (logged) {
      WFConstants::logError(" [UnexpectExit] the previous run's process record could not be read: judged as ended");
    }
    return false;
  }
}

// Hands the persisted state over to this run: the flags go to false, this process is recorded as
// their owner, and what the last run left behind is dropped. It must run after the evidence has
// been read.
void WFUnknowExitManagerNew::resetCheckUnexpectExitFlags() {
  // One file write for the four and this run's record: this runs on the
  // game's thread at start.
  std::vector<std::pair<std::string, WFValue>> values = {{kWFUnknowExitCrashedFlag, WFValue(false)},
                                                         {kWFUnknowExitFirstInstallFlag, WFValue(false)},
                                                         {kWFUnknowExitSafelyInBackgroundFlag, WFValue(false)},
                                                         {kWFUnknowExitMemoryWarningFlag, WFValue(false)}};
  // Adds nothing when this process could not be identified; the four flags are still written.
  for (auto& entry : thisRunRecord()) values.push_back(std::move(entry));
  WFUserDefaults::standardUserDefaults().setValues(values);
  clearLastSessionUerKVFlushCache();
  if (std::optional<std::string> path = WFAllocLoggerFilePath()) {
    // A missing log file is the ordinary case, so it is passed over without an error line.
    if (::access(path->c_str(), F_OK) == 0) {
      if (::unlink(path->c_str()) != 0) {
        WFConstants::logError(" remove file " + *path + " error:" + std::strerror(errno));
      } else {
        debugLine("Remove malloc logger file: " + *path);
      }
    }
  }
  // On the paths that build no package, dequeuePersistedOomSystemLog() has not run by now, and a
  // log left in place could end up in the record of a later run.
  discardPersistedOomSystemLog();
}

// Flushes the cached user key-values to the mapped store. The result is only logged; the reset
// does not depend on it.
void WFUnknowExitManagerNew::clearLastSessionUerKVFlushCache() {
  WFReportValueMap::flushUserKeyValueCacheToMmap([](const std::optional<WFError>& error) {
    if (error) {
      platform::NSLog("[Wrenfall][Info] [UnexpectExit] use cache to set user KV with error: " + error->message);
    } else {
      platform::NSLog("[Wrenfall][Info] [UnexpectExit] use cache to set user KV successful");
    }
  });
}

// Looks for the log in two places, the system log mapping and what was left in the logger mapping,
// and returns at most one text. nullopt means that neither held any.
std::optional<std::string> WFUnknowExitManagerNew::dequeuePersistedOomSystemLog() {
  WFStorager& store = WFStorager::sharedInstance();
  const std::string mapped = textOfStoreObject(store.fetchValueInSystemLogMmapForKey(WFPersistentSystemLogMmapKey));
  if (!mapped.empty()) {
    // Storing an empty object under the key clears it, so the same log is not attached to a second
    // record.
    store.useSystemLogKVMmapPersistValue(WFStoreObject(), WFPersistentSystemLogMmapKey,
                                         [](const std::optional<WFError>& error) {
                                           if (error) {
                                             platform::NSLog("[Wrenfall][Error] clear oom system log mmap error: " +
                                                             error->message);
                                           }
                                         });
  }
  // Asked for even when the first place had a log, so that a leftover does not turn up at a later
  // launch. The system log mapping still wins below.
  const std::optional<std::string> left = store.takeSystemLogLeftInLoggerMmapForKey(WFPersistentSystemLogMmapKey);
  const bool any = !mapped.empty() || (left && !left->empty());
  // Flushes only if something was taken; the caller flushes again for its own changes.
  if (any) store.flushPendingMmapKVStoragesIfNeeded();
  if (!mapped.empty()) return mapped;
  if (left && !left->empty()) return left;
  return std::nullopt;
}

// Fills the fixed part of the record and picks its id. Stack and address stay empty, as the
// judgement rests on flags alone.
WFPBExceptionUpload WFUnknowExitManagerNew::makeRecord(bool memoryWarning) {
  WFPBExceptionUpload record;
  record.set_type("109");
  record.set_expname("SIGKILL");
  std::string message = "Unkown exit detected.";
  if (memoryWarning) message += "\nThe application received one Low Memory Warning at least.";
  record.set_expmessage(message);
  record.set_callstack("");
  // Zeroed first, so the field is an empty text if no name is written. The name is that of the
  // thread running this check now, not of a thread in the ended run.
  char name[64] = {};
  platform::threadName(platform::currentThreadId(), name, sizeof name);
  record.set_crashthread(name);
  record.set_expaddr("");

  // The id set aside by the previous session is preferred; a new one is generated only when that
  // is absent or empty, so the record has an id either way.
  std::optional<std::string> lastExit = WFWrenfallManager::sharedManager().lastUnexpectedExitUuid();
  std::string expuid;
  if (lastExit && !lastExit->empty()) {
    expuid = *lastExit;
    if (debugLog()) {
      platform::NSLog("[Wrenfall][Debug] [UnexpectedExitUuid] 使用上次会话预生成的异常退出UUID: " + expuid);
    }
  } else {
    expuid = WFUtility::generateUUID();
    if (debugLog()) {
      platform::NSLog("[Wrenfall][Debug] [UnexpectedExitUuid] 上次会话UUID为空，兜底生成新的异常退出UUID: " + expuid);
    }
  }
  record.set_expuid(expuid);
  {
    // Kept for uploadAttchmentFileForOom(), which runs later from the network completion and must
    // use the id of this record. The lock covers a completion that arrives on another thread.
    std::lock_guard<std::mutex> lock(lock_);
    oomExpuidOfThisSession_ = expuid;
  }
  return record;
}

// Appends the new record to whatever is still waiting on disk. With two unsent records the package
// comes out with three, and one upload covers them all. Reading the evidence also clears parts of
// it, so this cannot be run twice for the same exit.
WFUnknowExitManagerNew::PackagePtr WFUnknowExitManagerNew::buildUnexpectExitUploadPackage() {
  PackagePtr package = loadHistoryUnexpectedExitUploadPackage();
  // A default configuration stands in when none is set, so the switches below can be read without
  // null tests.
  const std::shared_ptr<WFSDKConfig> c = config() ? config() : std::make_shared<WFSDKConfig>();
  WFStorager& store = WFStorager::sharedInstance();
  WFPBExceptionUpload record =
      makeRecord(WFUserDefaults::standardUserDefaults().boolForKey(kWFUnknowExitMemoryWarningFlag, false));

  std::vector<WFPBAttachment> attaches;
  if (std::optional<std::string> path = WFAllocLoggerFilePath()) {
    if (std::optional<std::string> data = WFInlineAttachments::readAllocationLogFile(*path, "oom")) {
      attaches.push_back(WFReportValueMap::textAttachment("AllocLogger.tessel", *data));
      debugLine("AllocLogger.tessel data length: " + std::to_string(data->size()));
    }
  }
  bool hasLog = false;
  // With the switch off, the logger text is neither read nor cleared, and hasLog stays false.
  if (c->oomLogDataEnable()) {
    // Read before the clear that follows; from then on the text lives only in this record's
    // attachment.
    const std::string sdkLog = textOfStoreObject(store.fetchValueInLoggerDataMmapForKey(WFPersistentLoggerDataMmapKey));
    store.useLoggerDataKVMmapPersistValue(WFStoreObject(), WFPersistentLoggerDataMmapKey,
                                          [](const std::optional<WFError>& error) {
                                            if (error) {
                                              platform::NSLog("[Wrenfall][Error] clear oom logger data error: " +
                                                              error->message);
                                            }
                                          });
    if (!sdkLog.empty()) {
      attaches.push_back(WFReportValueMap::textAttachment("wrenfalllog.txt", sdkLog));
      hasLog = true;
    }
    debugLine("Unexpect exit logger: " + std::to_string(sdkLog.size()) + " bytes");
  }
  if (std::optional<std::string> systemLog = dequeuePersistedOomSystemLog()) {
    attaches.push_back(WFReportValueMap::textAttachment("wrenfallsystemlog.txt", *systemLog));
    debugLine("system log attachment length: " + std::to_string(systemLog->size()));
  }
  // Needed for the logger clear above: the flush in dequeuePersistedOomSystemLog() happens only if
  // a system log was found.
  store.flushPendingMmapKVStoragesIfNeeded();

  const WFValue history = memoryHistory(*c);
  // The three memory rows go together: with no history none is written, not even the two that
  // describe the attachment and the log.
  if (history.is_array()) {
    auto& userMap = *record.mutable_usermap();
    // Stays "[]" if dump() throws, so a failed conversion costs the samples but not the record.
    std::string json = "[]";
    try {
      json = history.dump();
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(" [UnexpectExit] reportUnknowExit savedMemInfoArrary:(array) convert to json "
                                        "error:") +
                            e.what());
    }
    userMap[WFPersistentAppMemoryInfo] = json;
    // Tells only whether the file exists at this moment. The file itself is uploaded separately,
    // after the record has been accepted.
    userMap[WFPersistentOomHasAttachment] = isExistingFile(c->oomAttchmentFilePath()) ? "1" : "0";
    userMap[WFPersistentOomHasLog] = hasLog ? "1" : "0";
  }

  WFReportValueMap::fillIdentity(record);
  auto& valueMap = *record.mutable_valuemap();
  WFReportValueMap::apply(valueMap, unexpectedExitValueMap());
  // This run's user key-values go to the mapped store before the previous
  // run's are merged in.
  WFReportValueMap::applyPreviousRunUserKeyValues(valueMap);
  debugLine("last session user KV merged, value map count: " + std::to_string(valueMap.size()));
  WFReportValueMap::fillSessionAndAppInfo(record);
  for (WFPBAttachment& a : attaches) *record.add_attaches() = std::move(a);

  *package->add_list() = std::move(record);
  return package;
}

// ---- pending package ------------------------------------------------------------

WFUnknowExitManagerNew::PackagePtr WFUnknowExitManagerNew::loadHistoryUnexpectedExitUploadPackage() {
  // The result is never null: with nothing stored, or something unreadable, it is an empty
  // package. Callers therefore test list_size(), not the pointer.
  auto package = std::make_shared<Package>();
  const WFStoreObject stored =
      WFStorager::sharedInstance().fetchObjWithKey(kWFUnknowExitPersistentKey, kWFUnknowExitPersistenceType);
  if (auto pending = stored.messageAs<Package>()) {
    *package = *pending;
  } else if (!stored.isNil()) {
    WFConstants::logError(" [UnexpectExit] the pending unexpected-exit package is unreadable; starting a new one");
  }
  debugLine("history oom count: " + std::to_string(package->list_size()));
  return package;
}

// Saves in two steps: the object itself, then the name it was stored under, which is what
// loadHistoryUnexpectedExitUploadPackage() finds through the key.
void WFUnknowExitManagerNew::persistentWFUnexpectedExit(
    const PackagePtr& package, std::function<void(const std::optional<std::string>&, bool)> complete) {
  WFStorager& store = WFStorager::sharedInstance();
  store.persistObj(WFStoreObject(static_cast<const google::protobuf::Message&>(*package)),
                   kWFUnknowExitPersistenceType, false,
                   [complete = std::move(complete)](const std::optional<std::string>& name, bool ok) {
                     // The name is written before complete runs, because complete may send the
                     // package and then delete it through this same key.
                     if (ok && name) WFStorager::sharedInstance().persistValue(*name, kWFUnknowExitPersistentKey);
                     if (complete) complete(name, ok);
                   });
}

// ---- sending --------------------------------------------------------------------

void WFUnknowExitManagerNew::uploadUnexpectedExitPackage(const PackagePtr& package, WFNetworkCompletion complete) {
  // On both early returns below, complete is not called. The stored package is untouched and is
  // picked up as history at a later launch.
  const std::string base = WFUploadOperation::requestUrlString();
  if (base.empty()) {
    platform::NSLog("[Wrenfall][Error] [UnexpectExit] WFUnknowExitManagerNew request url is nil");
    return;
  }
  std::optional<std::string> body =
      VessaSerializer::dataWithPBObject(static_cast<const google::protobuf::MessageLite*>(package.get()), 631);
  if (!body) {
    platform::NSLog("[Wrenfall][Error] [UnexpectExit] WFUnknowExitManagerNew VessaSerializer data result is nil");
    return;
  }
  // Each request gets a new aid, so sending the same package again carries a different one.
  const std::string url = base + "?aid=" + WFUtility::generateUUID();
  if (debugLog()) {
    platform::NSLog("[Wrenfall][Debug] \n=========================\nwill start request to " + url +
                    "\n=========================\n");
  }
  WFNetworkAPI::postWithURL(url, WFUploadOperation::httpHeaderFieldWithCDM(std::string("631"), nullptr),
                            std::move(*body), std::move(complete));
}

// Checks the answer and also applies what it brings, the time offset and the credentials. Both are
// applied only after every check has passed, so a refused answer changes no configuration.
bool WFUnknowExitManagerNew::verificateHttpResultWithResponseData(const std::optional<std::string>& data,
                                                                  const std::optional<WFURLResponse>& response,
                                                                  const std::optional<WFError>& error) {
  if (debugLog()) {
    platform::NSLog("[Wrenfall][Debug] --------------------->[UnexpectExit]  respose: " +
                    (response ? std::to_string(response->statusCode) : std::string("(null)")));
    platform::NSLog("[Wrenfall][Debug] --------------------->[UnexpectExit]  responseData: " +
                    (data ? std::to_string(data->size()) + " bytes" : std::string("(null)")));
  }
  if (!data || !response) return false;
  if (error) {
    platform::NSLog("[Wrenfall][Error] [UnexpectExit] WFUnknowExitManagerNew upload network error:" + error->message);
    return false;
  }
  // An answer that announces no length (chunked, or ended by closing) cannot
  // be told from one cut short: refused, and the records wait.
  if (response->statusCode != 200 || response->expectedContentLength != static_cast<int64_t>(data->size()) ||
      data->size() <= 3) {
    platform::NSLog("[Wrenfall][Error] [UnexpectExit] Response Data is invalid");
    return false;
  }
  std::optional<WFPBResponsePkg> answer = VessaSerializer::responsePkgWithData(data);
  if (!answer) {
    platform::NSLog("[Wrenfall][Error] [UnexpectExit] Response Data is not WFPBResponsePkg");
    return false;
  }
  if (std::shared_ptr<WFSDKConfig> c = config()) {
    const auto& map = answer->valuemap();
    // Only a time after 1970 sets the offset: a zero or negative one would
    // push every later report time back.
    auto it = map.find("serverTime");
    // A text that is not a number parses as 0 and is then treated like a missing entry.
    const int64_t serverTime = it == map.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
    // The offset is server time minus local time in seconds, the local clock being read in
    // milliseconds. A server time of 1700000100 against a local 1700000040000 gives 1700000100 -
    // 1700000040.0 = 60.
    if (serverTime > 0) c->setDelta(static_cast<double>(serverTime) - static_cast<double>(WFUtility::currentTs()) / 1000.0);
    // Credentials are replaced only when the answer has some and they pass the bounds check;
    // otherwise the present ones stay. The map is copied whole, since answer ends with this call.
    if (map.find("tmpSecretId") != map.end() && WFAnswerBounds::credentialsFit(map)) {
      c->setZmoConfig(std::make_shared<const std::map<std::string, std::string>>(map.begin(), map.end()));
    }
  }
  return true;
}

// Sends a package that is already on disk. isNew changes the log wording and whether the
// attachment file follows. Exceptions are caught inside the completion so that they do not reach
// the network code that calls it.
void WFUnknowExitManagerNew::sendPending(const PackagePtr& package, bool isNew) {
  uploadUnexpectedExitPackage(package, [this, isNew](std::optional<std::string> data,
                                                     std::optional<WFURLResponse> response,
                                                     std::optional<WFError> error) {
    try {
      const char* what = isNew ? "unexpectExitUploadPackage" : "history unexpectExitUploadPackage";
      // Returning here leaves the file on disk, which is what makes a later launch find it as
      // history and try again.
      if (!verificateHttpResultWithResponseData(data, response, error)) {
        WFConstants::logEvent(std::string("[UnexpectExit] ") + what + " upload failed");
        return;
      }
      // The records count as delivered here; the attachment upload that follows has no influence
      // on the deletion.
      WFStorager::sharedInstance().deleteFileWithKey(kWFUnknowExitPersistentKey, kWFUnknowExitPersistenceType, false,
                                                     nullptr);
      WFConstants::logEvent(std::string("[UnexpectExit] ") + what + " upload succcess");
      // Only for a fresh package: the id the upload needs is set by makeRecord() in this session,
      // and a history package never went through it.
      if (isNew) uploadAttchmentFileForOom();
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(" [UnexpectExit] answer handling failed: ") + e.what());
    } catch (...) {
      WFConstants::logError(" [UnexpectExit] answer handling failed");
    }
  });
}

void WFUnknowExitManagerNew::uploadAttchmentFileForOom() {
  const std::shared_ptr<WFSDKConfig> c = config();
  if (!c || !c->enableOomUploadAttachment()) {
    platform::NSLog("[Wrenfall][Info] [ZMO] zmo upload is disabled");
    return;
  }
  const std::string path = c->oomAttchmentFilePath().value_or("");
  platform::NSLog(std::string("[Wrenfall][Info] [ZMO]  zmo file path is empty?: ") +
                  (path.empty() ? "empty!" : "not empty!"));
  // Must stay outside the locked block below: the getter takes lock_ itself, and locking a
  // std::mutex twice on one thread is undefined behaviour, usually a deadlock.
  const std::string expuid = oomExpuidOfThisSession();
  if (path.empty() || expuid.empty()) return;
  AttachmentUploader uploader;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Copied under the lock and called after it is released, so an uploader may call back into the
    // manager.
    uploader = attachmentUploader_;
  }
  if (!uploader) uploader = [](auto completion, const auto& e, const auto& p, const auto& shot, int64_t t, int64_t m) {
    WFAttachmentPolicy::uploadAttchmentFile(std::move(completion), e, p, shot, t, m);
  };
  uploader([] {}, expuid, path, std::nullopt, 0, 0);
}

// ---- enabling -------------------------------------------------------------------

void WFUnknowExitManagerNew::enable() {
  // Only the first call gets through. The mark also stays set when the work below fails, so
  // nothing is tried again until the next launch.
  if (enabled_.exchange(true)) return;
  try {
    PackagePtr fresh;
    if (previousRunStillRunning()) {
      // Its flags, its evidence and its judgement stay for a later launch.
      keepsFlags_.store(0);
      WFConstants::logEvent("[UnexpectExit] the previous run (process " +
                            WFUserDefaults::standardUserDefaults().valueForKey(kWFUnknowExitRunPidKey).dump() +
                            ") is still running: not judged now, and its evidence is left to it");
    } else {
      // From here keepsRunRecords() answers without reading the process record, which the reset
      // inside checkUnexpectExit() is about to replace with this process's own.
      keepsFlags_.store(1);
      fresh = checkUnexpectExit();
    }
    // Subscribed after the judgement, since an activation event would otherwise overwrite the
    // background flag of the previous run before it is read. While another run is alive, the
    // life-cycle handlers are still called but return at once.
    registerAppLifeCycleEventNotification();
    registerMemoryEventNotification();
    if (fresh) {
      WFConstants::logEvent("[UnexpectExit] find unexpectExitUploadPackage");
      // Sending waits for the store to succeed. The lambda holds its own reference to the package,
      // which may be needed after enable() has returned.
      persistentWFUnexpectedExit(fresh, [this, fresh](const std::optional<std::string>&, bool ok) {
        if (!ok) {
          WFConstants::logEvent("[UnexpectExit] unexpectExitUploadPackage persistent failed");
          return;
        }
        WFConstants::logEvent("[UnexpectExit] unexpectExitUploadPackage persistent succcess");
        sendPending(fresh, true);
      });
      // History needs no upload of its own here, because the fresh package was built on top of it.
      return;
    }
    // Also reached while another run is still alive: packages already stored are sent even though
    // nothing is judged now.
    PackagePtr history = loadHistoryUnexpectedExitUploadPackage();
    if (history->list_size() > 0) {
      WFConstants::logEvent("[UnexpectExit] find history unexpectExitUploadPackage");
      sendPending(history, false);
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" [UnexpectExit] enable failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" [UnexpectExit] enable failed");
  }
}

std::string WFUnknowExitManagerNew::oomExpuidOfThisSession() const {
  std::lock_guard<std::mutex> lock(lock_);
  return oomExpuidOfThisSession_;
}

// Passing an empty function brings back the default uploader.
void WFUnknowExitManagerNew::setAttachmentUploaderForTesting(AttachmentUploader uploader) {
  std::lock_guard<std::mutex> lock(lock_);
  attachmentUploader_ = std::move(uploader);
}

// Lets enable() run again in the same process. Persisted flags, stored packages and an installed
// test uploader are left as they are.
void WFUnknowExitManagerNew::resetForTesting() {
  std::vector<uint64_t> tokens;
  {
    std::lock_guard<std::mutex> lock(lock_);
    tokens.swap(observers_);
    oomExpuidOfThisSession_.clear();
  }
  // Done on the swapped-out list after lock_ is released, so the notification center is not called
  // with the lock held.
  for (uint64_t t : tokens) platform::NotificationCenter::defaultCenter().removeObserver(t);
  enabled_.store(false);
  keepsFlags_.store(-1);
}
