/*
 * Tests the limits, the size total and the mirror of the user key-values, mostly through
 * WFUserKeyValues directly and once through the manager. The cache, the total and the mirror
 * switches are process-wide, so each test starts from cleared state and the mirror test puts its
 * switches back. Results are checked in the returned code, in the cache and in the total, since a
 * refusal must leave the last two unchanged.
 */
#include "core/WFUserKeyValues.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/WFWrenfallManager.h"
#include "core/testing/core_test_support.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFStorager.h"

namespace {

class WFUserKeyValuesTest : public ::testing::Test {
 protected:
  void SetUp() override { wf_core_test::clearPersistentState(); }

  // Adds the prefix the cache uses, so tests name keys as the game does; a refused new pair shows
  // as nullopt.
  static std::optional<std::string> stored(const std::string& key) {
    return WFGlobalVar::sharedManager().cacheUserKVForKey(std::string(WFUserKeyValuePrefix) + key);
  }
  // Fills the cache with `count` entries of 6 units each ("k00000" = "").
  static void fill(uint64_t count) {
    // Each entry takes 7 units, a 6-unit key and the value "v". Even 10001 of them make 70007
    // units, well under the size limit, so the count limit is the one that is met.
    for (uint64_t i = 0; i < count; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "k%05llu", static_cast<unsigned long long>(i));
      // The value cannot be empty, or the pair would be Ignored. A failed ASSERT here leaves only
      // this helper; the calling test goes on.
      ASSERT_EQ(WFUserKeyValues::setUserValue(std::string("v"), std::string(key)), WFUserKeyValueResult::Stored);
    }
  }
};

// n counts copies of the unit, not bytes: 100 copies of a two-byte character make 200 bytes.
std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(WFUserKeyValuesTest, Limits_KeyAndValueLengthsInUTF16Units) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> value;
    WFUserKeyValueResult result;
    int64_t total;
  };
  // The totals add key and value units: 50 emoji are 100 units, just within the key limit, and "v"
  // makes 101. With 51 the key has 102 units and is refused, though it is only 51 characters long.
  const Case cases[] = {
      {"100 and 1000", repeat("k", 100), repeat("v", 1000), WFUserKeyValueResult::Stored, 1100},
      {"101 key", repeat("k", 101), "v", WFUserKeyValueResult::TooLong, 0},
      {"1001 value", "k", repeat("v", 1001), WFUserKeyValueResult::TooLong, 0},
      // Two-byte characters count one unit each.
      {"100 accented", repeat("\xC3\xA9", 100), "v", WFUserKeyValueResult::Stored, 101},
      // Characters outside the basic plane count two.
      {"50 emoji", repeat("\xF0\x9F\x98\x80", 50), "v", WFUserKeyValueResult::Stored, 101},
      {"51 emoji", repeat("\xF0\x9F\x98\x80", 51), "v", WFUserKeyValueResult::TooLong, 0},
      {"empty key", "", "v", WFUserKeyValueResult::Ignored, 0},
      {"empty value", "k", "", WFUserKeyValueResult::Ignored, 0},
      {"no key", std::nullopt, "v", WFUserKeyValueResult::Ignored, 0},
      {"no value", "k", std::nullopt, WFUserKeyValueResult::Ignored, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without clearing for each case, the 1100 units of the first one would still be in the total
    // of those after it.
    wf_core_test::clearPersistentState();
    // The call takes the value first, while the table lists the key first.
    EXPECT_EQ(WFUserKeyValues::setUserValue(c.value, c.key), c.result);
    const bool kept = c.result == WFUserKeyValueResult::Stored;
    EXPECT_EQ(WFGlobalVar::sharedManager().cacheUserKVCount(), kept ? 1u : 0u);
    if (kept) {
      EXPECT_EQ(stored(*c.key), c.value);
    }
    EXPECT_EQ(WFUserKeyValues::sizeTotal(), c.total);
  }
}

TEST_F(WFUserKeyValuesTest, SizeTotal_ReplacementCountsOnlyTheDifference) {
  // 3 key units and 6 value units make 9; the shorter value then changes the total by 2 - 6,
  // leaving 5 without counting the key again.
  ASSERT_EQ(WFUserKeyValues::setUserValue(std::string("abcdef"), std::string("key")), WFUserKeyValueResult::Stored);
  EXPECT_EQ(WFUserKeyValues::sizeTotal(), 9);
  ASSERT_EQ(WFUserKeyValues::setUserValue(std::string("ab"), std::string("key")), WFUserKeyValueResult::Stored);
  EXPECT_EQ(WFUserKeyValues::sizeTotal(), 5);
  EXPECT_EQ(stored("key"), "ab");
}

TEST_F(WFUserKeyValuesTest, SizeTotal_PairThatWouldPassTheLimitIsRejected) {
  // 131 pairs of 1000 units each (4-unit keys, 996-unit values).
  for (int i = 0; i < 131; ++i) {
    // Three padded digits keep every key at 4 units, so 131 pairs make exactly 131000 and leave 72
    // units free.
    char key[16];
    std::snprintf(key, sizeof key, "k%03d", i);
    ASSERT_EQ(WFUserKeyValues::setUserValue(repeat("v", 996), std::string(key)), WFUserKeyValueResult::Stored);
  }
  ASSERT_EQ(WFUserKeyValues::sizeTotal(), 131000);

  // Both lengths are within their own limits, so only the total can refuse this pair: 50 + 50 is
  // more than the 72 units left.
  EXPECT_EQ(WFUserKeyValues::setUserValue(repeat("v", 50), repeat("n", 50)), WFUserKeyValueResult::SizeLimit);
  EXPECT_EQ(WFUserKeyValues::sizeTotal(), 131000);
  EXPECT_FALSE(stored(repeat("n", 50)));

  // Exactly up to the limit is accepted.
  EXPECT_EQ(WFUserKeyValues::setUserValue(repeat("v", 36), repeat("n", 36)), WFUserKeyValueResult::Stored);
  // 36 + 36 fills the remaining 72 units.
  EXPECT_EQ(WFUserKeyValues::sizeTotal(), 131072);
}

TEST_F(WFUserKeyValuesTest, CountLimit_RefusesNewPairsAndReplacementsButKeepsTheMatchId) {
  // The 10001st pair still goes in, because the cache holds 10000 when it is checked; only the
  // next call meets the limit.
  fill(10001);
  EXPECT_EQ(WFUserKeyValues::setUserValue(std::string("v"), std::string("new")), WFUserKeyValueResult::CountLimit);
  // Same length and an existing key, so neither count nor size would grow, yet it is refused: the
  // count is checked before the old value is looked up.
  EXPECT_EQ(WFUserKeyValues::setUserValue(std::string("w"), std::string("k00000")), WFUserKeyValueResult::CountLimit);
  EXPECT_EQ(stored("k00000"), "v");

  EXPECT_EQ(WFUserKeyValues::setUserValue(std::string("match-7"), std::string(WFUserKeyValues::kMatchIdKey)),
            WFUserKeyValueResult::CountLimit);
  // The match id is set before the count check, so it survives although its pair never reaches the
  // cache.
  EXPECT_EQ(WFGlobalVar::sharedManager().matchId(), "match-7");
  EXPECT_FALSE(stored(WFUserKeyValues::kMatchIdKey));
}

TEST_F(WFUserKeyValuesTest, Mirror_FollowsTheCacheUntilACrashReportTookItsSnapshot) {
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  WFStorager& store = WFStorager::sharedInstance();
  // Reads the store anew at each call, so every expectation sees its current content.
  const auto mirrored = [&store] { return store.fetchValueInUserKVMmapForKey(WFTemporaryValueUserKeyValue).value(); };
  // Empties the mirror first; content left in the shared store would otherwise fail the null check
  // below.
  store.useUserKVMmapPersistValue(WFStoreObject(), WFTemporaryValueUserKeyValue);

  // Not before the unexpected-exit detector allows it.
  ASSERT_EQ(WFUserKeyValues::setUserValue(std::string("1"), std::string("early")), WFUserKeyValueResult::Stored);
  EXPECT_TRUE(mirrored().is_null());

  global.setCanWriteUserKVToMMAP(true);
  ASSERT_EQ(WFUserKeyValues::setUserValue(std::string("3"), std::string("level")), WFUserKeyValueResult::Stored);
  // "early" appears although it was set while mirroring was off, because the whole cache is
  // copied.
  EXPECT_EQ(mirrored(), (WFValue{{"C03_early", "1"}, {"C03_level", "3"}}));

  global.setCrashedCallbackHandleKV(true);
  ASSERT_EQ(WFUserKeyValues::setUserValue(std::string("4"), std::string("level")), WFUserKeyValueResult::Stored);
  // The cache now holds "4" for the level, but the mirror must keep the "3" it had when the crash
  // switch was set.
  EXPECT_EQ(mirrored(), (WFValue{{"C03_early", "1"}, {"C03_level", "3"}}));

  // Both switches sit in the shared WFGlobalVar and would otherwise stay changed after this test.
  global.setCrashedCallbackHandleKV(false);
  global.setCanWriteUserKVToMMAP(false);
}

TEST_F(WFUserKeyValuesTest, Manager_StoresUnderThePrefix) {
  WFWrenfallManager& manager = WFWrenfallManager::sharedManager();
  // The manager takes the plain key but lists it with its prefix.
  manager.setUserValue(std::string("3"), std::string("level"));
  EXPECT_EQ(manager.allUserValues(), (std::map<std::string, std::string>{{"C03_level", "3"}}));
}

}  // namespace
