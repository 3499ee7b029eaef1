/*
 * Checks that flags outlive the object that stored them and that a bad file or key does not stop
 * later use. A second WFUserDefaults built on the same path plays the next launch, since it can
 * know just what the file holds. Error reports are counted in the process's log before and after a
 * step.
 */
#include "foundation/WFUserDefaults.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/WFKeyedArchiver.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/testing/temp_data_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kCrashed[] = "WFUnknowExitManagerNew_crasheddFlag";
constexpr const char kFirstInstall[] = "WFUnknowExitManagerNew_firstInstallFlag";

// The log gathers entries from the whole process, so tests compare two counts instead of expecting
// a fixed number.
size_t defaultsLogLinesContaining(const std::string& text) {
  size_t n = 0;
  for (const auto& e : platform::SystemLogStore::entriesForCurrentProcess()) {
    if (e.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

class WFUserDefaultsTest : public ::testing::Test {
 protected:
  // Gives each test its own data folder, set up before the test body builds a WFUserDefaults.
  platform::testing::TempDataDir dir_;
};

TEST_F(WFUserDefaultsTest, FirstLaunch_DefaultsAnswerUntilAFlagIsStored) {
  WFUserDefaults d;
  EXPECT_EQ(d.path(), platform::applicationSupportDirectory() +
                          "/com.wrenfall.wrenfall/WFUserDefaults/WFUserDefaults.db");
  EXPECT_TRUE(fs::is_directory(d.rootDir()));
  // Constructing makes the folder but not the file, which first appears with a change.
  EXPECT_FALSE(fs::exists(d.path()));
  EXPECT_FALSE(d.boolForKey(kCrashed));
  EXPECT_TRUE(d.boolForKey(kFirstInstall, true));

  EXPECT_TRUE(d.setBool(false, kFirstInstall));
  EXPECT_FALSE(d.boolForKey(kFirstInstall, true));  // a stored NO wins over the default
}

// The writing object has no destructor that saves, so whatever the next one reads was put there by
// setBool itself.
TEST_F(WFUserDefaultsTest, Set_IsOnDiskBeforeItReturns) {
  {
    WFUserDefaults d;
    EXPECT_TRUE(d.setBool(true, kCrashed));
    EXPECT_TRUE(d.setBool(false, kFirstInstall));
  }
  // What a new process would read.
  WFUserDefaults next;
  EXPECT_TRUE(next.boolForKey(kCrashed));
  EXPECT_FALSE(next.boolForKey(kFirstInstall, true));

  std::string bytes;
  ASSERT_TRUE(platform::readFile(next.path(), &bytes));
  WFStoreObject root = WFKeyedArchiver::unarchiveObjectWithData(bytes);
  // Compares the whole dictionary: the second write must keep the first flag and add nothing else.
  EXPECT_EQ(root.value(), (WFValue{{kCrashed, true}, {kFirstInstall, false}}));
}

TEST_F(WFUserDefaultsTest, CorruptFile_StartsEmptyIsReportedOnceAndIsReplaced) {
  std::string path;
  {
    // Built just to learn the path and to create the folder that the bad files go into.
    WFUserDefaults d;
    path = d.path();
  }
  // Garbage and an empty file give no usable archive. The middle case unarchives well but holds a
  // text, so it reaches the check for a dictionary.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"garbage", "\x01\x02not an archive"},
      {"root is not a dictionary", *WFKeyedArchiver::archivedDataWithRootObject(WFStoreObject("x"))},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the constructor reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    size_t before = defaultsLogLinesContaining("WFUserDefaults unarchiveObjectWithFile exception");
    WFUserDefaults d;
    EXPECT_EQ(defaultsLogLinesContaining("WFUserDefaults unarchiveObjectWithFile exception"), before + 1);
    EXPECT_TRUE(d.boolForKey(kFirstInstall, true));
    EXPECT_TRUE(d.setBool(true, kCrashed));
    WFUserDefaults next;
    // Shows that the change replaced the bad file with one that loads.
    EXPECT_TRUE(next.boolForKey(kCrashed));
  }
}

TEST_F(WFUserDefaultsTest, UnwritableFile_ReportsFailureAndKeepsTheFlagInMemory) {
  // Built while the path is still free, so loading reports nothing and the count below covers the
  // write alone.
  WFUserDefaults d;
  // A folder where the file should be: the atomic rename cannot replace it.
  fs::create_directories(d.path());
  size_t before = defaultsLogLinesContaining("WFUserDefaults archiveRootObject");
  EXPECT_FALSE(d.setBool(true, kCrashed));
  EXPECT_EQ(defaultsLogLinesContaining("WFUserDefaults archiveRootObject"), before + 1);
  EXPECT_TRUE(d.boolForKey(kCrashed));
}

TEST_F(WFUserDefaultsTest, KeyThatIsNotText_IsIgnored) {
  WFUserDefaults d;
  // The byte 0xff cannot occur in UTF-8. The length is given so that the key is exactly that one
  // byte.
  EXPECT_FALSE(d.setBool(true, std::string("\xff", 1)));
  EXPECT_TRUE(d.setBool(true, kCrashed));  // the file is still writable
  WFUserDefaults next;
  EXPECT_TRUE(next.boolForKey(kCrashed));
}

}  // namespace
