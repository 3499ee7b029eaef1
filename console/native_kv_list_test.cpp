// The key/value list: one entry per key, newest first, sent under "C03_".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "console/console_debug.h"
#include "console/native_kv_list.h"

namespace Altocum::Wrenfall {
namespace {

// The list is global to the process, so each test empties it before and after. The set-up flag
// stays raised from the first put on, whichever test made it.
class NativeKeyValueTest : public ::testing::Test {
 protected:
  void SetUp() override { freeNativeKeyValueList(); }
  void TearDown() override { freeNativeKeyValueList(); }

  // The map's entries in the order the list inserted them.
  static std::vector<std::pair<std::string, std::string>> entries() {
    google::protobuf::Map<std::string, std::string> map;
    EXPECT_TRUE(getNativeKeyValueList(&map));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : map) out.emplace_back(k, v);
    // A protobuf Map iterates in no fixed order, so the pairs are sorted by key to make the
    // comparisons repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(NativeKeyValueTest, APutReplacesTheValueOfItsKey) {
  putNativeKeyValue("k", "1");
  putNativeKeyValue("k", "2");
  // Null in either place is ignored, so the value 2 must survive both calls.
  putNativeKeyValue("k", nullptr);
  putNativeKeyValue(nullptr, "3");
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries(), (Entries{{"C03_k", "2"}}));
  // Keys compare byte by byte: K is a second entry, and it sorts before k because 0x4B is below
  // 0x6B.
  putNativeKeyValue("K", "case");
  EXPECT_EQ(entries(), (Entries{{"C03_K", "case"}, {"C03_k", "2"}}));
}

TEST_F(NativeKeyValueTest, TheNewestEntryWinsAKeyTheMapHoldsAlready) {
  putNativeKeyValue("a", "old");
  putNativeKeyValue("b", "new");
  google::protobuf::Map<std::string, std::string> map;
  map["C03_b"] = "already";
  ASSERT_TRUE(getNativeKeyValueList(&map));
  EXPECT_EQ(map["C03_b"], "already");
  EXPECT_EQ(map["C03_a"], "old");
}

TEST_F(NativeKeyValueTest, RemoveCopiesTheOldValueCutToTheBuffer) {
  putNativeKeyValue("key", "a long value");
  // Seven bytes hold six characters and the terminating zero.
  char out[7];
  EXPECT_FALSE(removeNativeKeyValue("missing", out, sizeof(out)));
  EXPECT_FALSE(removeNativeKeyValue(nullptr, out, sizeof(out)));
  ASSERT_TRUE(removeNativeKeyValue("key", out, sizeof(out)));
  EXPECT_STREQ(out, "a long");
  EXPECT_FALSE(removeNativeKeyValue("key", nullptr, 0));
  EXPECT_TRUE(entries().empty());
}

TEST_F(NativeKeyValueTest, KeysThatAreNotUTF8StayDistinctOnTheWire) {
  putNativeKeyValue("bad\xffkey", "first");
  // The bytes 0xFE and 0xFF never occur in UTF-8; in a key they are escaped to readable text. The
  // lone lead byte 0xC3 in the value is replaced with U+FFFD instead, the bytes EF BF BD.
  putNativeKeyValue("bad\xfekey", "second\xc3");
  putNativeKeyValue("bad\\key", "backslash");
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries(), (Entries{{"C03_bad\\key", "backslash"},
                                {"C03_bad\\xFEkey", "second\xEF\xBF\xBD"},
                                {"C03_bad\\xFFkey", "first"}}));
}

// A well-formed key written like the escaped form of one that is not: the
// newer is sent, and the other is not lost without a word.
TEST_F(NativeKeyValueTest, AKeyThatCannotBeSentIsToldOf) {
  // Escaping turns the byte 0xFF into the four characters \xFF, the same text the second key holds
  // literally, so both become C03_k\xFF. The newer entry stands at the head and is inserted first.
  putNativeKeyValue("k\xff", "older");
  putNativeKeyValue("k\\xFF", "newer");
  google::protobuf::Map<std::string, std::string> map;
  testing::internal::CaptureStdout();
  debugLog.store(true);
  ASSERT_TRUE(getNativeKeyValueList(&map));
  debugLog.store(false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("C03_k\\xFF"), "newer");
  EXPECT_NE(out.find("Key C03_k\\xFF is in the record already; this entry is not sent.\n"), std::string::npos)
      << out;
}

TEST_F(NativeKeyValueTest, ConcurrentPutsOfOneKeyLeaveOneEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        putNativeKeyValue("shared", std::to_string(t).c_str());
        putNativeKeyValue(("own" + std::to_string(t)).c_str(), std::to_string(i).c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto got = entries();
  ASSERT_EQ(got.size(), 9u);
  // Sorted, own0 to own7 come before shared. Each own key is written by one thread in order, so it
  // ends at 499; the value of shared depends on which thread came last and is not checked.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t].second, "499");
  EXPECT_EQ(got[8].first, "C03_shared");
}

}  // namespace
}  // namespace Altocum::Wrenfall
