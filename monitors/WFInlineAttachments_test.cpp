/*
 * Checks which extra attachments join an outgoing report, in what order and under which switches.
 * The fixture plants evidence in the shared monitors, and crashRecord() or userErrorRecord() runs
 * a record through its operation and returns the packaged result, whose file names the tests
 * compare. The tests of rejected allocation logs and of the process system log call
 * WFInlineAttachments directly instead. Reading the allocation log removes its file, so the file's
 * presence afterwards tells whether it was read.
 */
#include "report/WFInlineAttachments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/WFGlobalVar.h"
#include "foundation/WFLogger.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/testing/fake_report_settings.h"
#include "monitors/WFAllocLoggerManager.h"
#include "monitors/WFAppStateMonitor.h"
#include "monitors/WFSystemLogManager.h"
#include "platform/console.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/temp_data_dir.h"
#include "report/WFExceptionOperation.h"
#include "report/WFUserErrorPersistentOperation.h"

namespace {

const auto* const kDataFolder =
    platform::testing::addProgramDataDir(platform::testing::ProgramDataDir::kRemoveAtEnd);

std::vector<std::string> names(const WFPBExceptionUpload& record) {
  std::vector<std::string> out;
  for (const auto& a : record.attaches()) out.push_back(a.filename());
  return out;
}

// The pointer leads into the record and holds only while that record lives unchanged, so callers
// keep the record in a local. With duplicate names the first one wins.
const WFPBAttachment* named(const WFPBExceptionUpload& record, const std::string& name) {
  for (const auto& a : record.attaches()) {
    if (a.filename() == name) return &a;
  }
  return nullptr;
}

// An allocation-log file: header, `records` records claimed, `extra` bytes
// past the active size.
std::string allocationLog(uint32_t records, size_t extra) {
  tessellite::MemoryFileHeader h = tessellite::makeMemoryFileHeader();
  h.version = WFAllocLoggerManager::kFileVersion;
  h.reserve0 = 4;
  h.reserve1 = records;
  h.reserve2 = (10u << 16) | 272u;
  // The active size counts 40 header bytes, the 4 bytes of text after them and 272 per record: 3
  // records make 40 + 4 + 816 = 860. The extra bytes lie beyond it and must not reach the
  // attachment.
  h.activesize = 40 + 4 + records * 272;
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  bytes += "1\n2\n";
  bytes += std::string(records * 272, '\x11');
  bytes += std::string(extra, '\0');
  return bytes;
}

std::shared_ptr<WFPBExceptionUpload> record(const std::string& type) {
  auto r = std::make_shared<WFPBExceptionUpload>();
  r->set_type(type);
  r->set_crashtime(1000);
  r->set_expuid("EXP-" + type);
  // The record's own attachment shows where the added ones go: the tests expect it after them.
  auto* own = r->add_attaches();
  own->set_type(11);
  own->set_filename("own.txt");
  return r;
}

class InlineAttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps the same config object it hands to the settings, so a switch set later in
    // a test body reaches the code under test.
    config_ = std::make_shared<WFSDKConfig>();
    settings_->setConfig(config_);
    WFAppStateMonitor::sharedMonitor().enableModule();
    WFAppStateMonitor::sharedMonitor().clearForTesting();
    WFAppStateMonitor::sharedMonitor().getMonitorMessage("UIApplication DidBecomeActive");
    WFAppStateMonitor::sharedMonitor().drainForTesting();
    WFSystemLogManager::sharedManager().resetForTesting(0x20000);
    WFSystemLogManager::sharedManager().appendLine("captured console line");
    WFAllocLoggerManager::sharedManager().setPathForTesting(dir_.path() + "/AllocLoggerv2.tessel");
    global().setSystemLogHookEnable(true);
    global().setSystemLogHookForErrorEnable(true);
  }
  // The switches live in a process-wide object and would otherwise stay on after the test.
  void TearDown() override {
    global().setSystemLogHookEnable(false);
    global().setSystemLogHookForErrorEnable(false);
  }
  static WFGlobalVar& global() { return WFGlobalVar::sharedManager(); }
  std::string allocPath() const { return dir_.path() + "/AllocLoggerv2.tessel"; }
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the code under test opens the file. An existing file is replaced.
  void writeAllocLog(const std::string& bytes) const { std::ofstream(allocPath(), std::ios::binary) << bytes; }
  bool allocLogExists() const { return access(allocPath().c_str(), F_OK) == 0; }

  WFPBExceptionUpload crashRecord() {
    auto op = std::make_shared<WFExceptionOperation>(record("100"));
    op->setIsCrashed(true);
    auto package = op->package();
    EXPECT_TRUE(package && package->list_size() > 0);
    // The package may hold several records here, and the last one is taken; a user error's package
    // must hold exactly one.
    return package->list(package->list_size() - 1);
  }
  WFPBExceptionUpload userErrorRecord(const std::optional<std::string>& option) {
    auto r = record("102");
    // No option differs from option "0": the first leaves both keys out and lets both logs in, the
    // second keeps both out.
    if (option) {
      (*r->mutable_valuemap())["useOption"] = "1";
      (*r->mutable_valuemap())["option"] = *option;
    }
    auto op = std::make_shared<WFUserErrorPersistentOperation>(r);
    op->setIsCrashed(true);
    auto package = op->package();
    EXPECT_TRUE(package && package->list_size() == 1);
    return package->list(0);
  }

  platform::testing::TempDataDir dir_;
  wf_testing::ScopedReportSettings settings_;
  std::shared_ptr<WFSDKConfig> config_;
};

TEST_F(InlineAttachmentsTest, ACrashReportCarriesTheMonitorsEvidenceInOrder) {
  config_->setAlllocLoggerWithNormalExceptionEnable(true);
  const std::string written = allocationLog(3, 500);
  writeAllocLog(written);
  const WFPBExceptionUpload r = crashRecord();
  std::vector<std::string> got = names(r);
  // The SDK log comes again, last, only when it grew during the callback.
  std::erase(got, "wrenfalllog.txt");
  EXPECT_EQ(got, (std::vector<std::string>{"tavertlog.txt", "meminfo.txt", "wrenfallsystemlog.txt",
                                           "AllocLogger.tessel", "own.txt"}));
  ASSERT_NE(named(r, "tavertlog.txt"), nullptr);
  EXPECT_NE(named(r, "tavertlog.txt")->data().find("UIApplication DidBecomeActive"), std::string::npos);
  EXPECT_EQ(named(r, "wrenfallsystemlog.txt")->data(), "captured console line");
  // The file has 1360 bytes, of which 860 are active, so the attachment must be exactly the first
  // 860, header included.
  EXPECT_EQ(named(r, "AllocLogger.tessel")->data(), written.substr(0, written.size() - 500)) << "cut to the active size";
  EXPECT_EQ(named(r, "AllocLogger.tessel")->type(), 11);
  EXPECT_FALSE(allocLogExists()) << "the file goes once read";
}

TEST_F(InlineAttachmentsTest, SwitchesKeepTheCapturedLinesAndTheAllocationLogOut) {
  config_->setAlllocLoggerWithNormalExceptionEnable(false);
  global().setSystemLogHookEnable(false);
  writeAllocLog(allocationLog(3, 0));
  const WFPBExceptionUpload r = crashRecord();
  EXPECT_EQ(named(r, "wrenfallsystemlog.txt"), nullptr);
  EXPECT_EQ(named(r, "AllocLogger.tessel"), nullptr);
  EXPECT_TRUE(allocLogExists()) << "not read without its switch";
  EXPECT_NE(named(r, "tavertlog.txt"), nullptr);
}

TEST_F(InlineAttachmentsTest, AllocationLogFilesThatAreNotAttached) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  tessellite::MemoryFileHeader foreign = tessellite::makeMemoryFileHeader();
  foreign.magic = 0x12345678;
  // Claiming three records rules out an empty count as the reason for the refusal.
  foreign.reserve1 = 3;
  const Case cases[] = {
      {"shorter than a header", std::string(39, '\0')},
      {"another magic", std::string(reinterpret_cast<const char*>(&foreign), sizeof foreign) + std::string(300, 'x')},
      {"nothing recorded yet", allocationLog(0, 0)},
  };
  config_->setAlllocLoggerWithNormalExceptionEnable(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, because the call below removes the file even when it attaches
    // nothing.
    writeAllocLog(c.bytes);
    EXPECT_FALSE(WFInlineAttachments::allocationLog());
    EXPECT_FALSE(allocLogExists()) << "removed all the same";
  }
  EXPECT_FALSE(WFInlineAttachments::allocationLog()) << "no file: nothing";
}

TEST_F(InlineAttachmentsTest, AUserErrorRecordFollowsItsOptionsAndNeverReadsTheAllocationLog) {
  // The switch is on and a valid file is present, so its absence from the record must come from
  // the kind of report.
  config_->setAlllocLoggerWithNormalExceptionEnable(true);
  writeAllocLog(allocationLog(3, 0));
  struct Case {
    const char* name;
    std::optional<std::string> option;
    bool forErrors;
    std::vector<std::string> expected;
  };
  // Bit 0x1 admits the captured console lines, but only with the error switch on; bit 0x2 admits
  // the SDK log. The expected lists have tavertlog.txt and meminfo.txt in every case.
  const Case cases[] = {
      {"no options: everything", std::nullopt, true,
       {"tavertlog.txt", "wrenfalllog.txt", "meminfo.txt", "wrenfallsystemlog.txt", "own.txt"}},
      {"option 0", "0", true, {"tavertlog.txt", "meminfo.txt", "own.txt"}},
      {"bit 0x1 only", "1", true, {"tavertlog.txt", "meminfo.txt", "wrenfallsystemlog.txt", "own.txt"}},
      {"bit 0x2 only", "2", true, {"tavertlog.txt", "wrenfalllog.txt", "meminfo.txt", "own.txt"}},
      {"bit 0x1 with the error switch off", "1", false, {"tavertlog.txt", "meminfo.txt", "own.txt"}},
  };
  WFLogger::setUserLogActivied(true);
  ASSERT_TRUE(WFLogger::logs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global().setSystemLogHookForErrorEnable(c.forErrors);
    EXPECT_EQ(names(userErrorRecord(c.option)), c.expected);
  }
  // The file is written once, before the loop, so a read in any round would have removed it.
  EXPECT_TRUE(allocLogExists());
}

TEST_F(InlineAttachmentsTest, TheProcessSystemLogNewestFirstWithinItsLimitAndFilter) {
  config_->setEnableReprotSystemLog(true);
  config_->setReportSystemLogMaxSize(4096);
  // The store is shared by the process, and entries left in it could spoil the exact comparisons
  // below.
  platform::SystemLogStore::clear();
  for (const char* line : {"alpha one", "beta two", "alpha three"}) {
    platform::SystemLogEntry e;
    e.message = line;
    e.sender = platform::processName();
    e.pid = std::to_string(getpid());
    platform::SystemLogStore::append(e);
  }
  auto all = WFInlineAttachments::unifiedSystemLog();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->filename(), "systemlog.log");
  EXPECT_EQ(all->data(), "alpha three\nbeta two\nalpha one");
  config_->setReprotSystemLogFilterKey(std::string("alpha"));
  EXPECT_EQ(WFInlineAttachments::unifiedSystemLog()->data(), "alpha three\nalpha one");
  // With the filter still set, "alpha three" takes 11 of the 15 bytes; a newline and the 9 of
  // "alpha one" would make 21, so the older line is left out whole, not cut.
  config_->setReportSystemLogMaxSize(15);
  EXPECT_EQ(WFInlineAttachments::unifiedSystemLog()->data(), "alpha three") << "the limit keeps the newest";
  config_->setReportSystemLogMaxSize(0);
  EXPECT_FALSE(WFInlineAttachments::unifiedSystemLog());
  config_->setEnableReprotSystemLog(false);
  // The size is put back so that the switch alone explains the missing result.
  config_->setReportSystemLogMaxSize(4096);
  EXPECT_FALSE(WFInlineAttachments::unifiedSystemLog());
}

}  // namespace
