// The byte ring and the native log built on it: whole lines, oldest first,
// within 30720 bytes, also under concurrent writers.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/circular_queue.h"
#include "console/native_log.h"

namespace Altocum::Wrenfall {
namespace {

std::string readLog() {
  std::vector<char> buffer(kNativeLogCapacity);
  if (!getNativeLog(buffer.data(), static_cast<int>(buffer.size()))) return "<failed>";
  return buffer.data();
}

// Splits at line breaks without keeping them. A rest with no break gets a visible suffix, so a cut
// line fails the comparisons instead of passing as whole.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) {
      out.push_back(text.substr(pos) + "<no line break>");
      break;
    }
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

TEST(CircularQueue, InsertWrapsAndOverwritesTheOldestBytes) {
  circular_queue* ring = createCircularQueue(8);
  ASSERT_NE(ring, nullptr);
  insertCircularQueue(ring, "abcdef", 6);
  insertCircularQueue(ring, "ghij", 4);  // wraps: "ij" over "ab"
  // 6 + 4 = 10, and 10 modulo 8 is 2: the next write goes there, and the byte there is now the
  // oldest.
  EXPECT_EQ(ring->writePos, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ring->buffer), 8), "ijcdefgh");
  char out[8];
  // From the oldest byte up to the write position: a start equal to the end
  // reads capacity - 1 bytes.
  EXPECT_EQ(readCircularQueue(ring, out, 2, 2), 7);
  EXPECT_STREQ(out, "cdefghi");
  EXPECT_EQ(readCircularQueue(ring, out, 6, 1), 3);
  EXPECT_STREQ(out, "ghi");
  freeCircularQueue(ring);
}

TEST(CircularQueue, RefusesWhatDoesNotFit) {
  circular_queue* ring = createCircularQueue(4);
  struct Case {
    const char* name;
    circular_queue* ring;
    const char* bytes;
    uint32_t length;
  } cases[] = {
      {"null ring", nullptr, "ab", 2},
      {"null bytes", ring, nullptr, 2},
      {"length 0", ring, "ab", 0},
      {"longer than the ring", ring, "abcde", 5},
  };
  // The refused calls must leave the one real ring as it was created, with its write position at 0
  // and zero bytes throughout; the null-ring case checks that too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    insertCircularQueue(c.ring, c.bytes, c.length);
    EXPECT_EQ(ring->writePos, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ring->buffer), 4), std::string(4, '\0'));
  }
  EXPECT_EQ(locateCircularQueue(ring, "abcde", 5), -1);
  EXPECT_EQ(locateCircularQueue(nullptr, "a", 1), -1);
  EXPECT_EQ(locateCircularQueue(ring, "a", 0), -1);
  char out[4];
  EXPECT_EQ(readCircularQueue(nullptr, out, 0, 0), -1);
  EXPECT_EQ(readCircularQueue(ring, nullptr, 0, 0), -1);
  freeCircularQueue(ring);
  freeCircularQueue(nullptr);
}

TEST(CircularQueue, LocateSearchesFromTheOldestByteAcrossTheWrap) {
  circular_queue* ring = createCircularQueue(6);
  insertCircularQueue(ring, "x\nyz", 4);
  // Four bytes are in already: a and b go to 4 and 5, the line break wraps to 0 over x, and the
  // write position becomes 1.
  insertCircularQueue(ring, "ab\n", 3);  // "\n\nyzab", oldest at 1
  EXPECT_EQ(locateCircularQueue(ring, "\n", 1), 1);
  EXPECT_EQ(locateCircularQueue(ring, "b\n", 2), 5);  // the pattern wraps
  EXPECT_EQ(locateCircularQueue(ring, "\n\n", 2), 0);  // found last: the search starts at the oldest byte
  EXPECT_EQ(locateCircularQueue(ring, "q", 1), -1);
  freeCircularQueue(ring);
}

// The ring is global, so each test closes it on both sides, and the first append in a test creates
// a fresh one.
class NativeLogTest : public ::testing::Test {
 protected:
  void SetUp() override { closeNativeLog(); }
  void TearDown() override { closeNativeLog(); }
};

TEST_F(NativeLogTest, ThreeLinesReadBackOldestFirst) {
  // Reading does not create the ring, so before the first append it fails even with a buffer of
  // full size.
  EXPECT_FALSE(getNativeLog(std::vector<char>(kNativeLogCapacity).data(), kNativeLogCapacity));
  ASSERT_TRUE(appendNativeLog("E", "tag", "a"));
  ASSERT_TRUE(appendNativeLog("W", "tag", "b"));
  ASSERT_TRUE(appendNativeLog("I", "other", "c"));
  const std::string log = readLog();
  const std::vector<std::string> got = lines(log);
  ASSERT_EQ(got.size(), 3u) << log;
  const std::regex stamp(R"(\d\d-\d\d \d\d:\d\d:\d\d )");
  const char* expected[] = {"E tag a", "W tag b", "I other c"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(got[i]);
    // The stamp is 14 characters and a space, so the text from index 15 on is level, tag and
    // message.
    EXPECT_TRUE(std::regex_search(got[i].substr(0, 15), stamp));
    EXPECT_EQ(got[i].substr(15), expected[i]);
  }
  EXPECT_EQ(log.back(), '\n');
}

TEST_F(NativeLogTest, OnlyTheSetUpLineBreakGivesAnEmptyText) {
  // An empty text inserts nothing but still sets the ring up. Its only break is then at 0, and the
  // read-out covers unused bytes, which are 0, so the text is empty.
  ASSERT_TRUE(appendWholeNativeLog(""));
  EXPECT_EQ(readLog(), "");
  EXPECT_FALSE(appendWholeNativeLog(nullptr));
  EXPECT_FALSE(appendNativeLog(nullptr, "t", "m"));
  EXPECT_FALSE(appendNativeLog("E", nullptr, "m"));
  EXPECT_FALSE(appendNativeLog("E", "t", nullptr));
}

TEST_F(NativeLogTest, AfterTheRingWrapsTheReadOutStartsWithAWholeLine) {
  std::string last;
  // A line takes at most 42 bytes: 15 for the stamp, 22 for the fixed text, up to 4 digits and the
  // break. The 2000 lines come to 82890 bytes, so the ring wraps twice.
  for (int i = 0; i < 2000; ++i) {
    last = "message number " + std::to_string(i);
    ASSERT_TRUE(appendNativeLog("D", "wrap", last.c_str()));
  }
  const std::string log = readLog();
  EXPECT_LE(log.size(), kNativeLogCapacity - 1);
  // Only the partial line at the overwrite point is dropped, which is less than 42 bytes, so a
  // margin of 100 is enough.
  EXPECT_GT(log.size(), kNativeLogCapacity - 100);
  const std::vector<std::string> got = lines(log);
  ASSERT_FALSE(got.empty());
  const std::regex whole(R"(\d\d-\d\d \d\d:\d\d:\d\d D wrap message number (\d+))");
  int previous = -1;
  for (const std::string& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int n = std::stoi(m[1]);
    if (previous >= 0) {
      // previous is -1 for the first kept line, whose number depends on where the overwriting
      // stopped; from there on no number may be missing.
      EXPECT_EQ(n, previous + 1);
    }
    previous = n;
  }
  EXPECT_EQ(previous, 1999);
}

TEST_F(NativeLogTest, ARecordLongerThanTheRingKeepsOnlyItsLineBreak) {
  ASSERT_TRUE(appendNativeLog("E", "t", "before"));
  // With stamp, level and tag in front, even the first length goes past the ring's capacity, so
  // each round leaves one empty line.
  for (size_t length : {size_t{kNativeLogCapacity}, size_t{kNativeLogCapacity} + 500}) {
    SCOPED_TRACE(length);
    const std::string huge(length, 'x');
    EXPECT_TRUE(appendNativeLog("E", "t", huge.c_str()));
  }
  ASSERT_TRUE(appendNativeLog("E", "t", "after"));
  const std::vector<std::string> got = lines(readLog());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find("before"), std::string::npos);
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], "");
  EXPECT_NE(got[3].find("after"), std::string::npos);
}

TEST_F(NativeLogTest, ASmallerBufferIsRefused) {
  ASSERT_TRUE(appendNativeLog("E", "t", "m"));
  std::vector<char> buffer(kNativeLogCapacity);
  // The buffer must have the ring's full capacity, however short the text is.
  EXPECT_FALSE(getNativeLog(buffer.data(), kNativeLogCapacity - 1));
  EXPECT_FALSE(getNativeLog(nullptr, kNativeLogCapacity));
  EXPECT_TRUE(getNativeLog(buffer.data(), kNativeLogCapacity));
}

TEST_F(NativeLogTest, TheAttachmentExistsOnlyOnceTheRingIsSetUp) {
  QRV_PB::ExceptionUpload before;
  getNativeLog(&before);
  EXPECT_EQ(before.attaches_size(), 0);
  // The set-up alone is enough for an attachment, even though its data is empty.
  ASSERT_TRUE(appendWholeNativeLog(""));
  QRV_PB::ExceptionUpload empty;
  getNativeLog(&empty);
  ASSERT_EQ(empty.attaches_size(), 1);
  EXPECT_EQ(empty.attaches(0).filename(), "wrenfalllog.txt");
  EXPECT_EQ(empty.attaches(0).type(), 1);
  EXPECT_EQ(empty.attaches(0).data(), "");
}

// Eight game threads log at once: every kept line is whole, each thread's
// lines keep their order, and the newest line of all is the last line of the
// thread that wrote it.
TEST_F(NativeLogTest, EightConcurrentWritersKeepWholeNewestLines) {
  // 24000 lines of up to 35 bytes go through a ring with room for about 877 of that length, so
  // more than 500 must remain.
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string tag = "thread" + std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        const std::string message = "line " + std::to_string(i);
        appendNativeLog("I", tag.c_str(), message.c_str());
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string log = readLog();
  EXPECT_LE(log.size(), kNativeLogCapacity - 1);
  const std::regex whole(R"(\d\d-\d\d \d\d:\d\d:\d\d I thread(\d) line (\d+))");
  std::vector<int> lastSeen(kThreads, -1);
  const std::vector<std::string> kept = lines(log);
  ASSERT_GT(kept.size(), 500u);
  int newest = -1;
  for (const std::string& line : kept) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    const int n = std::stoi(m[2]);
    // Only the order within one thread is fixed; how the eight interleave is up to the scheduler.
    EXPECT_GT(n, lastSeen[t]) << line;
    lastSeen[t] = n;
    newest = n;
  }
  // The very last append is the final one of some thread, so its number is 2999.
  EXPECT_EQ(newest, kLines - 1);
}

}  // namespace
}  // namespace Altocum::Wrenfall
