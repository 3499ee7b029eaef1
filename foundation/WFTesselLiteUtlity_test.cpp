/*
 * Checks the life of a crash-record file: when one is made, how it is named, what it holds after
 * close, and which files in the folder are listed or removed. The state under test is
 * process-wide, so the fixture resets it around each test and supplies a config that a test can
 * switch on or drop. The writing tests enable the config, write records, close, and read the file
 * back with TesselLiteReader. Two tests add a rival for the file: a forked child, and names that
 * are already taken.
 */
#include "foundation/WFTesselLiteUtlity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <set>

#include "foundation/WFSDKConfig.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/tessellite/TesselLiteReader.h"
#include "foundation/tessellite/testing/tessellite_test_support.h"
#include "platform/paths.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using tessellite::TesselLiteReader;
using tessellite::testing::fieldAt;
using tessellite::testing::readFileBytes;
using tessellite::testing::StderrCapture;
using tessellite::testing::writeFileBytes;

// Held through a pointer that is not freed, so the config outlives static destruction. It returns
// a reference, which lets a test replace or clear the config in place.
std::shared_ptr<WFSDKConfig>& config() {
  static auto* c = new std::shared_ptr<WFSDKConfig>;
  return *c;
}
// Reads the holder anew at each call, so a config swapped or dropped in mid-test is seen without
// registering the source again.
std::shared_ptr<WFSDKConfig> currentConfig() { return config(); }

// Each test gets its own data folder and a fresh process-wide state.
class TesselLiteUtlityTest : public ::testing::Test {
 protected:
  // The reset comes first, so that a writer or folder left by an earlier test cannot be carried
  // into this one's data folder.
  void SetUp() override {
    WFTesselLiteUtlity::resetForTesting();
    config() = std::make_shared<WFSDKConfig>();
    WFTesselLiteUtlity::setConfigSource(&currentConfig);
  }
  void TearDown() override {
    // The source is detached before the config is dropped.
    WFTesselLiteUtlity::resetForTesting();
    WFTesselLiteUtlity::setConfigSource(nullptr);
    config().reset();
  }
  void enable(bool on) { config()->setMmapEnabled(on); }
  // Folds "no folder" into an empty list. Tests that must tell the two apart look at paths()
  // itself.
  std::vector<std::string> listed() { return WFTesselLiteUtlity::paths().value_or(std::vector<std::string>{}); }

  // As a member it is built before SetUp and destroyed after TearDown, so the folder exists for
  // the whole of both.
  platform::testing::TempDataDir dir_;
};

TEST_F(TesselLiteUtlityTest, SwitchedOffNothingIsWritten) {
  // There are two ways to be off: a config whose switch was not turned on, and no config at all.
  // Both must behave alike.
  for (bool withConfig : {true, false}) {
    SCOPED_TRACE(withConfig);
    if (!withConfig) config().reset();
    WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo("[Wrenfall] signal(11) raised.");
    WFTesselLiteUtlity::writeCrashTime(1.0);
    WFTesselLiteUtlity::writeExpMessage(std::string("SEGV_MAPERR"));
    WFTesselLiteUtlity::close();
    WFTesselLiteUtlity::setCrashHandlFinshed(true);
    // The marker was set to true just above, yet it must still read false: while switched off, the
    // call is ignored.
    EXPECT_FALSE(WFTesselLiteUtlity::isCrashHandlFinshed());
    EXPECT_EQ(WFTesselLiteUtlity::shareTesselLiteWriter(), nullptr);
    EXPECT_FALSE(WFTesselLiteUtlity::mmapFileLeatestOpenPath());
    // A value holding an empty list, not nullopt: the folder exists and has no records.
    ASSERT_TRUE(WFTesselLiteUtlity::paths());
    EXPECT_TRUE(listed().empty());
  }
}

// Under the usual umask too, every folder of the path is the SDK's alone.
TEST_F(TesselLiteUtlityTest, FoldersAreMadeOwnerOnly) {
  // With mask 022 a folder made with the default mode 0777 would end up 0755, so 0700 shows that
  // the mode is set on purpose. The mask belongs to the whole process and is put back straight
  // after the call.
  const mode_t old = umask(022);
  const std::string root = WFTesselLiteUtlity::rootDir();
  umask(old);
  const std::string support = platform::applicationSupportDirectory();
  for (const char* folder : {"/com.wrenfall.wrenfall/mmap", "/com.wrenfall.wrenfall/mmap/tessellite",
                             "/com.wrenfall.wrenfall/mmap/tessellite/v2", "/com.wrenfall.wrenfall/mmap/tessellite/v2/crash"}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(stat((support + folder).c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, which st_mode carries as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(root, support + "/com.wrenfall.wrenfall/mmap/tessellite/v2/crash");
}

TEST_F(TesselLiteUtlityTest, CrashRecordsInOrderThenCutOnClose) {
  enable(true);
  WFTesselLiteUtlity::prepare();
  WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo("NSException, name:Boom, reason:bad");
  WFTesselLiteUtlity::writeCrashType(std::string("100"));
  WFTesselLiteUtlity::writeCrashTime(1714568875042.0);
  WFTesselLiteUtlity::writeExpName(std::string("Boom"));
  WFTesselLiteUtlity::writeExpMessage(std::string("bad"));
  // A missing address still makes a record, with empty data: key 107 in the table below.
  WFTesselLiteUtlity::writeExpAddr(std::nullopt);
  auto own = WFTesselLiteUtlity::mmapFileLeatestOpenPath();
  ASSERT_TRUE(own);
  EXPECT_EQ(fs::path(*own).parent_path().string(), WFTesselLiteUtlity::rootDir());
  EXPECT_EQ(WFTesselLiteUtlity::rootDir(),
            dir_.path() + "/share/" + platform::applicationName() + "/com.wrenfall.wrenfall/mmap/tessellite/v2/crash");

  WFTesselLiteUtlity::close();
  auto f = TesselLiteReader::readRecordFile(*own);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->complete);
  // While open, the file may be longer than its records. After close its size must equal the
  // active size in its header.
  EXPECT_EQ(fs::file_size(*own), f->header.activesize);
  struct Expected {
    int32_t key;
    uint8_t type;
    std::string data;
  } expected[] = {
      {99, 11, "NSException, name:Boom, reason:bad"},
      {103, 11, "100"},
      {104, 10, tessellite::testing::le(1714568875042.0)},
      {105, 11, "Boom"},
      {106, 11, "bad"},
      {107, 11, ""},
  };
  // Has to be an ASSERT: with a different count the loop below would index past the expected
  // table.
  ASSERT_EQ(f->records.size(), std::size(expected));
  for (size_t i = 0; i < f->records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f->records[i].key, expected[i].key);
    EXPECT_EQ(f->records[i].type, expected[i].type);
    EXPECT_EQ(f->records[i].data, expected[i].data);
  }
}

TEST_F(TesselLiteUtlityTest, OwnFileIsListedOnlyAfterCrashHandlingFinished) {
  enable(true);
  WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo("[Wrenfall] signal(6) raised.");
  auto own = WFTesselLiteUtlity::mmapFileLeatestOpenPath();
  ASSERT_TRUE(own);
  // While the crash is being handled, this process's own file is kept out of the list, so that a
  // half-written record file is not picked up.
  EXPECT_TRUE(listed().empty());
  WFTesselLiteUtlity::close();
  WFTesselLiteUtlity::setCrashHandlFinshed(true);
  EXPECT_TRUE(WFTesselLiteUtlity::isCrashHandlFinshed());
  EXPECT_EQ(listed(), std::vector<std::string>{*own});
  WFTesselLiteUtlity::removeLeatestOpen();
  EXPECT_FALSE(fs::exists(*own));
}

TEST_F(TesselLiteUtlityTest, OneFilePerProcess) {
  enable(true);
  tessellite::TesselLiteWriter* first = WFTesselLiteUtlity::shareTesselLiteWriter();
  ASSERT_NE(first, nullptr);
  // A second request hands back the same writer rather than making another.
  EXPECT_EQ(WFTesselLiteUtlity::shareTesselLiteWriter(), first);
  WFTesselLiteUtlity::close();
  // Closed stays closed: no second file.
  WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo("again");
  size_t files = 0;
  // The bool from is_regular_file adds 1 for each file, so the total counts files and leaves
  // folders out.
  for (auto& e : fs::directory_iterator(WFTesselLiteUtlity::rootDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// prepare makes the file ahead, unnamed; the crash names it. A child forked
// after prepare shares the parent's descriptor and mapping: it must make a
// file of its own, or the two crashes would write into one.
TEST_F(TesselLiteUtlityTest, PreparedFileIsNamedByTheCrashOfItsOwnProcessOnly) {
  enable(true);
  WFTesselLiteUtlity::prepare();
  const std::string& root = WFTesselLiteUtlity::rootDir();
  // The prepared file has no name yet, so the folder looks empty although the file is open.
  EXPECT_TRUE(fs::is_empty(root));

  // A failed expectation in the child would not reach the parent's test result, so the child
  // reports through its exit code: 1 when it gets no usable writer, 0 once its record is written
  // and closed.
  const int status = wftest::runForked([] {
    tessellite::TesselLiteWriter* w = WFTesselLiteUtlity::crashTimeWriter();
    if (w == nullptr || !*w) return 1;
    w->write(WFTesselLiteKeyHandlerInfo, "child");
    w->close();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The names carry the millisecond.
  struct timespec pause = {0, 2000000};
  // Waits 2,000,000 ns, which is 2 ms, so that the parent's name falls in a later millisecond than
  // the child's.
  nanosleep(&pause, nullptr);

  tessellite::TesselLiteWriter* w = WFTesselLiteUtlity::crashTimeWriter();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(*w);
  w->write(WFTesselLiteKeyHandlerInfo, "parent");
  WFTesselLiteUtlity::close();
  const auto own = WFTesselLiteUtlity::mmapFileLeatestOpenPath();
  ASSERT_TRUE(own);

  std::map<std::string, std::string> firstRecords;
  for (const auto& e : fs::directory_iterator(root)) {
    auto f = TesselLiteReader::readRecordFile(e.path().string());
    ASSERT_TRUE(f) << e.path();
    // One record per file shows that neither process wrote into the other's file.
    ASSERT_EQ(f->records.size(), 1u) << e.path();
    firstRecords[e.path().string()] = f->records[0].data;
  }
  ASSERT_EQ(firstRecords.size(), 2u);
  EXPECT_EQ(firstRecords[*own], "parent");
  // With the parent's entry gone, the one left must be the child's.
  firstRecords.erase(*own);
  EXPECT_EQ(firstRecords.begin()->second, "child");
}

// Another process of the game may have crashed in the same millisecond and
// named its file first: its file keeps its name and records, and this crash
// takes the next free name instead of going without records.
TEST_F(TesselLiteUtlityTest, CrashTakesTheNextFreeNameWhenItsNameIsTaken) {
  enable(true);
  WFTesselLiteUtlity::prepare();
  const std::string& root = WFTesselLiteUtlity::rootDir();
  std::set<std::string> taken;
  const int64_t now = tessellite::tessellite_timestamp();
  // Takes 15 names, from now to now + 14 ms. If now ends in 000 and the crash comes at 003, the
  // names 003 to 014 are blocked. Should the crash come later than that, its name is free and the
  // checks below still hold.
  for (int64_t ms = now; ms < now + 15; ++ms) {
    char name[64];
    WFTesselLiteUtlity::fileNameForTime(ms, name, sizeof name);
    writeFileBytes(root + "/" + name, "another process's records");
    taken.insert(root + "/" + name);
  }

  tessellite::TesselLiteWriter* w = WFTesselLiteUtlity::crashTimeWriter();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(*w);
  w->write(WFTesselLiteKeyHandlerInfo, "ours");
  WFTesselLiteUtlity::close();
  const auto own = WFTesselLiteUtlity::mmapFileLeatestOpenPath();
  ASSERT_TRUE(own);
  EXPECT_EQ(taken.count(*own), 0u) << *own;
  for (const std::string& path : taken) EXPECT_EQ(readFileBytes(path), "another process's records") << path;
  auto f = TesselLiteReader::readRecordFile(*own);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->records.size(), 1u);
  EXPECT_EQ(f->records[0].data, "ours");
}

TEST_F(TesselLiteUtlityTest, ListsOnlyCrashRecordFiles) {
  const std::string& root = WFTesselLiteUtlity::rootDir();
  for (const char* name : {"Crash-x.tessel", "other.tessel", "Crash-y.txt"}) writeFileBytes(root + "/" + name, "x");
  // Folders and nested files are left out even when their names fit the pattern.
  fs::create_directory(root + "/Crash-folder.tessel");
  fs::create_directory(root + "/sub");
  writeFileBytes(root + "/sub/Crash-nested.tessel", "x");
  writeFileBytes(dir_.path() + "/secret", "do not upload");
  // The link's name fits, but following it would list a file from outside the folder.
  fs::create_symlink(dir_.path() + "/secret", root + "/Crash-link.tessel");
  EXPECT_EQ(listed(), std::vector<std::string>{root + "/Crash-x.tessel"});

  fs::remove_all(root);
  // With the folder gone the answer is nullopt, unlike the empty list of a folder without records.
  EXPECT_FALSE(WFTesselLiteUtlity::paths());
}

TEST_F(TesselLiteUtlityTest, RemovesOnlyCrashRecordFiles) {
  const std::string& root = WFTesselLiteUtlity::rootDir();
  writeFileBytes(root + "/Crash-x.tessel", "x");
  writeFileBytes(root + "/other.tessel", "x");
  StderrCapture err;
  // Three requests that must do nothing and stay silent: a name without the prefix, a file that
  // does not exist, and no path.
  WFTesselLiteUtlity::removeFileAthPath(root + "/other.tessel");
  WFTesselLiteUtlity::removeFileAthPath(root + "/Crash-missing.tessel");
  WFTesselLiteUtlity::removeFileAthPath(std::nullopt);
  // Checked before the real removal, because that one prints a line.
  EXPECT_TRUE(err.lines().empty());
  WFTesselLiteUtlity::removeFileAthPath(root + "/Crash-x.tessel");
  EXPECT_EQ(err.count("[Wrenfall][Info] removeItemAtPath: " + root + "/Crash-x.tessel successfully"), 1u);
  err.restore();
  EXPECT_FALSE(fs::exists(root + "/Crash-x.tessel"));
  EXPECT_TRUE(fs::exists(root + "/other.tessel"));
}

TEST_F(TesselLiteUtlityTest, MissingFolderLeavesTheProcessWithoutAWriter) {
  // A file where the folder should be: it cannot be created.
  fs::path root = fs::path(WFTesselLiteUtlity::rootDir());
  fs::remove_all(root);
  writeFileBytes(root.string(), "not a folder");
  enable(true);
  EXPECT_EQ(WFTesselLiteUtlity::shareTesselLiteWriter(), nullptr);
  WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo("x");
  EXPECT_FALSE(WFTesselLiteUtlity::mmapFileLeatestOpenPath());
  EXPECT_FALSE(WFTesselLiteUtlity::paths());
}

// The name carries the local time to the millisecond.
TEST(TesselLiteUtlityName, LocalTimeToTheMillisecond) {
  // In TZ the sign counts hours west of UTC: EST5 turns 13:07 into 08:07, and JST-9 turns it into
  // 22:07. The other rows cover time zero and the leap day of 2000.
  struct Case {
    const char* tz;
    int64_t ms;
    const char* expected;
  } cases[] = {
      {"UTC0", 1714568875042, "Crash-2024-05-01-13-07-55-042.tessel"},
      {"EST5", 1714568875042, "Crash-2024-05-01-08-07-55-042.tessel"},
      {"JST-9", 1714568875999, "Crash-2024-05-01-22-07-55-999.tessel"},
      {"UTC0", 0, "Crash-1970-01-01-00-00-00-000.tessel"},
      {"UTC0", 951782400000, "Crash-2000-02-29-00-00-00-000.tessel"},
  };
  const char* oldTz = getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = oldTz ? oldTz : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    for (bool prepared : {false, true}) {
      // The offset from UTC is stored process-wide, so one kept from the previous zone would shift
      // the name. The two passes cover an offset stored by prepare and one not stored beforehand.
      WFTesselLiteUtlity::resetForTesting();
      if (prepared) WFTesselLiteUtlity::prepare();
      char name[64];
      WFTesselLiteUtlity::fileNameForTime(c.ms, name, sizeof name);
      EXPECT_STREQ(name, c.expected);
    }
  }
  // A name takes 36 characters and a terminator, so 8 bytes cannot hold it. The result is an empty
  // text, not a cut name.
  char tiny[8];
  WFTesselLiteUtlity::fileNameForTime(0, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "");
  // An unset TZ is not the same as an empty one, so a variable that was absent is removed again.
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  WFTesselLiteUtlity::resetForTesting();
}

}  // namespace
