/*
 * Exercises the mapped key-value store through real files in a temporary folder. Changes go in
 * through one instance, and a second instance on the same path then shows what a next launch would
 * read, because each instance loads its own dictionary from the file. Other tests check raw header
 * and slot fields, or build damaged files byte by byte and open them. Completions and writes run
 * on the store's queue, so tests call waitUntilIdle before they look at results or file bytes.
 */
#include "foundation/WFMMAPKVStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "foundation/WFConstants.h"
#include "foundation/WFKeyedArchiver.h"
#include "foundation/WFMMAPKVFile.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/tessellite/testing/tessellite_test_support.h"
#include "platform/testing/temp_data_dir.h"

namespace {

using tessellite::testing::fieldAt;
using tessellite::testing::le;
using tessellite::testing::readFileBytes;
using tessellite::testing::StderrCapture;
using tessellite::testing::writeFileBytes;

// Read at run time because the mapping grows in whole pages and page size differs between
// machines; expected file sizes are written as multiples of it.
const size_t kPage = tessellite::TesselLiteMemoryFile::pageSize();

// Records what completions received.
struct Results {
  // Completions run on the store's queue, so additions are locked. Tests read `got` without the
  // lock, which holds only after waitUntilIdle.
  std::mutex m;
  std::vector<std::optional<WFError>> got;
  // The returned callback keeps a pointer to this object, so the object must stay alive until the
  // queue has run the callback.
  WFMMAPKVStorage::Completion add() {
    return [this](const std::optional<WFError>& e) {
      std::lock_guard<std::mutex> g(m);
      got.push_back(e);
    };
  }
};

class MMAPKVStorageTest : public ::testing::Test {
 protected:
  platform::testing::TempDataDir dir_;
  // Initialised from dir_, so dir_ has to stay declared first.
  std::string path_ = dir_.path() + "/wrenfall-data-keyValueMmapStorage";

  // A file with the given slots and archives, as a crafted or crashed one.
  static std::string fileWith(size_t size, const std::vector<std::pair<WFMMAPKVSlot, std::string>>& slots,
                              uint32_t magic = WFMMAPKVFile::kMagic) {
    // Zero filling matters: a slot that is not given reads as generation 0, which counts as no
    // finished flush.
    std::string f(size, '\0');
    auto put = [&](size_t off, const std::string& b) { f.replace(off, b.size(), b); };
    put(0, le(magic) + le(WFMMAPKVFile::kLayoutVersion) + le(WFMMAPKVFile::kHeaderSize));
    for (size_t i = 0; i < slots.size(); ++i) {
      const auto& [s, bytes] = slots[i];
      put(WFMMAPKVFile::kSlotOffset[i], le(s.generation) + le(s.offset) + le(s.length) + le(s.crc));
      // Bytes are placed only when they fit. Otherwise replace would lengthen the string and
      // change the file size under test, or throw for an offset past the end. Passing empty bytes
      // leaves a slot that points at whatever is already there.
      if (!bytes.empty() && s.offset + bytes.size() <= size) put(s.offset, bytes);
    }
    return f;
  }
  static std::string archiveOf(const std::map<std::string, WFStoreObject>& d) {
    // Dereferenced without a check, so pass only values that can be archived.
    return *WFKeyedArchiver::archivedDataWithDictionary(d);
  }
  // Length and checksum always match the bytes here; cases that need a mismatch fill in
  // WFMMAPKVSlot by hand.
  static WFMMAPKVSlot slotFor(uint64_t gen, uint32_t offset, const std::string& bytes) {
    return WFMMAPKVSlot{gen, offset, static_cast<uint32_t>(bytes.size()), WFMMAPKVFile::checksum(bytes)};
  }
};

TEST_F(MMAPKVStorageTest, NewFileIsTwoPagesAndEmpty) {
  WFMMAPKVStorage s(path_);
  EXPECT_FALSE(std::filesystem::exists(path_));  // nothing opened before the first access
  // The key is missing, yet the lookup still opens and creates the file.
  EXPECT_TRUE(s.fetchValueForKey(std::string("k")).isNil());
  std::string b = readFileBytes(path_);
  ASSERT_EQ(b.size(), 2 * kPage);
  // The length 12 is explicit because the literal contains NUL bytes. It covers the magic, layout
  // version 1 and header size 0x40, which is 64.
  EXPECT_EQ(b.substr(0, 12), std::string("WFKV\x01\0\0\0\x40\0\0\0", 12));
  // Both slots are still zero, so a new file holds no archive at all.
  EXPECT_EQ(b.substr(12), std::string(2 * kPage - 12, '\0'));
}

TEST_F(MMAPKVStorageTest, ChangesAreReadableAtOnceButReachTheFileOnlyWithAFlush) {
  WFMMAPKVStorage s(path_);
  Results r;
  s.persistValue(WFStoreObject("one"), std::string("a"), r.add());
  s.persistValue(WFStoreObject(int64_t{2}), std::string("b"), r.add());
  s.persistValue(WFStoreObject::data(std::string("\0\1\2", 3)), std::string("c"), r.add());
  EXPECT_EQ(s.fetchValueForKey(std::string("a")).stringValue(), "one");
  s.waitUntilIdle();
  // All three changes have been applied by now, but success is reported only once a flush has
  // written them.
  EXPECT_TRUE(r.got.empty());
  {
    WFMMAPKVStorage other(path_);  // what a next launch would read now
    EXPECT_TRUE(other.fetchValueForKey(std::string("a")).isNil());
  }
  s.flushPendingMmapToDisk();
  s.waitUntilIdle();
  ASSERT_EQ(r.got.size(), 3u);
  for (const auto& e : r.got) EXPECT_FALSE(e.has_value());
  // One write for three changes: generation 1 in slot 0.
  std::string b = readFileBytes(path_);
  EXPECT_EQ(fieldAt<uint64_t>(b, 16), 1u);
  EXPECT_EQ(fieldAt<uint64_t>(b, 40), 0u);

  WFMMAPKVStorage next(path_);
  EXPECT_EQ(next.fetchValueForKey(std::string("a")).stringValue(), "one");
  EXPECT_EQ(next.fetchValueForKey(std::string("b")).value(), 2);
  ASSERT_NE(next.fetchValueForKey(std::string("c")).dataBytes(), nullptr);
  EXPECT_EQ(*next.fetchValueForKey(std::string("c")).dataBytes(), std::string("\0\1\2", 3));
}

TEST_F(MMAPKVStorageTest, FlushWithoutChangesDoesNothing) {
  WFMMAPKVStorage s(path_);
  // The lookup creates the file, so there is something to compare. Equal bytes afterwards also
  // show that no generation was used up.
  s.fetchValueForKey(std::string("x"));
  std::string before = readFileBytes(path_);
  s.flushPendingMmapToDisk();
  s.waitUntilIdle();
  EXPECT_EQ(readFileBytes(path_), before);
}

TEST_F(MMAPKVStorageTest, FlushesAlternateSlotsAndRemovalsStick) {
  WFMMAPKVStorage s(path_);
  for (int i = 0; i < 5; ++i) {
    s.persistValue(WFStoreObject(int64_t{i}), std::string("n"));
    // Odd rounds set the key and even rounds remove it. Round 4 comes last and removes it, while
    // the older slot still holds "odd" from round 3, so loading the wrong slot would show up
    // below.
    s.persistValue(i % 2 ? WFStoreObject("odd") : WFStoreObject(), std::string("parity"));
    // Nothing waits between rounds. Each flush keeps its place among the changes, so five rounds
    // give generations 1 to 5 instead of one merged write.
    s.flushPendingMmapToDisk();
  }
  s.waitUntilIdle();
  std::string b = readFileBytes(path_);
  EXPECT_EQ(fieldAt<uint64_t>(b, 16), 5u);  // generations 1, 3, 5 in slot 0
  EXPECT_EQ(fieldAt<uint64_t>(b, 40), 4u);  // 2, 4 in slot 1
  WFMMAPKVStorage next(path_);
  EXPECT_EQ(next.fetchValueForKey(std::string("n")).value(), 4);
  EXPECT_TRUE(next.fetchValueForKey(std::string("parity")).isNil());
}

TEST_F(MMAPKVStorageTest, ArgumentErrorsAnswerAtOnceOnTheCallersThread) {
  WFMMAPKVStorage s(path_);
  // The bytes FF and FE never occur in UTF-8, and C3 opens a two-byte sequence that is never
  // completed, so both texts are refused.
  struct Case {
    const char* name;
    WFStoreObject value;
    std::optional<std::string> key;
    const char* message;
  } cases[] = {
      {"nil key", WFStoreObject("v"), std::nullopt, "invalid arguments"},
      {"key that is no text", WFStoreObject("v"), std::string("\xFF\xFE"), "key must be type of NSString"},
      {"opaque value", WFStoreObject::opaque(std::any(42)), std::string("k"),
       "value must conforms to NSCoding Protocol if persistence required"},
      {"text that is no UTF-8", WFStoreObject(WFValue(std::string("\xC3"))), std::string("k"),
       "value must conforms to NSCoding Protocol if persistence required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WFError> got;
    bool called = false;
    // Capturing locals by reference works only because a refused argument is answered before
    // persistValue returns.
    s.persistValue(c.value, c.key, [&](const std::optional<WFError>& e) {
      called = true;
      got = e;
    });
    ASSERT_TRUE(called);  // synchronously
    ASSERT_TRUE(got);
    EXPECT_EQ(got->domain, WrenfallErrorDomain);
    EXPECT_EQ(got->code, WrenfallErrorDataManager);
    EXPECT_EQ(got->message, c.message);
  }
  EXPECT_TRUE(s.fetchValueForKey(std::nullopt).isNil());
  // Neither the refused changes nor the lookup with a nil key got as far as opening the file.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(MMAPKVStorageTest, ArchiveTheSizeOfTheMappingForcesADoubling) {
  WFMMAPKVStorage s(path_);
  // Find a value length whose archive ends exactly at the mapping's end.
  std::string key = "k";
  // Everything in the archive except the value's own characters. Each 'v' adds one byte, which the
  // assertion below confirms.
  size_t overhead = archiveOf({{key, WFStoreObject(std::string())}}).size();
  // With 4096-byte pages the mapping is 8192 bytes; less the 64-byte header, 8128 remain for the
  // archive, and the value fills what the overhead leaves.
  std::string value(2 * kPage - WFMMAPKVFile::kHeaderSize - overhead, 'v');
  ASSERT_EQ(WFMMAPKVFile::kHeaderSize + archiveOf({{key, WFStoreObject(value)}}).size(), 2 * kPage);
  Results r;
  s.persistValue(WFStoreObject(value), key, r.add());
  s.flushPendingMmapToDisk();
  s.waitUntilIdle();
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_FALSE(r.got[0]);
  // The mapping must be larger than the needed size, not equal to it, so an exact fit of two pages
  // grows to four.
  EXPECT_EQ(std::filesystem::file_size(path_), 4 * kPage);
}

TEST_F(MMAPKVStorageTest, TooLargeForTheCapFailsAndStaysPending) {
  WFMMAPKVStorage s(path_);
  Results r;
  s.persistValue(WFStoreObject("small"), std::string("keep"), r.add());
  // The value alone is as large as the 4 MiB cap, so header and archive together cannot fit.
  s.persistValue(WFStoreObject(std::string(4 * 1024 * 1024, 'x')), std::string("huge"), r.add());
  s.flushPendingMmapToDisk();
  s.waitUntilIdle();
  // The whole dictionary is written as one batch, so the small change fails along with the huge
  // one.
  ASSERT_EQ(r.got.size(), 2u);
  ASSERT_TRUE(r.got[0]);
  EXPECT_NE(r.got[0]->message.find("Key-Value storage with mmap ensure memory size error, size:"),
            std::string::npos);
  // A failed flush does not roll back memory; the value stays readable.
  EXPECT_EQ(s.fetchValueForKey(std::string("huge")).stringValue().size(), 4u * 1024 * 1024);

  // Still pending: removing the culprit and flushing again writes the rest.
  s.persistValue(WFStoreObject(), std::string("huge"), r.add());
  s.flushPendingMmapToDisk();
  s.waitUntilIdle();
  // Three in total, not five: the two completions that already received the error are not called
  // again, although "keep" is written this time.
  ASSERT_EQ(r.got.size(), 3u);
  EXPECT_FALSE(r.got[2]);
  WFMMAPKVStorage next(path_);
  EXPECT_EQ(next.fetchValueForKey(std::string("keep")).stringValue(), "small");
}

// Files a next launch may find. Each one is read as far as it can be trusted,
// with one error line, and never past its end.
TEST_F(MMAPKVStorageTest, CraftedFiles) {
  const std::string good = archiveOf({{"k", WFStoreObject("good")}});
  const std::string older = archiveOf({{"k", WFStoreObject("older")}});
  // Two pages, the size of a new file. An archive at room minus its length ends exactly at the end
  // and is accepted; one byte further is refused.
  const uint32_t room = static_cast<uint32_t>(2 * kPage);
  std::string notJson = "this is not an archive";
  std::string notObject = *WFKeyedArchiver::archivedDataWithRootObject(WFStoreObject(WFValue::array({1, 2, 3})));
  struct Case {
    const char* name;
    std::string file;
    const char* expected;  // value of "k", nullptr for none
    size_t errorLines;
  };
  // In the torn case only half of the archive is present and zeros follow, so its checksum fails
  // and generation 3 is used instead. The largest generation is refused; adding one to it would
  // wrap to 0, the mark of an unfinished flush.
  std::vector<Case> cases = {
      {"valid", fileWith(room, {{slotFor(1, 64, good), good}}), "good", 0},
      {"zero length slot", fileWith(room, {{WFMMAPKVSlot{1, 64, 0, 0}, ""}}), nullptr, 1},
      {"length just fits the room", fileWith(room, {{slotFor(1, room - good.size(), good), good}}), "good", 0},
      {"length just above the room",
       fileWith(room, {{WFMMAPKVSlot{1, static_cast<uint32_t>(room - good.size() + 1),
                                     static_cast<uint32_t>(good.size()), WFMMAPKVFile::checksum(good)},
                        ""}}),
       nullptr, 1},
      {"offset inside the header", fileWith(room, {{slotFor(1, 8, good), ""}}), nullptr, 1},
      {"huge length", fileWith(room, {{WFMMAPKVSlot{1, 64, 0xFFFFFFFFu, 0}, ""}}), nullptr, 1},
      {"impossible generation", fileWith(room, {{slotFor(~uint64_t{0}, 64, good), good}}), nullptr, 1},
      {"not an archive", fileWith(room, {{slotFor(1, 64, notJson), notJson}}), nullptr, 1},
      {"archive of no dictionary", fileWith(room, {{slotFor(1, 64, notObject), notObject}}), nullptr, 1},
      {"wrong magic", fileWith(room, {{slotFor(1, 64, good), good}}, 0x11223344), nullptr, 1},
      {"checksum mismatch", fileWith(room, {{WFMMAPKVSlot{1, 64, static_cast<uint32_t>(good.size()), 7}, good}}),
       nullptr, 1},
      {"newest slot torn, older one read",
       fileWith(room, {{slotFor(3, 64, older), older},
                       {WFMMAPKVSlot{4, 1024, static_cast<uint32_t>(good.size()), WFMMAPKVFile::checksum(good)},
                        good.substr(0, good.size() / 2)}}),
       "older", 1},
      {"unfinished flush (generation 0) is skipped silently",
       fileWith(room, {{slotFor(2, 64, older), older}, {slotFor(0, 1024, good), good}}), "older", 0},
      {"size not whole pages", fileWith(room + 100, {{slotFor(1, 64, good), good}}), "good", 0},
      {"above the 4 MiB cap", fileWith(tessellite::kMemoryFileMaxSize + kPage, {{slotFor(1, 64, good), good}}),
       nullptr, 1},
      {"shorter than the header", std::string("WFKV"), nullptr, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path() + "/crafted" + std::to_string(i++);
    writeFileBytes(path, c.file);
    StderrCapture err;
    {
      // Destroyed at the end of this block, which waits for its queue, so the error lines are
      // complete when they are counted.
      WFMMAPKVStorage s(path);
      WFStoreObject v = s.fetchValueForKey(std::string("k"));
      if (c.expected) {
        EXPECT_EQ(v.stringValue(), c.expected);
      } else {
        EXPECT_TRUE(v.isNil());
      }
    }
    EXPECT_EQ(err.count("[Wrenfall][Error]"), c.errorLines);
    err.restore();
    // Whatever was found, the store works normally afterwards.
    WFMMAPKVStorage s(path);
    s.persistValue(WFStoreObject("new"), std::string("k"));
    s.flushPendingMmapToDisk();
    s.waitUntilIdle();
    // A fresh instance proves that "new" came from the file and not from the writer's memory.
    WFMMAPKVStorage again(path);
    EXPECT_EQ(again.fetchValueForKey(std::string("k")).stringValue(), "new");
  }
}

TEST_F(MMAPKVStorageTest, RefusesForGoodAfterElevenFailedOpens) {
  WFMMAPKVStorage s(dir_.path() + "/no-such-folder/file");
  StderrCapture err;
  // Each lookup retries the open and fails once. The eleventh still reports an ordinary failure;
  // the next access is the first to be refused.
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(s.fetchValueForKey(std::string("k")).isNil());
  EXPECT_EQ(err.count("over than"), 0u);
  std::optional<WFError> got;
  // No flush is needed for this answer: without a dictionary the change fails as soon as the queue
  // handles it.
  s.persistValue(WFStoreObject("v"), std::string("k"), [&](const std::optional<WFError>& e) { got = e; });
  s.waitUntilIdle();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "Key-Value storage with mmap init error");
  EXPECT_EQ(err.count(" Key-Value storage with mmap operation count over than 10"), 1u);
  // Empty path: counted as a failure, reported as such.
  WFMMAPKVStorage empty("");
  EXPECT_TRUE(empty.fetchValueForKey(std::string("k")).isNil());
  EXPECT_EQ(err.count("Key-Value storage with mmap path is null"), 1u);
}

// A completion may read the store: that read runs inline instead of waiting
// for the queue it is on.
TEST_F(MMAPKVStorageTest, CompletionMayReadTheStore) {
  WFMMAPKVStorage s(path_);
  // Atomic because the queue sets it and the test thread reads it.
  std::atomic<bool> seen{false};
  s.persistValue(WFStoreObject("v"), std::string("k"), [&](const std::optional<WFError>&) {
    seen = s.fetchValueForKey(std::string("k")).stringValue() == "v";
  });
  s.flushPendingMmapToDisk();
  s.waitUntilIdle();
  EXPECT_TRUE(seen);
}

}  // namespace
