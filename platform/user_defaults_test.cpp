/*
 * Exercises the process-wide defaults store against real files in a temporary data folder. The
 * store outlives each test, so the fixture resets it around every case: a reload before the body
 * drops the values in memory, and a synchronize afterwards writes what is pending. The tests then
 * follow one loop: set values or plant a file, synchronize or reload, and compare typed reads, the
 * parsed file and the captured log. Saves also run in the background, so tests that inspect the
 * file either synchronize first or poll.
 */
#include "platform/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/paths.h"
#include "platform/testing/temp_data_dir.h"

namespace platform {
namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setConsoleEchoEnabled(false);
    SystemLogStore::clear();
    // Leaves the store unloaded, so the file is first read by the test's first access. A test can
    // therefore still plant its own file.
    defaults().reloadForTesting();
  }
  void TearDown() override {
    // Pending saves go to this test's folder before it is removed.
    defaults().synchronize();
    setConsoleEchoEnabled(true);
  }

  UserDefaults& defaults() { return UserDefaults::standard(); }
  std::string filePath() const { return applicationSupportDirectory() + "/standard-user-defaults.json"; }
  // Gives null when the file cannot be read and a discarded value when it does not parse; neither
  // throws, so callers check is_object() before indexing.
  WFValue fileContents() const {
    std::string bytes;
    if (!readFile(filePath(), &bytes)) return WFValue();
    return WFValue::parse(bytes, nullptr, false);
  }
  bool loggedAbout(const std::string& needle) const {
    for (const auto& e : SystemLogStore::entriesForCurrentProcess()) {
      if (e.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Built before SetUp and destroyed after TearDown, so the folder exists for the reload in one
  // and the last write in the other.
  testing::TempDataDir dir_;
};

TEST_F(UserDefaultsTest, Values_SurviveReload) {
  const WFValue dict = {{"a", 1}, {"b", {true, "x"}}};
  defaults().setObject(3, "count");
  defaults().setObject("text", "name");
  defaults().setObject(dict, "dict");
  defaults().setObject(1, "gone");
  defaults().removeObjectForKey("gone");
  defaults().setObject(2, "nulled");
  // Setting null takes the removal path, so the key must be missing from the file, not stored as a
  // JSON null.
  defaults().setObject(WFValue(), "nulled");
  ASSERT_TRUE(defaults().synchronize());

  EXPECT_EQ(fileContents(), (WFValue{{"count", 3}, {"name", "text"}, {"dict", dict}}));
  struct stat st {};
  ASSERT_EQ(stat(filePath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the owner-only mode that flush() asks for.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  defaults().reloadForTesting();
  EXPECT_EQ(defaults().integerForKey("count"), 3);
  EXPECT_EQ(defaults().stringForKey("name"), "text");
  EXPECT_EQ(defaults().objectForKey("dict"), dict);
  EXPECT_TRUE(defaults().objectForKey("gone").is_null());
  EXPECT_TRUE(defaults().objectForKey("nulled").is_null());
}

TEST_F(UserDefaultsTest, Set_SavesWithoutSynchronize) {
  defaults().setObject("later", "k");
  // The save runs on the writer thread; poll briefly for it.
  WFValue onDisk;
  // Allows at least five seconds in all. Until the first save lands, fileContents() gives null and
  // the loop goes on.
  for (int i = 0; i < 5000 && !(onDisk.is_object() && onDisk.contains("k")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    onDisk = fileContents();
  }
  EXPECT_EQ(onDisk, (WFValue{{"k", "later"}}));
}

TEST_F(UserDefaultsTest, ExistingFile_IsReadOnFirstUse) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the reload.
  std::ofstream(filePath()) << R"({"avoidUseTcp": 2, "list": ["a"]})";
  defaults().reloadForTesting();
  EXPECT_EQ(defaults().integerForKey("avoidUseTcp"), 2);
  EXPECT_EQ(defaults().objectForKey("list"), WFValue::array({"a"}));
}

TEST_F(UserDefaultsTest, TypedReads_FollowPlatformConversions) {
  struct Case {
    const char* label;
    WFValue value;
    int64_t integer;
    double dbl;
    bool flag;
    std::optional<std::string> text;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {"absent", WFValue(), 0, 0.0, false, std::nullopt},
      {"integer", 42, 42, 42.0, true, "42"},
      {"negative", -7, -7, -7.0, true, "-7"},
      {"zero", 0, 0, 0.0, false, "0"},
      {"fraction", 3.9, 3, 3.9, true, "3.9"},
      {"huge double", 1e300, kMax, 1e300, true, "1e+300"},
      {"huge negative double", -1e300, kMin, -1e300, true, "-1e+300"},
      {"unsigned max", std::numeric_limits<uint64_t>::max(), kMax, 18446744073709551615.0, true,
       "18446744073709551615"},
      {"true", true, 1, 1.0, true, "1"},
      {"false", false, 0, 0.0, false, "0"},
      {"numeric text", "42", 42, 42.0, true, "42"},
      {"leading number", "  12abc", 12, 12.0, true, "  12abc"},
      {"decimal text", "3.5", 3, 3.5, true, "3.5"},
      {"exponent text", "2e3", 2, 2000.0, true, "2e3"},
      {"text overflow", "99999999999999999999", kMax, 1e20, true, "99999999999999999999"},
      {"words", "abc", 0, 0.0, false, "abc"},
      {"YES", "YES", 0, 0.0, true, "YES"},
      {"true text", "true", 0, 0.0, true, "true"},
      {"NO", "NO", 0, 0.0, false, "NO"},
      {"zero-padded", "007", 7, 7.0, true, "007"},
      {"hex is no number", "0x10", 0, 0.0, false, "0x10"},
      {"inf is no number", "inf", 0, 0.0, false, "inf"},
      {"empty text", "", 0, 0.0, false, ""},
      {"array", WFValue::array({1}), 0, 0.0, false, std::nullopt},
      {"dictionary", WFValue{{"a", 1}}, 0, 0.0, false, std::nullopt},
  };
  // Each case overwrites the same key. The integer and double reads of a text may differ: "2e3"
  // gives 2, because the integer scan stops at the "e", but 2000.0 as a double. For the flag,
  // "007" skips its zeros and finds 7, so it is true, while "0x10" finds "x" and is false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    defaults().setObject(c.value, "key");
    EXPECT_EQ(defaults().integerForKey("key"), c.integer);
    EXPECT_DOUBLE_EQ(defaults().doubleForKey("key"), c.dbl);
    EXPECT_EQ(defaults().boolForKey("key"), c.flag);
    EXPECT_EQ(defaults().stringForKey("key"), c.text);
  }
}

TEST_F(UserDefaultsTest, UnreadableFile_IsReportedTreatedAsEmptyAndReplaced) {
  struct Case {
    const char* label;
    std::string contents;
  };
  // "text" and "array" are valid JSON but not dictionaries. The binary case passes its length,
  // since its first byte is a NUL that would otherwise end the string.
  const Case cases[] = {
      {"not JSON", "this is not json"},
      {"truncated", R"({"a": 1, "b": )"},
      {"array", "[1, 2, 3]"},
      {"text", "\"just text\""},
      {"empty", ""},
      {"binary", std::string("\0\xff\xfe{", 4)},
      {"nested too deep", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SystemLogStore::clear();
    { std::ofstream(filePath(), std::ios::binary) << c.contents; }
    defaults().reloadForTesting();

    // The truncated case does contain "a", so null here shows that nothing is salvaged from a
    // partly readable file.
    EXPECT_TRUE(defaults().objectForKey("a").is_null());
    EXPECT_TRUE(loggedAbout(filePath()));
    // Reported once per load, not on every read.
    defaults().objectForKey("b");
    EXPECT_EQ(SystemLogStore::entriesForCurrentProcess().size(), 1u);

    defaults().setObject("fresh", "new");
    // Must finish before the next case plants its file: with everything written, the flush inside
    // reloadForTesting() has nothing to save over it.
    ASSERT_TRUE(defaults().synchronize());
    EXPECT_EQ(fileContents(), (WFValue{{"new", "fresh"}}));
  }
}

TEST_F(UserDefaultsTest, InvalidUtf8Text_IsSavedReplaced) {
  defaults().setObject(std::string("bad \xff\xfe text"), "k");
  ASSERT_TRUE(defaults().synchronize());
  WFValue onDisk = fileContents();
  ASSERT_TRUE(onDisk.is_object());
  // Each of the two invalid bytes becomes its own U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(onDisk["k"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
}

TEST_F(UserDefaultsTest, Synchronize_ReportsFailureAndRetriesLater) {
  const std::string folder = applicationSupportDirectory();
  // Loads the values and fixes the path while the folder still exists.
  defaults().objectForKey("load");
  // A file where the folder was: every write fails, whoever the user is.
  std::filesystem::remove_all(folder);
  { std::ofstream(folder) << "in the way"; }

  defaults().setObject(1, "k");
  EXPECT_FALSE(defaults().synchronize());
  // Either the background save or synchronize() may fail first and log. The message is logged
  // while the write lock is held, so it is there once synchronize() returns.
  EXPECT_TRUE(loggedAbout("Could not save user defaults"));

  std::filesystem::remove(folder);
  ASSERT_TRUE(createDirectories(folder));
  // Nothing changed since, yet what failed is written now.
  EXPECT_TRUE(defaults().synchronize());
  EXPECT_EQ(fileContents(), (WFValue{{"k", 1}}));
}

// Both kinds of synchronising write the file before they return and say when
// they could not; the page-cache kind only leaves out the wait for the disk.
TEST_F(UserDefaultsTest, SynchronizeKinds_WriteTheFileBeforeReturning) {
  struct Case {
    const char* name;
    bool (UserDefaults::*synchronize)();
  };
  for (const Case& c : {Case{"disk", &UserDefaults::synchronize},
                        Case{"page cache", &UserDefaults::synchronizeToPageCache}}) {
    SCOPED_TRACE(c.name);
    defaults().setObject(c.name, "kind");
    ASSERT_TRUE((defaults().*c.synchronize)());
    EXPECT_EQ(fileContents(), (WFValue{{"kind", c.name}}));

    const std::string folder = applicationSupportDirectory();
    std::filesystem::remove_all(folder);
    { std::ofstream(folder) << "in the way"; }
    // A new value is needed: with nothing changed since the successful write, the flush would
    // return true without touching the folder.
    defaults().setObject(2, "kind");
    EXPECT_FALSE((defaults().*c.synchronize)());
    std::filesystem::remove(folder);
    ASSERT_TRUE(createDirectories(folder));
    // Removing the key counts as a change, so the next synchronize() writes an empty dictionary
    // and clears the failed state before the second kind runs.
    defaults().removeObjectForKey("kind");
    ASSERT_TRUE(defaults().synchronize());
  }
}

TEST_F(UserDefaultsTest, ConcurrentWriters_AllChangesReachTheFile) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "t" + std::to_string(t) + "k" + std::to_string(i);
        defaults().setObject(i, key);
        // Keys are unique to a thread, so each one must read back its own value whatever the
        // others do.
        EXPECT_EQ(defaults().integerForKey(key), i);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(defaults().synchronize());
  WFValue onDisk = fileContents();
  ASSERT_TRUE(onDisk.is_object());
  // 8 threads times 50 keys makes 400 entries; a lost update would leave fewer.
  EXPECT_EQ(onDisk.size(), static_cast<size_t>(kThreads * kKeys));
  EXPECT_EQ(onDisk["t7k49"], 49);
}

}  // namespace
}  // namespace platform
