/*
 * Exercises the zip writer on real files in a temporary folder, then calls its callback table
 * directly on a FILE. Archives are judged by two readers, minizip's unzip.h through readZip and
 * the unzip command through unzipTestAccepts, so the second needs that command on the host. The
 * cases of one test write to the same out.zip, so each case reads the archive back before the next
 * call replaces it. Log texts are matched as substrings, which makes the writer's wording part of
 * what is tested.
 */
#include "attachment/WFZMOZip.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <utility>

#include "platform/testing/temp_data_dir.h"

namespace {

// The seed makes the bytes the same on every run. Random bytes hardly deflate, so an archive grows
// about as fast as its input, which the archive limit test counts on.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Entry names and contents, read back with minizip's reader.
std::vector<std::pair<std::string, std::string>> readZip(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  unzFile uf = unzOpen(path.c_str());
  // An archive that cannot be opened yields no entries, so it shows up as a mismatch in the
  // caller's comparison.
  if (!uf) return out;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    char name[512];
    unz_file_info info{};
    unzGetCurrentFileInfo(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    std::string data(info.uncompressed_size, '\0');
    if (unzOpenCurrentFile(uf) == UNZ_OK) {
      // A negative count is a read error and leaves the content empty, as a zero-length entry
      // does; a short read shrinks the string, so the comparison fails.
      int n = data.empty() ? 0 : unzReadCurrentFile(uf, data.data(), static_cast<unsigned>(data.size()));
      data.resize(n > 0 ? static_cast<size_t>(n) : 0);
      unzCloseCurrentFile(uf);
    }
    out.emplace_back(name, data);
  }
  unzClose(uf);
  return out;
}

bool unzipTestAccepts(const std::string& path) {
  // The -t switch checks every entry's CRC without extracting. The path goes through the shell in
  // single quotes, so it must not contain one.
  return std::system(("unzip -tq '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

bool exists(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

class ZipWriterTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.path() + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the writer reads its size.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string zipPath() const { return dir_.path() + "/out.zip"; }
  platform::testing::TempDataDir dir_;
  WFZMOStatistics stats_;
};

TEST_F(ZipWriterTest, ScreenshotAndFiles_EntriesInOrderAndReadableByBothReaders) {
  std::string a = randomBytes(200000, 1);
  // A run of one letter shrinks strongly while the random file does not, so both kinds of deflate
  // output are read back.
  std::string text(300000, 'x');
  std::string shot = randomBytes(5000, 2);
  std::vector<std::string> paths{write("a.bin", a), write("b.txt", text)};
  // The archive is the player's alone, even under a umask that grants all.
  const mode_t umaskBefore = ::umask(0);
  // Both limits are 20 MiB, 20971520 bytes, far above the 505000 source bytes, so neither acts
  // here.
  uint64_t size = zip_file(paths, zipPath(), 20 << 20, 20 << 20, false, shot, &stats_);
  ::umask(umaskBefore);
  // Asserted only after the umask is restored: a failing ASSERT returns at once and would leave
  // the whole process with umask 0.
  ASSERT_GT(size, 0u);
  struct stat sb {};
  ASSERT_EQ(::stat(zipPath().c_str(), &sb), 0);
  EXPECT_EQ(size, static_cast<uint64_t>(sb.st_size));
  // With umask 0 a plain fopen would create the file as 0666, so 0600 can only come from the
  // writer.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto entries = readZip(zipPath());
  ASSERT_EQ(entries.size(), 3u);
  // The screenshot comes first under a fixed name; the files follow in the order given, named
  // without their folder.
  EXPECT_EQ(entries[0], std::make_pair(std::string("screenshot.jpg"), shot));
  EXPECT_EQ(entries[1], std::make_pair(std::string("a.bin"), a));
  EXPECT_EQ(entries[2], std::make_pair(std::string("b.txt"), text));
  EXPECT_TRUE(unzipTestAccepts(zipPath()));
  EXPECT_NE(stats_.log().find("zip compress: success, compressed size: " + std::to_string(size)), std::string::npos);
}

// A file above the per-file limit is skipped, or kept as its tail with the
// truncate switch; one of exactly the limit is always taken whole.
TEST_F(ZipWriterTest, PerFileLimit_SkipTruncateOrWhole) {
  const int64_t limit = 100000;
  std::string big = randomBytes(150000, 3);
  // Exactly 100000 bytes against a limit of 100000: taken whole in both cases, so the limit itself
  // is still allowed.
  std::string exact = randomBytes(static_cast<size_t>(limit), 4);
  std::string small = "small";
  struct Case {
    const char* name;
    bool truncate;
    std::vector<std::pair<std::string, std::string>> expected;
    const char* logLine;
  } cases[] = {
      {"skip", false, {{"exact.bin", exact}, {"small.txt", small}},
       "zip compress: file too large (150000 > 100000) and truncate disabled, skipping "},
      {"truncate", true,
       {{"big.bin", big.substr(big.size() - limit)}, {"exact.bin", exact}, {"small.txt", small}},
       "zip compress: truncating file big.bin to last 100000 bytes"},
  };
  std::vector<std::string> paths{write("big.bin", big), write("exact.bin", exact), write("small.txt", small)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that a log line of the first case cannot satisfy the
    // second.
    WFZMOStatistics st;
    ASSERT_GT(zip_file(paths, zipPath(), limit, 20 << 20, c.truncate, std::nullopt, &st), 0u);
    EXPECT_EQ(readZip(zipPath()), c.expected);
    EXPECT_NE(st.log().find(c.logLine), std::string::npos) << st.log();
    EXPECT_TRUE(unzipTestAccepts(zipPath()));
  }
}

TEST_F(ZipWriterTest, NothingToCompress_FailsWithoutCreatingAFile) {
  EXPECT_EQ(zip_file({dir_.path() + "/missing.log"}, zipPath(), 1000, 1000, false, std::nullopt, &stats_), 0u);
  EXPECT_FALSE(exists(zipPath()));
  EXPECT_NE(stats_.log().find("zip compress: get file attributes failed for"), std::string::npos);
  EXPECT_NE(stats_.log().find("zip compress: no files to compress"), std::string::npos);

  // Empty bytes and no bytes fail alike; the second call also shows that a null statistics record
  // is accepted.
  EXPECT_EQ(zip_screenshot(std::string(), zipPath(), 1000, &stats_), 0u);
  EXPECT_EQ(zip_screenshot(std::nullopt, zipPath(), 1000, nullptr), 0u);
  EXPECT_FALSE(exists(zipPath()));
  EXPECT_NE(stats_.log().find("zip screenshot: no screenshot data"), std::string::npos);
}

// The archive limit stops writing after the chunk that passed it: nothing
// completed means failure, an earlier completed entry keeps the archive.
TEST_F(ZipWriterTest, ArchiveLimit_StopsAfterTheChunkThatPassedIt) {
  std::string first = randomBytes(70000, 5);
  std::string second = randomBytes(300000, 6);
  std::vector<std::string> paths{write("first.bin", first), write("second.bin", second)};

  // A limit of 10 bytes is passed inside first.bin, so no entry completes. The call returns 0, yet
  // the file stays because it was already opened.
  EXPECT_EQ(zip_file(paths, zipPath(), 1 << 20, 10, false, std::nullopt, &stats_), 0u);
  EXPECT_TRUE(exists(zipPath()));
  EXPECT_NE(stats_.log().find("zip compress: zip size exceeds limit"), std::string::npos);
  EXPECT_NE(stats_.log().find("zip compress: compression failed"), std::string::npos);

  WFZMOStatistics st;
  // first.bin takes about 70000 bytes, so the limit of 150000 is passed roughly 80000 bytes into
  // second.bin.
  uint64_t size = zip_file(paths, zipPath(), 1 << 20, 150000, false, std::nullopt, &st);
  ASSERT_GT(size, 0u);
  // The bound is 150000 + 131072 + 1024 = 282096, well below the 370000 or so that both files
  // would take, so it fails if writing does not stop.
  EXPECT_LT(size, 150000u + 2 * 65536u + 1024u);
  auto entries = readZip(zipPath());
  // The cut second.bin may be listed as well, so only the first entry is compared.
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0], std::make_pair(std::string("first.bin"), first));
  EXPECT_NE(st.log().find("while adding second.bin"), std::string::npos);

  EXPECT_EQ(zip_screenshot(randomBytes(100000, 7), zipPath(), 10, &st), 0u);
  EXPECT_NE(st.log().find("zip screenshot: compression failed"), std::string::npos);
}

// A source that vanished after its attributes were read stays as an empty
// entry, which does not count as completed: alone it fails the archive, next
// to another entry the archive still succeeds.
TEST_F(ZipWriterTest, VanishedSource_EmptyEntryThatCompletesNothing) {
  // Built by hand and given to zip_compress, because zip_file drops a missing file when it reads
  // the attributes.
  ZipItem gone;
  gone.name = "gone.log";
  gone.path = dir_.path() + "/gone.log";
  gone.maxOrigin = 1000;
  ZipItem bytes;
  bytes.kind = 1;
  bytes.name = "mem.bin";
  // maxOrigin stays 0 and the bytes are still stored, so the per-file limit does not apply to an
  // entry held in memory.
  bytes.data = "hello";
  const std::pair<std::string, std::string> emptyGone{"gone.log", ""};
  struct Case {
    const char* name;
    std::vector<ZipItem> items;
    bool completed;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"alone", {gone}, false, {emptyGone}},
      {"before another entry", {gone, bytes}, true, {emptyGone, {"mem.bin", "hello"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WFZMOStatistics st;
    uint64_t size = 0;
    EXPECT_EQ(zip_compress(c.items, zipPath(), 1 << 20, &st, &size), c.completed);
    // The size is reported even when the call returns false, since the output file was opened.
    EXPECT_GT(size, 0u);
    EXPECT_EQ(readZip(zipPath()), c.entries);
    EXPECT_NE(st.log().find("zip compress: open file failed: " + gone.path), std::string::npos);
    EXPECT_TRUE(unzipTestAccepts(zipPath()));
  }
}

TEST(ZipCallbacks, SeekWithUnknownOriginFailsAndDoesNotMove) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("0123456789", f);
  ASSERT_EQ(fseek_custom_func(f, nullptr, 4, 0), 0);
  // The values just outside the valid origins 0, 1 and 2; the position must stay at the 4 set
  // above.
  for (int origin : {3, -1}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(fseek_custom_func(f, nullptr, 2, origin), -1);
    EXPECT_EQ(ftell_custom_func(f, nullptr), 4);
  }
  // Origin 1 counts from the current position, 4 + 2 = 6; origin 2 counts from the end, 10 + 0 =
  // 10.
  EXPECT_EQ(fseek_custom_func(f, nullptr, 2, 1), 0);
  EXPECT_EQ(ftell_custom_func(f, nullptr), 6);
  EXPECT_EQ(fseek_custom_func(f, nullptr, 0, 2), 0);
  EXPECT_EQ(ftell_custom_func(f, nullptr), 10);
  EXPECT_EQ(fopen_custom_func(f, "ignored", 0), f);
  // The close callback has to leave the FILE open: ferror and std::fclose below still use it, and
  // whoever opened it closes it.
  EXPECT_EQ(fclose_custom_func(f, nullptr), 0);
  EXPECT_EQ(ferror_custom_func(f, nullptr), 0);
  std::fclose(f);
}

}  // namespace
