/*
 * Exercises TesselLiteMemoryFile on real files: how large a new or found file becomes when mapped,
 * which paths are refused, and what growing, closing and reloading do to the bytes. Most tests
 * write through the mapping or to the path first, then compare the mapping, the size on disk and
 * the bytes read back from the path. The fixture gives each test its own temporary folder, so
 * names such as "cut0" cannot clash between tests. The last test covers the free function
 * tesselZeroFillFile on a plain descriptor.
 */
#include "foundation/tessellite/TesselLiteMemoryFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/tessellite/testing/tessellite_test_support.h"
#include "platform/testing/temp_data_dir.h"

namespace tessellite {
namespace {

using testing::readFileBytes;
using testing::StderrCapture;
using testing::writeFileBytes;

// Sizes below are written in pages because the mapping works in whole pages and the page size
// depends on the machine.
const size_t kPage = TesselLiteMemoryFile::pageSize();

class MemoryFileTest : public ::testing::Test {
 protected:
  std::string file(const char* name) { return dir_.path() + "/" + name; }
  platform::testing::TempDataDir dir_;
};

// A request of 0 selects the default of two pages, while any other request is rounded up to whole
// pages: 1 byte gives one page, one page stays one page, and one byte more gives two.
TEST_F(MemoryFileTest, NewFileIsMinimumSizeOfZeros) {
  struct Case {
    size_t requested;
    size_t expected;
  } cases[] = {{0, 2 * kPage}, {1, kPage}, {kPage, kPage}, {kPage + 1, 2 * kPage}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    std::string path = file(("f" + std::to_string(i++)).c_str());
    TesselLiteMemoryFile f(path.c_str(), c.requested);
    ASSERT_TRUE(f.isFileValid());
    EXPECT_EQ(f.getFileSize(), c.expected);
    EXPECT_EQ(std::filesystem::file_size(path), c.expected);
    EXPECT_EQ(readFileBytes(path), std::string(c.expected, '\0'));
  }
}

// What is found at the path decides what the key-value store may map.
TEST_F(MemoryFileTest, ExistingFilesAreSizedOrRefused) {
  // An oversized file is not refused: it is emptied and starts again as two zero pages, at the
  // price of one error line. The smaller ones keep their bytes and are only padded up to whole
  // pages, with two pages as the least.
  struct Case {
    const char* name;
    size_t existingSize;  // bytes of 'x' written first
    bool valid;
    size_t mappedSize;
    size_t keptBytes;  // leading 'x' bytes still there
    size_t errorLines;
  } cases[] = {
      {"empty", 0, true, 2 * kPage, 0, 0},
      {"partial page", 100, true, 2 * kPage, 100, 0},
      {"three pages", 3 * kPage, true, 3 * kPage, 3 * kPage, 0},
      {"not whole pages", 3 * kPage + 7, true, 4 * kPage, 3 * kPage + 7, 0},
      {"over the cap", kMemoryFileMaxSize + kPage, true, 2 * kPage, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file(c.name);
    writeFileBytes(path, std::string(c.existingSize, 'x'));
    // The capture has to exist before the file object, because the error line is written while the
    // constructor runs.
    StderrCapture err;
    TesselLiteMemoryFile f(path.c_str(), 0);
    EXPECT_EQ(err.lines().size(), c.errorLines);
    ASSERT_EQ(f.isFileValid(), c.valid);
    EXPECT_EQ(f.getFileSize(), c.mappedSize);
    std::string bytes = readFileBytes(path);
    // This has to stop the test on a mismatch: substr below throws when its start lies past the
    // end of the string.
    ASSERT_EQ(bytes.size(), c.mappedSize);
    EXPECT_EQ(bytes.substr(0, c.keptBytes), std::string(c.keptBytes, 'x'));
    // The padding must be zeros. For "not whole pages" that is one page less 7 bytes; for "three
    // pages" nothing is padded and both sides are empty strings.
    EXPECT_EQ(bytes.substr(c.keptBytes), std::string(c.mappedSize - c.keptBytes, '\0'));
    // The mapping shows the file.
    EXPECT_EQ(std::string(static_cast<const char*>(f.getMemory()), c.mappedSize), bytes);
  }
}

// A symbolic link and a folder each cost one error line and leave the object invalid. A null path
// is also refused, and the name then stays null.
TEST_F(MemoryFileTest, RefusesLinksDirectoriesAndNullPaths) {
  std::string target = file("target");
  writeFileBytes(target, "keep");
  std::string link = file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string folder = file("folder");
  ASSERT_TRUE(std::filesystem::create_directory(folder));

  for (const std::string& p : {link, folder}) {
    SCOPED_TRACE(p);
    StderrCapture err;
    TesselLiteMemoryFile f(p.c_str(), 0);
    EXPECT_FALSE(f.isFileValid());
    EXPECT_EQ(err.lines().size(), 1u);
  }
  // The link's target must keep its 4 bytes and its length, which shows that the open neither
  // followed the link nor resized what it points to.
  EXPECT_EQ(readFileBytes(target), "keep");
  TesselLiteMemoryFile none(nullptr, 0);
  EXPECT_FALSE(none.isFileValid());
  EXPECT_EQ(none.getName(), nullptr);
}

// With CreateNew a taken path is an expected outcome, so there is no error line. createdFile()
// stays false and the existing bytes are left alone.
TEST_F(MemoryFileTest, CreateNewRefusesAnExistingPathSilently) {
  std::string path = file("taken");
  writeFileBytes(path, "old");
  StderrCapture err;
  TesselLiteMemoryFile f(path.c_str(), 0, OpenMode::CreateNew);
  EXPECT_FALSE(f.isFileValid());
  EXPECT_FALSE(f.createdFile());
  EXPECT_TRUE(err.lines().empty());
  EXPECT_EQ(readFileBytes(path), "old");
}

TEST_F(MemoryFileTest, TruncateGrowsZeroFilledAndKeepsContent) {
  std::string path = file("grow");
  TesselLiteMemoryFile f(path.c_str(), 0);
  ASSERT_TRUE(f.isFileValid());
  std::memcpy(f.getMemory(), "abc", 3);
  // Five pages and one byte round up to six pages.
  ASSERT_TRUE(f.truncate(5 * kPage + 1));
  EXPECT_EQ(f.getFileSize(), 6 * kPage);
  // Reading through the path without a flush works because a shared mapping and ordinary reads of
  // the file see the same data.
  std::string bytes = readFileBytes(path);
  ASSERT_EQ(bytes.size(), 6 * kPage);
  EXPECT_EQ(bytes.substr(0, 3), "abc");
  EXPECT_EQ(bytes.substr(3), std::string(6 * kPage - 3, '\0'));
  // Below the minimum size it is raised to the minimum.
  ASSERT_TRUE(f.truncate(1));
  // The minimum here is two pages because the file was opened with a request of 0.
  EXPECT_EQ(f.getFileSize(), 2 * kPage);
}

TEST_F(MemoryFileTest, TruncateAboveTheCapIsRefusedAndTheOldMappingStays) {
  std::string path = file("cap");
  TesselLiteMemoryFile f(path.c_str(), 0);
  ASSERT_TRUE(f.isFileValid());
  std::memcpy(f.getMemory(), "abc", 3);
  // The cap itself is still allowed; one byte more is refused. The refusal must leave the size and
  // the mapping of the previous successful call in use.
  EXPECT_TRUE(f.truncate(kMemoryFileMaxSize));
  EXPECT_FALSE(f.truncate(kMemoryFileMaxSize + 1));
  EXPECT_TRUE(f.isFileValid());
  EXPECT_EQ(f.getFileSize(), kMemoryFileMaxSize);
  // The address is fetched again after resizing, since growing may move the mapping.
  EXPECT_EQ(std::string(static_cast<const char*>(f.getMemory()), 3), "abc");
}

// The length passed on closing is the size the file should keep. 0 means no cut, 100 leaves
// exactly 100 bytes without page rounding, and three pages on a two-page file must not make it
// grow.
TEST_F(MemoryFileTest, CloseCutsOnlyWithinTheFile) {
  struct Case {
    size_t length;
    size_t expected;
  } cases[] = {{0, 2 * kPage}, {100, 100}, {2 * kPage, 2 * kPage}, {3 * kPage, 2 * kPage}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string path = file(("cut" + std::to_string(i++)).c_str());
    TesselLiteMemoryFile f(path.c_str(), 0);
    ASSERT_TRUE(f.isFileValid());
    f.doCleanMemoryCache(c.length);
    EXPECT_FALSE(f.isFileValid());
    EXPECT_EQ(std::filesystem::file_size(path), c.expected);
    f.doCleanMemoryCache(0);  // twice is harmless
  }
}

// Reloading a file that is still mapped is reported with one "still valid" line but carries on,
// and bytes written before it are found in the new mapping.
TEST_F(MemoryFileTest, ReloadReopensAValidFile) {
  std::string path = file("reload");
  TesselLiteMemoryFile f(path.c_str(), 0);
  ASSERT_TRUE(f.isFileValid());
  std::memcpy(f.getMemory(), "abc", 3);
  StderrCapture err;
  EXPECT_TRUE(f.reloadFromFile());
  EXPECT_EQ(err.count("still valid"), 1u);
  EXPECT_EQ(std::string(static_cast<const char*>(f.getMemory()), 3), "abc");
}

// Filling starts at offset 2 of a 10-byte file, so it overwrites the last 8 'x' bytes and extends
// the file to 2 + 4096 + 5 = 4103 bytes. The first two bytes stay.
TEST(TesselZeroFill, WritesZerosAndRejectsBadDescriptors) {
  platform::testing::TempDataDir dir;
  std::string path = dir.path() + "/z";
  writeFileBytes(path, std::string(10, 'x'));
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(tesselZeroFillFile(fd, 2, 4096 + 5));
  ::close(fd);
  std::string bytes = readFileBytes(path);
  ASSERT_EQ(bytes.size(), 2u + 4096 + 5);
  EXPECT_EQ(bytes.substr(0, 2), "xx");
  EXPECT_EQ(bytes.substr(2), std::string(4096 + 5, '\0'));
  EXPECT_FALSE(tesselZeroFillFile(-1, 0, 1));
}

}  // namespace
}  // namespace tessellite
