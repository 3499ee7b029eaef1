/*
 * Tests the key-value side of WFStorager: a memory layer in front of a persisted one, the settings
 * file, and the subscribers told of changes. A save is applied on the key-value queue, its
 * notifications run on the subscription queue and the settings write goes through the file queue.
 * Tests therefore call drain() before checking what was heard and reopen() before checking what
 * reached the file. Timing tests hold a queue with a promise and watch what still gets through.
 * The last test uses the process-wide store and removes its values again.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include "foundation/WFConstants.h"
#include "foundation/WFKeyedArchiver.h"
#include "foundation/WFStorager.h"
#include "foundation/WFValueParser.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/operation_queue.h"
#include "platform/paths.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/testing/test_latch.h"

namespace {

using google::protobuf::Timestamp;
using platform::testing::TestLatch;

// Counts over the log of the whole process, where earlier tests may have left the same text, so
// callers take a count first and expect it to grow by one.
size_t keyValueLogLinesContaining(const std::string& text) {
  size_t n = 0;
  for (const auto& e : platform::SystemLogStore::entriesForCurrentProcess()) {
    if (e.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Records each notification as a (key, value) pair. Calls arrive on another thread than the
// test's, so mu_ guards the list and the hook.
class RecordingSubscriber : public WFStoragerKVOProtocol {
 public:
  void dataManagerNotifyValue(const WFStoreObject& value, const std::string& key) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      heard_.emplace_back(key, value);
      if (std::this_thread::get_id() == savingThread_) onSavingThread_ = true;
      // Copied out so that it runs after the lock is released: mu_ is not recursive, and a hook
      // that called heard() or setHook() under it would deadlock.
      hook = hook_;
    }
    if (hook) hook();
  }
  bool respondsToDataManagerNotifyValue() const override { return responds_; }

  // Returns a copy, so a test can walk the list while further notifications are still being added.
  std::vector<std::pair<std::string, WFStoreObject>> heard() {
    std::lock_guard<std::mutex> g(mu_);
    return heard_;
  }
  void setHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(mu_);
    hook_ = std::move(hook);
  }

  // Set to false before subscribing, this makes addSubscriber refuse the object.
  bool responds_ = true;
  // The thread that constructs the subscriber, which is the test body's own thread and so the one
  // that saves in the test reading onSavingThread_.
  std::thread::id savingThread_ = std::this_thread::get_id();
  // Stays true once set. It is read without the lock, so only after drain() has let the
  // notifications finish.
  bool onSavingThread_ = false;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, WFStoreObject>> heard_;
  std::function<void()> hook_;
};

class WFStoragerKeyValueTest : public ::testing::Test {
 protected:
  // Waits until every save so far has been applied and its subscribers told.
  void drain() {
    // The key-value queue has to come first: applying a save is what leads to its notification, so
    // emptying the subscription queue first could miss notifications still to be queued.
    store_->keyValueQueue()->barrierSync([] {});
    store_->keyValueSubscriptionQueue()->barrierSync([] {});
  }
  // A second store on the same files, as the next launch would see them.
  std::unique_ptr<WFStorager> reopen() {
    // The second store reads the file for itself, so without this wait it could see the contents
    // from before the latest saves. Its memory layer starts empty, so only persisted values show
    // in it.
    store_->waitUntilSettingsArePersisted();
    return std::make_unique<WFStorager>();
  }
  // Asking for the folder path also creates the folder, which an ofstream on the result would not
  // do. The two parts are joined as they are, so the folder path has to end with its separator.
  std::string settingsPath() {
    return store_->folderPathForPersistenceType(3) + store_->fileNameForPersitenceType(3);
  }
  // Turns the completion into a return value: nullopt for success, otherwise the error. The
  // completion refers to locals of this call, so err is set before countDown() lets the call
  // return.
  std::optional<WFError> saveAndWait(WFStoreObject value, const std::string& key, bool persistence) {
    TestLatch done;
    std::optional<WFError> err;
    store_->saveValue(std::move(value), key, persistence, [&](const std::optional<WFError>& e) {
      err = e;
      done.countDown();
    });
    EXPECT_TRUE(done.wait());
    return err;
  }

  // Declared before store_ so that it is constructed first and destroyed last: the store must find
  // the temporary folder in place for its whole life.
  platform::testing::TempDataDir dir_;
  std::unique_ptr<WFStorager> store_ = std::make_unique<WFStorager>();
};

TEST_F(WFStoragerKeyValueTest, Lookup_MemoryValueHidesPersistedValueUntilRemoved) {
  store_->persistValue("disk", "k");
  EXPECT_EQ(store_->fetchStringForKey("k"), "disk");  // before the file is written
  // Without a persistence argument a save goes to the memory layer only. The nil saved below
  // removes just that entry, and the persisted "disk" shows again.
  store_->saveValue("memory", "k");
  EXPECT_EQ(store_->fetchStringForKey("k"), "memory");
  store_->saveValue(nullptr, "k");
  EXPECT_EQ(store_->fetchStringForKey("k"), "disk");

  auto next = reopen();
  EXPECT_EQ(next->fetchStringForKey("k"), "disk");
}

// A fetch answers what the saves and clears queued before it will make of
// the key, and waits only for those whose outcome it cannot know: with the
// queue held by a long barrier, a key that nothing queued can change, or
// that only saves to the memory layer change, is read at once, while a key
// with a queued save to the persisted layer (which may fail to encode), and
// every key after a queued clear, is read once the change is made.
TEST_F(WFStoragerKeyValueTest, Fetch_WaitsOnlyForQueuedChangesWhoseOutcomeItCannotKnow) {
  // Starting state for each case: "untouched" is persisted only, "saved" is in memory only, and
  // "layered" is in both with the memory value on top.
  store_->persistValue("before", "untouched");
  store_->saveValue("before", "saved");
  store_->persistValue("on disk", "layered");
  store_->saveValue("in memory", "layered");
  EXPECT_EQ(store_->fetchStringForKey("saved"), "before");

  struct Case {
    const char* name;
    std::function<void(WFStorager&)> queue;  // queued behind the held barrier
    const char* key;
    // The answer once everything queued before the fetch has been applied, whether or not the
    // fetch had to wait for it.
    const char* expected;
    // True if the fetch must still be pending while the barrier holds the queue.
    bool waits;
  };
  // In the plain save to disk the answer stays "before", because the memory value of "saved" hides
  // the new persisted one. The fetch has to wait all the same, since a persisted save is queued
  // for its key.
  const Case cases[] = {
      {"nothing queued for the key", [](WFStorager& s) { s.saveValue("other", "elsewhere"); }, "untouched", "before",
       false},
      {"saves of the key to memory",
       [](WFStorager& s) {
         s.saveValue("first", "saved");
         s.saveValue("after", "saved");
       },
       "saved", "after", false},
      {"a removal from memory, the persisted value showing again",
       [](WFStorager& s) { s.saveValue(nullptr, "layered"); }, "layered", "on disk", false},
      {"a removal from memory, then a save",
       [](WFStorager& s) {
         s.saveValue(nullptr, "saved");
         s.saveValue("after", "saved");
       },
       "saved", "after", false},
      {"a save of the key to disk", [](WFStorager& s) { s.persistValue("after", "saved"); }, "saved", "before", true},
      {"a memory save, then a save to disk",
       [](WFStorager& s) {
         // The memory "after" hides the persisted "later", so "after" is the answer even though
         // the second save is the newer one.
         s.saveValue("after", "untouched");
         s.persistValue("later", "untouched");
       },
       "untouched", "after", true},
      {"a clear of the memory layer", [](WFStorager& s) { s.clearKeyValueCache(); }, "untouched", "before", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    // A shared_future can be copied, so the queued block keeps its own handle on the release.
    std::shared_future<void> released = release.get_future().share();
    store_->keyValueQueue()->barrierAsync([released] { released.wait(); });
    c.queue(*store_);
    auto fetch = std::async(std::launch::async, [&] { return store_->fetchStringForKey(c.key); });
    // The two limits differ on purpose. A fetch that should wait gets 200 ms to show that it is
    // still pending; one that should answer gets up to 5 s, so a slow machine does not fail it,
    // and wait_for returns as soon as the answer is there.
    const bool answeredWhileHeld = fetch.wait_for(std::chrono::milliseconds(c.waits ? 200 : 5000)) ==
                                   std::future_status::ready;
    // Must come before fetch.get(), which in the waiting cases could not return while the barrier
    // holds the queue.
    release.set_value();
    EXPECT_EQ(answeredWhileHeld, !c.waits);
    EXPECT_EQ(fetch.get(), c.expected);
    // Lets this case's changes be applied, then the saves below put back the starting state. They
    // are queued ahead of the next round's barrier, so the next case finds them done.
    store_->keyValueQueue()->barrierSync([] {});
    store_->saveValue("before", "saved");
    store_->saveValue(nullptr, "untouched");
    store_->persistValue("before", "untouched");
    store_->saveValue("in memory", "layered");
  }
}

// The settings write goes ahead of file work queued before it (record
// writes, each flushed to the disk): a wait for the settings waits for the
// file operation already running, not for the queued ones.
TEST_F(WFStoragerKeyValueTest, SettingsWait_GoesAheadOfQueuedFileWork) {
  // Two promises, so that the running operation can be let go while the queued one stays blocked;
  // only then does the test show which of them the settings wait depends on.
  std::promise<void> releaseRunning;
  std::promise<void> releaseQueued;
  std::shared_future<void> running = releaseRunning.get_future().share();
  std::shared_future<void> queued = releaseQueued.get_future().share();
  TestLatch started;
  store_->fileQueue()->addOperation(platform::BlockOperation::create([&started, running] {
    started.countDown();
    running.wait();
  }));
  // The first operation must really be running before more is queued: one that had only been
  // queued could be overtaken by the settings write, and the test would prove nothing.
  ASSERT_TRUE(started.wait());
  store_->fileQueue()->addOperation(platform::BlockOperation::create([queued] { queued.wait(); }));
  store_->persistValue("on disk", "k");

  auto wait = std::async(std::launch::async, [&] { store_->waitUntilSettingsArePersisted(); });
  // A timeout is the wanted result here: after 200 ms the wait must still be held up by the
  // running operation.
  const bool waitedForTheRunning = wait.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  releaseRunning.set_value();
  const bool doneBeforeTheQueued = wait.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before the checks, so that wait.get() returns and the test fails instead of hanging
  // if the settings write did stay behind the queued operation.
  releaseQueued.set_value();
  wait.get();
  EXPECT_TRUE(waitedForTheRunning);
  EXPECT_TRUE(doneBeforeTheQueued);
  EXPECT_EQ(reopen()->fetchStringForKey("k"), "on disk");
}

// The stepped wait: while either queue of the write is held, the steps
// keep coming on the waiting thread (a crash marks its progress there),
// each saying whether only the file write is left, and the wait goes on;
// once the write is done it returns, the value on disk.
TEST_F(WFStoragerKeyValueTest, SettingsWaitInSteps_StepsWhileEitherQueueIsHeld) {
  struct Case {
    const char* name;
    // Blocks one queue until the future is ready, and counts the latch down once the queue is
    // really held.
    std::function<void(WFStorager&, std::shared_future<void>, TestLatch&)> hold;
    bool writing;  // whether the steps come to say that only the file write is left
  };
  // With the file queue held the save can still be applied, so the steps come to report that only
  // the write is left. With the key-value queue held the save itself is pending, so no step may
  // report that.
  const Case cases[] = {
      {"file queue busy",
       [](WFStorager& s, std::shared_future<void> released, TestLatch& held) {
         s.fileQueue()->addOperation(platform::BlockOperation::create([released, &held] {
           held.countDown();
           released.wait();
         }));
       },
       true},
      {"key-value queue busy",
       [](WFStorager& s, std::shared_future<void> released, TestLatch& held) {
         s.keyValueQueue()->barrierAsync([released, &held] {
           held.countDown();
           released.wait();
         });
       },
       false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new value each round, "on disk 1" and then "on disk 2", so the second round cannot pass on
    // what the first one left in the file.
    const std::string value = "on disk " + std::to_string(++round);
    std::promise<void> release;
    TestLatch held;
    c.hold(*store_, release.get_future().share(), held);
    // The queue must be held before the save is made, or the save could be written before any step
    // is seen.
    ASSERT_TRUE(held.wait());
    store_->persistValue(value, "k");
    std::atomic<int> steps{0};
    std::atomic<bool> stepsOnTheWaiter{true};
    std::atomic<int> writingSteps{0};
    auto wait = std::async(std::launch::async, [&] {
      const std::thread::id self = std::this_thread::get_id();
      store_->waitUntilSettingsArePersisted(0.02, [&](bool writing) {
        if (std::this_thread::get_id() != self) stepsOnTheWaiter.store(false);
        if (writing) ++writingSteps;
        ++steps;
      });
    });
    // Steps come while the write is held, however slowly this machine runs.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Early steps may come before the save is applied, so the file queue case also waits for one
    // step that reports writing. The deadline keeps a wait that never steps from looping forever.
    while ((steps.load() < 5 || (c.writing && writingSteps.load() == 0)) &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool returnedWhileHeld = wait.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    // Read before the release: once the key-value queue is free the write really is all that is
    // left, and later steps may rightly say so.
    const int writingWhileHeld = writingSteps.load();
    release.set_value();
    const bool returned = wait.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_GE(steps.load(), 5);
    EXPECT_FALSE(returnedWhileHeld);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(stepsOnTheWaiter.load());
    EXPECT_EQ(writingWhileHeld > 0, c.writing) << writingWhileHeld << " of " << steps.load();
    if (returned) wait.get();
    EXPECT_EQ(reopen()->fetchStringForKey("k"), value);
  }
}

TEST_F(WFStoragerKeyValueTest, Save_ArgumentErrorsReachTheCompletionAtOnceAndChangeNothing) {
  auto sub = std::make_shared<RecordingSubscriber>();
  // The length is passed explicitly. The byte 0xff never occurs in UTF-8, so this key is not text.
  std::string badKey("k\xff", 2);
  ASSERT_TRUE(store_->addSubscriber(sub, "k"));
  struct Case {
    const char* name;
    WFStoreObject value;
    std::string key;
    bool persistence;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"key not text, memory", WFStoreObject(1), badKey, false, "key must be type of NSString"},
      {"key not text, persisted", WFStoreObject(1), badKey, true, "key must be type of NSString"},
      {"opaque persisted", WFStoreObject::opaque(5), "k", true,
       "value must conforms to NSCoding Protocol if persistence required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain bool is enough because the completion has to run before saveValue returns; one that
    // came later would leave it false at the check below.
    bool called = false;
    store_->saveValue(c.value, c.key, c.persistence, [&](const std::optional<WFError>& e) {
      called = true;
      ASSERT_TRUE(e);
      EXPECT_EQ(e->domain, WrenfallErrorDomain);
      EXPECT_EQ(e->code, WrenfallErrorDataManager);
      EXPECT_EQ(e->message, c.message);
    });
    EXPECT_TRUE(called);
  }
  // Without draining first, an empty list could just mean that a notification had not arrived yet.
  drain();
  EXPECT_TRUE(sub->heard().empty());
  EXPECT_TRUE(store_->fetchValueForKey("k").isNil());

  // The same opaque value is fine for this process only.
  EXPECT_FALSE(saveAndWait(WFStoreObject::opaque(5), "k", false));
  ASSERT_NE(store_->fetchValueForKey("k").opaqueAs<int>(), nullptr);
  EXPECT_EQ(*store_->fetchValueForKey("k").opaqueAs<int>(), 5);
}

TEST_F(WFStoragerKeyValueTest, Save_PersistedValueThatCannotBeEncodedFailsAndChangesNothing) {
  auto sub = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(store_->addSubscriber(sub, "k"));
  EXPECT_FALSE(saveAndWait("good", "k", true));
  // A string passes as an argument, but its last byte is not valid UTF-8, so the persisted layer
  // cannot encode it.
  std::optional<WFError> err = saveAndWait(std::string("bad\xff", 4), "k", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, WrenfallErrorDataManager);
  EXPECT_EQ(store_->fetchStringForKey("k"), "good");
  // Later saves still reach the file: the refused value never entered it.
  EXPECT_FALSE(saveAndWait(2, "other", true));
  drain();
  auto heard = sub->heard();
  // Only "good" was heard: the refused save notifies nobody, and "other" has no subscriber.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].second == WFStoreObject("good"));

  auto next = reopen();
  EXPECT_EQ(next->fetchStringForKey("k"), "good");
  EXPECT_TRUE(next->fetchValueForKey("other") == WFStoreObject(2));
}

TEST_F(WFStoragerKeyValueTest, Persist_EveryKindReadsBackFromTheFileAsItsKind) {
  Timestamp strategy;
  strategy.set_seconds(77);
  const std::vector<std::pair<std::string, WFStoreObject>> values = {
      {"int", WFStoreObject(int64_t{-1500})},
      {"guard", WFStoreObject(7.2e8 + 0.123456789)},
      {"text", WFStoreObject("https://collect.example/")},
      {"flag", WFStoreObject(true)},
      {"dict", WFStoreObject(WFValue{{"F02", 1}, {"C06", "scene"}})},
      {"ring", WFStoreObject(WFValue::array({WFValue{{"m", 1}}, WFValue{{"m", 2}}}))},
      {"strategy", WFStoreObject(strategy)},
      {"bytes", WFStoreObject::data(std::string("\x00\x01\x02", 3))},
      {"", WFStoreObject("empty key is a key")},
  };
  for (const auto& [k, v] : values) store_->persistValue(v, k);
  auto next = reopen();
  for (const auto& [k, v] : values) {
    SCOPED_TRACE(k);
    WFStoreObject back = next->fetchValueForKey(k);
    // Checked apart from equality, so a value that compares equal but comes back as another kind
    // still fails.
    EXPECT_EQ(back.kind(), v.kind());
    EXPECT_TRUE(back == v) << back.description();
  }
  // Compared exactly, without a tolerance: the file has to keep every bit of the double.
  EXPECT_EQ(next->fetchValueForKey("guard").value().get<double>(), 7.2e8 + 0.123456789);
  // A number is not turned into text: fetching it as a string gives an empty string, not "-1500".
  EXPECT_EQ(next->fetchStringForKey("int"), "");
  EXPECT_EQ(next->fetchValueForKey("strategy").messageAs<Timestamp>()->seconds(), 77);
}

// Subscribers hear the changes of a key in the order they were saved, so the
// last value heard is the value stored.
TEST_F(WFStoragerKeyValueTest, Subscriber_HearsChangesInTheOrderOfTheSaves) {
  auto sub = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(store_->addSubscriber(sub, "k"));
  constexpr int kSaves = 300;
  for (int i = 0; i < kSaves; ++i) store_->saveValue(i, "k");
  drain();
  auto heard = sub->heard();
  ASSERT_EQ(heard.size(), static_cast<size_t>(kSaves));
  for (int i = 0; i < kSaves; ++i) {
    // The fallback -1 lies outside 0 to 299, so a value that is not a number can never match its
    // index.
    ASSERT_EQ(WFValueParserSafeLongLong(heard[static_cast<size_t>(i)].second.value(), -1), i) << "change #" << i;
  }
}

TEST_F(WFStoragerKeyValueTest, Remove_PersistedKeyNotifiesNilAndLeavesTheFile) {
  auto sub = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(store_->addSubscriber(sub, "k"));
  store_->persistValue(1, "k");
  // Saving nil as persisted removes the key from the persisted layer, and the subscriber hears it
  // as a change to nil.
  store_->persistValue(nullptr, "k");
  drain();
  auto heard = sub->heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_TRUE(heard.back().second.isNil());
  EXPECT_FALSE(sub->onSavingThread_);
  EXPECT_TRUE(reopen()->fetchValueForKey("k").isNil());
}

TEST_F(WFStoragerKeyValueTest, SettingsFile_CorruptOrForeignStartsEmptyAndIsReplaced) {
  // A valid archive holding a = 1. The truncated case cuts its last three bytes, and "a" must then
  // read as nil rather than be partly recovered.
  std::string goodArchive = *WFKeyedArchiver::archivedDataWithDictionary({{"a", WFStoreObject(1)}});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty file", ""},
      {"garbage", std::string("\x00\xff\x13garbage", 10)},
      {"truncated", goodArchive.substr(0, goodArchive.size() - 3)},
      {"root is not a dictionary", *WFKeyedArchiver::archivedDataWithRootObject(WFStoreObject(WFValue::array()))},
      {"foreign JSON", R"({"settings":{"a":1}})"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Each round needs a store that has not read its settings yet, because the file is planted
    // after construction and read at the first fetch. The reopen() of the round before has waited
    // for its write, so nothing late lands on the planted bytes.
    store_ = std::make_unique<WFStorager>();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the store reads it.
    std::ofstream(settingsPath(), std::ios::binary | std::ios::trunc) << bytes;
    size_t before = keyValueLogLinesContaining("unarchiveObjectWithData exception");
    EXPECT_TRUE(store_->fetchValueForKey("a").isNil());
    EXPECT_TRUE(store_->fetchValueForKey("b").isNil());
    // Two fetches but one log line: a file that failed to load is not read again for the next key.
    EXPECT_EQ(keyValueLogLinesContaining("unarchiveObjectWithData exception"), before + 1);
    store_->persistValue(2, "b");
    auto next = reopen();
    EXPECT_TRUE(next->fetchValueForKey("b") == WFStoreObject(2));
  }
}

// One entry names a message type that cannot be rebuilt. It alone reads as nil, while its
// neighbour "keep" survives.
TEST_F(WFStoragerKeyValueTest, SettingsFile_EntryThatCannotBeRebuiltIsDroppedAlone) {
  std::ofstream(settingsPath(), std::ios::binary | std::ios::trunc)
      << R"({"archiver":"WFKeyedArchiver","version":1,"root":{"keep":"yes","gone":{"$message":{"type":"removed.Type","bytes":""}}}})";
  EXPECT_EQ(store_->fetchStringForKey("keep"), "yes");
  EXPECT_TRUE(store_->fetchValueForKey("gone").isNil());
}

TEST_F(WFStoragerKeyValueTest, Clear_EmptiesTheLayersAndTheFileInOrder) {
  store_->persistValue(1, "p");
  store_->saveValue(2, "m");
  store_->clearKeyValueCache();
  // The first clear takes "m" from memory and this one takes "p" from the persisted layer. Both
  // keep their place among the saves, so "after", saved later, must survive in the file.
  store_->clearKeyValueStorage();
  EXPECT_TRUE(store_->fetchValueForKey("p").isNil());
  EXPECT_TRUE(store_->fetchValueForKey("m").isNil());
  store_->persistValue(3, "after");
  auto next = reopen();
  EXPECT_TRUE(next->fetchValueForKey("p").isNil());
  EXPECT_TRUE(next->fetchValueForKey("after") == WFStoreObject(3));
}

TEST_F(WFStoragerKeyValueTest, AsyncFetch_AnswersOnTheQueueOrAtOnceForABadKey) {
  store_->saveValue("v", "k");
  TestLatch done;
  store_->fetchValueForKey("k", [&](const WFStoreObject& v, const std::optional<WFError>& e) {
    EXPECT_TRUE(v == WFStoreObject("v"));
    EXPECT_FALSE(e);
    // A fetch from the key-value queue runs inline.
    EXPECT_EQ(store_->fetchStringForKey("k"), "v");
    done.countDown();
  });
  ASSERT_TRUE(done.wait());
  bool called = false;
  // The byte 0xc0 is not valid UTF-8, so the key is refused before anything is queued, and the
  // completion runs before the call returns.
  store_->fetchValueForKey(std::string("\xc0", 1), [&](const WFStoreObject& v, const std::optional<WFError>& e) {
    called = true;
    EXPECT_TRUE(v.isNil());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "key must be type of NSString");
  });
  EXPECT_TRUE(called);
}

TEST_F(WFStoragerKeyValueTest, MemorySaveCompletion_MayFetchAndSaveOnTheQueue) {
  TestLatch done;
  std::string seen;
  store_->saveValue("one", "k", false, [&](const std::optional<WFError>&) {
    // The completion runs once the value is in place, so the fetch sees "one". The save after it
    // is queued behind the running block, and the last fetch of the test takes it into account and
    // answers "two".
    seen = store_->fetchStringForKey("k");
    store_->saveValue("two", "k");
    done.countDown();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(seen, "one");
  EXPECT_EQ(store_->fetchStringForKey("k"), "two");
}

TEST_F(WFStoragerKeyValueTest, Subscribe_AcceptsOnlyAnsweringSubscribersAndNonEmptyKeys) {
  auto sub = std::make_shared<RecordingSubscriber>();
  auto mute = std::make_shared<RecordingSubscriber>();
  mute->responds_ = false;
  EXPECT_FALSE(store_->addSubscriber(nullptr, "k"));
  EXPECT_FALSE(store_->addSubscriber(sub, ""));
  EXPECT_FALSE(store_->addSubscriber(mute, "k"));
  EXPECT_TRUE(store_->addSubscriber(sub, "k"));
  EXPECT_TRUE(store_->addSubscriber(sub, "k"));  // again: still YES, still one entry
  EXPECT_TRUE(store_->isSubscriber(sub, "k"));
  EXPECT_FALSE(store_->isSubscriber(mute, "k"));
  EXPECT_TRUE(store_->isKeySubscriped("k"));
  EXPECT_FALSE(store_->isKeySubscriped(""));

  store_->saveValue(1, "k");
  store_->persistValue(1, "k");  // unchanged value still notifies
  store_->saveValue(2, "other");
  drain();
  // Two changes of "k" were heard, one from each layer; the save to "other" is not passed on.
  EXPECT_EQ(sub->heard().size(), 2u);
  auto model = store_->kvoModelForKey("k");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->subscribers()->size(), 1u);
  // rfind with position 0 tries a match only at the start, so this checks the prefix without
  // searching the rest of the text.
  EXPECT_EQ(model->description().rfind("key:k\nSubscriber:\n", 0), 0u);
}

TEST_F(WFStoragerKeyValueTest, Unsubscribe_ByKeyOrEverywhere) {
  auto a = std::make_shared<RecordingSubscriber>();
  auto b = std::make_shared<RecordingSubscriber>();
  store_->addSubscriber(a, "k1");
  store_->addSubscriber(a, "k2");
  store_->addSubscriber(b, "k2");

  EXPECT_FALSE(store_->removeSubscriber(nullptr, std::string("k1")));
  EXPECT_FALSE(store_->removeSubscriber(a, std::string("no-record")));
  // With no key given, the subscriber is removed from every key it was added to. That empties the
  // record of "k1", while "k2" keeps b.
  EXPECT_TRUE(store_->removeSubscriber(a, std::nullopt));
  EXPECT_FALSE(store_->isKeySubscriped("k1"));  // record left empty: dropped
  EXPECT_TRUE(store_->isKeySubscriped("k2"));
  EXPECT_FALSE(store_->isSubscriber(a, "k2"));
  EXPECT_TRUE(store_->removeSubscriber(b, std::string("k2")));
  EXPECT_FALSE(store_->isKeySubscriped("k2"));

  store_->saveValue(1, "k1");
  store_->saveValue(1, "k2");
  drain();
  EXPECT_TRUE(a->heard().empty());
  EXPECT_TRUE(b->heard().empty());
}

TEST_F(WFStoragerKeyValueTest, Unsubscribe_FromInsideTheCallDoesNotDeadlock) {
  auto sub = std::make_shared<RecordingSubscriber>();
  // The hook is stored inside the subscriber, so capturing a shared_ptr to it would form a cycle
  // and the object would never be freed.
  std::weak_ptr<RecordingSubscriber> weak = sub;
  TestLatch done;
  std::atomic<bool> result{false};
  sub->setHook([&, weak] {
    if (auto self = weak.lock()) {
      // Runs during the notification itself, so removeSubscriber must not wait for that
      // notification to finish.
      result = store_->removeSubscriber(self, std::string("k"));
      store_->addSubscriber(self, "k2");
    }
    done.countDown();
  });
  store_->addSubscriber(sub, "k");
  store_->saveValue(1, "k");
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(result.load());
  // The latch is counted down inside the hook, while the notification is still running; draining
  // waits for it to end.
  drain();
  EXPECT_FALSE(store_->isKeySubscriped("k"));
  EXPECT_TRUE(store_->isSubscriber(sub, "k2"));
  // The hook refers to locals of this test, so it is dropped before they go away.
  sub->setHook(nullptr);
}

// Eight threads save and fetch at once; afterwards the file equals what the
// store holds, and each subscriber has heard each change once.
TEST_F(WFStoragerKeyValueTest, Concurrency_FileEndsEqualToMemoryAndEachChangeIsHeardOnce) {
  constexpr int kThreads = 8;
  constexpr int kSaves = 150;
  constexpr int kKeys = 5;
  std::vector<std::shared_ptr<RecordingSubscriber>> subs;
  for (int k = 0; k < kKeys; ++k) {
    subs.push_back(std::make_shared<RecordingSubscriber>());
    ASSERT_TRUE(store_->addSubscriber(subs.back(), "key" + std::to_string(k)));
  }
  std::atomic<int> completions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        std::string key = "key" + std::to_string((t + i) % kKeys);
        // Unique for each save, such as "3:17" for thread 3 and round 17, so that each change can
        // be counted on its own.
        std::string value = std::to_string(t) + ":" + std::to_string(i);
        // Rounds 0, 3, 6 and so on save to memory, the others to the persisted layer, so both
        // kinds mix on the same keys.
        bool persisted = i % 3 != 0;
        store_->saveValue(value, key, persisted, [&](const std::optional<WFError>& e) {
          EXPECT_FALSE(e);
          ++completions;
        });
        // A thread's own save is visible to its next fetch.
        std::string mine = "mine" + std::to_string(t) + (persisted ? "p" : "m");
        store_->saveValue(value, mine, persisted, nullptr);
        EXPECT_EQ(store_->fetchStringForKey(mine), value);
        // The result is ignored; the call only adds reads that compete with the saves.
        store_->fetchValueForKey("key" + std::to_string(i % kKeys));
        if (i % 50 == 0) store_->saveValue(nullptr, key);  // memory removal: the persisted one shows
      }
    });
  }
  for (auto& th : threads) th.join();
  drain();
  // The completions refer to the local counter, so all 8 * 150 = 1200 must have run before the
  // test ends.
  ASSERT_TRUE(platform::testing::waitUntil([&] { return completions.load() == kThreads * kSaves; }));

  // Each change heard once: every value saved for a key, exactly once.
  for (int k = 0; k < kKeys; ++k) {
    SCOPED_TRACE(k);
    std::map<std::string, int> counts;
    for (const auto& [key, v] : subs[k]->heard()) {
      EXPECT_EQ(key, "key" + std::to_string(k));
      // The removals in rounds 0, 50 and 100 save nil, which has no text to count.
      if (!v.isNil()) ++counts[v.stringValue()];
    }
    int expected = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kSaves; ++i) {
        if ((t + i) % kKeys != k) continue;
        ++expected;
        // A value never heard is created here with count 0 and so fails. Each thread hits a key in
        // 30 of its 150 rounds, which makes 240 expected values per key.
        EXPECT_EQ(counts[std::to_string(t) + ":" + std::to_string(i)], 1);
      }
    }
    // Catches a value that was heard for this key but saved for another, which the loop above
    // would not look up.
    EXPECT_EQ(static_cast<int>(counts.size()), expected);
  }

  // The file holds exactly the persisted layer.
  store_->clearKeyValueCache();
  auto next = reopen();
  for (int k = 0; k < kKeys; ++k) {
    std::string key = "key" + std::to_string(k);
    SCOPED_TRACE(key);
    EXPECT_TRUE(next->fetchValueForKey(key) == store_->fetchValueForKey(key));
    // Keeps the comparison above from passing on two nils. The removals touched memory only, so
    // each key must still have a persisted value.
    EXPECT_FALSE(store_->fetchValueForKey(key).isNil());
  }
}

}  // namespace

namespace {

// The two helpers elsewhere in the foundation that read settings of the
// shared store (memory values here, so no file outlives the data folder).
TEST(WFStoreReadersTest, FixedTsAndReportUrlReadTheSharedStore) {
  platform::testing::TempDataDir dir;
  WFStorager& shared = WFStorager::sharedInstance();
  // Each delta is added to 1000: -250 gives 750, and 2.9 is cut to 2 and gives 1002. A nil, a text
  // or a dictionary counts as no delta and leaves 1000.
  const std::vector<std::pair<WFStoreObject, int64_t>> deltas = {
      {WFStoreObject(int64_t{1500}), 2500},   {WFStoreObject(-250), 750},
      {WFStoreObject(2.9), 1002},              {WFStoreObject("1500"), 1000},  // a text is no number
      {WFStoreObject(), 1000},                 {WFStoreObject(WFValue{{"a", 1}}), 1000},
      {WFStoreObject(INT64_MAX), INT64_MAX},   // saturates instead of overflowing
  };
  for (const auto& [stored, expected] : deltas) {
    SCOPED_TRACE(stored.description());
    shared.saveValue(stored, WFPersistentTimeDelta);
    EXPECT_EQ(WFUtility::fixedTs(1000), expected);
  }
  // The shared store lives as long as the process, so a value left here would shift the time for
  // whatever runs later.
  shared.saveValue(nullptr, WFPersistentTimeDelta);

  shared.saveValue("https://collect.example/r", WFCrashRequestURL);
  EXPECT_EQ(WFConstants::defaultTLSRequestUrl(), "https://collect.example/r");
  // A number is no URL: the getter has to answer with an empty string and log one line, not return
  // "5".
  shared.saveValue(5, WFCrashRequestURL);
  size_t before = keyValueLogLinesContaining("Report Server ULR Is NULL, please set it!");
  EXPECT_EQ(WFConstants::defaultTLSRequestUrl(), "");
  EXPECT_EQ(keyValueLogLinesContaining("Report Server ULR Is NULL, please set it!"), before + 1);
  shared.saveValue(nullptr, WFCrashRequestURL);
}

}  // namespace
