/*
 * Tests the file side of WFStorager: where each persistence type is stored and how it is named,
 * whether objects survive the round trip, and which paths may be read or deleted. The fixture sets
 * up a temporary data folder and one store, and its persist helper turns a queued write into a
 * blocking call by waiting for the completion. Other tests drain the file queue before they look
 * at the disk. Many checks go to the folder or the process log directly, so an outcome is judged
 * by its effects as well as by the reported flag. The last two tests plant leftover temporaries by
 * hand and run the cleanup over them.
 */
#include "foundation/WFStorager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include "foundation/WFConstants.h"
#include "foundation/WFKeyedArchiver.h"
#include "platform/console.h"
#include "platform/notification_center.h"
#include "platform/operation_queue.h"
#include "platform/paths.h"
#include "platform/runloop.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/testing/test_latch.h"

namespace fs = std::filesystem;

namespace {

using google::protobuf::Timestamp;
using platform::testing::TestLatch;

// The result of readFile is dropped, so a failed read reaches the caller as wrong content, not as
// an error.
std::string readWhole(const std::string& path) {
  std::string bytes;
  platform::readFile(path, &bytes);
  return bytes;
}

// The stream is a temporary that closes at the end of the statement, so the bytes can be read back
// on return. The parent folder must exist, as ofstream does not create it.
void writeWhole(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Counts matching entries, not occurrences within one. The log belongs to the whole process, so
// callers compare a count from before the action with one from after it.
size_t logLinesContaining(const std::string& text) {
  size_t n = 0;
  for (const auto& e : platform::SystemLogStore::entriesForCurrentProcess()) {
    if (e.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

Timestamp makeTimestamp(int64_t s) {
  Timestamp t;
  t.set_seconds(s);
  return t;
}

struct PersistResult {
  std::optional<std::string> name;
  bool success = false;
  // Tells a completion that reported failure from one that never ran, since success is false in
  // both cases.
  bool called = false;
};

class WFStoragerTest : public ::testing::Test {
 protected:
  // Returns once the completion has run.
  PersistResult persist(const WFStoreObject& obj, WFPersistenceType type, bool notifications = false) {
    // Result and latch are shared with the completion, so one that arrives after a timed-out wait
    // still writes to live memory, not to a finished stack frame.
    auto result = std::make_shared<PersistResult>();
    auto done = std::make_shared<TestLatch>();
    store_->persistObj(obj, type, notifications, [result, done](const std::optional<std::string>& n, bool ok) {
      result->name = n;
      result->success = ok;
      result->called = true;
      // Must stay last: once the latch opens, the waiting thread reads the three fields.
      done->countDown();
    });
    EXPECT_TRUE(done->wait());
    return *result;
  }

  // Hidden names are listed too, so a leftover temporary such as .UserError-2.bbbbbb would show up
  // in the set. Subfolders are not searched, and a missing folder makes the iterator throw.
  std::set<std::string> namesIn(WFPersistenceType type) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(store_->folderPathForPersistenceType(type))) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // Declared first, so the temporary folder is in place before the store below is constructed and
  // is removed after the store is gone.
  platform::testing::TempDataDir dir_;
  std::unique_ptr<WFStorager> store_ = std::make_unique<WFStorager>();
};

TEST_F(WFStoragerTest, Layout_RootAndFoldersFollowTheTypeTable) {
  std::string root = store_->wrenfallRootFilePath();
  EXPECT_EQ(root, platform::applicationSupportDirectory() + "/com.wrenfall.wrenfall/v1/WFStorager/");
  // Several types may share a folder, as 1, 3 and 8 do. Types 7, 17 and -1 have none of their own
  // and resolve to the root.
  const std::vector<std::pair<WFPersistenceType, std::string>> folders = {
      {0, "Data/"},       {1, "SettingData/"},   {2, "CrashData/"},       {3, "SettingData/"},
      {4, "BlockData/"},  {5, "AnalyticsData/"}, {6, "HotfixData/"},      {7, ""},
      {8, "SettingData/"}, {10, "UserError/"},   {11, "Metric/"},         {12, "UnexpectedExit/"},
      {13, "AnalyticsDataLite/"}, {14, "LoggerData/"}, {15, "MallocBlockCrash/"}, {16, "LoggerData/"},
      {17, ""},           {-1, ""}};
  for (const auto& [type, folder] : folders) {
    SCOPED_TRACE(type);
    std::string path = store_->folderPathForPersistenceType(type);
    EXPECT_EQ(path, root + folder);
    // Nothing has been persisted yet, so the folder has to exist without a write having made it.
    EXPECT_TRUE(fs::is_directory(path));
  }
}

TEST_F(WFStoragerTest, FileNames_FollowTheTypePatterns) {
  const std::vector<std::pair<WFPersistenceType, std::string>> fixed = {
      {1, "wrenfall-data-settings"},         {2, "wrenfall-data-CrashData"},
      {3, "wrenfall-data-keyValueStorage"},  {12, "wrenfall-data-unexpected-exit"},
      {15, "wrenfall-data-mallock-block-crash"}, {16, "wrenfall-data-keyValueMmapStorageForSystemLog"}};
  for (const auto& [type, name] : fixed) {
    SCOPED_TRACE(type);
    EXPECT_EQ(store_->fileNameForPersitenceType(type), name);
  }
  // These types get a new name per call. Type 99 shows that an unlisted number falls back to the
  // same default prefix as type 0.
  const std::vector<std::pair<WFPersistenceType, std::string>> prefixed = {
      {0, "wrenfall-data-default-"}, {6, "wrenfall-data-Hotfix-"}, {7, "wrenfall-data-Gray-"},
      {99, "wrenfall-data-default-"}, {10, "UserError-"}, {11, "Metric-"}};
  for (const auto& [type, prefix] : prefixed) {
    SCOPED_TRACE(type);
    std::string a = store_->fileNameForPersitenceType(type);
    std::string b = store_->fileNameForPersitenceType(type);
    // Searching backwards from position 0 can match at the start alone, which makes this a
    // starts-with test.
    EXPECT_EQ(a.rfind(prefix, 0), 0u) << a;
    EXPECT_NE(a, b);  // a new UUID or a later time stamp every time
  }
}

TEST_F(WFStoragerTest, Persist_EachKindReadsBackAsItsKind) {
  struct Case {
    const char* name;
    WFPersistenceType type;
    WFStoreObject object;
  };
  // The explicit length of 9 keeps the bytes after the embedded zero; the plain constructor would
  // stop there and leave 3.
  std::string request("\x08\x96\x01\x00\xff raw", 9);
  const std::vector<Case> cases = {
      {"message package", 2, WFStoreObject(makeTimestamp(1700000000))},
      {"dictionary", 0, WFStoreObject(WFValue{{"count", 3}, {"guard", 7.5e8}, {"name", "x"}})},
      {"request bytes", 10, WFStoreObject::data(request)},
      {"metric bytes", 11, WFStoreObject::data("metric")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistResult r = persist(c.object, c.type);
    ASSERT_TRUE(r.success);
    ASSERT_TRUE(r.name);
    WFStoreObject back = store_->fetchObjFromFileWithFileName(*r.name, c.type);
    // Checked apart from equality so that a failure says whether the kind or the content was lost.
    EXPECT_EQ(back.kind(), c.object.kind());
    EXPECT_TRUE(back == c.object) << back.description();
  }
}

TEST_F(WFStoragerTest, Persist_DataIsWrittenUnchanged) {
  // The length is spelled out because the first byte is zero: 3 leading bytes, 16 of text and 1 at
  // the end make 20.
  std::string bytes("\x00\x01\x02 not an archive \xff", 20);
  PersistResult r = persist(WFStoreObject::data(bytes), 2);
  ASSERT_TRUE(r.success);
  // Read straight from the disk, because a fetch could decode the content and hide an added
  // wrapper.
  EXPECT_EQ(readWhole(store_->folderPathForPersistenceType(2) + *r.name), bytes);
}

TEST_F(WFStoragerTest, Persist_ObjectThatCannotBeArchivedFailsAtOnce) {
  for (const WFStoreObject& obj : {WFStoreObject(), WFStoreObject::opaque(42)}) {
    bool called = false;
    // Starts with a value so that the nullopt check below proves the completion passed one.
    std::optional<std::string> name = "unset";
    store_->persistObj(obj, 0, true, [&](const std::optional<std::string>& n, bool ok) {
      called = true;
      name = n;
      EXPECT_FALSE(ok);
    });
    EXPECT_TRUE(called);  // on the caller's thread, before persistObj returns
    EXPECT_FALSE(name.has_value());
  }
  // A write queued by mistake would have landed by now, so the empty folder means that none was
  // queued.
  store_->waitUntilFileQueueAllOperationsAreFinished();
  EXPECT_TRUE(namesIn(0).empty());
}

// The archive is made beside the file queue's earlier work, but the caller
// still returns only after that work, as a barrier; the write comes later.
TEST_F(WFStoragerTest, Persist_WaitsForEarlierFileWork) {
  std::promise<void> release;
  // A shared_future can be copied, so the block can hold it by value; a plain future could only be
  // moved.
  std::shared_future<void> released = release.get_future().share();
  TestLatch started;
  store_->fileQueue()->addOperation(platform::BlockOperation::create([&started, released] {
    started.countDown();
    released.wait();
  }));
  // Without this wait persistObj could get ahead of the blocking operation, find nothing to wait
  // for and return early.
  ASSERT_TRUE(started.wait());
  auto done = std::make_shared<TestLatch>();
  auto name = std::make_shared<std::optional<std::string>>();
  // Runs on another thread because the call is expected to block until this one releases the
  // queue.
  auto returned = std::async(std::launch::async, [&] {
    store_->persistObj(WFStoreObject(7), 0, false, [done, name](const std::optional<std::string>& n, bool ok) {
      if (ok) *name = n;
      done->countDown();
    });
  });
  // The outcome is stored and checked only after the release. Leaving the test earlier would hang:
  // the future from std::async waits for its task in its destructor, and the task waits for the
  // held queue.
  const bool waited = returned.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  release.set_value();
  returned.get();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(done->wait());
  ASSERT_TRUE(name->has_value());
  EXPECT_TRUE(store_->fetchObjFromFileWithFileName(**name, 0) == WFStoreObject(7));
}

TEST_F(WFStoragerTest, Persist_FixedNameTypeKeepsOneFileWithTheLatestObject) {
  persist(WFStoreObject(makeTimestamp(1)), 2);
  // The second write goes to the same name, so the folder still holds one file and its timestamp
  // reads 2, not 1.
  PersistResult second = persist(WFStoreObject(makeTimestamp(2)), 2);
  EXPECT_EQ(namesIn(2), std::set<std::string>{"wrenfall-data-CrashData"});
  auto t = store_->fetchObjFromFileWithFileName(*second.name, 2).messageAs<Timestamp>();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->seconds(), 2);
}

TEST_F(WFStoragerTest, Persist_TimeStampedRecordsNeverReplaceEachOther) {
  // Queued back to back, many of these fall in the same microsecond.
  constexpr int kCount = 50;
  TestLatch done(kCount);
  std::atomic<int> failures{0};
  for (int i = 0; i < kCount; ++i) {
    store_->persistData(std::to_string(i), 10, false, [&](const std::optional<std::string>&, bool ok) {
      if (!ok) ++failures;
      done.countDown();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> contents;
  // Contents are collected rather than names. The records hold 0 to 49, so one overwritten record
  // would leave 49 distinct contents instead of 50.
  for (const auto& name : namesIn(10)) contents.insert(readWhole(store_->folderPathForPersistenceType(10) + name));
  EXPECT_EQ(contents.size(), static_cast<size_t>(kCount));
}

TEST_F(WFStoragerTest, Persist_FolderRemovedWhileRunningIsCreatedAgain) {
  // Makes the store use the folder once, so a store that merely remembered it as created would
  // fail on the next write.
  persist(WFStoreObject(1), 4);
  fs::remove_all(store_->wrenfallRootFilePath() + "BlockData");
  PersistResult r = persist(WFStoreObject(2), 4);
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(store_->fetchObjFromFileWithFileName(*r.name, 4) == WFStoreObject(2));
}

TEST_F(WFStoragerTest, Persist_UnwritableFolderReachesCompletionAndErrorLog) {
  // A file where the type's folder should be: neither the folder nor the
  // record can be made (also as root, for whom permissions are no obstacle).
  std::string folder = store_->folderPathForPersistenceType(5);
  fs::remove_all(folder);
  // Drops the trailing slash, so that the path can name a regular file in place of the folder.
  folder.pop_back();
  writeWhole(folder, "in the way");
  size_t before = logLinesContaining("error while writing data");
  PersistResult r = persist(WFStoreObject(WFValue{{"a", 1}}), 5);
  EXPECT_TRUE(r.called);
  EXPECT_FALSE(r.success);
  // Compared with the earlier count, so this failed write must have logged exactly one line.
  EXPECT_EQ(logLinesContaining("error while writing data"), before + 1);
}

TEST_F(WFStoragerTest, PersistData_NoDataFailsAtOnce) {
  bool called = false;
  store_->persistData(std::nullopt, 0, false, [&](const std::optional<std::string>& n, bool ok) {
    called = true;
    // An empty name here, unlike persistObj, which passes nullopt for an object it cannot archive.
    EXPECT_EQ(n, std::string());
    EXPECT_FALSE(ok);
  });
  EXPECT_TRUE(called);
}

TEST_F(WFStoragerTest, Notifications_PostedOnTheMainThreadExceptForCrashReports) {
  struct Seen {
    std::atomic<int> success{0};
    std::atomic<int> fail{0};
    std::atomic<bool> offMain{false};
  };
  // Shared with the observers because the notification center is process-wide and may hold their
  // blocks longer than this frame lasts.
  auto seen = std::make_shared<Seen>();
  auto& nc = platform::NotificationCenter::defaultCenter();
  uint64_t t1 = nc.addObserver(WrenfallPersistenceSuccessNotification, nullptr, [seen](const platform::Notification&) {
    if (!platform::isMainThread()) seen->offMain = true;
    ++seen->success;
  });
  uint64_t t2 = nc.addObserver(WrenfallPersistenceFailNotification, nullptr, [seen](const platform::Notification&) {
    if (!platform::isMainThread()) seen->offMain = true;
    ++seen->fail;
  });
  // Built without a trailing slash, since each path later names a regular file that takes the
  // folder's place.
  std::string crashFolder = store_->wrenfallRootFilePath() + "CrashData";
  std::string dataFolder = store_->wrenfallRootFilePath() + "Data";

  persist(WFStoreObject(1), 0, true);  // success, posted
  persist(WFStoreObject(1), 2, true);  // success of a crash report: nothing
  // With files in place of both folders the three writes that follow must fail, for a crash report
  // as well as for ordinary data.
  fs::remove_all(crashFolder);
  writeWhole(crashFolder, "x");
  fs::remove_all(dataFolder);
  writeWhole(dataFolder, "x");
  persist(WFStoreObject(1), 2, true);  // failure of a crash report: nothing
  persist(WFStoreObject(1), 0, true);  // failure, posted
  persist(WFStoreObject(1), 0, false);  // failure, not asked for

  // Posting goes through the main queue; a block queued there once the
  // writes are over runs after the posts.
  store_->waitUntilFileQueueAllOperationsAreFinished();
  TestLatch drained;
  platform::DispatchQueue::main()->async([&] { drained.countDown(); });
  ASSERT_TRUE(drained.wait());
  // The center outlives the test, so the observers are removed to keep later tests from reaching
  // them.
  nc.removeObserver(t1);
  nc.removeObserver(t2);
  // Five writes give one success and one failure: type 2 stays silent both ways, and the last
  // failure did not ask for notifications.
  EXPECT_EQ(seen->success.load(), 1);
  EXPECT_EQ(seen->fail.load(), 1);
  EXPECT_FALSE(seen->offMain.load());
}

TEST_F(WFStoragerTest, FetchByKey_UsesTheStoredNameAndTheCrashDataFallback) {
  PersistResult r = persist(WFStoreObject(makeTimestamp(9)), 4);
  // Lookup by key takes two steps: the key gives a file name, and the name is then read from the
  // type's folder.
  store_->persistValue(*r.name, WFPersistentBlockExceptionUploadFileName);
  auto t = store_->fetchObjWithKey(WFPersistentBlockExceptionUploadFileName, 4).messageAs<Timestamp>();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->seconds(), 9);

  // No name stored under the crash key: the fixed crash file is read.
  persist(WFStoreObject(makeTimestamp(10)), 2);
  t = store_->fetchObjWithKey(WFPersistentExceptionUploadFileName, 2).messageAs<Timestamp>();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->seconds(), 10);

  // Type 4 has no fixed file to fall back on, so an unknown key ends in nil.
  EXPECT_TRUE(store_->fetchObjWithKey("no.such.key", 4).isNil());
  // The key exists but holds a number, which must be treated as no name rather than turned into
  // the text 12.
  store_->saveValue(12, "number.not.name");
  EXPECT_TRUE(store_->fetchObjWithKey("number.not.name", 4).isNil());
}

TEST_F(WFStoragerTest, Fetch_MissingOrCorruptFileGivesNil) {
  EXPECT_TRUE(store_->fetchObjFromFileWithFileName("wrenfall-data-missing", 0).isNil());

  // The file can be read but not decoded, which differs from the missing file above in that it
  // also leaves a log line.
  writeWhole(store_->folderPathForPersistenceType(0) + "wrenfall-data-garbage", "\x01garbage");
  size_t before = logLinesContaining("unarchiveObjectWithData exception");
  EXPECT_TRUE(store_->fetchObjFromFileWithFileName("wrenfall-data-garbage", 0).isNil());
  EXPECT_EQ(logLinesContaining("unarchiveObjectWithData exception"), before + 1);
}

TEST_F(WFStoragerTest, AsyncFetch_CompletesOnTheFileQueueOrAtOnce) {
  PersistResult r = persist(WFStoreObject("hello"), 0);
  store_->saveValue(*r.name, "name.key");
  TestLatch done;
  WFStoreObject got;
  store_->fetchObjWithKey("name.key", 0, false, [&](const WFStoreObject& o, bool ok) {
    got = o;
    EXPECT_TRUE(ok);
    done.countDown();
  });
  // got is written on the file queue, so it may be read here only after the latch has opened.
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(got == WFStoreObject("hello"));

  bool called = false;
  // With no name under the key there is nothing to queue. The completion runs before the call
  // returns, so no latch is needed.
  store_->fetchObjWithKey("no.name", 0, false, [&](const WFStoreObject& o, bool ok) {
    called = true;
    EXPECT_TRUE(o.isNil());
    EXPECT_FALSE(ok);
  });
  EXPECT_TRUE(called);
}

TEST_F(WFStoragerTest, FileQueueWork_MayCallTheWaitingOperationsWithoutDeadlock) {
  // A completion runs on the file queue; the reads and writes it makes there
  // run inline instead of waiting for the queue that runs them.
  TestLatch done;
  WFStoreObject readBack;
  PersistResult inner;
  store_->persistObj(WFStoreObject(1), 0, false, [&](const std::optional<std::string>& n, bool ok) {
    readBack = store_->fetchObjFromFileWithFileName(*n, 0);
    // persistObj otherwise waits for earlier file work. Here that work is the completion now
    // running, so a wait could never end.
    store_->persistObj(WFStoreObject(2), 0, false, [&](const std::optional<std::string>& n2, bool ok2) {
      inner.name = n2;
      inner.success = ok2;
      done.countDown();
    });
    store_->waitUntilFileQueueAllOperationsAreFinished();  // logs, returns
  });
  // The latch is counted down by the inner completion, so both writes are over when the results
  // are read.
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(readBack == WFStoreObject(1));
  EXPECT_TRUE(inner.success);
}

TEST_F(WFStoragerTest, DeleteByKey_OnlyPlainStoreNamesAreDeleted) {
  PersistResult r = persist(WFStoreObject(1), 4);
  store_->saveValue(*r.name, "blocks.key");
  // This completion reports refusals alone. Once a deletion is queued it stays silent, so callers
  // cannot use it to learn that the file is gone.
  store_->deleteFileWithKey("blocks.key", 4, false, [](const std::optional<std::string>&, bool) {
    ADD_FAILURE() << "no completion once the deletion is queued";
  });
  store_->waitUntilFileQueueAllOperationsAreFinished();
  EXPECT_TRUE(namesIn(4).empty());
  // Only the file is removed, so the key now points to a name that no longer exists.
  EXPECT_EQ(store_->fetchStringForKey("blocks.key"), *r.name);  // the name stays

  struct Case {
    const char* name;
    std::optional<std::string> storedName;
    // True where the name is refused before anything is queued, false where the request gets as
    // far as the queue.
    bool completionAtOnce;
  };
  // The name carries the accepted prefix, so its location is the only reason to leave this file
  // alone.
  std::string outside = dir_.path() + "/wrenfall-data-outside";
  writeWhole(outside, "keep");
  PersistResult userError = persist(WFStoreObject::data("req"), 10);
  const std::vector<Case> cases = {
      {"no stored name", std::nullopt, true},
      {"user-error file (no prefix)", *userError.name, false},
      {"escapes the folder", "../../../../wrenfall-data-outside", true},
      {"path with a slash", "x/wrenfall-data-y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same key is overwritten in each round; a nil object stands for having no name under it.
    store_->saveValue(c.storedName ? WFStoreObject(*c.storedName) : WFStoreObject(), "victim.key");
    bool called = false;
    store_->deleteFileWithKey("victim.key", 10, false, [&](const std::optional<std::string>& n, bool ok) {
      called = true;
      EXPECT_FALSE(n.has_value());
      EXPECT_FALSE(ok);
    });
    EXPECT_EQ(called, c.completionAtOnce);
    store_->waitUntilFileQueueAllOperationsAreFinished();
  }
  // The user-error name is accepted and queued, yet its file survives because it lacks the
  // wrenfall-data- prefix.
  EXPECT_EQ(namesIn(10), std::set<std::string>{*userError.name});
  EXPECT_EQ(readWhole(outside), "keep");
}

TEST_F(WFStoragerTest, PathGuard_DeleteAndReadStayInsideTheRoot) {
  std::string root = store_->wrenfallRootFilePath();
  std::string data = store_->folderPathForPersistenceType(0);
  std::string outsideDir = dir_.path() + "/elsewhere/";
  fs::create_directories(outsideDir);
  writeWhole(outsideDir + "wrenfall-data-target", "outside");
  writeWhole(data + "plain-file", "inside, no prefix");
  // The link sits in an allowed folder under an allowed name, so comparing path text would accept
  // it; the target has to be resolved.
  fs::create_symlink(outsideDir + "wrenfall-data-target", data + "wrenfall-data-link");
  writeWhole(data + "wrenfall-data-ok", "inside");

  struct Case {
    const char* name;
    std::string path;
    bool allowed;
  };
  // For the dot-dot case fs::relative works out the climb from the data folder, so the path keeps
  // leading to the target if the folder depth changes.
  const std::vector<Case> cases = {
      {"outside the root", outsideDir + "wrenfall-data-target", false},
      {"dot-dot out of the root", data + fs::relative(outsideDir + "wrenfall-data-target", data).string(), false},
      {"no prefix", data + "plain-file", false},
      {"link leading out", data + "wrenfall-data-link", false},
      {"the root itself", root, false},
      {"inside with prefix", data + "wrenfall-data-ok", true},
  };
  // Reads get their own loop ahead of the deletions, which remove the one permitted file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_->dataAtPath(c.path).has_value(), c.allowed);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->deleteFileAtPath(c.path);
    // Deletion is queued, so checking the disk without this drain could look too early.
    store_->waitUntilFileQueueAllOperationsAreFinished();
    // symlink_status looks at the link itself. Following it would test the outside target and miss
    // a deleted link.
    EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.allowed);
  }
  EXPECT_EQ(readWhole(outsideDir + "wrenfall-data-target"), "outside");
}

TEST_F(WFStoragerTest, Listing_SkipsHiddenFilesAndAnswersNilWhenEmpty) {
  // No files is reported as nullopt, not as an empty list, so callers must test before they use
  // it.
  EXPECT_FALSE(store_->allCrashFileURL().has_value());
  persist(WFStoreObject(1), 2);
  writeWhole(store_->crashLogDirectoryPath() + ".hidden", "x");
  auto files = store_->allCrashFileURL();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(fs::path(files->front()).filename(), "wrenfall-data-CrashData");
  store_->deleteAllCrashFiles();
  // The folder goes along with its files. It is checked with no drain in between, so the removal
  // has to be complete on return.
  EXPECT_FALSE(fs::exists(store_->wrenfallRootFilePath() + "CrashData"));
}

}  // namespace

// ---- writes a killed process left unfinished ----------------------------------

namespace {

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

// Settings, defaults and merge temporaries go (an old copy would roll them
// back); record temporaries wait for the record recovery; a temporary that a
// live writer still holds, and files that only look similar, stay.
TEST_F(WFStoragerTest, InterruptedWrites_SettingsAndMergeTemporariesRemovedRecordsKept) {
  const std::string support = platform::applicationSupportDirectory();
  const std::string sdk = support + "/com.wrenfall.wrenfall";
  const std::string settings = store_->folderPathForPersistenceType(3);
  const std::string records = store_->folderPathForPersistenceType(10);
  // The two store folders above exist once their paths are asked for, but these have to be made by
  // hand or the planted files could not be written.
  fs::create_directories(sdk + "/UserErrorMerge");
  fs::create_directories(sdk + "/WFUserDefaults");
  struct Case {
    std::string path;
    bool removed;
  };
  // The usual temporary name is a dot, the target's name, a dot and six characters, as in
  // .wrenfall-data-keyValueStorage.a1B2c3. The shape alone is not enough: .game-save.json.AbCdEf
  // has it too and must stay.
  const std::vector<Case> cases = {
      {settings + ".wrenfall-data-keyValueStorage.a1B2c3", true},
      {support + "/.standard-user-defaults.json.Zz9Yy8", true},
      {sdk + "/WFUserDefaults/.WFUserDefaults.plist.q1w2e3", true},
      {sdk + "/UserErrorMerge/.stack-1.r4t5y6", true},
      {sdk + "/UserErrorMerge/stack-2.tmp", true},
      {records + ".UserError-1700000000000001.u7i8o9", false},
      {settings + "wrenfall-data-keyValueStorage", false},  // the real file
      {settings + ".hidden", false},                        // no temporary name
      {support + "/.game-save.json.AbCdEf", false},         // the game's own
  };
  // The content is the same everywhere, so it cannot be what decides which files go.
  for (const Case& c : cases) writeBytes(c.path, "half");
  // A write still running in another process holds its temporary.
  const std::string live = settings + ".wrenfall-data-settings.L1v3w2";
  writeBytes(live, "half");
  // An flock lock belongs to the open file description, so holding it here conflicts with a lock
  // tried through another open, even within this process.
  const int held = open(live.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  store_->removeInterruptedWrites();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(!fs::exists(c.path), c.removed);
  }
  EXPECT_TRUE(fs::exists(live));
  // Closing the descriptor releases the lock, so it stays open until the cleanup has run and been
  // checked.
  close(held);
}

// A whole record under its temporary name becomes the record; a half one, or
// one whose name is taken, goes; each with one line.
TEST_F(WFStoragerTest, InterruptedWrites_WholeRecordsRecoveredOthersRemoved) {
  const std::string records = store_->folderPathForPersistenceType(10);
  writeBytes(records + ".UserError-1.aaaaaa", "whole record");
  writeBytes(records + ".UserError-2.bbbbbb", "half rec");
  writeBytes(records + "UserError-3", "the stored one");
  writeBytes(records + ".UserError-3.cccccc", "whole record");
  // Empties the log so that the count at the end covers this recovery alone.
  platform::SystemLogStore::clear();

  // The caller supplies the test for a complete record; here just the exact text passes, so "half
  // rec" counts as cut off.
  const size_t recovered = store_->recoverInterruptedRecordWrites(
      10, [](const std::string& bytes) { return bytes == "whole record"; });
  // Record 1 is whole and its name is free, so it is recovered. Record 2 is incomplete and record
  // 3 finds its name taken, so neither counts.
  EXPECT_EQ(recovered, 1u);
  EXPECT_EQ(namesIn(10), (std::set<std::string>{"UserError-1", "UserError-3"}));
  std::string back;
  ASSERT_TRUE(platform::readFile(records + "UserError-3", &back));
  // A recovered temporary must not replace a stored record, even when its own content is whole.
  EXPECT_EQ(back, "the stored one");
  int lines = 0;
  for (const auto& e : platform::SystemLogStore::entriesForCurrentProcess()) {
    lines += e.message.find("interrupted write left") != std::string::npos ? 1 : 0;
  }
  // One line for each of the three temporaries, whether it was recovered or removed.
  EXPECT_EQ(lines, 3);
}
