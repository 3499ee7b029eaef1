/*
 * Feeds hand-built files to TesselLiteReader and checks what it accepts, how much it keeps and how
 * many error lines it logs. The helpers header() and record() write whatever sizes they are given,
 * so a test can claim more or fewer bytes than it supplies. Each case is written to a temporary
 * folder and read back through the public read functions, which covers loading, parsing and
 * logging together.
 */
#include "foundation/tessellite/TesselLiteReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "foundation/tessellite/TesselLiteWriter.h"
#include "foundation/tessellite/testing/tessellite_test_support.h"
#include "platform/console.h"
#include "platform/testing/temp_data_dir.h"

namespace tessellite {
namespace {

using testing::le;
using testing::StderrCapture;
using testing::writeFileBytes;

// Gives 40 bytes: three 4-byte fields, two 8-byte times and three more 4-byte fields. activesize
// is not tied to the bytes that follow, which is what lets the cases below lie about it. The
// argument types set the field widths, hence int64_t{1}.
std::string header(uint32_t activesize, uint32_t magic = kMemoryFileMagic, uint32_t version = 2,
                   uint32_t r0 = 0, uint32_t r1 = 0, uint32_t r2 = 0) {
  return le(magic) + le(activesize) + le(version) + le(int64_t{1}) + le(int64_t{2}) + le(r0) + le(r1) + le(r2);
}

// n is stored as given and not taken from data, so it may be negative or too large. The part
// before the data is 4 + 1 + 4 = 9 bytes.
std::string record(int32_t key, uint8_t type, int32_t n, const std::string& data) {
  return le(key) + std::string(1, static_cast<char>(type)) + le(n) + data;
}

// Files found where a writer's file should be, as a reader may meet them at
// the next launch. Every one is rejected, or read only up to the last whole
// record, with one error line; none is read past its end.
TEST(TesselLiteReader, CraftedRecordFiles) {
  // An intact record of 9 + 4 = 13 bytes, placed ahead of the damage to show that it survives.
  const std::string rec = record(100, 11, 4, "user");
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
    size_t records;
  };
  // Accepted cases have a good header and go wrong later. The first of them claims 40 + 26 = 66
  // bytes but supplies 53, so one record is read. "record head cut off" leaves 5 bytes where 9 are
  // needed, and "record data cut off" has 2 of 8 data bytes. In the last case the damage is in the
  // first record, so nothing is kept.
  std::vector<Case> cases = {
      {"empty file", "", false, 0},
      {"shorter than the header", header(40).substr(0, 39), false, 0},
      {"wrong magic", header(40, 0x12345678), false, 0},
      {"unknown version", header(40, kMemoryFileMagic, 9), false, 0},
      {"active size below the header", header(39), false, 0},
      {"active size above 4 MiB", header(kMemoryFileMaxSize + 1), false, 0},
      {"active size past the file's end", header(40 + 2 * 13) + rec, true, 1},
      {"record head cut off", header(40 + 13 + 5) + rec + std::string(5, '\0'), true, 1},
      {"record data cut off", header(40 + 13 + 9 + 2) + rec + record(1, 11, 8, "ab"), true, 1},
      {"negative length", header(40 + 13 + 9) + rec + record(1, 11, -1, ""), true, 1},
      {"unknown type", header(40 + 13 + 10) + rec + record(1, 42, 1, "x"), true, 1},
      {"fixed type of the wrong width", header(40 + 13 + 9 + 3) + rec + record(1, 5, 3, "abc"), true, 1},
      {"length beyond 4 GiB sign", header(40 + 9) + record(1, 11, 0x7FFFFFFF, ""), true, 0},
  };
  platform::testing::TempDataDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/f" + std::to_string(i++);
    writeFileBytes(path, c.bytes);
    StderrCapture err;
    auto f = TesselLiteReader::readRecordFile(path);
    // A partial read also logs its one line, so the count is the same for accepted and rejected
    // cases.
    EXPECT_EQ(err.lines().size(), 1u);
    ASSERT_EQ(f.has_value(), c.accepted);
    if (f) {
      EXPECT_FALSE(f->complete);
      ASSERT_EQ(f->records.size(), c.records);
      if (c.records > 0) EXPECT_EQ(f->records[0].data, "user");
    }
  }
}

// Each path fails at a different step or for a different reason: the missing file and the link at
// open, the folder at the regular-file check, and the big file at the size check.
TEST(TesselLiteReader, RefusesMissingOversizedAndLinkedFiles) {
  platform::testing::TempDataDir dir;
  std::string big = dir.path() + "/big";
  // The header alone would be valid, as it claims just its own 40 bytes. The file is 40 bytes over
  // the limit, so its size on disk is what gets it refused.
  writeFileBytes(big, header(40) + std::string(kMemoryFileMaxSize, '\0'));
  std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(big.c_str(), link.c_str()), 0);
  for (const std::string& p : {dir.path() + "/missing", big, link, dir.path()}) {
    SCOPED_TRACE(p);
    StderrCapture err;
    EXPECT_FALSE(TesselLiteReader::readRecordFile(p));
    EXPECT_FALSE(TesselLiteReader::readSimpleFile(p));
    EXPECT_FALSE(TesselLiteReader::readRingFile(p, 0));
    // One line from each of the three readers.
    EXPECT_EQ(err.lines().size(), 3u);
  }
}

// Ring files are all or nothing, so a case is either rejected with one line or read in full with
// none. Version 1 is used throughout, since the ring parser does not test the version.
TEST(TesselLiteReader, CraftedRingFiles) {
  const uint32_t geometry = (4u << 16) | 8u;  // 4 slots of 8 bytes
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t headerDataSize;
    bool accepted;
    size_t elements;
  };
  // With one element of 8 bytes the active size should be 48, so the 56 in the third case is
  // refused. The two "past the file's end" cases have consistent headers (72 and 140 bytes) but
  // supply only the 40 header bytes. The wrapped ring claims 9 elements and yields the 4 that fit.
  std::vector<Case> cases = {
      {"no geometry", header(40, kMemoryFileMagic, 1, 0, 0, 0), 0, false, 0},
      {"less header data than expected", header(44, kMemoryFileMagic, 1, 4, 0, geometry) + "abcd", 8, false, 0},
      {"active size does not match the count",
       header(40 + 16, kMemoryFileMagic, 1, 0, 1, geometry) + std::string(16, 'x'), 0, false, 0},
      {"ring past the file's end", header(40 + 32, kMemoryFileMagic, 1, 0, 9, geometry), 0, false, 0},
      {"header data past the file's end", header(40 + 100, kMemoryFileMagic, 1, 100, 0, geometry), 0, false, 0},
      {"wrapped ring", header(40 + 32, kMemoryFileMagic, 1, 0, 9, geometry) + std::string(32, 'x'), 0, true, 4},
  };
  platform::testing::TempDataDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/r" + std::to_string(i++);
    writeFileBytes(path, c.bytes);
    StderrCapture err;
    auto f = TesselLiteReader::readRingFile(path, c.headerDataSize);
    EXPECT_EQ(err.lines().size(), c.accepted ? 0u : 1u);
    ASSERT_EQ(f.has_value(), c.accepted);
    if (f) EXPECT_EQ(f->elements.size(), c.elements);
  }
}

// The header claims 10 payload bytes but only 3 follow. Those 3 are returned, with complete set to
// false and one error line.
TEST(TesselLiteReader, SimpleFileCutShortKeepsWhatIsThere) {
  platform::testing::TempDataDir dir;
  std::string path = dir.path() + "/s";
  writeFileBytes(path, header(40 + 10) + "abc");
  StderrCapture err;
  auto f = TesselLiteReader::readSimpleFile(path);
  EXPECT_EQ(err.lines().size(), 1u);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->complete);
  EXPECT_EQ(f->payload, "abc");
}

}  // namespace
}  // namespace tessellite
