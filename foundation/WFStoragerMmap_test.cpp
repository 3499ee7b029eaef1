/*
 * Tests the memory-mapped key-value stores behind WFStorager by replaying app launches in one data
 * folder. Each launch destroys the previous store object and builds a new one, so what the next
 * launch reads must have come through the files. Writes complete through callbacks, so the tests
 * flush, wait on a latch and then relaunch. A table of member-function pointers runs the same
 * checks over four stores, and a parameterized fixture covers taking a system log out of the
 * logger-data store, once from a single thread and once under contention.
 */
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/testing/test_latch.h"

namespace fs = std::filesystem;

namespace {

using platform::testing::TestLatch;

using PersistFn = void (WFStorager::*)(const WFStoreObject&, const std::string&, WFMMAPKVStorage::Completion);
using FetchFn = WFStoreObject (WFStorager::*)(const std::string&);

// Ties a persistence type to its write and read wrappers. They are member pointers, so one loop
// can call them on whichever launch is current.
struct MmapStoreCase {
  const char* name;
  WFPersistenceType type;
  PersistFn persist;
  FetchFn fetch;
  const char* relativePath;  // under the store root
};

const std::vector<MmapStoreCase>& mmapStoreCases() {
  // Types 8 and 9 share SettingData, 14 and 16 share LoggerData, so within each pair only the file
  // name keeps the stores apart.
  static const std::vector<MmapStoreCase> cases = {
      {"memory samples", 8, &WFStorager::useMemorySampleMmapPersistValue,
       &WFStorager::fetchValueInMemorySampleMmapForKey, "SettingData/wrenfall-data-keyValueMmapStorage"},
      {"user key-values", 9, &WFStorager::useUserKVMmapPersistValue, &WFStorager::fetchValueInUserKVMmapForKey,
       "SettingData/wrenfall-data-keyValueMmapStorageForUserKV"},
      {"logger data", 14, &WFStorager::useLoggerDataKVMmapPersistValue,
       &WFStorager::fetchValueInLoggerDataMmapForKey, "LoggerData/wrenfall-data-keyValueMmapStorageForLoggerData"},
      {"system log", 16, &WFStorager::useSystemLogKVMmapPersistValue, &WFStorager::fetchValueInSystemLogMmapForKey,
       "LoggerData/wrenfall-data-keyValueMmapStorageForSystemLog"},
  };
  return cases;
}

// One launch after another in the same data folder: each launch is a fresh
// store, and the previous one is gone (its queued work done) before the next
// one opens the files.
class WFStoragerMmapTest : public ::testing::Test {
 protected:
  WFStorager& launch() {
    // The explicit reset is needed because a plain assignment would construct the new store while
    // the old one was still alive. References returned by an earlier launch() dangle from here on.
    store_.reset();
    store_ = std::make_unique<WFStorager>();
    return *store_;
  }

  // Flushes every mapped store and waits until the given changes completed.
  static void flushAndWait(WFStorager& store, TestLatch& completions) {
    // The flush must come first: an unflushed change does not report completion, so waiting alone
    // would run into the timeout. A failed ASSERT leaves just this helper, and the calling test
    // carries on.
    store.flushPendingMmapKVStoragesIfNeeded();
    ASSERT_TRUE(completions.wait());
  }

  // Reads through store_, which is null until the first launch().
  std::string root() { return store_->wrenfallRootFilePath(); }

  // Declared before store_, so it is destroyed after it and the folder outlives the store's
  // shutdown.
  platform::testing::TempDataDir dir_;
  std::unique_ptr<WFStorager> store_;
};

TEST_F(WFStoragerMmapTest, EachStore_KeepsItsOwnFileAndTheNextLaunchReadsIt) {
  // One key in all four stores, a different value in each: a wrapper that
  // reached the wrong store, or two stores sharing a file, would mix them up.
  const std::string key = "shared.key";
  auto valueFor = [](const MmapStoreCase& c) { return WFStoreObject(WFValue{{"store", c.name}, {"type", c.type}}); };

  WFStorager& first = launch();
  const auto& cases = mmapStoreCases();
  TestLatch written(static_cast<int>(cases.size()));
  std::atomic<int> errors{0};
  for (const auto& c : cases) {
    (first.*c.persist)(valueFor(c), key, [&](const std::optional<WFError>& error) {
      // Counted before the latch, so errors is final once the wait returns.
      if (error) ++errors;
      written.countDown();
    });
  }
  flushAndWait(first, written);
  EXPECT_EQ(errors.load(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder path already ends in a slash, so plain concatenation gives the full path.
    std::string path = first.folderPathForPersistenceType(c.type) + first.fileNameForPersitenceType(c.type);
    EXPECT_EQ(path, root() + c.relativePath);
    EXPECT_TRUE(fs::is_regular_file(path));
  }

  WFStorager& next = launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WFStoreObject back = (next.*c.fetch)(key);
    EXPECT_TRUE(back == valueFor(c)) << back.description();
  }
}

TEST_F(WFStoragerMmapTest, UserKeyValues_OnlyFlushedChangesReachTheNextLaunch) {
  WFStorager& first = launch();
  TestLatch flushed;
  first.useUserKVMmapPersistValue(WFValue{{"level", "3"}}, WFTemporaryValueUserKeyValue,
                                  [&](const std::optional<WFError>&) { flushed.countDown(); });
  flushAndWait(first, flushed);
  // A plain bool is enough because this change is never flushed and its completion is expected not
  // to run.
  bool laterCompleted = false;
  first.useUserKVMmapPersistValue(WFValue{{"level", "4"}}, WFTemporaryValueUserKeyValue,
                                  [&](const std::optional<WFError>&) { laterCompleted = true; });
  // Seen at once in this launch, though not yet in the file.
  EXPECT_TRUE(first.fetchValueInUserKVMmapForKey(WFTemporaryValueUserKeyValue) == WFStoreObject(WFValue{{"level", "4"}}));

  WFStorager& next = launch();
  // launch() has already torn down the first store with its queued work, so a late completion
  // would show by now.
  EXPECT_FALSE(laterCompleted);
  EXPECT_TRUE(next.fetchValueInUserKVMmapForKey(WFTemporaryValueUserKeyValue) == WFStoreObject(WFValue{{"level", "3"}}));
}

TEST_F(WFStoragerMmapTest, FlushAndFileQueries_CreateNoStore) {
  // Nothing has been written in this folder yet, so a file or folder found below would be a side
  // effect of a flush, query, fetch or take.
  WFStorager& store = launch();
  store.flushPendingMmapKVStoragesIfNeeded();
  EXPECT_FALSE(store.systemLogMmapFileExists());
  EXPECT_FALSE(store.loggerDataMmapFileExists());
  EXPECT_TRUE(store.fetchValueInSystemLogMmapForKey(WFPersistentSystemLogMmapKey).isNil());
  EXPECT_FALSE(store.takeSystemLogLeftInLoggerMmapForKey(WFPersistentSystemLogMmapKey));
  launch();  // anything still queued has run
  EXPECT_FALSE(fs::exists(root() + "SettingData"));
  EXPECT_FALSE(fs::exists(root() + "LoggerData"));

  TestLatch written;
  // The launch above destroyed the object that the local reference names, so the rest of the test
  // goes through store_.
  store_->useSystemLogKVMmapPersistValue(WFStoreObject("log"), WFPersistentSystemLogMmapKey,
                                         [&](const std::optional<WFError>&) { written.countDown(); });
  flushAndWait(*store_, written);
  EXPECT_TRUE(store_->systemLogMmapFileExists());
  EXPECT_FALSE(store_->loggerDataMmapFileExists());  // same folder, other file
}

// What an earlier version left in the logger-data store under the key.
struct TakeCase {
  // Becomes the suffix of the generated test name, so it must stay alphanumeric and unique.
  const char* name;
  std::optional<WFStoreObject> left;  // nullopt: no logger-data file at all
  // What the first take returns; nullopt when the stored value is absent, empty or not text.
  std::optional<std::string> taken;
};

class WFStoragerTakeSystemLogTest : public WFStoragerMmapTest, public ::testing::WithParamInterface<TakeCase> {
 protected:
  void leaveInLoggerData(const WFStoreObject& value) {
    WFStorager& previous = launch();
    TestLatch written;
    previous.useLoggerDataKVMmapPersistValue(value, key_, [&](const std::optional<WFError>&) { written.countDown(); });
    flushAndWait(previous, written);
  }

  const std::string key_ = WFPersistentSystemLogMmapKey;
};

TEST_P(WFStoragerTakeSystemLogTest, TakenOnceAndGoneAfterTheFlush) {
  const TakeCase& c = GetParam();
  if (c.left) leaveInLoggerData(*c.left);

  WFStorager& store = launch();
  EXPECT_EQ(store.takeSystemLogLeftInLoggerMmapForKey(key_), c.taken);
  // Asked again before any flush: the first take must already be visible in memory.
  EXPECT_EQ(store.takeSystemLogLeftInLoggerMmapForKey(key_), std::nullopt);
  // Writes the removal to the file; otherwise the next launch could still find the old text.
  store.flushPendingMmapKVStoragesIfNeeded();

  WFStorager& next = launch();
  // Taking the value empties the key but keeps the file, so existence depends just on whether
  // something was left.
  EXPECT_EQ(next.loggerDataMmapFileExists(), c.left.has_value());
  WFStoreObject remaining = next.fetchValueInLoggerDataMmapForKey(key_);
  // Text was taken and NoFile had nothing, so both read nil. EmptyText, Number and Data were
  // refused and must be unchanged.
  if (c.taken || !c.left) {
    EXPECT_TRUE(remaining.isNil()) << remaining.description();
  } else {
    // Not what was asked for: left where it was.
    EXPECT_TRUE(remaining == *c.left) << remaining.description();
  }
}

// Data carries the same bytes as Text but is another kind, which shows that the kind decides, not
// the content.
INSTANTIATE_TEST_SUITE_P(
    Left, WFStoragerTakeSystemLogTest,
    ::testing::Values(TakeCase{"Text", WFStoreObject("oom system log"), std::string("oom system log")},
                      TakeCase{"NoFile", std::nullopt, std::nullopt},
                      TakeCase{"EmptyText", WFStoreObject(""), std::nullopt},
                      TakeCase{"Number", WFStoreObject(int64_t{7}), std::nullopt},
                      TakeCase{"Data", WFStoreObject::data("oom system log"), std::nullopt}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

TEST_F(WFStoragerMmapTest, TakeSystemLog_ConcurrentCallersGetItOnce) {
  {
    WFStorager& previous = launch();
    TestLatch written;
    previous.useLoggerDataKVMmapPersistValue(WFStoreObject("oom system log"), WFPersistentSystemLogMmapKey,
                                             [&](const std::optional<WFError>&) { written.countDown(); });
    flushAndWait(previous, written);
  }
  WFStorager& store = launch();
  constexpr int kThreads = 8;
  std::atomic<int> taken{0};
  // Holds the threads until all eight exist, so their takes overlap instead of running one after
  // another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // A take that checked and removed in two separate steps could hand the log to two threads
      // and give a count of 2.
      if (store.takeSystemLogLeftInLoggerMmapForKey(WFPersistentSystemLogMmapKey)) ++taken;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
}

}  // namespace
