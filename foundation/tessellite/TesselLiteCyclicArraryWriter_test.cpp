/*
 * Tests the ring writer against the raw bytes of its file and against TesselLiteReader::parseRing.
 * The fixture gives a test its own folder and path; put claims a slot and fills it with a
 * recognisable number. Several tests read the file while the writer is still open, which works
 * because the mapping is shared, so stores show at once in a normal read. Later cases cover the
 * cut on close, growth, refused geometries and locked claims from several threads.
 */
#include "foundation/tessellite/TesselLiteCyclicArraryWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/tessellite/TesselLiteReader.h"
#include "foundation/tessellite/testing/tessellite_test_support.h"
#include "platform/testing/temp_data_dir.h"

namespace tessellite {
namespace {

using testing::fieldAt;
using testing::readFileBytes;
using testing::StderrCapture;
using testing::writeFileBytes;

// With these sizes an empty ring has 40 + 12 = 52 active bytes and a full one 52 + 30 * 16 = 532.
constexpr uint32_t kH = 12, kE = 16, kC = 30, kVersion = 7;

struct Element {
  uint64_t number;
  uint64_t pad;
};
// put copies sizeof(Element) bytes into a slot of kE bytes, so a larger struct would spill into
// the next slot.
static_assert(sizeof(Element) == kE);

class RingWriterTest : public ::testing::Test {
 protected:
  // Declared before path_, whose initialiser uses it.
  platform::testing::TempDataDir dir_;
  std::string path_ = dir_.path() + "/ring";

  static void put(TesselLiteCyclicArraryWriter& w, uint64_t n) {
    void* slot = w.next();
    // A failed ASSERT leaves put but not the test that called it, which goes on with its next
    // claim.
    ASSERT_NE(slot, nullptr);
    Element e{n, ~n};
    std::memcpy(slot, &e, sizeof e);
  }
};

TEST_F(RingWriterTest, NewFileHeaderFields) {
  TesselLiteCyclicArraryWriter w(path_.c_str(), kH, 0, kE, kC, kVersion, true, false);
  ASSERT_TRUE(w.openSuccessfully());
  std::string b = readFileBytes(path_);
  EXPECT_EQ(fieldAt<uint32_t>(b, 0), kMemoryFileMagic);
  EXPECT_EQ(fieldAt<uint32_t>(b, 4), 40 + kH);
  EXPECT_EQ(fieldAt<uint32_t>(b, 8), kVersion);
  EXPECT_EQ(fieldAt<uint32_t>(b, 28), kH);
  EXPECT_EQ(fieldAt<uint32_t>(b, 32), 0u);
  EXPECT_EQ(fieldAt<uint32_t>(b, 36), (kC << 16) | kE);
}

TEST_F(RingWriterTest, WrapsAroundNewestOverwritingOldest) {
  TesselLiteCyclicArraryWriter w(path_.c_str(), kH, 0, kE, kC, kVersion, false, false);
  ASSERT_TRUE(w.openSuccessfully());
  // One claim more than the 30 slots, so exactly one slot is overwritten.
  for (uint64_t k = 1; k <= 31; ++k) put(w, k);
  std::string b = readFileBytes(path_);
  EXPECT_EQ(fieldAt<uint32_t>(b, 32), 31u);
  EXPECT_EQ(fieldAt<uint32_t>(b, 4), 40 + kH + kC * kE);
  EXPECT_EQ(fieldAt<uint64_t>(b, 40 + kH), 31u);       // slot 0 holds element 31
  EXPECT_EQ(fieldAt<uint64_t>(b, 40 + kH + kE), 2u);   // slot 1 still element 2
  auto ring = TesselLiteReader::parseRing(b, kH);
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->elements.size(), kC);
  // The reader returns the elements oldest first, so slot 1 leads and slot 0, which holds 31,
  // comes last.
  EXPECT_EQ(fieldAt<uint64_t>(ring->elements.front(), 0), 2u);
  EXPECT_EQ(fieldAt<uint64_t>(ring->elements.back(), 0), 31u);
}

TEST_F(RingWriterTest, CloseCutsToTheClaimedSlots) {
  TesselLiteCyclicArraryWriter w(path_.c_str(), kH, 0, kE, kC, kVersion, false, false);
  ASSERT_TRUE(w.openSuccessfully());
  for (uint64_t k = 1; k <= 3; ++k) put(w, k);
  w.close();
  EXPECT_FALSE(w.openSuccessfully());
  // 52 + 3 * 16 = 100 bytes: the cut removes the unclaimed slots and the padding up to whole
  // pages.
  EXPECT_EQ(std::filesystem::file_size(path_), 40 + kH + 3 * kE);
  auto ring = TesselLiteReader::parseRing(readFileBytes(path_), kH);
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->elements.size(), 3u);
  EXPECT_EQ(fieldAt<uint64_t>(ring->elements[2], 0), 3u);
  w.close();  // harmless
}

TEST_F(RingWriterTest, HeaderDataOnlyWithTheExactLength) {
  TesselLiteCyclicArraryWriter w(path_.c_str(), kH, 0, kE, kC, kVersion, true, false);
  ASSERT_TRUE(w.openSuccessfully());
  const char good[kH] = {'h', 'e', 'a', 'd', 'e', 'r', 'd', 'a', 't', 'a', '!', '!'};
  const char longer[kH + 1] = {};
  StderrCapture err;
  w.updateHeaderData(longer, sizeof longer);
  w.updateHeaderData(nullptr, kH);
  // Both refusals are silent, unlike a well-formed call on a closed writer, which logs an error.
  EXPECT_TRUE(err.lines().empty());
  EXPECT_EQ(readFileBytes(path_).substr(40, kH), std::string(kH, '\0'));
  w.updateHeaderData(good, kH);
  EXPECT_EQ(readFileBytes(path_).substr(40, kH), std::string(good, kH));
}

TEST_F(RingWriterTest, AdditionDataSitsBetweenHeaderDataAndRing) {
  // No room reserved for addition data: the file has to grow for it.
  TesselLiteCyclicArraryWriter w(path_.c_str(), kH, 0, kE, kC, kVersion, false, false);
  ASSERT_TRUE(w.openSuccessfully());
  // After both pieces the layout needs 40 + 12 + 5005 + 480 = 5537 bytes, against 532 at creation.
  std::string piece1 = "first", piece2(5000, 'z');
  w.writeAdditionData(piece1.data(), static_cast<uint32_t>(piece1.size()));
  w.writeAdditionData(piece2.data(), static_cast<uint32_t>(piece2.size()));
  // Claimed after both pieces, since a slot claimed earlier would lie under them.
  put(w, 1);
  std::string b = readFileBytes(path_);
  uint32_t a = static_cast<uint32_t>(piece1.size() + piece2.size());
  EXPECT_EQ(fieldAt<uint32_t>(b, 28), kH + a);
  EXPECT_EQ(fieldAt<uint32_t>(b, 4), 40 + kH + a + kE);
  auto ring = TesselLiteReader::parseRing(b, kH);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->additionData, piece1 + piece2);
  ASSERT_EQ(ring->elements.size(), 1u);
  EXPECT_EQ(fieldAt<uint64_t>(ring->elements[0], 0), 1u);
  EXPECT_GE(b.size(), 40 + kH + a + kC * kE);  // the whole ring still fits
}

// The size case asks for 4096 * 1025 = 4198400 bytes of ring, 4096 over the 4 MiB cap before any
// header. The existing file must keep its content, and the other refusals must leave no file
// behind.
TEST_F(RingWriterTest, RefusedGeometriesAndPaths) {
  struct Case {
    const char* name;
    uint32_t e, c;
    bool existing;
  } cases[] = {
      {"zero element size", 0, 10, false},
      {"zero capacity", 8, 0, false},
      {"above 4 MiB", 4096, 1025, false},
      {"existing file", 8, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path() + "/" + c.name;
    if (c.existing) writeFileBytes(path, "old");
    TesselLiteCyclicArraryWriter w(path.c_str(), 0, 0, c.e, c.c, 1, false, true);
    EXPECT_FALSE(w.openSuccessfully());
    StderrCapture err;
    // A refused writer must still answer calls, with null and one error line.
    EXPECT_EQ(w.next(), nullptr);
    EXPECT_EQ(err.count("open file failed, can not write"), 1u);
    err.restore();
    if (c.existing) {
      EXPECT_EQ(readFileBytes(path), "old");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// With the lock every claim gets its own slot, whatever the threads. (The
// ring is large enough not to wrap: after a wrap two claims share a slot by
// design, and their unlocked fills would race.)
TEST_F(RingWriterTest, LockedClaimsFromManyThreadsGetDistinctSlots) {
  constexpr int kThreads = 4, kPer = 5000;
  constexpr uint32_t kCap = kThreads * kPer;
  // 20000 slots of 8 bytes make a ring of 160000 bytes, well under the size cap.
  TesselLiteCyclicArraryWriter w(path_.c_str(), 0, 0, 8, kCap, 1, false, true);
  ASSERT_TRUE(w.openSuccessfully());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kPer; ++i) {
        auto* slot = static_cast<uint64_t*>(w.next());
        // Values start at 1 because a fresh slot reads 0, which the scan below reports as
        // unfilled. A null claim is skipped here and shows up as a low count.
        if (slot != nullptr) *slot = static_cast<uint64_t>(t) + 1;
      }
    });
  }
  // Joining comes before count(), which reads a plain, non-atomic member without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(w.count(), uint64_t{kCap});
  std::string b = readFileBytes(path_);
  EXPECT_EQ(fieldAt<uint32_t>(b, 32), kCap);
  EXPECT_EQ(fieldAt<uint32_t>(b, 4), 40 + kCap * 8);
  size_t perThread[kThreads] = {};
  for (uint32_t i = 0; i < kCap; ++i) {
    uint64_t v = fieldAt<uint64_t>(b, 40 + i * 8);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, uint64_t{kThreads});
    ++perThread[v - 1];
  }
  // Two claims sharing a slot would leave some thread below 5000 surviving values.
  for (size_t n : perThread) EXPECT_EQ(n, size_t{kPer});
}

}  // namespace
}  // namespace tessellite
