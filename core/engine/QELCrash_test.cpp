/*
 * Exercises the public wrapper from its value types up to the calls that reach the plug-in class.
 * The registry tests register an observer, dispatch a Record to it and read back the buffer and
 * the length; messages stored per thread, truncation and replacement during a running callback are
 * checked along that path. The engine bridge is tested through its exported functions, with
 * globals between the plain callback and the test. Observer slots, stored messages and the logger
 * level outlive a single test, so the fixtures reset them.
 */
#include "wrenfall/QELCrash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/QELUnityBridge.h"
#include "core/engine/testing/recording_plugin.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/test_latch.h"
#include "wrenfall/WrenfallAdapter.h"

using platform::testing::LogCapture;
using platform::testing::TestLatch;
using QEL::QELCrash;
using QEL::QELInnerCrashRet;
using QEL::QELKVPair;
using QEL::QELString;
using QEL::QELVector;

namespace {

// ---------------------------------------------------------------------------
// Value types

TEST(QELString, NullAndEmptyTextsHaveAValidBuffer) {
  QELString fromNull(static_cast<const char*>(nullptr));
  QELString byDefault;
  QELString assignedNull("abc");
  assignedNull = static_cast<const char*>(nullptr);
  for (const QELString* s : {&fromNull, &byDefault, &assignedNull}) {
    ASSERT_NE(s->c_str(), nullptr);
    EXPECT_STREQ(s->c_str(), "");
    EXPECT_TRUE(s->empty());
    EXPECT_EQ(s->size(), 0u);
  }
}

TEST(QELString, CopiesOwnTheirBytes) {
  QELString a("hello");
  QELString b(a);
  QELString c;
  c = a;
  a = "changed";
  EXPECT_STREQ(b.c_str(), "hello");
  EXPECT_STREQ(c.c_str(), "hello");
  // Different addresses show that the copies are deep; comparing the texts alone would not reveal
  // a buffer shared by b and c.
  EXPECT_NE(b.c_str(), c.c_str());

  c = c;  // self-assignment keeps the text
  EXPECT_STREQ(c.c_str(), "hello");
  // The source lies in the buffer being replaced, so the assignment has to copy the bytes before
  // it releases the old buffer, or notice the overlap.
  c = c.c_str();  // assigning its own buffer must not read freed memory
  EXPECT_STREQ(c.c_str(), "hello");
  EXPECT_EQ(c.size(), 5u);
}

// pair(3) gives key "k3" and value "v3", so an element shows by its text at which position it was
// pushed.
QELKVPair pair(int i) {
  const std::string n = std::to_string(i);
  return QELKVPair(QELString(("k" + n).c_str()), QELString(("v" + n).c_str()));
}

TEST(QELVector, GrowsOnlyWhenFullAndKeepsOrder) {
  QELVector<QELKVPair, 16> v(0);
  EXPECT_EQ(v.capacity(), 16u);
  struct Step {
    int pushes;
    uint32_t capacity;
  };
  // 16 fit, the 17th grows to 33, the 34th to 67.
  int pushed = 0;
  // The pushes are running totals, not increments. A full vector of capacity n grows to 2n + 1: 16
  // to 33, 33 to 67, and the 68th push takes 67 to 135, which holds the rest up to 100.
  for (const Step& step : {Step{16, 16}, Step{17, 33}, Step{33, 33}, Step{34, 67}, Step{100, 135}}) {
    SCOPED_TRACE(step.pushes);
    while (pushed < step.pushes) v.push_back(pair(pushed++));
    EXPECT_EQ(v.size(), static_cast<uint32_t>(step.pushes));
    EXPECT_EQ(v.capacity(), step.capacity);
  }
  for (int i = 0; i < pushed; ++i) {
    ASSERT_STREQ(v[i].key.c_str(), ("k" + std::to_string(i)).c_str());
    ASSERT_STREQ(v[i].value.c_str(), ("v" + std::to_string(i)).c_str());
  }
}

TEST(QELVector, CopyIsIndependentAndBadIndexYieldsFirstSlot) {
  QELVector<QELKVPair, 16> v(0);
  for (int i = 0; i < 20; ++i) v.push_back(pair(i));
  QELVector<QELKVPair, 16> copy(v);
  v[3].value = "overwritten";
  EXPECT_STREQ(copy[3].value.c_str(), "v3");
  EXPECT_EQ(copy.size(), 20u);
  EXPECT_EQ(copy.capacity(), v.capacity());

  // -1 lies below the range, 20 is the first index past the end and 1000 lies far beyond. Index 20
  // is still within the capacity of 33, so the bound has to be the size and not the capacity.
  for (int bad : {-1, 20, 1000}) {
    SCOPED_TRACE(bad);
    EXPECT_STREQ(copy[bad].key.c_str(), "k0");
  }
  QELVector<QELKVPair, 16> empty(0);
  EXPECT_TRUE(empty.empty());
  EXPECT_STREQ(empty[0].key.c_str(), "");  // an empty vector still has a valid first slot
}

// ---------------------------------------------------------------------------
// Observer registry

// One record with its caller-owned buffer, as the plug-in object builds it.
struct Record {
  // Allocates one byte more than it announces in bufferLength: a dispatch that fills all length
  // bytes still leaves a terminator for text(). ret points into storage and at out of this very
  // object, so a Record must not be copied or moved.
  explicit Record(int length, int type = 6) : storage(static_cast<size_t>(length) + 1, '\0') {
    ret.buffer = storage.data();
    ret.bufferLength = length;
    ret.outLength = &out;
    ret.exceptionType = type;
  }
  std::string text() const { return std::string(storage.c_str()); }
  std::string storage;
  int32_t out = -7;  // untouched marker
  QELInnerCrashRet ret;
};

// An observer whose answers a test sets.
class ScriptedObserver : public QEL::QELCrashObserver {
 public:
  // An unset function answers 0 or nullptr, which makes a plain ScriptedObserver a registered
  // observer with nothing to say; TearDown and the test of messages keyed by thread rely on that.
  std::function<int(const QELInnerCrashRet&)> onData;
  std::function<const char*(int)> onMessage;
  int OnCrashExtraDataNotify(const QELInnerCrashRet& r) override { return onData ? onData(r) : 0; }
  const char* OnCrashExtraMessageNotify(int type) override { return onMessage ? onMessage(type) : nullptr; }
};

class ScriptedLogObserver : public QEL::QELCrashLogObserver {
 public:
  std::function<char*(int)> onPath;
  std::vector<std::pair<int, int>> results;
  char* OnCrashSetLogPathNotify(int type) override { return onPath ? onPath(type) : nullptr; }
  void OnCrashLogUploadResultNotify(int type, int result) override { results.emplace_back(type, result); }
};

char* mallocCopy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Empties both slots around every test and shows the wrapper's lines.
class QELRegistryTest : public ::testing::Test {
 protected:
  // Setting a null observer logs an error line of its own, so the capture is cleared last;
  // otherwise a test's contains() checks could find those lines.
  void SetUp() override {
    QEL::WFLogger::setLoggerLevel(QEL::WFLoggerLevelDebug);
    QELCrash::SetCrashObserver(nullptr);
    QELCrash::SetCrashLogObserver(nullptr);
    LogCapture::clear();
  }
  // Observers local to the test body are already destroyed here, so the slots are emptied before
  // anything is dispatched.
  void TearDown() override {
    QELCrash::SetCrashObserver(nullptr);
    QELCrash::SetCrashLogObserver(nullptr);
    QELUnityBridge::SetBridge(nullptr);
    // Whatever a test stored for this thread and did not consume.
    Record drain(8);
    ScriptedObserver none;
    // A stored message is used up when a registered observer answers nothing, so a silent one is
    // put in for a single dispatch. It is a local and must leave the slot before it is destroyed.
    QELCrash::SetCrashObserver(&none);
    QELCrash::DispatchCrashExtraMessage(drain.ret, "");
    QELCrash::SetCrashObserver(nullptr);
    QEL::WFLogger::setLoggerLevel(static_cast<QEL::WFLoggerLevel>(4));
  }
  LogCapture log_;
};

// Replacing either observer waits for an invocation of either kind running
// on another thread: the slots share one count.
TEST_F(QELRegistryTest, ReplacingWaitsUntilRunningInvocationEnds) {
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  ScriptedObserver other;
  ScriptedLogObserver otherLog;
  const Case cases[] = {
      {"crash observer", [&] { QELCrash::SetCrashObserver(&other); }},
      {"crash-log observer", [&] { QELCrash::SetCrashLogObserver(&otherLog); }},
      {"null", [&] { QELCrash::SetCrashObserver(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // entered tells the test that the invocation is inside the callback, and release holds it
    // there. Both are created anew for each case because the previous case has counted them down.
    TestLatch entered, release;
    ScriptedObserver blocking;
    blocking.onMessage = [&](int) -> const char* {
      entered.countDown();
      release.wait();
      return "late";
    };
    QELCrash::SetCrashObserver(&blocking);
    Record record(32);
    std::thread invocation([&] { QELCrash::DispatchCrashExtraMessage(record.ret, "t"); });
    ASSERT_TRUE(entered.wait());

    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
      c.replace();
      replaced = true;
    });
    // The replacer has had ample time to return if it were not waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The callback is still blocked, so the set call must not have returned. That it returns after
    // the running callback is what lets a caller destroy the old observer afterwards.
    EXPECT_FALSE(replaced.load());
    release.countDown();
    invocation.join();
    replacer.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(record.text(), "late");
    // The crash-log case leaves blocking in the crash slot; it must be taken out before the loop
    // body ends and destroys it.
    QELCrash::SetCrashObserver(nullptr);
  }
}

TEST_F(QELRegistryTest, ReplacingFromInsideACallbackDoesNotWaitForItself) {
  ScriptedObserver second;
  second.onMessage = [](int) { return "second"; };
  ScriptedLogObserver secondLog;
  ScriptedObserver first;
  first.onMessage = [&](int) {
    // Both replacements from inside the callback; either would wait forever
    // for this very invocation.
    QELCrash::SetCrashObserver(&second);
    QELCrash::SetCrashLogObserver(&secondLog);
    return "first";
  };
  QELCrash::SetCrashObserver(&first);

  Record one(32), two(32);
  auto done = std::async(std::launch::async, [&] { QELCrash::DispatchCrashExtraMessage(one.ret, ""); });
  ASSERT_EQ(done.wait_for(platform::testing::kTestTimeout), std::future_status::ready);
  // The running call still gives "first", although the slot already holds the second observer,
  // which answers the next dispatch.
  EXPECT_EQ(one.text(), "first");
  QELCrash::DispatchCrashExtraMessage(two.ret, "");
  EXPECT_EQ(two.text(), "second");
}

TEST_F(QELRegistryTest, ThrowingObserverLeavesCountsBalanced) {
  ScriptedObserver throwing;
  throwing.onMessage = [](int) -> const char* { throw std::runtime_error("engine bug"); };
  // 42 is no std::exception, so the dispatch has to catch everything and not just the standard
  // types. Both dispatches below run on the test's own thread, where an escaping exception would
  // fail the test.
  throwing.onData = [](const QELInnerCrashRet&) -> int { throw 42; };
  QELCrash::SetCrashObserver(&throwing);
  Record message(16), data(16);
  QELCrash::DispatchCrashExtraMessage(message.ret, "");
  QELCrash::DispatchCrashExtraData(data.ret, "");
  EXPECT_EQ(message.out, -7);
  EXPECT_EQ(data.out, 0);  // the extra-data result counts as 0

  // A replacement from outside a callback would hang on a leaked count.
  auto replaced = std::async(std::launch::async, [] { QELCrash::SetCrashObserver(nullptr); });
  EXPECT_EQ(replaced.wait_for(platform::testing::kTestTimeout), std::future_status::ready);
}

TEST_F(QELRegistryTest, EmptySlotsLogAndLeaveTheBufferUntouched) {
  QELCrash::SetCrashObserver(nullptr);
  EXPECT_TRUE(LogCapture::contains("[ERROR] [WrenfallPlugin-Native] QELCrashObserver cant not be NULL"));
  QELCrash::SetCrashLogObserver(nullptr);
  EXPECT_TRUE(LogCapture::contains("QELCrashLogObserver cant not be NULL"));

  struct Case {
    const char* line;
    void (*dispatch)(const QELInnerCrashRet&, const char*);
  };
  for (const Case& c : {Case{" [ tag ] CrashDataObserver observer is null", &QELCrash::DispatchCrashExtraData},
                        Case{" [ tag ] CrashMessageObserver observer is null", &QELCrash::DispatchCrashExtraMessage},
                        Case{" [ tag ] CrashSetLogPathObserver observer is null", &QELCrash::DispatchCrashSetLogPath},
                        Case{" [ tag ] CrashLogUploadResultObserver observer is null",
                             &QELCrash::DispatchCrashLogUploadResult}}) {
    SCOPED_TRACE(c.line);
    Record record(16);
    c.dispatch(record.ret, "tag");
    EXPECT_TRUE(LogCapture::contains(c.line));
    EXPECT_EQ(record.out, -7);
    EXPECT_EQ(record.text(), "");
  }
}

TEST_F(QELRegistryTest, ExtraMessageIsCutToTheBufferLength) {
  const std::string big(200000, 'x');
  ScriptedObserver observer;
  observer.onMessage = [&](int) { return big.c_str(); };
  QELCrash::SetCrashObserver(&observer);
  // 131071 of the 200000 characters fit. The message may fill the whole bufferLength, unlike the
  // log path, which keeps one byte back for the terminator; the zero that ends the text here is
  // the spare byte in Record.
  Record record(131071);
  QELCrash::DispatchCrashExtraMessage(record.ret, "");
  EXPECT_EQ(record.out, 131071);
  EXPECT_EQ(record.text().size(), 131071u);
}

TEST_F(QELRegistryTest, StoredMessageServesTheSameThreadOnce) {
  ScriptedObserver silent;
  // An empty answer counts like nullptr: the dispatch then turns to the message stored for its
  // thread.
  silent.onMessage = [](int) { return ""; };
  QELCrash::SetCrashObserver(&silent);

  QELCrash::SetCallBackMsg("abc");
  QELCrash::SetCallBackMsg("second");  // the first unconsumed message wins
  Record first(16);
  QELCrash::DispatchCrashExtraMessage(first.ret, "");
  EXPECT_EQ(first.text(), "abc");
  EXPECT_EQ(first.out, 3);

  Record again(16);
  // The first dispatch used up "abc" and "second" was not kept, so nothing is left: out stays at
  // -7 and the log names this thread's id.
  QELCrash::DispatchCrashExtraMessage(again.ret, "");
  EXPECT_EQ(again.text(), "");
  EXPECT_EQ(again.out, -7);
  EXPECT_TRUE(LogCapture::contains("CrashMessageObserver retMsg for thread " + std::to_string(gettid()) +
                                   " is not exist."));
}

TEST_F(QELRegistryTest, StoredMessageIsKeyedByThread) {
  ScriptedObserver silent;
  QELCrash::SetCrashObserver(&silent);
  std::thread other([] { QELCrash::SetCallBackMsg("from another thread"); });
  other.join();

  Record here(32);
  QELCrash::DispatchCrashExtraMessage(here.ret, "");
  EXPECT_EQ(here.text(), "");

  // An engine answering the callback out of band, on the asking thread.
  silent.onMessage = [](int) -> const char* {
    // Stores the text while the callback is still running. It is found because the dispatch looks
    // for a stored message after the callback has returned nullptr, on the same thread.
    wf_setCallbackMsgAdapter("out of band");
    return nullptr;
  };
  Record answered(32);
  std::thread reportThread([&] { QELCrash::DispatchCrashExtraMessage(answered.ret, ""); });
  reportThread.join();
  EXPECT_EQ(answered.text(), "out of band");
  EXPECT_EQ(answered.out, 11);
}

TEST_F(QELRegistryTest, ExtraDataOutLengthIsTheSmallerOfResultAndBuffer) {
  // With a buffer of 16 the reported lengths are 0, 5, 16 and, for 500, 16 again, so a reader
  // going by the length stays inside the buffer.
  for (int result : {0, 5, 16, 500}) {
    SCOPED_TRACE(result);
    ScriptedObserver observer;
    observer.onData = [result](const QELInnerCrashRet&) { return result; };
    QELCrash::SetCrashObserver(&observer);
    Record record(16);
    QELCrash::DispatchCrashExtraData(record.ret, "");
    EXPECT_EQ(record.out, std::min(result, 16));
    QELCrash::SetCrashObserver(nullptr);
  }
}

TEST_F(QELRegistryTest, LogPathKeepsRoomForTheTerminator) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // Sixteen characters into a bufferLength of 16 keep 15, as the last byte goes to the terminator.
  // The path of 10 characters fits unchanged.
  for (const Case& c : {Case{"/tmp/a.log", "/tmp/a.log"}, Case{std::string(16, 'p'), std::string(15, 'p')},
                        Case{"", ""}}) {
    SCOPED_TRACE(c.path);
    ScriptedLogObserver observer;
    observer.onPath = [&](int) { return mallocCopy(c.path); };
    QELCrash::SetCrashLogObserver(&observer);
    Record record(16);
    QELCrash::DispatchCrashSetLogPath(record.ret, "");
    EXPECT_EQ(record.text(), c.expected);
    EXPECT_EQ(record.out, -7);  // the log path reports no length
  }
}

// ---------------------------------------------------------------------------
// The engine bridge's observers, registered through the exports.

struct EngineCall {
  int id, first, second;
};
std::vector<EngineCall> g_engineCalls;
std::string g_engineAnswer;
// Records the call and returns the text in place: the pointer is valid until g_engineAnswer is
// next assigned, so a test changes the answer between dispatches and not during one. Both are
// globals because a plain function pointer carries no context.
char* engineCallback(int id, int first, int second) {
  g_engineCalls.push_back({id, first, second});
  return g_engineAnswer.data();
}

TEST_F(QELRegistryTest, EngineCallbackAnswersEveryKind) {
  g_engineCalls.clear();
  // The two observers registered next answer by asking this callback. The expected calls below
  // show the translation: an id for the kind, the record's exceptionType, then the result code or
  // 0.
  wf_setUnityCallback(&engineCallback);
  EXPECT_EQ(wf_unityCrashCallback(), 0);
  EXPECT_EQ(wf_unityCrashLogCallback(), 0);

  // 1011 is never dispatched by the pipeline: only through the wrapper.
  g_engineAnswer = "extra data";
  Record data(131071, 2);
  QELCrash::DispatchCrashExtraData(data.ret, "");
  EXPECT_EQ(data.text(), "extra data");
  EXPECT_EQ(data.out, 10);

  g_engineAnswer = "attachment";
  Record message(131071, 3);
  QELCrash::DispatchCrashExtraMessage(message.ret, "");
  EXPECT_EQ(message.text(), "attachment");

  g_engineAnswer = std::string(2000, 'L');
  Record path(1023, 8);
  QELCrash::DispatchCrashSetLogPath(path.ret, "");
  // One byte of the 1023 goes to the terminator, which leaves 1022 of the 2000 characters. The
  // buffer of 100 keeps 99 in the same way, so the cut follows the record's length.
  EXPECT_EQ(path.text(), std::string(1022, 'L'));
  Record shortBuffer(100, 8);
  QELCrash::DispatchCrashSetLogPath(shortBuffer.ret, "");
  EXPECT_EQ(shortBuffer.text(), std::string(99, 'L'));

  Record upload(0, 2);
  upload.ret.resultCode = -3;
  QELCrash::DispatchCrashLogUploadResult(upload.ret, "");

  ASSERT_EQ(g_engineCalls.size(), 5u);
  const EngineCall expected[] = {{1011, 2, 0}, {1012, 3, 0}, {1013, 8, 0}, {1013, 8, 0}, {1014, 2, -3}};
  for (size_t i = 0; i < g_engineCalls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_engineCalls[i].id, expected[i].id);
    EXPECT_EQ(g_engineCalls[i].first, expected[i].first);
    EXPECT_EQ(g_engineCalls[i].second, expected[i].second);
  }

  // Unregistering the crash observer leaves the crash-log observer.
  EXPECT_EQ(wf_unregisterUnityCrashCallback(), 0);
  Record gone(16);
  QELCrash::DispatchCrashExtraMessage(gone.ret, "");
  EXPECT_TRUE(LogCapture::contains("CrashMessageObserver observer is null"));
  g_engineAnswer = "still here";
  Record stays(64);
  QELCrash::DispatchCrashSetLogPath(stays.ret, "");
  EXPECT_EQ(stays.text(), "still here");
}

TEST_F(QELRegistryTest, WithoutEngineCallbackTheAnswersAreEmpty) {
  // Both observers are registered although no engine callback exists. The data length becomes 0
  // instead of staying at -7, which shows that an observer ran without an answer, rather than the
  // slot being empty.
  QELUnityBridge::SetBridge(nullptr);
  wf_crashObserverAdapter();
  wf_crashLogObserverAdapter();
  Record data(64), message(64), path(64);
  QELCrash::DispatchCrashExtraData(data.ret, "");
  QELCrash::DispatchCrashExtraMessage(message.ret, "");
  QELCrash::DispatchCrashSetLogPath(path.ret, "");
  EXPECT_EQ(data.out, 0);
  EXPECT_EQ(data.text(), "");
  EXPECT_EQ(message.text(), "");
  EXPECT_EQ(path.text(), "");
  EXPECT_TRUE(LogCapture::contains("No callback for unity, please do QEL.Init(); first !"));
}

// ---------------------------------------------------------------------------
// Logger

TEST(QELLogger, PrintsNothingUntilDebugModeThenEveryLevel) {
  LogCapture log;
  QEL::WFLogger::setLoggerLevel(static_cast<QEL::WFLoggerLevel>(4));
  for (int level = 0; level <= 3; ++level) {
    QEL::WFLogger::log(static_cast<QEL::WFLoggerLevel>(level), QEL::kQELLogTag, "quiet %d", level);
  }
  EXPECT_FALSE(LogCapture::contains("quiet"));

  QELCrash::ConfigDebugModeBeforeInit(true);
  QEL::WFLogger::log(QEL::WFLoggerLevelDebug, QEL::kQELLogTag, "d %s", "x");
  QEL::WFLogger::log(QEL::WFLoggerLevelInfo, QEL::kQELLogTag, "i");
  QEL::WFLogger::log(QEL::WFLoggerLevelWarn, QEL::kQELLogTag, "w");
  QEL::WFLogger::log(QEL::WFLoggerLevelError, QEL::kQELLogTag, "e %i", 3);
  // Level 4 lies above the error level 3 and works as a threshold: set as the logger level it
  // silences 0 to 3, and a line sent with it is dropped even in debug mode.
  QEL::WFLogger::log(static_cast<QEL::WFLoggerLevel>(4), QEL::kQELLogTag, "never");
  EXPECT_TRUE(LogCapture::contains("[DEBUG] [WrenfallPlugin-Native] d x"));
  EXPECT_TRUE(LogCapture::contains("[INFO]  [WrenfallPlugin-Native] i"));
  EXPECT_TRUE(LogCapture::contains("[WARN]  [WrenfallPlugin-Native] w"));
  EXPECT_TRUE(LogCapture::contains("[ERROR] [WrenfallPlugin-Native] e 3"));
  EXPECT_FALSE(LogCapture::contains("never"));
  // The level is shared by the whole process, so it is put back to silence for the tests that
  // follow.
  QEL::WFLogger::setLoggerLevel(static_cast<QEL::WFLoggerLevel>(4));
}

// ---------------------------------------------------------------------------
// Forwarding to the channel "Wrenfall"

class QELForwardingTest : public ::testing::Test {
 protected:
  QELForwardingTest() : plugin_(std::make_shared<RecordingPlugin>()), cls_("WrenfallPlugin", plugin_) {
    QEL::WFLogger::setLoggerLevel(QEL::WFLoggerLevelDebug);
  }
  ~QELForwardingTest() override { QEL::WFLogger::setLoggerLevel(static_cast<QEL::WFLoggerLevel>(4)); }

  std::vector<std::string> selectors() const {
    std::vector<std::string> out;
    for (const auto& c : plugin_->calls()) out.push_back(c.selector);
    return out;
  }

  LogCapture log_;
  // Has to be declared before cls_: members are initialised in declaration order, and cls_ is
  // built from plugin_. Destruction runs in reverse, so cls_ goes first.
  std::shared_ptr<RecordingPlugin> plugin_;
  ScopedPluginClass cls_;
};

TEST_F(QELForwardingTest, RefusedArgumentsSendNothing) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* line;
  };
  const Case cases[] = {
      {"level 6", [] { QELCrash::LogInfo(6, "t", "x"); }, "invalid level :6"},
      {"level -1", [] { QELCrash::LogInfo(-1, "t", "x"); }, "invalid level :-1"},
      {"empty key", [] { QELCrash::SetUserValue("", "v"); }, "invalid key_value"},
      {"empty value", [] { QELCrash::SetUserValue("k", ""); }, "invalid key_value"},
      {"empty scene", [] { QELCrash::SetUserSceneTag("", true); }, "userSceneTag is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    c.call();
    EXPECT_TRUE(plugin_->calls().empty());
    EXPECT_TRUE(LogCapture::contains(c.line));
  }
}

TEST_F(QELForwardingTest, CallsReachThePluginWithTheirArguments) {
  QELCrash::LogInfo(5, "tag", "log");
  QELCrash::SetUserId("");
  QELCrash::SetUserId("u1");
  QELCrash::SetCurrentScene(42);
  QELCrash::SetCustomizedDeviceID("dev");
  QELCrash::EntrySubMap("sub-app");
  QELCrash::Init("app", true, false, "https://h/x");
  const auto calls = plugin_->calls();
  // Seven calls give nine records, because Init alone sends three. The empty user id counts among
  // them: unlike an empty key or scene it is passed on.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].args, WFValue::parse(R"([5,"tag","log"])"));
  EXPECT_EQ(calls[1].selector, QELSelector::setUserId);
  EXPECT_EQ(calls[1].args, WFValue::parse(R"([""])"));
  EXPECT_TRUE(LogCapture::contains("userId is empty, set as default \"\""));
  EXPECT_TRUE(LogCapture::contains("channel: Wrenfall, userId :u1"));
  EXPECT_EQ(calls[3].args, WFValue::parse(R"(["42",false])"));
  EXPECT_EQ(calls[4].selector, QELSelector::setAppDeviceId);
  // The custom application id record: type 1000, the text as name, reason
  // and stack, through the plain report selector.
  EXPECT_EQ(calls[5].selector, QELSelector::reportException);
  EXPECT_EQ(calls[5].args, WFValue::parse(R"([1000,"sub-app","sub-app","sub-app",{},"",false,0,""])"));
  // Init: debug mode, then the server URL, then the start.
  EXPECT_EQ(calls[6].selector, QELSelector::configDebugModeBeforeInit);
  EXPECT_EQ(calls[7].selector, QELSelector::configCrashServerUrlBeforeInit);
  EXPECT_EQ(calls[8].selector, QELSelector::initWithAppId);
  EXPECT_EQ(calls[8].args, WFValue::parse(R"(["app"])"));
}

TEST_F(QELForwardingTest, ReportWithAndWithoutOption) {
  QELVector<QELKVPair, 16> extras(0);
  extras.push_back(QELKVPair("Extra", "x"));
  // Eight arguments are passed and nine arrive: the empty text at the end is filled in on the way.
  // With the option 47 the other selector is used, and the option comes tenth.
  QELCrash::ReportExceptionPRV(6, "n", "r", "s", extras, "", false, 0);
  QELCrash::ReportExceptionPRV(6, "n", "r", "s", extras, "{}", true, 1, 47);
  const auto calls = plugin_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].selector, QELSelector::reportException);
  EXPECT_EQ(calls[0].args, WFValue::parse(R"([6,"n","r","s",{"Extra":"x"},"",false,0,""])"));
  EXPECT_EQ(calls[1].selector, QELSelector::reportExceptionWithOption);
  EXPECT_EQ(calls[1].args, WFValue::parse(R"([6,"n","r","s",{"Extra":"x"},"{}",true,1,"",47])"));
}

// The plug-in's exceptions stop at the wrapper.
class ThrowingPlugin : public RecordingPlugin {
 public:
  void setUserId(const Text&) override { throw std::runtime_error("plug-in bug"); }
};

TEST(QELForwarding, PluginExceptionsDoNotLeaveTheWrapper) {
  LogCapture log;
  // The exception has to end as a log line that carries its text. At level 4 that line would be
  // suppressed, so the level is lowered before the call.
  QEL::WFLogger::setLoggerLevel(QEL::WFLoggerLevelDebug);
  ScopedPluginClass cls("WrenfallPlugin", std::make_shared<ThrowingPlugin>());
  EXPECT_NO_THROW(QELCrash::SetUserId("u"));
  EXPECT_TRUE(LogCapture::contains("plug-in bug"));
  QEL::WFLogger::setLoggerLevel(static_cast<QEL::WFLoggerLevel>(4));
}

}  // namespace
