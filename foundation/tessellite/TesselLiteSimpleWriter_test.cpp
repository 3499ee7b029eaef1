/*
 * Runs the raw-byte writer against real files in a temporary folder and checks their bytes, their
 * length on disk and the payload that TesselLiteReader parses back. The tests follow a writer from
 * its first header through growth and the final cut, and past the size cap, where it must turn
 * itself off without harming earlier data.
 */
#include "foundation/tessellite/TesselLiteSimpleWriter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/tessellite/TesselLiteReader.h"
#include "foundation/tessellite/testing/tessellite_test_support.h"
#include "platform/testing/temp_data_dir.h"

namespace tessellite {
namespace {

using testing::fieldAt;
using testing::readFileBytes;
using testing::StderrCapture;

const size_t kSimpleWriterPage = TesselLiteMemoryFile::pageSize();

class SimpleWriterTest : public ::testing::Test {
 protected:
  platform::testing::TempDataDir dir_;
  std::string path_ = dir_.path() + "/backtrace";
};

// 128 pages plus the 40 header bytes no longer fit 128 pages, so rounding up gives 129.
TEST_F(SimpleWriterTest, DefaultSizeIs128PagesPlusTheHeader) {
  TesselLiteSimpleWriter w(path_.c_str(), 0, true);
  ASSERT_TRUE(w.openSuccessfully());
  std::string b = readFileBytes(path_);
  EXPECT_EQ(b.size(), 129 * kSimpleWriterPage);
  EXPECT_EQ(fieldAt<uint32_t>(b, 0), kMemoryFileMagic);
  EXPECT_EQ(fieldAt<uint32_t>(b, 4), 40u);
  EXPECT_EQ(fieldAt<uint32_t>(b, 8), 2u);
  EXPECT_EQ(fieldAt<uint32_t>(b, 28), 17u);
  EXPECT_EQ(fieldAt<uint32_t>(b, 32), 0u);
  EXPECT_EQ(fieldAt<uint32_t>(b, 36), 0u);
}

TEST_F(SimpleWriterTest, AppendsGrowsAndCutsOnClose) {
  TesselLiteSimpleWriter w(path_.c_str(), 100, false);
  ASSERT_TRUE(w.openSuccessfully());
  // 100 + 40 = 140 bytes, rounded up to one page.
  EXPECT_EQ(std::filesystem::file_size(path_), kSimpleWriterPage);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string line = "frame " + std::to_string(i) + std::string(100, '.') + "\n";
    w.write(line.data(), line.size());
    expected += line;
  }
  w.write(nullptr, 5);  // ignored
  w.write("x", 0);      // ignored
  EXPECT_GT(std::filesystem::file_size(path_), kSimpleWriterPage);
  auto f = TesselLiteReader::parseSimple(readFileBytes(path_));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, expected);
  w.close();
  // Close drops the unused tail of the last growth step: 40 header bytes plus the payload remain.
  EXPECT_EQ(std::filesystem::file_size(path_), 40 + expected.size());
}

TEST_F(SimpleWriterTest, AWriteBeyondTheCapStopsTheWriter) {
  TesselLiteSimpleWriter w(path_.c_str(), 100, false);
  ASSERT_TRUE(w.openSuccessfully());
  w.write("kept", 4);
  // The payload alone equals the cap, so with the header in front it can never fit.
  std::string huge(kMemoryFileMaxSize, 'h');
  w.write(huge.data(), huge.size());
  EXPECT_FALSE(w.openSuccessfully());
  StderrCapture err;
  w.write("late", 4);
  EXPECT_EQ(err.count("open file failed, can not write addition data"), 1u);
  err.restore();
  auto f = TesselLiteReader::parseSimple(readFileBytes(path_));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "kept");
}

}  // namespace
}  // namespace tessellite
