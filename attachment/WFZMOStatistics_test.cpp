/*
 * Checks the record's dictionary form, its log stamps and the shared store, by looking at the raw
 * stored value beside the class's own results. The fixture gives each test a temporary data
 * directory and removes the key afterwards, so entries from one test do not count in another. The
 * last test runs saves and takes on several threads to check the lock.
 */
#include "attachment/WFZMOStatistics.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/testing/temp_data_dir.h"
#include "platform/user_defaults.h"

namespace {

class ZMOStatisticsTest : public ::testing::Test {
 protected:
  // dir_ is a member, so it is built before SetUp and destroyed after TearDown; the reload and the
  // clean-up both happen while it exists.
  void SetUp() override { defaults().reloadForTesting(); }
  void TearDown() override {
    defaults().removeObjectForKey(WFZMOTimeStatisticsKey);
    defaults().synchronize();
  }
  static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }
  static WFValue stored() { return defaults().objectForKey(WFZMOTimeStatisticsKey); }

  static WFZMOStatistics record(int32_t type, const std::string& uid) {
    WFZMOStatistics r;
    r.setType(type);
    r.setExpUid(uid);
    return r;
  }

  platform::testing::TempDataDir dir_;
};

TEST_F(ZMOStatisticsTest, DictionaryRoundTrip_KeepsEveryFieldAndUsesShortStamp) {
  WFZMOStatistics r = record(2, "rid");
  r.setStep(4);
  // Does not fit in 32 bits, so the round trip fails if the code is narrowed on the way.
  r.setRetCode(int64_t{1} << 40);
  r.setZipAttachSize(77);
  r.setUploadTime(12);
  r.setScreenshotMem(-5);
  r.setLog("x\n");
  WFValue d = r.dic();
  // All 17 keys are written, also for the fields left at their defaults.
  EXPECT_EQ(d.size(), 17u);
  EXPECT_EQ(d["ret_msg"], "");
  EXPECT_EQ(d["network_type"], "");

  WFZMOStatistics back = WFZMOStatistics::initWithDic(d);
  EXPECT_FALSE(back.detailTime());
  EXPECT_EQ(back.dic(), d);
  // The restored record must continue with a short stamp, seconds and milliseconds only, after the
  // text it already had.
  back.appendLog("next");
  EXPECT_TRUE(std::regex_search(back.log(), std::regex(R"(^x\n\[\d\d:\d\d\d\]next\n$)"))) << back.log();
}

TEST_F(ZMOStatisticsTest, InitWithDic_BadValuesReadAsDefaults) {
  // Each value has the wrong type for its key, and "expuid" is absent.
  WFZMOStatistics r = WFZMOStatistics::initWithDic(WFValue{{"type", "abc"}, {"ret_code", WFValue::array()}, {"log", 3}});
  EXPECT_EQ(r.type(), 0);
  EXPECT_EQ(r.retCode(), 0);
  EXPECT_EQ(r.log(), "");
  EXPECT_FALSE(r.expUid());
  WFZMOStatistics fromNonObject = WFZMOStatistics::initWithDic(WFValue("text"));
  EXPECT_EQ(fromNonObject.type(), 0);
}

TEST_F(ZMOStatisticsTest, AppendLog_FirstLineFullStampThenShortAndSaved) {
  WFZMOStatistics r = record(0, "r1");
  r.appendLog("zip success");
  r.appendLog("upload");
  EXPECT_TRUE(std::regex_match(
      r.log(), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\]zip success\n\[\d\d:\d{3}\]upload\n)")))
      << r.log();
  EXPECT_EQ(stored()["0-r1"]["log"], r.log());
  // Only the copy gets the full stamp back; r itself has already used its own.
  EXPECT_TRUE(r.copy().detailTime());
}

TEST_F(ZMOStatisticsTest, Save_EntriesPerTypeAndReportId) {
  WFZMOStatistics a = record(0, "r1");
  WFZMOStatistics b = record(1, "r1");
  ASSERT_TRUE(WFZMOStatistics::saveZMOTimeStatistics(a));
  ASSERT_TRUE(WFZMOStatistics::saveZMOTimeStatistics(b));
  // Three saves but two keys: the second save of type 0 replaces its entry, and type 1 keeps step
  // 0.
  a.setStep(2);
  ASSERT_TRUE(WFZMOStatistics::saveZMOTimeStatistics(a));
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(stored()["0-r1"]["step"], 2);
  EXPECT_EQ(stored()["1-r1"]["step"], 0);

  EXPECT_FALSE(WFZMOStatistics::saveZMOTimeStatistics(record(0, "")));
  WFZMOStatistics noId;
  // An unset id and an empty one are both refused, so the count stays at 2 until the next call
  // adds two valid records.
  WFZMOStatistics::saveZMOTimeStatisticsArray({noId, record(2, "")});
  EXPECT_EQ(stored().size(), 2u);
  WFZMOStatistics::saveZMOTimeStatisticsArray({record(2, "r2"), record(2, "r3")});
  EXPECT_EQ(stored().size(), 4u);
}

TEST_F(ZMOStatisticsTest, Save_StoredNonDictionaryIsReplaced) {
  // A plain string under the key must not block saving.
  defaults().setObject("garbage", WFZMOTimeStatisticsKey);
  ASSERT_TRUE(WFZMOStatistics::saveZMOTimeStatistics(record(0, "r1")));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ZMOStatisticsTest, SaveStatistics_TakesErrorCodeAndMessage) {
  WFZMOStatistics r = record(1, "r9");
  // A start time of 0 makes the total equal to the current time, which is above 0 without any
  // waiting.
  WFZMOStatistics::saveStatistics(r, 0, WFError{"net", 28, "timed out"});
  EXPECT_EQ(r.retCode(), 28);
  EXPECT_EQ(r.retMsg(), "timed out");
  EXPECT_GT(r.totalTime(), 0);
  EXPECT_EQ(stored()["1-r9"]["ret_code"], 28);
}

TEST_F(ZMOStatisticsTest, TakeAllSaved_SkipsNonDictionariesAndRemovesKey) {
  // "junk" is not returned, yet it disappears with the key, so the second take finds nothing.
  defaults().setObject(WFValue{{"0-a", record(0, "a").dic()}, {"junk", 5}}, WFZMOTimeStatisticsKey);
  auto taken = WFZMOStatistics::takeAllSaved();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].expUid(), "a");
  EXPECT_TRUE(stored().is_null());
  EXPECT_TRUE(WFZMOStatistics::takeAllSaved().empty());
}

// Saves racing with takes: each saved entry ends up taken exactly once.
TEST_F(ZMOStatisticsTest, ConcurrentSaveAndTake_NeitherLostNorDuplicated) {
  constexpr int kPerThread = 40;
  // Needs no lock: only the taker thread touches it until that thread is joined.
  std::vector<WFZMOStatistics> taken;
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done) {
      auto part = WFZMOStatistics::takeAllSaved();
      taken.insert(taken.end(), part.begin(), part.end());
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 3; ++t) {
    savers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) WFZMOStatistics::saveZMOTimeStatistics(record(t, std::to_string(i)));
    });
  }
  for (auto& s : savers) s.join();
  // Set only after all savers have finished. Whatever was saved after the taker's last pass is
  // collected by the final take below.
  done = true;
  taker.join();
  auto rest = WFZMOStatistics::takeAllSaved();
  taken.insert(taken.end(), rest.begin(), rest.end());
  std::set<std::string> keys;
  for (const auto& r : taken) keys.insert(std::to_string(r.type()) + "-" + *r.expUid());
  // 3 threads with 40 ids each make 120 distinct keys. A total above 120 would mean a record taken
  // twice, fewer keys a record lost.
  EXPECT_EQ(taken.size(), 3u * kPerThread);
  EXPECT_EQ(keys.size(), 3u * kPerThread);
}

}  // namespace
