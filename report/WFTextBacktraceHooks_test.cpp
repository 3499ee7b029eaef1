// The report pipeline removes this run's plain-text backtrace file once the
// full report that covers it is stored: the crash report of a crashed run,
// or a stuck record. Another record stored while the run crashes does not
// cover the crash. Each case opens the file, and a process opens it once,
// so every case runs in a fresh process of its own (a death test re-run of
// this program) and says by its exit code whether the file is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crash/WFTextBacktraceWriter.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "report/WFExceptionOperation.h"
#include "report/WFOperationManager.h"
#include "report/WFUserErrorPersistentOperation.h"

namespace {

const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

enum class Stored {
  kThisRunsCrashReport,  // the report the crash routine built
  kOtherCrashPathRecord,  // a record on the crash report's path, e.g. an error the game reports
  kUserErrorRecord,
};

struct Case {
  const char* name;
  bool dumpOn;
  bool crashed;
  Stored stored;
  const char* type;
  bool removed;
};

// Opens this run's file, stores one report as the case says, and ends the
// process: 0 when the file is gone, 1 when it stayed, 2 when it never opened.
[[noreturn]] void storeReportAndExit(const Case& c) {
  auto& store = WFStorager::sharedInstance();
  store.saveValue(std::string("app-hooks-test"), WFTemporaryValueAppId);
  // Nobody listens there: the report is stored, its upload fails.
  store.saveValue(std::string("http://127.0.0.1:1"), WFCrashRequestURL);
  wf_testing::ScopedReportSettings settings;
  settings->setConfig(std::make_shared<WFSDKConfig>());
  g_wf_malloc_block_mmap_dump_enable.store(c.dumpOn);
  wf_setMallocBlockBaseInfo("HOOKS", "app", "", "", "", "1.0", "1.0.0", "", "", "", "", 1);
  if (!wf_create_crash_backtrace_mmap()) std::_Exit(2);
  const std::string path = currentMallocBlockBacktracePath();
  wf_crashed.store(c.crashed);

  auto record = std::make_shared<WFPBExceptionUpload>();
  record->set_type(c.type);
  record->set_expuid("R-1");
  std::shared_ptr<WFUploadOperation> op;
  if (c.stored == Stored::kUserErrorRecord) {
    op = std::make_shared<WFUserErrorPersistentOperation>(record);
  } else {
    auto crash = std::make_shared<WFExceptionOperation>(record);
    crash->setIsCrashed(true);
    crash->setIsThisRunsCrashReport(c.stored == Stored::kThisRunsCrashReport);
    op = crash;
  }
  WFOperationManager::sharedManager().addLogic(op);
  if (!platform::testing::waitUntil([&] { return op->isFinished(); })) std::_Exit(3);
  store.waitUntilFileQueueAllOperationsAreFinished();
  std::_Exit(std::filesystem::exists(path) ? 1 : 0);
}

TEST(TextBacktraceHooksDeathTest, StoredFullReportRemovesThisRunsFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      {"crash report of a crashed run", true, true, Stored::kThisRunsCrashReport, "100", true},
      {"crash report, run not crashed", true, false, Stored::kThisRunsCrashReport, "100", false},
      {"crash report, dump switched off", false, true, Stored::kThisRunsCrashReport, "100", false},
      {"another record on the crash path while the run crashes", true, true, Stored::kOtherCrashPathRecord, "102",
       false},
      {"stuck record", true, false, Stored::kUserErrorRecord, "143", true},
      {"caught exception record", true, false, Stored::kUserErrorRecord, "102", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(storeReportAndExit(c), ::testing::ExitedWithCode(c.removed ? 0 : 1), "");
  }
}

}  // namespace
