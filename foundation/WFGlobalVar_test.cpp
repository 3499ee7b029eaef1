/*
 * Exercises the user key-value cache and the shared instance that holds it: argument order,
 * missing arguments, snapshots, concurrent use and fields that copy their input. Since the
 * instance lasts as long as the process, the fixture clears the cache before and after each cache
 * test, and the expected counts depend on that.
 */
#include "foundation/WFGlobalVar.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The singleton lives for the process: every case starts from an empty cache.
class WFGlobalVarCache : public ::testing::Test {
 protected:
  void SetUp() override { g.clearCacheUserKV(); }
  void TearDown() override { g.clearCacheUserKV(); }
  WFGlobalVar& g = WFGlobalVar::sharedManager();
};

TEST_F(WFGlobalVarCache, SetAndGet_ValueComesFirst) {
  g.setcacheUserKV(std::string("v1"), std::string("C03_k"));
  EXPECT_EQ(g.cacheUserKVForKey(std::string("C03_k")), std::optional<std::string>("v1"));
  // Looking up the value as if it were a key finds nothing, which would catch swapped arguments.
  EXPECT_FALSE(g.cacheUserKVForKey(std::string("v1")).has_value());
  g.setcacheUserKV(std::string("v2"), std::string("C03_k"));
  EXPECT_EQ(g.cacheUserKVForKey(std::string("C03_k")), std::optional<std::string>("v2"));
  // The second set replaced the first, so one key still means one entry.
  EXPECT_EQ(g.cacheUserKVCount(), 1u);
}

TEST_F(WFGlobalVarCache, MissingKeyOrValue_LeavesCacheUnchanged) {
  g.setcacheUserKV(std::string("v"), std::string("C03_a"));
  // None of the next three calls may add an entry, so the count stays at the one stored above.
  g.setcacheUserKV(std::nullopt, std::string("C03_b"));
  g.setcacheUserKV(std::string("v"), std::nullopt);
  g.setcacheUserKV(std::nullopt, std::nullopt);
  EXPECT_EQ(g.cacheUserKVCount(), 1u);
  EXPECT_FALSE(g.cacheUserKVForKey(std::nullopt).has_value());
  // An empty text is a value, not a missing one.
  g.setcacheUserKV(std::string(), std::string("C03_e"));
  EXPECT_EQ(g.cacheUserKVForKey(std::string("C03_e")), std::optional<std::string>(""));
}

TEST_F(WFGlobalVarCache, CopyTakenBeforeClear_KeepsItsEntries) {
  g.setcacheUserKV(std::string("1"), std::string("C03_a"));
  g.setcacheUserKV(std::string("2"), std::string("C03_b"));
  std::map<std::string, std::string> copy = g.copyCacheUserKV();
  g.clearCacheUserKV();
  EXPECT_EQ(g.cacheUserKVCount(), 0u);
  EXPECT_EQ(copy, (std::map<std::string, std::string>{{"C03_a", "1"}, {"C03_b", "2"}}));
}

TEST_F(WFGlobalVarCache, ConcurrentWritersAndReaders_LoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and index are both in the key, as in "C03_2_17", so no two writes collide and
        // each must leave an entry of its own: 4 * 500 = 2000.
        g.setcacheUserKV(std::to_string(i), "C03_" + std::to_string(t) + "_" + std::to_string(i));
        // Ten snapshots per thread, so that copying the map overlaps with inserts from the others.
        if (i % 50 == 0) (void)g.copyCacheUserKV();
        (void)g.cacheUserKVForKey("C03_0_" + std::to_string(i));
        (void)g.cacheUserKVCount();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g.cacheUserKVCount(), static_cast<uint64_t>(kThreads * kPerThread));
}

TEST(WFGlobalVar, SharedManager_IsOneInstanceUnderConcurrentFirstCalls) {
  constexpr int kThreads = 8;
  // Sized in advance so that each thread writes only its own slot and needs no lock.
  std::vector<WFGlobalVar*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { seen[t] = &WFGlobalVar::sharedManager(); });
  }
  for (auto& th : threads) th.join();
  // A set drops equal pointers, so size 1 means every thread got the same address.
  EXPECT_EQ(std::set<WFGlobalVar*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(WFGlobalVar, SetFields_CopyWhatTheyAreGiven) {
  WFGlobalVar& g = WFGlobalVar::sharedManager();
  std::set<int64_t> disabled = {3, 21};
  g.setUserErrorReportCategoryDisableSet(disabled);
  // Changing the caller's set afterwards must not reach the stored one.
  disabled.insert(4);
  EXPECT_EQ(g.userErrorReportCategoryDisableSet(), (std::set<int64_t>{3, 21}));
  // Passing nullopt clears the field, which also keeps this value from leaking into other tests in
  // the process.
  g.setUserErrorReportCategoryDisableSet(std::nullopt);
  EXPECT_FALSE(g.userErrorReportCategoryDisableSet().has_value());
}

}  // namespace
