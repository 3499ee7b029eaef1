/*
 * Pins down the array's behaviour at its edges: clipping of ranges, tolerance of bad indexes,
 * treatment of nulls in pointer-like elements and the exposed lock. Each test works on its own
 * array, so no state passes from one to another. Two of them drive one array through a sequence of
 * calls, where later expectations depend on what earlier calls left behind.
 */
#include "foundation/WFSafeMutableArray.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// On an empty array each element ends up equal to its index, so an expected list shows directly
// which positions were removed.
std::vector<int> filled(WFSafeMutableArray<int>& a, int n) {
  for (int i = 0; i < n; ++i) a.addObject(i);
  return a.allObjects();
}

TEST(WFSafeMutableArray, RemoveObjectsInRange_Table) {
  struct Case {
    uint64_t location, length;
    std::vector<int> expected;
  };
  // As a length from location 9 a plain sum would wrap round to 8, below the start. The clipped
  // end must be 10 instead, which removes just the 9.
  const uint64_t kHuge = UINT64_MAX;
  const Case cases[] = {
      {2, 3, {0, 1, 5, 6, 7, 8, 9}},
      {8, 5, {0, 1, 2, 3, 4, 5, 6, 7}},  // clipped to the end
      {0, 10, {}},
      {3, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},    // empty range
      {10, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},   // location at the end
      {kHuge, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {9, kHuge, {0, 1, 2, 3, 4, 5, 6, 7, 8}},   // location + length overflows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("location " + std::to_string(c.location) + " length " + std::to_string(c.length));
    WFSafeMutableArray<int> a;
    filled(a, 10);
    a.removeObjectsInRange(c.location, c.length);
    EXPECT_EQ(a.allObjects(), c.expected);
  }
}

TEST(WFSafeMutableArray, OutOfRangeIndexes_AreIgnored) {
  WFSafeMutableArray<std::string> a(4);
  EXPECT_EQ(a.firstObject(), std::nullopt);
  EXPECT_EQ(a.lastObject(), std::nullopt);
  a.removeFirstObject();
  a.removeLastObject();
  a.addObject("a");
  a.addObject("b");
  EXPECT_EQ(a.objectAtIndex(2), std::nullopt);
  a.removeObjectAtIndex(2);
  a.replaceObjectAtIndex(2, "x");
  a.insertObject("end", 99);  // beyond the count: appended
  a.insertObject("front", 0);
  EXPECT_EQ(a.allObjects(), (std::vector<std::string>{"front", "a", "b", "end"}));
  // The insert at the front moved "a" to index 1 and "b" to index 2, so these two calls change "a"
  // and drop "b".
  a.replaceObjectAtIndex(1, "A");
  a.removeObjectAtIndex(2);
  EXPECT_EQ(a.allObjects(), (std::vector<std::string>{"front", "A", "end"}));
  EXPECT_EQ(a.indexOfObject("end"), 2u);
  EXPECT_EQ(a.indexOfObject("zzz"), WFSafeMutableArray<std::string>::kNotFound);
  a.removeAllObjects();
  EXPECT_EQ(a.count(), 0u);
}

TEST(WFSafeMutableArray, NilElements_AreIgnoredForPointerTypes) {
  WFSafeMutableArray<std::shared_ptr<int>> a;
  auto one = std::make_shared<int>(1);
  a.addObject(nullptr);
  a.insertObject(nullptr, 0);
  a.addObject(one);
  // A null replacement has to leave the slot as it was, not clear it.
  a.replaceObjectAtIndex(0, nullptr);
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(a.objectAtIndex(0), one);
  // shared_ptr has a null of its own, so this read gives a null pointer where the string array
  // gave std::nullopt.
  EXPECT_EQ(a.objectAtIndex(5), nullptr);
  EXPECT_EQ(a.indexOfObject(nullptr), (WFSafeMutableArray<std::shared_ptr<int>>::kNotFound));
  EXPECT_EQ(a.indexOfObject(one), 0u);
}

// The exposed lock makes a check-then-act sequence one step even while other
// threads add: the trim below must never leave more than the limit.
TEST(WFSafeMutableArray, ExposedLock_MakesCompoundStepsAtomic) {
  WFSafeMutableArray<int> a;
  constexpr int kThreads = 4, kPerThread = 2000, kLimit = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        std::lock_guard g(a);  // recursive: the operations inside lock again
        a.addObject(i);
        // Inside the lock the count may reach 11, but it is back at 10 before another thread gets
        // in.
        if (a.count() > kLimit) a.removeFirstObject();
        ASSERT_LE(a.count(), static_cast<uint64_t>(kLimit));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.count(), static_cast<uint64_t>(kLimit));
}

}  // namespace
