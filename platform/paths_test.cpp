/*
 * Runs the path and file functions against a real file system, inside the temporary folder the
 * fixture provides. Tables of cases cover the environment rules, with ScopedEnv changing one
 * variable per case and putting it back before the next. The expected paths rely on the fixture
 * having pointed HOME at its folder and XDG_DATA_HOME at "share" below it. The application name is
 * process-wide state, so the test that sets it also resets it.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_data_dir.h"

namespace platform {
namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // old_ stays empty for a variable that was unset, so the destructor can tell that from one set
    // to an empty text.
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the tests pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Dot files are listed, so a left-over temporary file shows up. A folder that cannot be opened
// gives an empty list, the same as an empty folder.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// EXPECT is used because gtest's ASSERT macros need a function returning void; a failed read marks
// the test failed and yields an empty text.
std::string slurp(const std::string& path) {
  std::string bytes;
  EXPECT_TRUE(readFile(path, &bytes)) << path;
  return bytes;
}

class PathsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so files made by one test do not reach another.
  testing::TempDataDir dir_;
};

TEST_F(PathsTest, ApplicationSupportDirectory_FollowsEnvironment) {
  const std::string app = applicationName();
  struct Case {
    const char* label;
    std::optional<std::string> xdg;
    std::string expected;
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", dir_.path() + "/xdg", dir_.path() + "/xdg/" + app},
      {"XDG_DATA_HOME with trailing slash", dir_.path() + "/xdg2/", dir_.path() + "/xdg2/" + app},
      {"relative XDG_DATA_HOME is ignored", std::string("rel/xdg"), dir_.path() + "/.local/share/" + app},
      {"empty XDG_DATA_HOME is ignored", std::string(""), dir_.path() + "/.local/share/" + app},
      {"no XDG_DATA_HOME", std::nullopt, dir_.path() + "/.local/share/" + app},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    std::string got = applicationSupportDirectory();
    EXPECT_EQ(got, c.expected);
    struct stat st {};
    ASSERT_EQ(stat(got.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The folder is new in each case, so this checks the mode createDirectories() gave it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(PathsTest, ApplicationName_HostNameStaysOneFolder) {
  const std::string exeName = executablePath().substr(executablePath().rfind('/') + 1);
  struct Case {
    std::string given;
    std::string expected;
  };
  // Slashes become underscores, while "." and ".." are cleared and so give the executable's name,
  // as no name does.
  const Case cases[] = {
      {"MyGame", "MyGame"},
      {"../escape", ".._escape"},
      {"a/b/c", "a_b_c"},
      {"..", exeName},
      {".", exeName},
      {"", exeName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.given + "'");
    setApplicationName(c.given);
    EXPECT_EQ(applicationName(), c.expected);
    EXPECT_EQ(applicationSupportDirectory(), dir_.path() + "/share/" + c.expected);
  }
  // The name outlives the fixture. The loop uses EXPECT, so a failed case does not skip this
  // reset.
  setApplicationName("");
}

TEST_F(PathsTest, TemporaryDirectory_FromTMPDIR) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {dir_.path(), dir_.path()},
      {dir_.path() + "/", dir_.path()},
      {std::string("relative"), "/tmp"},
      {std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("<unset>"));
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(temporaryDirectory(), c.expected);
  }
}

TEST_F(PathsTest, ExecutablePath_IsThisProgram) {
  std::string exe = executablePath();
  ASSERT_FALSE(exe.empty());
  // glibc takes this name from argv[0], a source independent of /proc; the two agree as long as
  // the test is not started through a link of another name.
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), program_invocation_short_name);
  EXPECT_EQ(executableDirectory(), exe.substr(0, exe.rfind('/')));
}

TEST_F(PathsTest, CreateDirectories_MakesParentsAndRefusesFiles) {
  std::string nested = dir_.path() + "/a/b/c";
  EXPECT_TRUE(createDirectories(nested));
  EXPECT_TRUE(createDirectories(nested + "/"));  // already there
  std::ofstream(dir_.path() + "/file") << "x";
  EXPECT_FALSE(createDirectories(dir_.path() + "/file"));
  // mkdir() on "file" gives EEXIST, which is passed over, and "file/sub" then fails because its
  // parent is no folder.
  EXPECT_FALSE(createDirectories(dir_.path() + "/file/sub"));
  EXPECT_FALSE(createDirectories(""));
}

TEST_F(PathsTest, WriteFileAtomically_WritesReplacesAndLeavesNoTemporaries) {
  std::string path = dir_.path() + "/record.json";
  // The explicit length keeps the bytes after the NUL, which a plain C string would lose.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(writeFileAtomically(path, "first"));
  EXPECT_EQ(slurp(path), "first");
  ASSERT_TRUE(writeFileAtomically(path, binary, 0640));
  EXPECT_EQ(slurp(path), binary);
  ASSERT_TRUE(writeFileAtomically(path, ""));
  EXPECT_EQ(slurp(path), "");

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The last write used the default mode, so the 0640 of the file it replaced must not carry over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the record itself and what the fixture put there (share/).
  std::vector<std::string> names = listDir(dir_.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), "record.json"), 1);
  // A temporary file left behind would appear as ".record.json." and six more characters.
  for (const auto& n : names) EXPECT_TRUE(n == "record.json" || n == "share") << n;
}

TEST_F(PathsTest, WriteFileAtomically_FailureLeavesOldFileAndNoTemporary) {
  std::string keep = dir_.path() + "/keep";
  ASSERT_TRUE(createDirectories(keep));
  std::string target = keep + "/existing";
  ASSERT_TRUE(createDirectories(target));  // a folder where the file should go
  std::ofstream(keep + "/old") << "old";
  struct Case {
    const char* label;
    std::string path;
  };
  // The cases stop at different steps: the empty path and the trailing slash before any file is
  // made, the missing folder and the file as parent when the temporary file is created, and the
  // folder as target at the rename, which is the one that exercises the removal.
  const Case cases[] = {
      {"missing folder", dir_.path() + "/missing/file"},
      {"target is a folder", target},
      {"empty path", ""},
      {"path ends in slash", keep + "/"},
      {"parent is a file", keep + "/old/child"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(writeFileAtomically(c.path, "new"));
  }
  EXPECT_EQ(slurp(keep + "/old"), "old");
  std::vector<std::string> names = listDir(keep);
  // readdir() promises no order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"existing", "old"}));
  EXPECT_TRUE(listDir(target).empty());
}

TEST_F(PathsTest, ReadFile_FailsWithoutTouchingOutput) {
  std::string bytes = "unchanged";
  EXPECT_FALSE(readFile(dir_.path() + "/nope", &bytes));
  // Opening a folder succeeds, so this reaches the file type check and not the open failure of the
  // line above.
  EXPECT_FALSE(readFile(dir_.path(), &bytes));
  EXPECT_EQ(bytes, "unchanged");
  std::ofstream(dir_.path() + "/f") << "data";
  EXPECT_TRUE(readFile(dir_.path() + "/f", nullptr));
}

}  // namespace
}  // namespace platform
