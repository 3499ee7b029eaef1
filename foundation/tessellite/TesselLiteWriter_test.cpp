/*
 * Checks the tagged-record writer from the outside: files are written in a temporary folder, then
 * read back either as raw bytes or through TesselLiteReader. The golden tests fix the on-disk
 * layout, and others cover growth, the size cap, refused paths and the route from an unnamed file
 * to a named one. The last two turn to the lock, first with several threads appending at once and
 * then with a holder that never lets go.
 */
#include "foundation/tessellite/TesselLiteWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/tessellite/TesselLiteReader.h"
#include "foundation/tessellite/testing/tessellite_test_support.h"
#include "platform/testing/temp_data_dir.h"

namespace tessellite {
namespace {

using testing::fieldAt;
using testing::le;
using testing::readFileBytes;
using testing::StderrCapture;
using testing::writeFileBytes;

// Sizes are stated in pages, because the writer rounds and doubles from the system's page size.
const size_t kWriterPage = TesselLiteMemoryFile::pageSize();

class TesselLiteWriterTest : public ::testing::Test {
 protected:
  platform::testing::TempDataDir dir_;
  std::string path_ = dir_.path() + "/Crash-test.tessel";
};

// The first 12 bytes are the magic, activesize 0x28 = 40 (an empty file ends right after its
// header) and version 2, each little-endian. The creation time follows at offset 12 and the update
// time at 20.
TEST_F(TesselLiteWriterTest, NewFileHeaderGoldenBytes) {
  int64_t before = tessellite_timestamp();
  TesselLiteWriter w(path_.c_str(), false);
  int64_t after = tessellite_timestamp();
  ASSERT_TRUE(w);
  std::string bytes = readFileBytes(path_);
  ASSERT_EQ(bytes.size(), 2 * kWriterPage);
  EXPECT_EQ(bytes.substr(0, 12), std::string("\xBB\xCC\xEE\xFF\x28\x00\x00\x00\x02\x00\x00\x00", 12));
  int64_t created = fieldAt<int64_t>(bytes, 12);
  // Both times come from one stamp, so they are equal until the first record.
  EXPECT_EQ(fieldAt<int64_t>(bytes, 20), created);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(bytes.substr(28, 12), std::string(12, '\0'));
  EXPECT_EQ(bytes.substr(40), std::string(2 * kWriterPage - 40, '\0'));
}

// One record of each kind, byte for byte: key, type code, length, data.
TEST_F(TesselLiteWriterTest, RecordGoldenBytes) {
  struct Case {
    const char* name;
    std::function<void(TesselLiteWriter&)> write;
    std::string expected;
  };
  // Builds the 9 bytes in front of the data. head(100, 11, 7) gives 64 00 00 00, then 0B, then 07
  // 00 00 00.
  auto head = [](int32_t key, uint8_t type, int32_t n) { return le(key) + std::string(1, char(type)) + le(n); };
  // Expected bytes that contain zeros are built with an explicit length, since a plain literal
  // would end at the first zero.
  std::vector<Case> cases = {
      {"int8", [](auto& w) { w.write(205, int8_t{-2}); }, head(205, 1, 1) + "\xFE"},
      {"uint8", [](auto& w) { w.write(601, uint8_t{200}); }, head(601, 2, 1) + "\xC8"},
      {"int16", [](auto& w) { w.write(7, int16_t{-300}); }, head(7, 3, 2) + le(int16_t{-300})},
      {"uint16", [](auto& w) { w.write(7, uint16_t{0xBEEF}); }, head(7, 4, 2) + "\xEF\xBE"},
      {"int32", [](auto& w) { w.write(111, int32_t{2}); }, head(111, 5, 4) + std::string("\x02\0\0\0", 4)},
      {"uint32", [](auto& w) { w.write(-1, uint32_t{0x01020304}); }, head(-1, 6, 4) + "\x04\x03\x02\x01"},
      {"int64", [](auto& w) { w.write(8, int64_t{-5}); }, head(8, 7, 8) + le(int64_t{-5})},
      {"uint64", [](auto& w) { w.write(8, uint64_t{1} << 40); }, head(8, 8, 8) + le(uint64_t{1} << 40)},
      {"float", [](auto& w) { w.write(9, 1.5f); }, head(9, 9, 4) + le(1.5f)},
      {"double", [](auto& w) { w.write(104, 1714568875042.0); }, head(104, 10, 8) + le(1714568875042.0)},
      {"text", [](auto& w) { w.write(100, "Unknown"); }, head(100, 11, 7) + "Unknown"},
      {"utf8 text object", [](auto& w) { w.write(402, std::string("g\xC3\xA9")); }, head(402, 11, 3) + "g\xC3\xA9"},
      {"null text", [](auto& w) { w.write(102, static_cast<const char*>(nullptr)); }, head(102, 11, 0)},
      {"null data with a length", [](auto& w) { w.write(5, TesselLiteTypeString, 4, nullptr); }, head(5, 11, 0)},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own path, because the writer refuses one that exists.
    std::string path = dir_.path() + "/golden" + std::to_string(i++);
    TesselLiteWriter w(path.c_str(), false);
    ASSERT_TRUE(w);
    c.write(w);
    std::string bytes = readFileBytes(path);
    // activesize counts the file header too: the int8 record takes 9 + 1 bytes, so the field reads
    // 50.
    EXPECT_EQ(fieldAt<uint32_t>(bytes, 4), 40 + c.expected.size());
    EXPECT_EQ(bytes.substr(40, c.expected.size()), c.expected);
    w.close();
    // Before close the file still had its full two pages; now it ends with the record.
    EXPECT_EQ(readFileBytes(path).size(), 40 + c.expected.size());
  }
}

// The only test here that flushes after each record; the flush must not disturb the order or
// content of what is appended.
TEST_F(TesselLiteWriterTest, RecordsReadBackInOrderAndStampTheUpdateTime) {
  TesselLiteWriter w(path_.c_str(), true);
  ASSERT_TRUE(w);
  w.write(99, "[Wrenfall] signal(11) raised.");
  w.write(100, "user");
  w.write(100, "user again");  // keys may repeat
  w.write(104, 12.5);
  std::string bytes = readFileBytes(path_);
  EXPECT_GE(fieldAt<int64_t>(bytes, 20), fieldAt<int64_t>(bytes, 12));
  auto f = TesselLiteReader::parseRecords(bytes);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->complete);
  ASSERT_EQ(f->records.size(), 4u);
  EXPECT_EQ(f->records[0].key, 99);
  EXPECT_EQ(f->records[1].data, "user");
  EXPECT_EQ(f->records[2].data, "user again");
  EXPECT_EQ(f->records[3].type, TesselLiteTypeDouble);
}

// With 4096-byte pages the first record needs 40 + 9 + 8192 = 8241 bytes, so 8192 doubles once to
// 16384. The second needs 8241 + 9 + 16384 = 24634, which doubles that to 32768, or 8 pages.
TEST_F(TesselLiteWriterTest, GrowsByDoublingUpToTheCapThenStops) {
  TesselLiteWriter w(path_.c_str(), false);
  ASSERT_TRUE(w);
  std::string big(2 * kWriterPage, 'a');  // does not fit 2 pages with header and record head
  w.write(1, big);
  EXPECT_EQ(std::filesystem::file_size(path_), 4 * kWriterPage);
  w.write(2, std::string(4 * kWriterPage, 'b'));
  EXPECT_EQ(std::filesystem::file_size(path_), 8 * kWriterPage);
  uint64_t usedBefore = w.writePosition();

  StderrCapture err;
  w.write(3, std::string(kMemoryFileMaxSize, 'c'));  // needs more than 4 MiB
  EXPECT_FALSE(w);
  w.write(4, "late");
  // The oversized record turns the writer off without this message; only the later write meets a
  // closed writer and logs it.
  EXPECT_EQ(err.count("open file failed, can not write"), 1u);
  w.close();  // not open: the file is not cut
  err.restore();

  std::string bytes = readFileBytes(path_);
  EXPECT_EQ(bytes.size(), 8 * kWriterPage);
  // The refused record left activesize at the end of the second one, so a reader sees two whole
  // records and no trace of the third.
  EXPECT_EQ(fieldAt<uint32_t>(bytes, 4), usedBefore);
  auto f = TesselLiteReader::parseRecords(bytes);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->complete);
  ASSERT_EQ(f->records.size(), 2u);
  EXPECT_EQ(f->records[1].data.size(), 4 * kWriterPage);
}

// Calls write, sync and close on a writer that never opened: each must return without reaching the
// file that was already there.
TEST_F(TesselLiteWriterTest, ExistingPathStaysNotOpenAndUntouched) {
  writeFileBytes(path_, "left by the last run");
  StderrCapture err;
  TesselLiteWriter w(path_.c_str(), false);
  EXPECT_FALSE(w);
  w.write(1, "x");
  w.sync();
  w.close();
  err.restore();
  EXPECT_EQ(readFileBytes(path_), "left by the last run");
}

TEST_F(TesselLiteWriterTest, UnusablePathLeavesNoFile) {
  std::string path = dir_.path() + "/missing-folder/x.tessel";
  TesselLiteWriter w(path.c_str(), false);
  EXPECT_FALSE(w);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A file made ahead and named at the crash: nothing in the folder until it
// is named; then the same bytes as a file created at that moment (header
// stamped then, two pages, records after it); growth keeps working.
TEST_F(TesselLiteWriterTest, UnnamedFileIsNamedWithTheBytesOfANewFile) {
  TesselLiteWriter w(TesselLiteWriter::Unnamed{}, dir_.path().c_str(), false);
  ASSERT_TRUE(w.isPrepared());
  EXPECT_FALSE(w);
  // Dropped because open_ is still false. The all-zero check from offset 28 further down proves
  // that none of it reached the mapping.
  w.write(1, "dropped while unnamed");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // Taken after the writer was constructed, so a header stamped during preparation instead of at
  // naming could fail the lower bound.
  const int64_t before = tessellite_timestamp();
  ASSERT_TRUE(w.openAs(path_.c_str()));
  const int64_t after = tessellite_timestamp();
  EXPECT_TRUE(w);
  EXPECT_FALSE(w.isPrepared());
  // Refused because an open writer is no longer prepared; it keeps its first name.
  EXPECT_FALSE(w.openAs((dir_.path() + "/Crash-second.tessel").c_str()));
  std::string bytes = readFileBytes(path_);
  ASSERT_EQ(bytes.size(), 2 * kWriterPage);
  EXPECT_EQ(bytes.substr(0, 12), std::string("\xBB\xCC\xEE\xFF\x28\x00\x00\x00\x02\x00\x00\x00", 12));
  EXPECT_GE(fieldAt<int64_t>(bytes, 12), before);
  EXPECT_LE(fieldAt<int64_t>(bytes, 12), after);
  EXPECT_EQ(bytes.substr(28), std::string(2 * kWriterPage - 28, '\0'));

  w.write(99, "[Wrenfall] signal(11) raised.");
  // The first record ends at 40 + 9 + 29 = 78. With 4096-byte pages this one needs 78 + 9 + 12288
  // = 12375 bytes, so the file doubles to 16384 after it was named.
  w.write(602, std::string(3 * kWriterPage, 's'));
  w.close();
  auto f = TesselLiteReader::readRecordFile(path_);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->complete);
  ASSERT_EQ(f->records.size(), 2u);
  EXPECT_EQ(f->records[0].data, "[Wrenfall] signal(11) raised.");
  EXPECT_EQ(f->records[1].data.size(), 3 * kWriterPage);
  EXPECT_EQ(std::filesystem::directory_iterator(dir_.path())->path().string(), path_);
}

// A process that never crashes leaves nothing; a taken name is refused and
// left untouched (the writer can still be named otherwise); an unusable
// folder gives a writer that is neither prepared nor open.
TEST_F(TesselLiteWriterTest, UnnamedFileLeavesNothingUnlessNamed) {
  {
    // The inner scope runs the destructor, which closes the unnamed file before the folder is
    // checked.
    TesselLiteWriter w(TesselLiteWriter::Unnamed{}, dir_.path().c_str(), false);
    ASSERT_TRUE(w.isPrepared());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  writeFileBytes(path_, "left by the last run");
  TesselLiteWriter w(TesselLiteWriter::Unnamed{}, dir_.path().c_str(), false);
  // The refusal leaves the mapping in place, which is why openAs can succeed below with another
  // name.
  EXPECT_FALSE(w.openAs(path_.c_str()));
  EXPECT_FALSE(w);
  EXPECT_EQ(readFileBytes(path_), "left by the last run");
  const std::string other = dir_.path() + "/Crash-other.tessel";
  ASSERT_TRUE(w.openAs(other.c_str()));
  w.close();
  // No record was written, so the cut leaves just the header.
  EXPECT_EQ(readFileBytes(other).size(), 40u);

  StderrCapture err;
  TesselLiteWriter missing(TesselLiteWriter::Unnamed{}, (dir_.path() + "/missing-folder").c_str(), false);
  err.restore();
  EXPECT_FALSE(missing.isPrepared());
  // Without a mapping there is nothing to name, so openAs fails before it touches the path.
  EXPECT_FALSE(missing.openAs((dir_.path() + "/Crash-missing.tessel").c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/Crash-missing.tessel"));
}

// The spin lock serialises records from many threads: every record is whole.
TEST_F(TesselLiteWriterTest, ConcurrentWritersProduceWholeRecords) {
  TesselLiteWriter w(path_.c_str(), false);
  ASSERT_TRUE(w);
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      std::string text(static_cast<size_t>(t + 1) * 3, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) w.write(t, text);
    });
  }
  for (auto& t : threads) t.join();
  auto f = TesselLiteReader::parseRecords(readFileBytes(path_));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->complete);
  // The full count shows that no record was dropped for a busy lock.
  ASSERT_EQ(f->records.size(), size_t{kThreads * kPerThread});
  for (const auto& r : f->records) {
    ASSERT_GE(r.key, 0);
    ASSERT_LT(r.key, kThreads);
    EXPECT_EQ(r.data, std::string(static_cast<size_t>(r.key + 1) * 3, static_cast<char>('a' + r.key)));
  }
}

// A crash inside a record reaches the crash handler on the same thread with
// the lock still held: the handler's record is dropped instead of spinning
// for ever.
TEST(SpinLock, GivesUpOnALockThatIsNeverReleased) {
  SpinLock lock;
  ASSERT_TRUE(lock.lock());
  EXPECT_FALSE(lock.tryLock());
  // Returns false after a bounded wait although the same thread still holds the lock; write relies
  // on this to drop its record.
  EXPECT_FALSE(lock.lock());
  lock.unlock();
  // The failed attempts must not damage the lock: once released, it can be taken again.
  EXPECT_TRUE(lock.lock());
}

}  // namespace
}  // namespace tessellite
