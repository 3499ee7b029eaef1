/*
 * Takes user error reports on the caller's thread, decides there whether each is admitted, and
 * does the costly rest on the user-error queue. Admission runs through the switch, filters,
 * category, sampling and queue limit; an admitted report becomes a Job that process()
 * symbolicates, merges by MD5 of its stack and reason, and passes to WFCrashUserExceptionHandler.
 * pendingCount_ ties the two halves: admit() raises it and process() lowers it once per job.
 * mergeTable_ counts repeats and is written to disk both from process() and from a flush thread,
 * which userErrorSettingsTaken() starts once the strategy is known.
 */
#include "core/WFUserErrorIntake.h"


#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/WFUserErrorSettings.h"
#include "core/WFWrenfallManager.h"
#include "crash/WFBinImageAppInfo.h"
#include "crash/WFCrashReportModel.h"
#include "crash/WFCrashReporter.h"
#include "crash/WFCrashUserException.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFServices.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/crypto_library.h"
#include "platform/paths.h"

namespace {

constexpr size_t kMaxExtraInfoKeys = 500;
// Sampling works in ten-thousandths: a dropThreshold of 2500 drops the remainders 0 to 2499, about
// one report in four.
constexpr uint64_t kThresholdBase = 10000;
// Used only for terminateApp when the environment supplies no terminate function.
constexpr double kTerminateDelaySeconds = 3.0;

bool debugOn() { return WFConstants::isDebugLogEnabled(); }
// The caller builds the text even when debug logging is off; to spare that cost, test debugOn()
// first, as the sampling step does.
void debugLine(const std::string& text) {
  if (debugOn()) platform::NSLog("[Wrenfall][Debug] " + text);
}
void errorLine(const std::string& text) { platform::NSLog("[Wrenfall][Error] " + text); }

bool isJankOrStuck(uint64_t category) {
  return category == static_cast<uint64_t>(kWFExceptionCategoryReportJank) ||
         category == static_cast<uint64_t>(kWFExceptionCategoryReportStuck);
}

// The casts matter: tolower is undefined for negative values, which a plain char can hold for the
// bytes of non-ASCII text.
bool asciiCaseEqual(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Case-insensitive substring test (letters fold in ASCII).
bool containsIgnoringCase(const std::string& text, const std::string& key) {
  // An empty key would match every non-empty text, so the caller must drop empty keys beforehand,
  // as filteredOut does.
  return std::search(text.begin(), text.end(), key.begin(), key.end(), asciiCaseEqual) != text.end();
}

// With no set configured, no category is disabled.
bool categoryDisabled(uint64_t category) {
  std::optional<std::set<int64_t>> set = WFGlobalVar::sharedManager().userErrorReportCategoryDisableSet();
  return set && set->count(static_cast<int64_t>(category)) != 0;
}

// Thread title of a snapshot thread: "%d %@(%lu)" or, without an id, "%d %@".
std::string threadTitle(const WFThreadInfo& thread) {
  std::string title = std::to_string(thread.index()) + " " + thread.name();
  // Index 3, name "GC" and id 771 give "3 GC(771)". The titles serve as map keys in process(),
  // where two equal ones would leave a single stack.
  if (thread.threadId() != 0) title += "(" + std::to_string(thread.threadId()) + ")";
  return title;
}

}  // namespace

// One admitted report on its way through the queue.
struct WFUserErrorIntake::Job {
  WFUserErrorReport report;
  // Asked on the caller's thread, collected on the queue.
  std::shared_ptr<WFLiveThreadSnapshot> snapshot;
  // Kept apart from the pointer because a capture that throws leaves snapshot null although it was
  // asked for; process() needs both before it collects.
  bool snapshotAsked = false;
  // Wall-clock milliseconds taken on the caller's thread, so that merging goes by when the error
  // was reported, not by how long it waited in the queue.
  uint64_t admissionMs = 0;
};

// The pattern filter as compiled from the configuration's text: compiled
// once per text; a pattern that does not compile is kept as null, so that
// it is reported once and then ignored.
struct WFUserErrorIntake::CompiledFilter {
  std::string pattern;
  // Null stands for a pattern that failed to compile; it is cached like a good one, so later
  // reports don't try it again.
  std::shared_ptr<const WFBoundedRegex> regex;
};

WFUserErrorIntake& WFUserErrorIntake::shared() {
  // The instance is allocated once and never deleted. Queued blocks and the flush thread hold a
  // plain this, which therefore stays valid while the process exits.
  static WFUserErrorIntake* intake = [] {
    Environment env;
    env.queue = [] { return WFWrenfallManager::sharedManager().userErrorQueue(); };
    env.config = [] { return WFWrenfallManager::sharedManager().config(); };
    return new WFUserErrorIntake(std::move(env));
  }();
  return *intake;
}

WFUserErrorIntake::WFUserErrorIntake(Environment environment) : env_(std::move(environment)) {}

// The stop flag is set under flushMutex_ so that the flush thread cannot miss it between testing
// the flag and going to sleep. The join must come after the lock is released, since the thread
// needs the same mutex to leave its loop.
WFUserErrorIntake::~WFUserErrorIntake() {
  {
    std::lock_guard<std::mutex> lock(flushMutex_);
    flushStop_ = true;
  }
  flushWake_.notify_all();
  if (flushThread_.joinable()) flushThread_.join();
}

// ---- admission --------------------------------------------------------------

void WFUserErrorIntake::ThrottledLine::print(const std::string& text) {
  const auto nowMs = static_cast<int64_t>(platform::monotonicSeconds() * 1000.0);
  int64_t last = lastMs_.load(std::memory_order_relaxed);
  // INT64_MIN is tested first because subtracting it from nowMs would overflow. The exchange lets
  // one thread win when several arrive together; the losers are counted as suppressed. With calls
  // at 5000, 5200, 5400 and 6100 ms after a long silence, the first and last print, and the last
  // adds that 2 were left out.
  if ((last != INT64_MIN && nowMs - last < 1000) || !lastMs_.compare_exchange_strong(last, nowMs)) {
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t left = suppressed_.exchange(0, std::memory_order_relaxed);
  errorLine(text);
  if (left != 0) errorLine("(" + std::to_string(left) + " more lines like it left out since the last one)");
}

uint32_t WFUserErrorIntake::nextRandom() {
  // A generator supplied by the environment replaces the built-in one, which makes the sampling
  // decision repeatable.
  if (env_.random) return env_.random();
  // One generator per thread: no lock and no system call per report.
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

// Returns the regex for the pattern, or null if it is unusable. The lock covers just the copying
// of a shared pointer, so a thread still searching with an older filter keeps it alive after
// filter_ is replaced.
std::shared_ptr<const WFBoundedRegex> WFUserErrorIntake::compiledFilter(const std::string& pattern) {
  std::shared_ptr<const CompiledFilter> current;
  {
    std::lock_guard<std::mutex> lock(filterMutex_);
    current = filter_;
  }
  if (current && current->pattern == pattern) return current->regex;
  // A new pattern text (in practice once per process, the filters being
  // fixed by the first strategy): compile it outside the lock.
  auto compiled = std::make_shared<CompiledFilter>();
  compiled->pattern = pattern;
  std::string error;
  compiled->regex = WFBoundedRegex::compile(pattern, &error);
  bool installed = false;
  {
    std::lock_guard<std::mutex> lock(filterMutex_);
    // Checked again because another thread may have compiled the same pattern meanwhile. The first
    // to install wins; the other takes the installed filter and stays silent, so a bad pattern is
    // logged by the installer alone.
    if (!filter_ || filter_->pattern != pattern) {
      filter_ = compiled;
      installed = true;
    } else {
      compiled = std::const_pointer_cast<CompiledFilter>(filter_);
    }
  }
  if (installed && !compiled->regex) {
    WFConstants::logError(" IOS_KEY_CRASH_REGULAR_FILTER is not a usable regular expression, ignored: " + pattern +
                          " (" + error + ")");
  }
  return compiled->regex;
}

// True means the report is to be dropped. A plain key takes precedence: once it is set the pattern
// is not tried, even when the key matches nothing. Empty texts count as unset, and without a
// config nothing is filtered. The reason is searched first, then the stack line by line, so a
// match cannot span two lines.
bool WFUserErrorIntake::filteredOut(const WFUserErrorReport& report, const std::shared_ptr<WFSDKConfig>& config) {
  if (!config) return false;
  std::optional<std::string> plain = config->userErrorReportFilterKey();
  if (plain && plain->empty()) plain.reset();
  std::optional<std::string> pattern;
  if (!plain) {
    pattern = config->userErrorReportFilterRegularKey();
    if (pattern && pattern->empty()) pattern.reset();
  }
  if (!plain && !pattern) return false;

  if (plain) {
    if (report.reason && containsIgnoringCase(*report.reason, *plain)) {
      debugLine("aReason " + *report.reason + " contains key: " + *plain);
      return true;
    }
    if (report.callStack) {
      for (const std::string& line : *report.callStack) {
        if (containsIgnoringCase(line, *plain)) {
          debugLine("stack " + line + " contains key: " + *plain);
          return true;
        }
      }
    }
    return false;
  }

  std::shared_ptr<const WFBoundedRegex> regex = compiledFilter(*pattern);
  if (!regex) return false;
  if (report.reason && regex->search(*report.reason)) {
    debugLine("aReason " + *report.reason + " contains regular key: " + *pattern);
    return true;
  }
  if (report.callStack) {
    for (const std::string& line : *report.callStack) {
      if (regex->search(line)) {
        debugLine("stack " + line + " contains regular key: " + *pattern);
        return true;
      }
    }
  }
  return false;
}

// The entry point lets no exception reach the caller: whatever admit() throws is logged and
// answered with NoQueue. The report is taken by value so that admit() can move its contents into
// the job.
WFUserErrorIntake::Admission WFUserErrorIntake::reportCustomizedException(WFUserErrorReport report) {
  try {
    const std::shared_ptr<WFSDKConfig> config = env_.config ? env_.config() : nullptr;
    return admit(report, config);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" reportCustomizedException failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" reportCustomizedException failed");
  }
  return Admission::NoQueue;
}

// The first check that refuses decides the result, so the order is part of the behaviour: a report
// that both matches a filter and has a disabled category comes back as Filtered. Past the queue
// limit, a failure must give the taken place back.
WFUserErrorIntake::Admission WFUserErrorIntake::admit(WFUserErrorReport& report,
                                                      const std::shared_ptr<WFSDKConfig>& config) {
  WFUserErrorSettings& settings = WFUserErrorSettings::shared();
  const uint64_t category = report.category;

  if (!settings.reportEnable()) {
    debugLine("IOS_KEY_USER_ERROR_REPORT_ENABLE is disable");
    return Admission::SwitchOff;
  }
  if (filteredOut(report, config)) return Admission::Filtered;
  if (categoryDisabled(category)) {
    debugLine("user error category " + std::to_string(category) + " is disable");
    return Admission::CategoryDisabled;
  }
  const uint32_t r = nextRandom();
  // Jank and stuck reports are exempt from sampling alone; the switch, the filters and the
  // disabled categories still apply to them.
  if (r % kThresholdBase < settings.dropThreshold() && !isJankOrStuck(category)) {
    if (debugOn()) {
      platform::NSLog("[Wrenfall][Debug] target userErrorReportGray (" + std::to_string(r % kThresholdBase) + ", " +
                      std::to_string(r) + ")\xEF\xBC\x8C this user errror will lose! ");
    }
    return Admission::SampledOut;
  }
  // This category leaves before the supported-category test and the pending count, so the queue
  // limit does not hold it back.
  if (category == static_cast<uint64_t>(kWFExceptionCategoryCustomAppid)) return reportCustomAppId(report);
  if (!WFCrashUserException::isSupportedCategory(category)) {
    debugLine("Unsupported exception category " + std::to_string(category) +
              ", please set the valide category(Cocoa=3,CSharp=4,JS=5,Lua=6) to report exception");
    return Admission::Unsupported;
  }

  // The place in the queue is taken before the snapshot (which signals every
  // other thread), so that a full queue costs the game nothing. At
  // most limit + 1 reports wait: the count is raised only while it is not
  // above the limit.
  const int64_t limit = settings.maxWaitNum();
  int32_t pending = pendingCount_.load();
  do {
    if (static_cast<int64_t>(pending) > limit) {
      limitLine_.print("com.wrenfall.usererror.preoper queue size has reached limit (" + std::to_string(limit) + ")");
      return Admission::PendingLimit;
    }
  } while (!pendingCount_.compare_exchange_weak(pending, pending + 1));

  platform::DispatchQueuePtr queue = env_.queue ? env_.queue() : nullptr;
  if (!queue) {
    // The place was taken before the queue was looked up, so it is given back here; otherwise the
    // count would creep up to the limit and block later reports.
    pendingCount_.fetch_sub(1);
    noQueueLine_.print("com.wrenfall.usererror.preoper queue is nil, will return");
    return Admission::NoQueue;
  }

  auto job = std::make_shared<Job>();
  // Either dumpDataType 1 or one of the option bits 0x10 and 0x20 asks for the stacks of all
  // threads.
  job->snapshotAsked = report.dumpDataType == 1 || (report.option & 0x30u) != 0;
  if (job->snapshotAsked) {
    try {
      job->snapshot = WFCrashReporter::sharedReporter().beginAllThreadCallStackCapture();
    } catch (...) {
      // A failed capture costs only the thread stacks; the report itself still goes on.
      job->snapshot = nullptr;
    }
  }
  job->admissionMs = static_cast<uint64_t>(WFUtility::currentTs());
  // Moving empties the caller's report, so dumpDataType and option have to be read above this
  // line.
  job->report = std::move(report);
  try {
    queue->async([this, job] { process(job); });
  } catch (...) {
    // No block will run to lower the count, so it is lowered here before the exception goes on to
    // reportCustomizedException.
    pendingCount_.fetch_sub(1);
    throw;
  }
  return Admission::Admitted;
}

// Builds the exception directly and hands it to the handler without a Job, merging or snapshot. A
// missing or empty name is refused. The JSON text is parsed on a global queue; without one, the
// handler is called on the caller's thread.
WFUserErrorIntake::Admission WFUserErrorIntake::reportCustomAppId(WFUserErrorReport& report) {
  if (!report.name || report.name->empty()) {
    WFConstants::logError(" reportCustomizedException name mustn't be nil or empty, value:" +
                          report.name.value_or("(null)"));
    return Admission::CustomAppIdRefused;
  }
  auto exception = WFCrashUserException::exceptionWithCategory(report.category, report.name);
  // An empty stack is set first, so that a report without one still carries an empty list rather
  // than whatever the exception started with.
  exception->setUserCallStack(std::vector<std::string>{});
  if (report.reason) exception->setReason(report.reason);
  if (report.callStack) exception->setUserCallStack(report.callStack);
  const std::optional<std::string> attachment = report.attachmentPath;

  if (report.isInfoJSONString && report.extraInfoJSONString) {
    // The text is moved into shared storage, so copying the block copies a pointer and not a
    // possibly long string. The block captures no this and does not depend on the intake's
    // lifetime.
    auto json = std::make_shared<std::string>(std::move(*report.extraInfoJSONString));
    platform::DispatchQueue::global(platform::QueuePriority::Default)->async([exception, json, attachment] {
      try {
        // Text that does not parse to an object leaves the extra info unset, and the report is
        // sent all the same.
        if (std::optional<WFValue> extra = extraInfoFromJSONString(
                *json, " (category = ) parse reportCustomizedException info json string error: ",
                " (category = 1000) parse reportCustomizedException info json string exception: ")) {
          exception->setExtraInfo(std::move(*extra));
        }
        WFCrashUserExceptionHandler::sharedHandler().reportUserException(exception, std::nullopt, attachment);
      } catch (...) {
      }
    });
    return Admission::CustomAppIdHandedOn;
  }
  if (!report.extraInfo.is_null()) exception->setExtraInfo(std::move(report.extraInfo));
  WFCrashUserExceptionHandler::sharedHandler().reportUserException(exception, std::nullopt, attachment);
  return Admission::CustomAppIdHandedOn;
}

// ---- work on the user-error queue -------------------------------------------

void WFUserErrorIntake::finishOne() { pendingCount_.fetch_sub(1); }

// Runs on the user-error queue, once per admitted job. The early returns inside the try call
// finishOne() themselves, while normal completion and caught exceptions reach the call at the end,
// so each path lowers pendingCount_ exactly once.
void WFUserErrorIntake::process(const std::shared_ptr<Job>& job) {
  try {
    WFUserErrorReport& report = job->report;
    const uint64_t category = report.category;

    std::shared_ptr<WFCrashReportModel> symbolicated;
    if (job->snapshotAsked && job->snapshot) {
      WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
      // Finishing collects what the caller's thread began, and symbolication works on that result.
      // The snapshot is released straight afterwards instead of living as long as the job.
      symbolicated = reporter.symbolicateAllThreadCallStackReport(reporter.finishAllThreadCallStackCapture(job->snapshot));
      job->snapshot.reset();
    }

    std::shared_ptr<WFCrashUserException> exception;
    std::optional<std::string> mergeFileName;
    const bool hasLines = report.callStack && !report.callStack->empty();
    // Only a report with stack lines can merge. If the folder or the digest cannot be had, digest
    // stays empty and the report is sent as an ordinary one.
    if (hasLines && shouldMerge(static_cast<int64_t>(category), report.name)) {
      const std::string folder = userErrorMergeRootDir();
      std::string digest;
      if (folder.empty()) {
        errorLine("Create UserErrorMerge directory failed, Will go normal user error report!");
      } else {
        std::string input;
        for (size_t i = 0; i < report.callStack->size(); ++i) {
          // Lines are joined by single spaces, so {"a", "b"} with reason "c" hashes "a bc".
          // Changing the separator would change the digest of every stack with more than one line.
          if (i) input += ' ';
          input += (*report.callStack)[i];
        }
        // The reason follows the last line directly: "a b" + "c" and "a" +
        // " bc" are the same input, as the server expects.
        if (report.reason) input += *report.reason;
        if (!input.empty()) {
          digest = md5Hex(input);
          if (digest.empty()) errorLine("Create UserErrorMerge Hash failed, Will go normal user error report!");
        }
      }
      if (!digest.empty()) {
        mergeTable_.fixInfoPathOnce(folder, job->admissionMs);
        const bool repeat = mergeTable_.countRepeat(digest, job->admissionMs);
        if (!repeat) {
          const int64_t limit = WFUserErrorSettings::shared().stackHashMapSize();
          // The limit is tested before adding and equality still passes: with a limit of 100, a
          // new digest is taken at size 100 and refused at 101. Repeats skip this test, so known
          // errors go on being counted when the table is full.
          if (static_cast<int64_t>(mergeTable_.size()) > limit) {
            errorLine("Merge user error category more than " + std::to_string(limit) + ", will return");
            finishOne();
            return;
          }
          // Only the first occurrence gets a merge file name and its own id; the name stays unset
          // for unmerged reports and travels with the exception to the handler.
          mergeFileName = mergeTable_.addFirst(digest, job->admissionMs);
          exception = WFCrashUserException::exceptionWithCategory(category, report.name);
          exception->setExpuid(WFUtility::generateUUID());
        }
        // Must stay ahead of the return for repeats, so that their raised counts can reach the
        // disk too. Being due is judged by the admission time, while the write is stamped with the
        // current time.
        if (writeDue(job->admissionMs) && mergeTable_.changed()) {
          if (!mergeTable_.writeInfoFile(static_cast<uint64_t>(WFUtility::currentTs()))) {
            errorLine("Write UserErrorMerge failed (1)");
          }
        }
        if (repeat) {
          mergedLine_.print("[Merge]Error merged");
          finishOne();
          return;
        }
      }
    }
    // The exception already exists if this is the first report of a merged error; creating it anew
    // would lose the id set above.
    if (!exception) exception = WFCrashUserException::exceptionWithCategory(category, report.name);

    exception->setUserCallStack(hasLines ? *report.callStack : std::vector<std::string>{});
    if (symbolicated) {
      const std::vector<std::shared_ptr<WFThreadInfo>> threads = symbolicated->threads();
      if (!threads.empty()) {
        std::map<std::string, std::string> stacks;
        for (const auto& thread : threads) {
          if (!thread) continue;
          std::string text;
          const std::vector<std::string> lines = thread->callStack();
          for (size_t i = 0; i < lines.size(); ++i) {
            if (i) text += '\n';
            text += lines[i];
          }
          stacks[threadTitle(*thread)] = std::move(text);
        }
        exception->setAllStacks(std::move(stacks));
      }
      const std::vector<WFBinImage> images = symbolicated->images();
      if (!images.empty()) {
        std::vector<WFPBAppInfo> infos;
        infos.reserve(images.size());
        for (const WFBinImage& image : images) {
          infos.push_back(WFAppInfoForImage(image, WFAppInfoBaseFormat::Hex, WFAppInfoSystemFlag::Omitted));
        }
        exception->setLibInfosArray(std::move(infos));
      }
    }
    if (report.reason) exception->setReason(report.reason);
    // Ready-made extra info wins here, and the JSON text is parsed only when there is none. The
    // custom app id path asks for the JSON text first.
    if (!report.extraInfo.is_null()) {
      exception->setExtraInfo(std::move(report.extraInfo));
    } else if (report.isInfoJSONString && report.extraInfoJSONString) {
      const std::string c = std::to_string(category);
      if (std::optional<WFValue> extra = extraInfoFromJSONString(
              *report.extraInfoJSONString,
              " (category = " + c + ")parse reportCustomizedException info json string error: ",
              " (category = " + c + ")parse reportCustomizedException info json string exception: ")) {
        exception->setExtraInfo(std::move(*extra));
      }
    }
    // Set after the images from the snapshot, so that a list supplied with the report is the last
    // one given to the exception.
    if (report.libImages) exception->setLibInfosArray(std::move(report.libImages));
    exception->setReportOption(report.option);
    exception->setUseReportOption(report.useReportOption);
    if (report.threadState) exception->setThreadState(std::move(report.threadState));

    WFCrashUserExceptionHandler::sharedHandler().reportUserException(exception, mergeFileName, report.attachmentPath);

    // Comes after the handler call, so the report is handed over before the end of the process is
    // arranged. The default exit is delayed on the main queue and does not block this one.
    if (report.terminateApp) {
      if (env_.terminate) {
        env_.terminate();
      } else {
        platform::DispatchQueue::main()->after(kTerminateDelaySeconds, [] { std::exit(0); });
      }
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" user error processing failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" user error processing failed");
  }
  finishOne();
}

// ---- merging ----------------------------------------------------------------

bool WFUserErrorIntake::shouldMerge(int64_t category, const std::optional<std::string>& name) const {
  if (category == kWFExceptionCategoryReportJank || category == kWFExceptionCategoryReportStuck) return false;
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  if (std::optional<std::set<int64_t>> types = global.noMergingErrorTypes(); types && types->count(category)) {
    return false;
  }
  if (name && !name->empty()) {
    if (std::optional<std::vector<std::string>> names = global.noMergingErrorNames()) {
      for (const std::string& excluded : *names) {
        // Empty entries are skipped because find("") succeeds at position 0 and would exclude
        // every named error.
        if (!excluded.empty() && name->find(excluded) != std::string::npos) return false;
      }
    }
  }
  return WFUserErrorSettings::shared().mergeEnable();
}

std::string WFUserErrorIntake::userErrorMergeRootDir() {
  std::lock_guard<std::mutex> lock(rootDirMutex_);
  if (!rootDir_.empty()) return rootDir_;
  const std::string path =
      WFUserErrorMergeDirCreated(env_.mergeRootDir ? env_.mergeRootDir() : WFUserErrorMergeDefaultRootDir());
  // Only a successful path is remembered, so a failed creation is tried again with the next
  // report. The lock is held throughout, which keeps two threads from creating the directory at
  // once.
  if (path.empty()) return path;
  rootDir_ = path;
  return rootDir_;
}

bool WFUserErrorIntake::writeDue(uint64_t timeMs) const {
  const uint64_t interval = WFUserErrorSettings::shared().hashFlushInterval();
  if (interval == 0) return true;
  // Reports admitted before the last write are finished after it: their
  // time is earlier than the write's, which counts as no time passed (an
  // unsigned difference would wrap and write the table for every repeat of
  // a burst, the very case the interval is for).
  const uint64_t last = mergeTable_.lastWrite();
  // The interval must be exceeded, not just reached: with a last write at 10000 and an interval of
  // 5000, 15000 is not due and 15001 is. A time of 9000 is not due either.
  return timeMs > last && timeMs - last > interval;
}

// The cheap tests run on the calling thread and the write on the user-error queue, in turn with
// process(). Until process() has fixed the info path there is nowhere to write, so the round ends
// without queuing anything.
void WFUserErrorIntake::cheakUserErrorMergeDicUpdateOnce() {
  if (!writeDue(static_cast<uint64_t>(WFUtility::currentTs()))) return;
  platform::DispatchQueuePtr queue = env_.queue ? env_.queue() : nullptr;
  if (!queue || !mergeTable_.hasInfoPath() || !mergeTable_.changed()) return;
  queue->async([this] {
    // Checked again here: an earlier queued write may have done it.
    if (!mergeTable_.changed()) return;
    if (!mergeTable_.writeInfoFile(static_cast<uint64_t>(WFUtility::currentTs()))) {
      errorLine("Write UserErrorMerge failed (2)");
    }
  });
}

void WFUserErrorIntake::cheakUserErrorMergeDicUpdate() {
  std::unique_lock<std::mutex> lock(flushMutex_);
  // Called directly (not through the start of the thread) it still sleeps
  // between rounds: the strategy's period, else one second.
  const uint64_t period = std::max<uint64_t>(
      1, flushPeriodSeconds_ != 0 ? flushPeriodSeconds_ : WFUserErrorSettings::shared().mapFlushInterval());
  while (!flushStop_) {
    // The lock is dropped during the round so that the destructor can set flushStop_ without
    // waiting for it. Exceptions are swallowed because one that left the thread function would end
    // the process.
    lock.unlock();
    try {
      cheakUserErrorMergeDicUpdateOnce();
    } catch (...) {
    }
    lock.lock();
    // The predicate ends the wait early when stopping and ignores spurious wake-ups; otherwise the
    // next round starts after the period.
    flushWake_.wait_for(lock, std::chrono::seconds(period), [this] { return flushStop_; });
  }
}

void WFUserErrorIntake::startFlushThreadOnce(uint64_t periodSeconds) {
  std::lock_guard<std::mutex> lock(flushMutex_);
  // A running thread keeps the period it was started with, so later calls change nothing. After
  // the destructor has begun, no new thread is started.
  if (flushThread_.joinable() || flushStop_) return;
  flushPeriodSeconds_ = periodSeconds;
  try {
    // The new thread first waits for flushMutex_, held here until return, so it sees
    // flushPeriodSeconds_ already set.
    flushThread_ = std::thread([this] { cheakUserErrorMergeDicUpdate(); });
  } catch (...) {
    errorLine("could not start the user error merge flush thread");
  }
}

void WFUserErrorIntake::userErrorSettingsTaken() {
  try {
    // The strategy has just set the drop filters: the pattern is compiled
    // now (and a bad one reported now), not on a game thread's first report.
    if (std::shared_ptr<WFSDKConfig> config = env_.config ? env_.config() : nullptr) {
      std::optional<std::string> pattern = config->userErrorReportFilterRegularKey();
      if (pattern && !pattern->empty()) compiledFilter(*pattern);
    }
    WFUserErrorSettings& settings = WFUserErrorSettings::shared();
    if (settings.mergeEnable()) {
      // The reporter is looked up by name; when none is found, this step is skipped.
      if (auto reporter = WFServiceNamed<WFUserErrorMergeReporting>("WFReprotQueueManager")) {
        reporter->reportErrorMerge();
      }
    }
    // An interval of 0 means no flush thread, leaving the table's writes to process().
    if (settings.mapFlushInterval() > 0 && settings.mergeEnable()) startFlushThreadOnce(settings.mapFlushInterval());
  } catch (...) {
  }
}

// ---- helpers ----------------------------------------------------------------

std::optional<WFValue> WFUserErrorIntake::extraInfoFromJSONString(const std::string& text,
                                                                  const std::string& errorPrefix,
                                                                  const std::string& exceptionPrefix) {
  WFValue parsed;
  try {
    parsed = WFValue::parse(text);
  } catch (const WFValue::parse_error& e) {
    // A syntax error is caught separately so that it is logged with the error prefix; other
    // exceptions get the exception prefix.
    WFConstants::logError(errorPrefix + e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    WFConstants::logError(exceptionPrefix + e.what());
    return std::nullopt;
  }
  // Valid JSON that is not an object, such as [1, 2], is turned down without a log line.
  if (!parsed.is_object()) return std::nullopt;
  try {
    WFValue extra = WFValue::object();
    size_t count = 0;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
      // Tested before adding, so an object with exactly 500 keys passes without a message and the
      // 501st key triggers it.
      if (count == kMaxExtraInfoKeys) {
        WFConstants::logError(" Extra info key count over limit!(500) Will upload only 500 keys.");
        break;
      }
      // Values end up as texts: strings are taken as they are, and numbers, arrays or nested
      // objects through their description.
      extra[it.key()] = it->is_string() ? it->get<std::string>() : WFUtility::descriptionOfValue(*it);
      ++count;
    }
    return extra;
  } catch (const std::exception& e) {
    WFConstants::logError(exceptionPrefix + e.what());
    return std::nullopt;
  }
}

std::string WFUserErrorIntake::md5Hex(const std::string& text) {
  const std::optional<std::string> raw = platform::cryptoDigest(platform::Digest::MD5, text);
  if (!raw) return std::string();
  // Read as unsigned, since a negative char would give an index outside kHex. The byte 0xA7
  // becomes "a7", so the 16 bytes of an MD5 give 32 digits. An empty result tells process() that
  // there is no digest.
  const auto* digest = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t length = raw->size();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}
