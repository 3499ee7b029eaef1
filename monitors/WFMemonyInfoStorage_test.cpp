/*
 * Checks the memory-info ring file by writing it with one WFMemonyInfoStorage and reading it back
 * with another on the same path. writeSession plays the run that ended, and the second object
 * loads what it left, as a later launch would. Samples come back as text under keys such as "M09",
 * so binary fields are compared with strings. The fault test damages a good file's bytes one spot
 * at a time and expects no samples from it. Each test has its own fixture object, and with it its
 * own folder and log capture.
 */
#include "monitors/WFMemonyInfoStorage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "foundation/tessellite/MemoryFileHeader.h"
#include "platform/paths.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_data_dir.h"

using platform::testing::LogCapture;

namespace {

// A session that wrote `samples` samples through its own writer, sample k
// (from 1) stamped k and carrying "user-k".
void writeSession(const std::string& path, int samples) {
  // The writer is local, so it is destroyed before the caller opens the same path for reading.
  WFMemonyInfoStorage writer(path);
  writer.setupWriter();
  ASSERT_TRUE(writer.hasWriter());
  WFMemonyInfoCommon common = WFMemonyInfoCommonMake();
  WFMemonyInfoCopyText(common.fullVersion, sizeof common.fullVersion, "1.2.3");
  WFMemonyInfoCopyText(common.arch, sizeof common.arch, "x86_64");
  common.launchTime = 1700000000000ull;
  common.physicalMemory = 17179869184ull;
  for (int k = 1; k <= samples; ++k) {
    writer.saveMemonyInfoCommon(&common);
    WFMemonyInfoItem item = WFMemonyInfoItemMake();
    WFMemonyInfoCopyText(item.userId, sizeof item.userId, "user-" + std::to_string(k));
    item.timestamp = static_cast<uint64_t>(k);
    item.footprint = 1000u + static_cast<uint64_t>(k);
    // The largest 64-bit value shows whether the reader prints the field as unsigned: it must come
    // back as 18446744073709551615, not as -1.
    item.appProcessFreeMemory = UINT64_MAX;
    writer.saveMemonyInfo(&item);
  }
}

std::string fileBytes(const std::string& path) {
  std::string bytes;
  platform::readFile(path, &bytes);
  return bytes;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class MemonyInfoStorageTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/OOMMemonyTimerSampleV2.tessel"; }
  platform::testing::TempDataDir dir_;
  LogCapture log_;
};

TEST_F(MemonyInfoStorageTest, SamplesReadBackInSlotOrderWithTheCommonValues) {
  struct Case {
    int written;
    size_t expected;
    uint64_t slot0Stamp;
  };
  // The last case wraps the ring of 30: samples 31 to 45 overwrite slots 0 to 14, while slots 15
  // to 29 keep samples 16 to 30. Slot order is therefore not time order, and slot 0 holds stamp
  // 31.
  for (const Case& c : {Case{7, 7, 1}, Case{30, 30, 1}, Case{45, 30, 31}}) {
    SCOPED_TRACE(c.written);
    writeSession(path(), c.written);
    WFMemonyInfoStorage reader(path());
    reader.loadLastSessionMemonyInfos();
    auto samples = reader.lastSessionMemonyInfos();
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), c.expected);
    const WFMemonyInfoSample& first = samples->front();
    EXPECT_EQ(first.at("M09"), std::to_string(c.slot0Stamp));
    EXPECT_EQ(first.at("M06"), "user-" + std::to_string(c.slot0Stamp));
    EXPECT_EQ(first.at("M32"), std::to_string(1000 + c.slot0Stamp));
    EXPECT_EQ(first.at("M36"), "18446744073709551615");
    for (const auto& s : *samples) {
      // at() throws on a missing key, so these lines also require each key to be present in each
      // sample, even where its text is empty. The single arch value comes back under both M04 and
      // M05.
      EXPECT_EQ(s.at("M00"), "1.2.3");
      EXPECT_EQ(s.at("M04"), "x86_64");
      EXPECT_EQ(s.at("M05"), "x86_64");
      EXPECT_EQ(s.at("M08"), "1700000000000");
      EXPECT_EQ(s.at("M31"), "17179869184");
      EXPECT_EQ(s.at("M35"), "");
    }
    EXPECT_EQ(first.size(), 23u);
  }
}

TEST_F(MemonyInfoStorageTest, LoadsOnceAndNeverAfterThisSessionsWriter) {
  writeSession(path(), 3);
  WFMemonyInfoStorage s(path());
  s.loadLastSessionMemonyInfos();
  auto first = s.lastSessionMemonyInfos();
  ASSERT_TRUE(first);
  s.loadLastSessionMemonyInfos();
  EXPECT_TRUE(log_.contains("[Wrenfall][Info] not loadLastSessionMemonyInfos more one times"));
  EXPECT_EQ(s.lastSessionMemonyInfos(), first);

  // A second object that has loaded nothing is refused too, because its own setupWriter has
  // already replaced the file. The log is cleared in between, or the message from the first half
  // would satisfy the check below.
  WFMemonyInfoStorage late(path());
  late.setupWriter();  // deletes the previous file
  LogCapture::clear();
  late.loadLastSessionMemonyInfos();
  EXPECT_TRUE(log_.contains("not loadLastSessionMemonyInfos more one times"));
  EXPECT_FALSE(late.lastSessionMemonyInfos());
}

TEST_F(MemonyInfoStorageTest, FaultyFilesAreSkippedWithTheirMessage) {
  writeSession(path(), 5);
  const std::string good = fileBytes(path());
  // The messages below give 40 bytes of header and 2120 of common values, 2160 together. A larger
  // file proves that samples follow, so each case starts from a file that is really filled.
  ASSERT_GT(good.size(), 2160u);
  // Overwrites four bytes in a copy and leaves `good` intact, so the cases do not add up.
  auto patched = [&](size_t offset, uint32_t value) {
    std::string b = good;
    std::memcpy(b.data() + offset, &value, sizeof value);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: no message at all
  };
  // The patched offsets show the layout: the write count is at 32, and the word at 36 packs the
  // element count in its high 16 bits and the element size in its low 16. (30 << 16) | 2393
  // therefore changes the size alone. With a write count of 40 the reader expects a full ring of
  // 30, but the file holds 5 samples.
  const Case cases[] = {
      {"header only", good.substr(0, 40), "return data lower than 40"},
      {"foreign magic", patched(0, 0x12345678u), "return data mgaic number invalid"},
      {"cut after the header", good.substr(0, 100), "less than need size"},
      {"another version", patched(8, 2002u), nullptr},
      {"header data of 2121 bytes", patched(40, 2121u), "userHeaderSize:2121, sizeof(WFMemonyInfoCommon):2120"},
      {"nothing written", patched(32, 0u), "error writeCount:0, capacity:30"},
      {"element larger than a sample", patched(36, (30u << 16) | 2393u), "elementSize:2393"},
      {"more samples than the file holds", patched(32, 40u), "elementCount:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(path(), c.bytes);
    LogCapture::clear();
    WFMemonyInfoStorage s(path());
    s.loadLastSessionMemonyInfos();
    EXPECT_FALSE(s.lastSessionMemonyInfos());
    if (c.message) {
      EXPECT_TRUE(log_.contains(c.message)) << (log_.all().empty() ? "" : log_.all().back());
    } else {
      // A file of another version is skipped silently, so no captured line may mention the
      // storage.
      for (const std::string& line : log_.all()) EXPECT_EQ(line.find("memony"), std::string::npos) << line;
    }
  }
}

TEST_F(MemonyInfoStorageTest, MissingFileAndMissingPath) {
  WFMemonyInfoStorage s(path());
  s.loadLastSessionMemonyInfos();
  EXPECT_FALSE(s.lastSessionMemonyInfos());
  EXPECT_TRUE(log_.contains("[Wrenfall][Info] memony info file(" + path() + ") not exit"));

  WFMemonyInfoStorage none(std::nullopt);
  none.loadLastSessionMemonyInfos();
  none.setupWriter();
  EXPECT_TRUE(log_.contains("[Wrenfall][Error] loadLastSessionMemonyInfos path is nil"));
  EXPECT_TRUE(log_.contains("[Wrenfall][Error] memonyInfoStorage setup Writer path is nil"));
  EXPECT_FALSE(none.hasWriter());
}

TEST(MemonyInfoText, CopiesCutAndReadBack) {
  char field[8];
  WFMemonyInfoCopyText(field, sizeof field, "abc");
  EXPECT_EQ(WFMemonyInfoFieldText(field, sizeof field), "abc");
  EXPECT_EQ(field[7], 0);
  WFMemonyInfoCopyText(field, sizeof field, "abcdefghij");
  EXPECT_EQ(WFMemonyInfoFieldText(field, sizeof field), "abcdefgh") << "a full field has no terminating zero";
  // Copying an empty text over the full field shows that the eight old characters are cleared.
  WFMemonyInfoCopyText(field, sizeof field, "");
  EXPECT_EQ(WFMemonyInfoFieldText(field, sizeof field), "");
}

}  // namespace
