// The crash module hands records to the record operations: a log record
// goes out alone, and a user error the crash handler admits arrives through
// the module's record sink, stored as a user-error file with its merge file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/crash_module/WFExcptionhManager.h"
#include "crash/WFCrashUserException.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "foundation/WFReportSettings.h"
#include "platform/testing/program_data_dir.h"
#include "report/WFExceptionOperation.h"
#include "report/testing/record_operation_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::waitUntil;
using wf_report_test::record;

// The store is process-wide: one data folder per program.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

class WFRecordOperationTest : public wf_report_test::RecordOperationFixture {};

TEST_F(WFRecordOperationTest, LogRecord_SentAloneWithTwoEntriesNeverStored) {
  // Three stored crash records give the log record something it could wrongly be packed with. The
  // list size of 1 further down and the final count of 3 show that the two never mix.
  storeCrashPackage(3);
  auto r10 = record("10", 7000, "LOG");
  (*r10->mutable_valuemap())["useOption"] = "1";
  WFExcptionhManager::sharedManager()->reportCrashReport(r10);
  // reportCrashReport only queues an operation, so the test has to wait for the request before it
  // can read one.
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(5)));
  auto r = server_.requests().front();
  ASSERT_TRUE(r.exceptionPackage);
  ASSERT_EQ(r.exceptionPackage->list_size(), 1);
  const auto& sent = r.exceptionPackage->list(0);
  EXPECT_EQ(sent.type(), "10");
  // A size of 2 together with both keys present means that the "useOption" entry set above did not
  // travel with the record.
  EXPECT_EQ(sent.valuemap().size(), 2u);
  EXPECT_TRUE(sent.valuemap().contains("A5") && sent.valuemap().contains("A6"));
  EXPECT_FALSE(sent.has_session());
  EXPECT_FALSE(sent.has_appinfo());
  EXPECT_EQ(sent.attaches_size(), 0);
  // The stored crash package is untouched.
  WFExceptionOperation reader(nullptr);
  // An operation without a record of its own reads back what the store holds, so 3 means that
  // sending the log neither consumed nor extended the package.
  EXPECT_EQ(reader.exceptionUploadPackage()->list_size(), 3);
}

TEST_F(WFRecordOperationTest, AdmittedError_StoredAsUserErrorFileWithMergeFile) {
  // Unreachable: the stored file stays put instead of going to the report queue.
  WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(1);
  WFCrashUserExceptionHandler::setConfigSource([] { return WFReportSettings::current().config(); });
  // The module is not enabled here. Taking the sink is enough for reported errors to reach the
  // record operations, with no crash handlers installed.
  WFExcptionhManager::sharedManager()->installRecordSink();
  storeCrashPackage(2);
  // Kept for comparison, because storing a user error must not redirect the key that names the
  // stored crash package.
  const std::string crashKeyBefore = store().fetchStringForKey(WFPersistentExceptionUploadFileName);

  auto e = WFCrashUserException::exceptionWithCategory(6, "attempt to index nil");
  e->setReason(std::string("main.lua:12"));
  WFCrashUserExceptionHandler::sharedHandler().reportUserException(e, std::string("UserErrorMergeStackMessage_ab_106"),
                                                                   std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return !userErrorFiles().empty(); }));
  // The file can be visible before the queued file work is over, so the queue is emptied before
  // the folder is listed and counted.
  store().waitUntilFileQueueAllOperationsAreFinished();
  auto files = userErrorFiles();
  ASSERT_EQ(files.size(), 1u);
  // The prefix has 10 characters, so the whole name must have 26.
  EXPECT_EQ(files[0].filename().string().size(), std::string("UserError-").size() + 16);
  EXPECT_EQ(store().fetchStringForKey(WFPersistentExceptionUploadFileName), crashKeyBefore);
  EXPECT_TRUE(server_.requests().empty());

  fs::path merge = fs::path(WFReportSettings::current().userErrorMergeRootDir()) /
                   "UserErrorMergeStackMessage_ab_106";
  // The merge file gets a wait of its own, since the wait for the user-error file says nothing
  // about when this one appears.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(merge); }));
  std::ifstream in(merge, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WFPBExceptionUpload stored;
  // The merge file holds one bare serialised record, not a package with a list.
  ASSERT_TRUE(stored.ParseFromString(bytes));
  // Category 6 given to the handler comes out as record type "106".
  EXPECT_EQ(stored.type(), "106");
  EXPECT_EQ(stored.userid(), "player-7");
  EXPECT_EQ(stored.session().sessionid(), "S-42");
  EXPECT_FALSE(stored.valuemap().contains("G02"));
  EXPECT_TRUE(stored.valuemap().contains("G12"));
  EXPECT_TRUE(stored.has_appinfo());
  // The sink is process-wide, so it is cleared to keep later tests in this program from reporting
  // into this module.
  WFCrashUserExceptionHandler::setRecordSink(nullptr);
}

}  // namespace
