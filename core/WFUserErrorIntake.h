// WFUserErrorIntake: where every error the game reports enters the SDK (the
// manager's reportCustomizedException). On the caller's thread it decides,
// cheaply and without touching the disk or waiting on a queue, whether the
// report is admitted: the report switch, the drop filters (text and pattern),
// the disabled categories, sampling, the supported categories and the limit
// of reports waiting. Admitted reports are finished one at a time on the
// serial user-error queue: the all-thread snapshot is symbolicated, repeats
// of a stack and reason already seen this run are only counted in the merge
// table, and the rest become a WFCrashUserException for the user-exception
// handler.
//
//   WFUserErrorReport r;
//   r.category = kWFExceptionCategoryLua;
//   r.name = "LuaError";
//   r.reason = "attempt to index a nil value";
//   r.callStack = std::vector<std::string>{"main.lua:12 in update"};
//   WFUserErrorIntake::shared().reportCustomizedException(std::move(r));
//
// The shared intake is the manager's: its queue and configuration, the
// process-wide settings of WFUserErrorSettings, the merge folder under the
// data folder. Other instances (tests, benchmarks) take their own from an
// Environment. Admission may run on any number of threads at once; the
// pending count is atomic; everything after admission runs on the queue.
// Never throws; nothing here is for signal handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/WFBoundedRegex.h"
#include "core/WFUserErrorMergeTable.h"
#include "foundation/WFSDKConfig.h"
#include "platform/dispatch.h"
#include "wrenfall/platform/value.h"
#include "report/schema/WFPBVessaPkg.h"

class WFCrashReportModel;
class WFCrashUserException;

// The arguments of one report, in the order of the manager's operation.
struct WFUserErrorReport {
  uint64_t category = 0;
  std::optional<std::string> name;
  std::optional<std::string> reason;
  std::optional<std::vector<std::string>> callStack;
  // A dictionary; null when none was given.
  WFValue extraInfo;
  std::optional<std::string> extraInfoJSONString;
  bool isInfoJSONString = false;
  bool terminateApp = false;
  // 1 asks for a snapshot of all threads.
  int32_t dumpDataType = 0;
  // Bits 0x10 and 0x20 also ask for the snapshot.
  uint32_t option = 0;
  bool useReportOption = false;
  std::optional<std::string> attachmentPath;
  std::optional<std::vector<WFPBAppInfo>> libImages;
  std::optional<std::string> threadState;
};

class WFUserErrorIntake {
 public:
  // What an intake works with. Every member may be left empty.
  struct Environment {
    // The serial user-error queue; null (or no function) before the start.
    std::function<platform::DispatchQueuePtr()> queue;
    // The configuration; null reads as no filters and no custom types.
    std::function<std::shared_ptr<WFSDKConfig>()> config;
    // 32-bit random numbers for sampling; empty: a per-thread generator.
    std::function<uint32_t()> random;
    // The merge folder; empty: the folder in the data folder.
    std::function<std::string()> mergeRootDir;
    // Ends the process after a report that asks for it; empty: exit(0) on
    // the main queue 3 s later.
    std::function<void()> terminate;
  };

  // Why admission ended as it did (the operation tells the caller nothing;
  // tests and benchmarks look).
  enum class Admission {
    Admitted,
    SwitchOff,
    Filtered,
    CategoryDisabled,
    SampledOut,
    CustomAppIdHandedOn,
    CustomAppIdRefused,
    Unsupported,
    PendingLimit,
    NoQueue,
  };

  // The manager's intake, created on first use and never destroyed.
  static WFUserErrorIntake& shared();

  explicit WFUserErrorIntake(Environment environment);
  // Stops this intake's flush thread (the shared one is never destroyed).
  ~WFUserErrorIntake();
  WFUserErrorIntake(const WFUserErrorIntake&) = delete;
  WFUserErrorIntake& operator=(const WFUserErrorIntake&) = delete;

  // Admission on the caller's thread, then the queued work.
  Admission reportCustomizedException(WFUserErrorReport report);

  // The merge decision: never for jank (140) or stuck (14) reports, for the
  // categories and names the strategy excludes; otherwise the merge switch.
  bool shouldMerge(int64_t category, const std::optional<std::string>& name) const;
  // The merge folder, created when missing (a failure is logged and the path
  // still returned); "" when none can be determined.
  std::string userErrorMergeRootDir();

  // The strategy's once-per-process user-error settings were just taken:
  // the pattern filter is compiled, with merging on the counts of earlier
  // runs are sent, and a flush period starts the flush thread (once).
  void userErrorSettingsTaken();
  // One round of the flush thread: queues a table write when one is due.
  void cheakUserErrorMergeDicUpdateOnce();
  // The flush thread's body: rounds for the life of the intake.
  void cheakUserErrorMergeDicUpdate();

  int32_t pendingCount() const { return pendingCount_.load(); }
  const WFUserErrorMergeTable& mergeTable() const { return mergeTable_; }

  // The extra information of a JSON object text: texts as they are, other
  // values as their description, at most 500 entries (key order). nullopt
  // for a text that does not parse or is no object; both are logged with the
  // prefixes given.
  static std::optional<WFValue> extraInfoFromJSONString(const std::string& text, const std::string& errorPrefix,
                                                        const std::string& exceptionPrefix);
  // MD5 of the text as 32 lower-case hexadecimal digits; "" on failure.
  static std::string md5Hex(const std::string& text);

 private:
  struct Job;
  struct CompiledFilter;

  // A refusal line that a flood of reports would repeat thousands of times
  // a second on the game's threads: printed at most once a second, with the
  // number of lines left out since.
  class ThrottledLine {
   public:
    void print(const std::string& text);

   private:
    std::atomic<int64_t> lastMs_{INT64_MIN};
    std::atomic<uint64_t> suppressed_{0};
  };

  Admission admit(WFUserErrorReport& report, const std::shared_ptr<WFSDKConfig>& config);
  bool filteredOut(const WFUserErrorReport& report, const std::shared_ptr<WFSDKConfig>& config);
  std::shared_ptr<const WFBoundedRegex> compiledFilter(const std::string& pattern);
  uint32_t nextRandom();
  Admission reportCustomAppId(WFUserErrorReport& report);
  void process(const std::shared_ptr<Job>& job);
  void finishOne();
  // Whether a table write is due at that time (ms since 1970).
  bool writeDue(uint64_t timeMs) const;
  void startFlushThreadOnce(uint64_t periodSeconds);

  Environment env_;
  std::atomic<int32_t> pendingCount_{0};
  ThrottledLine limitLine_;
  ThrottledLine noQueueLine_;
  ThrottledLine mergedLine_;
  WFUserErrorMergeTable mergeTable_;

  std::mutex filterMutex_;
  std::shared_ptr<const CompiledFilter> filter_;

  std::mutex rootDirMutex_;
  std::string rootDir_;

  std::mutex flushMutex_;
  std::condition_variable flushWake_;
  bool flushStop_ = false;
  std::thread flushThread_;
  uint64_t flushPeriodSeconds_ = 0;
};
