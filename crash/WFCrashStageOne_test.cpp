/*
 * Exercises the two stages of crash recording together: entering, writing the prepared head of the
 * records, taking the ticket, completing the records and leaving. The fixture resets the
 * process-wide state around each of its tests, and the written file is then read back and compared
 * by key and text. Further tests cover the claim among racing threads, the mark between launches,
 * a run inside a real signal handler, and table reads racing stores. The last ones check the
 * formatting helpers and the size limit without the fixture.
 */
#include "crash/signal_safe/WFCrashStageOne.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crash/WFCrashStageOnePrepare.h"
#include "crash/signal_safe/WFCrashTimeValues.h"
#include "crash/signal_safe/WFCrashWatchdogState.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/tessellite/TesselLiteRawLog.h"
#include "foundation/tessellite/TesselLiteReader.h"
#include "foundation/tessellite/testing/crash_record_file_test_support.h"
#include "platform/system_info.h"
#include "platform/testing/full_stderr.h"
#include "platform/testing/temp_data_dir.h"

namespace {

using tessellite::TesselLiteReader;
using tessellite::TesselLiteRecord;

using tessellite::testing::crashRecordConfig;
using tessellite::testing::currentCrashRecordConfig;
using tessellite::testing::recordKeys;

class CrashStageOneTest : public ::testing::Test {
 protected:
  // The state under test is process-wide and would carry over from the previous test, so it is
  // reset before the new configuration is put in place. No records are stored here: a test that
  // wants a prepared table has to refresh or store one itself.
  void SetUp() override {
    WFTesselLiteUtlity::resetForTesting();
    WFCrashTimeValuesResetForTesting();
    WFCrashStageOneReset();
    crashRecordConfig() = std::make_shared<WFSDKConfig>();
    crashRecordConfig()->setMmapEnabled(true);
    WFTesselLiteUtlity::setConfigSource(&currentCrashRecordConfig);
    // Passes a raw pointer, so the shared configuration must outlive its use by the first stage.
    // TearDown clears the pointer before the next SetUp replaces the object.
    WFCrashStageOneSetConfig(crashRecordConfig().get());
    WFTesselLiteUtlity::prepare();
  }
  void TearDown() override {
    // A test may enter the first stage and never leave it, as SwitchedOffWritesNoFile does. Its
    // ticket is drained here so that the watchdog's armed count is paid back before the reset.
    WFCrashStageOneTicket left;
    while (WFCrashStageOneTakeTicket(&left)) WFCrashStageOneLeave(left);
    WFCrashStageOneReset();
    WFCrashStageOneSetConfig(nullptr);
    WFTesselLiteUtlity::resetForTesting();
    WFTesselLiteUtlity::setConfigSource(nullptr);
    WFCrashTimeValuesResetForTesting();
    // The device identifier's keychain write runs on a worker and reads HOME,
    // which the data folder sets back when the test ends.
    WFDevice::waitForKeychainWritesForTesting();
  }

  static std::vector<TesselLiteRecord> records() { return tessellite::testing::writtenCrashRecords(); }
  // Gives "(none)" for an absent record, so that it cannot be confused with a record whose data is
  // empty.
  static std::string text(const std::vector<TesselLiteRecord>& rs, int32_t key) {
    const TesselLiteRecord* r = tessellite::testing::findRecord(rs, key);
    return r != nullptr ? std::string(r->data.begin(), r->data.end()) : "(none)";
  }
  // A first crash through both stages, as the signal handler runs them.
  WFCrashStageOneTicket crash(const char* entryLine) {
    WFCrashStageOneTicket t = WFCrashStageOneEnter(SIGSEGV, nullptr, nullptr);
    WFCrashStageOneWriteRecords(&t, entryLine);
    // Overwrites the local ticket with the stored one, so the branch below relies on what the
    // first stage left behind for the second, not on this function's own copy.
    EXPECT_TRUE(WFCrashStageOneTakeTicket(&t));
    // With the head already in the file only the tail may follow. Writing the full set would
    // repeat the head's records.
    if (t.headWritten) {
      WFTesselLiteUtlity::writeCrashBaseInfoTail(std::string("crash-uuid"));
    } else {
      WFTesselLiteUtlity::writeCrashBaseInfo(std::string("crash-uuid"));
    }
    WFCrashStageOneLeave(t);
    return t;
  }

  platform::testing::TempDataDir dir_;
};

TEST_F(CrashStageOneTest, RecordsOfBothStagesKeepTheFilesOrder) {
  WFStorager::sharedInstance().persistValue(std::string("player-7"), WFTemporaryValueUserId);
  WFCrashStageOneRefreshRecords();
  EXPECT_TRUE(crash("[Wrenfall] signal(11) raised.").headWritten);
  const std::vector<TesselLiteRecord> written = records();

  // The same records written by the second stage alone, for comparison.
  WFTesselLiteUtlity::resetForTesting();
  WFTesselLiteUtlity::prepare();
  WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo("[Wrenfall] signal(11) raised.");
  WFTesselLiteUtlity::writeCrashBaseInfo(std::string("crash-uuid"));
  const std::vector<TesselLiteRecord> reference = records();

  // Compares the whole key sequence, so a missing, repeated or misplaced record fails. The texts
  // below are compared just for chosen keys, since a live figure such as free disk space can
  // change between the two writings.
  EXPECT_EQ(recordKeys(written), recordKeys(reference));
  EXPECT_EQ(text(written, WFTesselLiteKeyHandlerInfo), "[Wrenfall] signal(11) raised.");
  EXPECT_EQ(text(written, WFTesselLiteKeyUserId), "player-7");
  for (int32_t key : {WFTesselLiteKeyDeviceId, WFTesselLiteKeySystemArch, WFTesselLiteKeyTotalMemory,
                      WFTesselLiteKeyTotalDisk, WFTesselLiteKeySessionId, WFTesselLiteKeyProcessName,
                      WFTesselLiteKeyCrashUuid}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text(written, key), text(reference, key));
  }
}

// SetUp emptied the table and nothing refreshes it, so the first stage has no head to write. The
// null entry line also means no handler record comes first, which is why the file starts with the
// user id.
TEST_F(CrashStageOneTest, WithoutPreparedRecordsTheSecondStageWritesThemAll) {
  EXPECT_FALSE(crash(nullptr).headWritten);
  const std::vector<TesselLiteRecord> written = records();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front().key, WFTesselLiteKeyUserId);
  EXPECT_NE(text(written, WFTesselLiteKeyCrashUuid), "(none)");
}

TEST_F(CrashStageOneTest, SwitchedOffWritesNoFile) {
  crashRecordConfig()->setMmapEnabled(false);
  // The table is filled on purpose: the records are ready, so the switch alone is what keeps them
  // from being written.
  WFCrashStageOneRefreshRecords();
  WFCrashStageOneTicket t = WFCrashStageOneEnter(SIGSEGV, nullptr, nullptr);
  WFCrashStageOneWriteRecords(&t, "[Wrenfall] signal(11) raised.");
  // The switch concerns the file; the crash is still claimed.
  EXPECT_TRUE(t.claimed);
  EXPECT_FALSE(t.headWritten);
  EXPECT_FALSE(WFTesselLiteUtlity::mmapFileLeatestOpenPath());
}

TEST_F(CrashStageOneTest, OneClaimAmongConcurrentCrashesAndTheWatchdogArmedForEach) {
  constexpr int kThreads = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> claims{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // A spinning start line: no thread enters until all 8 have arrived, which makes the entries
      // overlap as far as the scheduler allows.
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) {
      }
      WFCrashStageOneTicket t = WFCrashStageOneEnter(SIGSEGV, nullptr, nullptr);
      if (t.claimed) claims.fetch_add(1);
      EXPECT_TRUE(t.armed);
      // Each thread takes its ticket but does not leave, so the armed count stays at 8 for the
      // check after the joins.
      EXPECT_TRUE(WFCrashStageOneTakeTicket(&t));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claims.load(), 1);
  EXPECT_NE(WFCrashStageOneClaimingThread(), 0u);
  EXPECT_EQ(wf_watchdog_state::g_armed.load(), kThreads);
  // Leaving goes by the ticket it is given, so this thread can stand in for the finished ones with
  // hand-made tickets. Eight calls bring the count from 8 back to 0.
  for (int i = 0; i < kThreads; ++i) WFCrashStageOneLeave(WFCrashStageOneTicket{false, true, false, 0});
  EXPECT_EQ(wf_watchdog_state::g_armed.load(), 0);
}

TEST_F(CrashStageOneTest, TheCrashMarkIsReadOnceAtTheNextLaunch) {
  // The mark file is opened once per process, so a second test calling this would get no mark
  // opened in its own data folder.
  WFCrashStageOnePrepare();
  // The file exists by now but is empty, which must not read as a crash.
  EXPECT_FALSE(WFCrashMarkTakePrevious());
  WFCrashStageOneTicket t = WFCrashStageOneEnter(SIGABRT, nullptr, nullptr);
  // Entering wrote the mark through the prepared descriptor. This call plays the next launch, and
  // by truncating the file it makes the following call answer false.
  EXPECT_TRUE(WFCrashMarkTakePrevious());
  EXPECT_FALSE(WFCrashMarkTakePrevious());
  WFCrashStageOneTakeTicket(&t);
  WFCrashStageOneLeave(t);
}

// The first stage as a crash runs it: inside a signal handler. Under the
// thread sanitizer this also checks that nothing in it allocates or locks
// (the sanitizer reports any such call made inside a signal).
volatile sig_atomic_t g_handlerHeadWritten = -1;
// Stops after the first stage and leaves the ticket stored. The test body takes it once the
// handler has returned, as the second stage would.
void stageOneHandler(int signo, siginfo_t* info, void* context) {
  char line[64];
  WFCrashSignalEntryLine(signo, line, sizeof line);
  WFCrashStageOneTicket t = WFCrashStageOneEnter(signo, info, context);
  WFCrashStageOneWriteRecords(&t, line);
  // Passed out as a plain flag because test assertions may allocate or lock, which a signal
  // handler must not do.
  g_handlerHeadWritten = t.headWritten ? 1 : 0;
}

TEST_F(CrashStageOneTest, RunsWholeInsideARealSignalHandler) {
  WFStorager::sharedInstance().persistValue(std::string("player-9"), WFTemporaryValueUserId);
  WFCrashStageOneRefreshRecords();
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_sigaction = stageOneHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  // Neither 0 nor 1, so a handler that never ran fails the check below differently from one that
  // wrote no head.
  g_handlerHeadWritten = -1;
  // Sent to the calling thread, so the handler runs on the same thread that takes the ticket
  // afterwards.
  pthread_kill(pthread_self(), SIGUSR2);
  sigaction(SIGUSR2, &previous, nullptr);

  ASSERT_EQ(g_handlerHeadWritten, 1);
  WFCrashStageOneTicket t;
  ASSERT_TRUE(WFCrashStageOneTakeTicket(&t));
  EXPECT_TRUE(t.claimed);
  WFCrashStageOneLeave(t);
  const std::vector<TesselLiteRecord> written = records();
  // The text holds the signal's number; SIGUSR2 is 12 on x86-64 Linux.
  EXPECT_EQ(text(written, WFTesselLiteKeyHandlerInfo), "[Wrenfall] signal(12) raised.");
  EXPECT_EQ(text(written, WFTesselLiteKeyUserId), "player-9");
}

// The crash-time lines (the handlers' entry lines, the mapped-file writers'
// errors) go to a console nobody drains without stopping the crashing thread.
TEST(CrashTimeLinesTest, FullStderrPipe_TheLineReturnsAtOnce) {
  EXPECT_TRUE(platform::testing::returnsWhileStderrIsFull(
      [] { tessellite::rawLogLine({"[Wrenfall][Info] ", "[Wrenfall] signal(11) raised."}); }));
  EXPECT_TRUE(platform::testing::returnsWhileStderrIsFull([] { tessellite::rawLogError({" fail to mmap"}); }));
}

// A crash may read the records while another thread stores new ones: every
// read gives one whole table, never a mix of two.
TEST_F(CrashStageOneTest, ReadsRacingStoresGiveOneWholeTable) {
  // The tables differ in both letter and length (300 and 500 bytes), and each puts the same string
  // in its two records. A pair of unequal records therefore means a read that mixed two tables.
  const std::string tables[2] = {std::string(300, 'a'), std::string(500, 'b')};
  auto store = [&](int which) {
    const std::string& v = tables[which];
    const WFCrashTimeValue values[] = {
        {WFTesselLiteKeyUserId, tessellite::TesselLiteTypeString, static_cast<uint32_t>(v.size()), v.data()},
        {WFTesselLiteKeySessionId, tessellite::TesselLiteTypeString, static_cast<uint32_t>(v.size()), v.data()}};
    ASSERT_TRUE(WFCrashTimeValuesStore(values, 2, "/"));
  };
  // Stored before the thread starts, so that the first read already finds a table.
  store(0);
  tessellite::TesselLiteWriter* writer = WFTesselLiteUtlity::crashTimeWriter();
  ASSERT_TRUE(writer != nullptr && *writer);

  std::atomic<bool> stop{false};
  std::thread storer([&] {
    for (int i = 1; !stop.load(); ++i) {
      store(i % 2);
      std::this_thread::yield();
    }
  });
  int reads = 0;
  // Counts successful reads only; a read that gives up returns false and is not retried.
  for (int i = 0; i < 3000; ++i) reads += WFCrashTimeValuesWrite(*writer) ? 1 : 0;
  stop.store(true);
  storer.join();
  // Without one successful read the loop below would check nothing and still pass.
  ASSERT_GT(reads, 0);

  const std::vector<TesselLiteRecord> written = records();
  // Also shows that a failed read leaves no records behind: 2500 successes out of 3000 must give
  // exactly 5000 records.
  ASSERT_EQ(written.size(), 2u * static_cast<size_t>(reads));
  for (size_t i = 0; i < written.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(written[i].key, WFTesselLiteKeyUserId);
    EXPECT_EQ(written[i + 1].key, WFTesselLiteKeySessionId);
    const std::string first(written[i].data.begin(), written[i].data.end());
    const std::string second(written[i + 1].data.begin(), written[i + 1].data.end());
    EXPECT_TRUE(first == tables[0] || first == tables[1]);
    // Stops at the first torn pair, since one is proof enough and thousands could follow.
    ASSERT_EQ(first, second);
  }
}

TEST(CrashTimeValuesTest, EntryLineAndLiveFiguresAsTheDeviceCallsGiveThem) {
  char line[64];
  WFCrashSignalEntryLine(11, line, sizeof line);
  EXPECT_STREQ(line, "[Wrenfall] signal(11) raised.");
  // Room for 12 bytes: the 11 characters of "[Wrenfall] " and the terminator. The line is cut, but
  // stays terminated.
  WFCrashSignalEntryLine(6, line, 12);
  EXPECT_STREQ(line, "[Wrenfall] ");

  char figure[32];
  const std::string home = platform::homeDirectory();
  WFCrashTimeDiskSpace(home.c_str(), WFTesselLiteKeyTotalDisk, figure, sizeof figure);
  EXPECT_EQ(figure, WFDevice::totalDiskSpace());
  // A folder that cannot be examined gives "0", not an empty string or an error.
  WFCrashTimeDiskSpace("/no/such/folder", WFTesselLiteKeyFreeDisk, figure, sizeof figure);
  EXPECT_STREQ(figure, "0");
  // Free memory moves between two looks; both are whole numbers of bytes.
  WFCrashTimeFreeMemory(figure, sizeof figure);
  const std::string device = WFDevice::freeMemeory();
  ASSERT_FALSE(device.empty());
  // Must come before the digit check, which an empty string would pass, and before std::stod,
  // which throws on one.
  ASSERT_GT(std::strlen(figure), 0u);
  // Needed because std::stod stops quietly at the first character it cannot use, so a figure with
  // a unit after it would still convert.
  EXPECT_EQ(std::string(figure).find_first_not_of("0123456789"), std::string::npos);
  const double ratio = std::stod(figure) / std::stod(device);
  // The bounds are wide enough for ordinary movement, yet catch a wrong unit: kilobytes against
  // bytes would give a ratio near 0.001 or 1024.
  EXPECT_GT(ratio, 0.5);
  EXPECT_LT(ratio, 2.0);
}

// The data alone is as long as the capacity. The store has to answer false, not cut the value
// short, because the refresh relies on that answer to report that the records are left to the
// crash routine.
TEST(CrashTimeValuesTest, ATableTooLargeIsRefused) {
  std::string big(kWFCrashTimeValuesCapacity, 'x');
  WFCrashTimeValue value{WFTesselLiteKeyUserId, 11, static_cast<uint32_t>(big.size()), big.data()};
  EXPECT_FALSE(WFCrashTimeValuesStore(&value, 1, "/"));
}

}  // namespace
