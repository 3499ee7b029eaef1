/*
 * Checks the crash-time records by writing them through the public methods and reading the
 * resulting file back as a list of keys, types and data. The fixture gives each test a fresh
 * writer state and its own configuration, which the tests change to switch the file or
 * symbolication on and off. Stored settings are the other input, and the tests set them before
 * writing. Keys and type codes appear as plain numbers, so renumbering a constant makes a test
 * fail.
 */
#include <gtest/gtest.h>

#include <map>

#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/tessellite/TesselLiteReader.h"
#include "foundation/tessellite/testing/crash_record_file_test_support.h"
#include "foundation/tessellite/testing/tessellite_test_support.h"
#include "platform/testing/temp_data_dir.h"

namespace {

using tessellite::TesselLiteReader;
using tessellite::TesselLiteRecord;

using tessellite::testing::crashRecordConfig;
using tessellite::testing::currentCrashRecordConfig;

class CrashRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first so that a writer left from earlier work is gone before the new
    // configuration takes effect.
    WFTesselLiteUtlity::resetForTesting();
    crashRecordConfig() = std::make_shared<WFSDKConfig>();
    crashRecordConfig()->setMmapEnabled(true);
    // The source is a function and not a copy of the settings, so a test can change
    // crashRecordConfig() after this point.
    WFTesselLiteUtlity::setConfigSource(&currentCrashRecordConfig);
  }
  void TearDown() override {
    // The writer state is reset while the configuration still exists; only then are the source and
    // the configuration taken away.
    WFTesselLiteUtlity::resetForTesting();
    WFTesselLiteUtlity::setConfigSource(nullptr);
    crashRecordConfig().reset();
  }

  static std::vector<TesselLiteRecord> records() { return tessellite::testing::writtenCrashRecords(); }
  static std::vector<int32_t> keys(const std::vector<TesselLiteRecord>& rs) { return tessellite::testing::recordKeys(rs); }
  static const TesselLiteRecord* find(const std::vector<TesselLiteRecord>& rs, int32_t key) {
    return tessellite::testing::findRecord(rs, key);
  }

  // As a member it is built before SetUp and destroyed after TearDown, so it outlives the writer
  // state used by the test.
  platform::testing::TempDataDir dir_;
};

// The symbolicated and raw stacks differ in every line, so a test can tell which one was written.
// The exception lines stay empty unless a test fills them.
WFCrashRecordThread sampleThread() {
  WFCrashRecordThread t;
  t.index = 3;
  t.name = "render";
  t.callStackSymbols = {"0  libgame.so  0x1 draw + 4", "1  libgame.so  0x2 frame + 8"};
  t.callStack = {"0  libgame.so  0x1 0x0 + 1", "1  libgame.so  0x2 0x0 + 2"};
  return t;
}

// Calls each record method with the file switched off; the absence of an open path shows that none
// of them created a file.
TEST_F(CrashRecordsTest, SwitchedOffWritesNothing) {
  crashRecordConfig()->setMmapEnabled(false);
  WFTesselLiteUtlity::writeCrashBaseInfo(std::string("uuid"));
  WFTesselLiteUtlity::writeCrashThread(sampleThread(), 2);
  WFTesselLiteUtlity::writeStack(sampleThread());
  WFTesselLiteUtlity::writeLibInfo(WFCrashRecordImage{});
  WFTesselLiteUtlity::writeComponentThreadState(std::string("rax"));
  EXPECT_FALSE(WFTesselLiteUtlity::mmapFileLeatestOpenPath());
}

TEST_F(CrashRecordsTest, BaseInfoKeysInFileOrder) {
  WFStorager& store = WFStorager::sharedInstance();
  // An empty user ID must read back as "Unknown", while the null gateway address on the next line
  // must still give an empty record 102.
  store.saveValue("", WFTemporaryValueUserId);
  store.saveValue(nullptr, WFPersistentGatewayIP);
  store.saveValue(nullptr, WFTemporaryValueUserSceneTag);
  // Stored as an integer on purpose of the check below: record 209 must hold its decimal digits as
  // text.
  store.saveValue(int64_t{1714568875042}, WFTemporaryValueSDKStartTime);
  store.saveValue("session-1", WFTemporaryValueSessionID);

  WFTesselLiteUtlity::writeCrashBaseInfo(std::string("crash-uuid"));
  auto rs = records();

  // 500 to 503 appear only when their texts exist; the rest always, in this
  // order, 215 only with a stored scene tag.
  std::vector<int32_t> got;
  for (int32_t k : keys(rs)) {
    if (k < 500 || k > 503) got.push_back(k);
  }
  // This is writing order, not numeric order: 216 stands between 204 and 205. The keys up to 403
  // come from the head and 110 to 119 from the tail, so moving a step in either method must be
  // matched here.
  const std::vector<int32_t> expected = {100, 101, 102, 200, 201, 202, 203, 204, 216, 205, 206, 207, 208, 209,
                                         210, 211, 212, 213, 300, 400, 401, 402, 403, 110, 111, 112, 113, 114,
                                         115, 116, 117, 118, 119};
  EXPECT_EQ(got, expected);

  const std::map<int32_t, std::string> texts = {
      {100, "Unknown"}, {102, ""}, {209, "1714568875042"}, {300, "session-1"}, {110, "crash-uuid"}};
  for (const auto& [key, text] : texts) {
    SCOPED_TRACE(key);
    const TesselLiteRecord* r = find(rs, key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, 11);
    EXPECT_EQ(r->data, text);
  }
  // Only type and length are compared, as the flag values depend on the device, the build and the
  // last window event.
  for (int32_t key : {205, 206, 208}) {
    SCOPED_TRACE(key);
    ASSERT_NE(find(rs, key), nullptr);
    EXPECT_EQ(find(rs, key)->type, 1);
    EXPECT_EQ(find(rs, key)->data.size(), 1u);
  }
  ASSERT_NE(find(rs, 111), nullptr);
  EXPECT_EQ(find(rs, 111)->type, 5);
  EXPECT_EQ(tessellite::testing::fieldAt<int32_t>(find(rs, 111)->data, 0), 2);
}

TEST_F(CrashRecordsTest, BaseInfoWithUserAndSceneTag) {
  WFStorager& store = WFStorager::sharedInstance();
  store.saveValue("player-7", WFTemporaryValueUserId);
  store.saveValue("level-3", WFTemporaryValueUserSceneTag);
  store.saveValue("10.0.0.1", WFPersistentGatewayIP);
  WFTesselLiteUtlity::writeCrashBaseInfo(std::nullopt);
  auto rs = records();
  ASSERT_NE(find(rs, 100), nullptr);
  EXPECT_EQ(find(rs, 100)->data, "player-7");
  ASSERT_NE(find(rs, 215), nullptr);
  EXPECT_EQ(find(rs, 215)->data, "level-3");
  EXPECT_EQ(find(rs, 102)->data, "10.0.0.1");
  // A missing identifier is a text record of length 0.
  ASSERT_NE(find(rs, 110), nullptr);
  EXPECT_EQ(find(rs, 110)->data, "");
  // The store is shared by the whole process, so the values are cleared to keep them from reaching
  // other tests.
  store.saveValue(nullptr, WFTemporaryValueUserId);
  store.saveValue(nullptr, WFTemporaryValueUserSceneTag);
  store.saveValue(nullptr, WFPersistentGatewayIP);
}

TEST_F(CrashRecordsTest, CrashedThreadStack) {
  // Each row pairs a crash type and symbolication setting with the full list of stack records. The
  // "ignored" line shows that type 2 does not use exception lines, and the row with empty
  // exception text expects two records.
  struct Case {
    const char* name;
    int64_t crashType;
    std::vector<std::string> exceptionLines;
    bool symbolicate;
    std::vector<std::string> expected109;  // every record 109, in order
  } cases[] = {
      {"exception lines", 1, {"0  libgame.so  0x9 thrower + 1"}, false, {"0  libgame.so  0x9 thrower + 1"}},
      {"empty exception text", 1, {}, true, {"", "0  libgame.so  0x1 draw + 4\n1  libgame.so  0x2 frame + 8"}},
      {"signal symbolicated", 2, {"ignored"}, true,
       {"0  libgame.so  0x1 draw + 4\n1  libgame.so  0x2 frame + 8"}},
      {"signal raw", 2, {}, false, {"0  libgame.so  0x1 0x0 + 1\n1  libgame.so  0x2 0x0 + 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new file, since the checks expect record 108 first and count every record
    // 109.
    WFTesselLiteUtlity::resetForTesting();
    crashRecordConfig()->setSymbolicateInProcessEnable(c.symbolicate);
    WFCrashRecordThread t = sampleThread();
    t.exceptionCallStackSymbols = c.exceptionLines;
    WFTesselLiteUtlity::writeCrashThread(t, c.crashType);
    auto rs = records();
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs[0].key, 108);
    EXPECT_EQ(rs[0].data, "3 render");
    // All matches are gathered in file order, because a lookup of a single record could not show
    // the duplicate.
    std::vector<std::string> got;
    for (const auto& r : rs) {
      if (r.key == 109) got.push_back(r.data);
    }
    EXPECT_EQ(got, c.expected109);
  }
  // Clears the last case's open path, so that the check can show that a missing thread opens no
  // file.
  WFTesselLiteUtlity::resetForTesting();
  WFTesselLiteUtlity::writeCrashThread(std::nullopt, 2);
  EXPECT_FALSE(WFTesselLiteUtlity::mmapFileLeatestOpenPath());
}

TEST_F(CrashRecordsTest, ThreadImageAndRegisterRecords) {
  crashRecordConfig()->setSymbolicateInProcessEnable(true);
  WFTesselLiteUtlity::writeStack(sampleThread());
  WFCrashRecordImage image{0x7f0000400000, 0x7f00004fffff, "libgame.so", "x86_64", "9f1c", "/opt/libgame.so"};
  WFTesselLiteUtlity::writeLibInfo(image);
  WFTesselLiteUtlity::writeLibInfo(WFCrashRecordImage{});
  WFTesselLiteUtlity::writeComponentThreadState(std::string("Thread 3 crashed"));
  auto rs = records();
  // Three thread records are followed by two runs of 700 to 705, the second from an image with
  // default fields, and then the registers. Hence index 3 starts the first image, 9 the second,
  // and 15 is the register dump.
  ASSERT_EQ(keys(rs), (std::vector<int32_t>{600, 601, 602, 700, 701, 702, 703, 704, 705, 700, 701, 702, 703, 704,
                                            705, 214}));
  EXPECT_EQ(rs[0].data, "render");
  EXPECT_EQ(rs[1].type, 2);
  // The index is one raw byte of value 3, not the character "3".
  EXPECT_EQ(rs[1].data, std::string(1, '\x03'));
  EXPECT_EQ(rs[2].data, "0  libgame.so  0x1 draw + 4\n1  libgame.so  0x2 frame + 8");
  EXPECT_EQ(rs[3].data, "0x00007f0000400000");
  EXPECT_EQ(rs[4].data, "0x00007f00004fffff");
  EXPECT_EQ(rs[5].data, "libgame.so");
  EXPECT_EQ(rs[8].data, "/opt/libgame.so");
  // "%#018llx" prints 0 without its prefix.
  EXPECT_EQ(rs[9].data, "000000000000000000");
  EXPECT_EQ(rs[15].data, "Thread 3 crashed");
}

}  // namespace
