/*
 * Tests the log hub, its in-memory and console sinks and the message texts by logging through the
 * public calls and looking at what reaches the sinks. Most hub tests share one pattern: set the
 * level, add a sink of their own, log, wait for deliveries, then compare. The wait matters because
 * logging returns once the message is queued, before a sink has seen it. The hub, its switches and
 * the in-memory sink are process-wide, so the fixture resets them before and after each of its
 * tests. Tests about the 1000 permits hold a delivery inside a sink to fill the hub at a known
 * moment.
 */
#include "foundation/WFLogger.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/WFConsoleLogger.h"
#include "foundation/WFSafeArrayLogger.h"
#include "foundation/WFTextLength.h"
#include "platform/console.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"

namespace {

// Guards against a hang turning into a stuck test run: runs `fn` on a
// detached thread and reports whether it returned in time. Not a timing
// assertion: the limit is far above any sane run.
bool finishes(std::function<void()> fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Shared with the thread because a timed-out call returns while `fn` still runs; the thread must
  // then have a live promise to set.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  // A future taken from a promise does not block in its destructor, unlike one from std::async, so
  // a hang in `fn` cannot hold up this return.
  return future.wait_for(limit) == std::future_status::ready;
}

// Keeps a copy of each message it is handed. The hub writes from the logging side while the test
// reads, hence the lock and readers that return copies.
class RecordingSink : public WFAbstraceLogger {
 public:
  // The reference points into the round's vector, which is destroyed when the round ends, so the
  // message has to be copied to be looked at later.
  void logMessage(const WFLogMessage& m) override {
    std::lock_guard g(mutex_);
    messages_.push_back(m);
  }
  std::optional<std::string> loggerName() const override { return "test.recording"; }
  std::vector<WFLogMessage> messages() const {
    std::lock_guard g(mutex_);
    return messages_;
  }
  // Takes no lock of its own: messages() locks for the copy, and std::mutex is not recursive, so
  // locking here as well would hang.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(m.message());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WFLogMessage> messages_;
};

// Holds every delivery while closed, so that a test can fill the hub.
class GateSink : public WFAbstraceLogger {
 public:
  // Counts the message before waiting and records its text after, so waitEntered() can return
  // while the delivery is stuck here and delivered() still lacks that text.
  void logMessage(const WFLogMessage& m) override {
    std::unique_lock l(mutex_);
    ++entered_;
    // One condition variable serves two waits, the sink waiting for open() and the test in
    // waitEntered(); notify_all makes sure the right one wakes.
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    delivered_.push_back(m.message());
    if (onDeliver_) {
      // The hook is copied and run without the lock: the test may replace it meanwhile, and a hook
      // that logs must not keep other users of this sink waiting.
      auto hook = onDeliver_;
      l.unlock();
      hook();
    }
  }
  void close() {
    std::lock_guard g(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard g(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // `n` counts from the sink's construction, not from the last close(): nothing resets entered_,
  // so a second held message needs n = 2.
  void waitEntered(int n) {
    std::unique_lock l(mutex_);
    cv_.wait(l, [&] { return entered_ >= n; });
  }
  void setOnDeliver(std::function<void()> hook) {
    std::lock_guard g(mutex_);
    onDeliver_ = std::move(hook);
  }
  std::vector<std::string> delivered() {
    std::lock_guard g(mutex_);
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
  std::vector<std::string> delivered_;
  std::function<void()> onDeliver_;
};

// Fails for each message. callSink catches per message, so a throw costs this sink that one
// message and leaves the loop over the sinks running.
class ThrowingSink : public WFAbstraceLogger {
 public:
  void logMessage(const WFLogMessage&) override { throw std::runtime_error("sink failed"); }
};

// Undoes the joining of the in-memory log: the separator stands between lines, not after the last,
// so "a", separator, "b" gives two lines. Empty text gives no line rather than one empty line,
// which lets tests compare counts with 0.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  const std::string sep = "\x01\r\n";
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // For the last line `pos` is npos; npos - start is still larger than what remains, and substr
    // clamps it to the end of the text.
    lines.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + sep.size();
  }
  return lines;
}

// Starts each test from level 2, both flags off and the in-memory sink alone and empty.
class WFLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setConsoleEchoEnabled(false);
    WFLogger::resetForTesting();
  }
  // The hub holds its sinks by shared pointer, so without this reset a test's sink would stay
  // registered and go on receiving messages after the test.
  void TearDown() override { WFLogger::resetForTesting(); }

  // Passes no file, so without a tag the message's logTag() falls back to "WFLog".
  static void logText(const std::string& text, uint64_t level,
                      const std::optional<std::string>& tag = std::nullopt) {
    WFLogger::log(text, level, nullptr, nullptr, 0, tag);
  }

  // Needs no wait before it: allLoggers() reads the list on the logging queue, behind the sink
  // changes already queued.
  std::vector<std::string> sinkNames() {
    std::vector<std::string> names;
    for (const auto& info : WFLogger::allLoggers()) {
      names.push_back(info->logger()->loggerName().value_or(""));
    }
    return names;
  }

  platform::testing::TempDataDir dir_;
};

// ---- level test ------------------------------------------------------------

TEST_F(WFLoggerTest, IsLoggable_Table) {
  struct Case {
    uint64_t current;
    bool urgent;
    uint64_t level;
    bool expected;
  };
  // The rows at level 0 show the two parts of the test. With current level 2 it passes, as 2 is
  // not 0 and 2 >= 0; with current level 0, or in urgent mode, the gate is 0 and it fails. Level
  // 33 is not the SDK's 32, so it passes here only because the current level is UINT64_MAX.
  const Case cases[] = {
      {4, false, 1, true},   {4, false, 2, true},   {4, false, 4, true},
      {4, false, 8, false},  {4, false, 16, false}, {4, false, 32, true},
      {0, false, 1, false},  {0, false, 16, false}, {0, false, 32, true},
      {0, false, 0, false},  {16, false, 16, true}, {2, false, 0, true},
      {4, true, 1, false},   {4, true, 32, true},   {4, true, 0, false},
      {UINT64_MAX, false, 33, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("current " + std::to_string(c.current) + (c.urgent ? " urgent" : "") +
                 " level " + std::to_string(c.level));
    // initLogger leaves urgent mode alone, so without the reset an urgent row would decide the
    // result of the next one.
    WFLogger::resetForTesting();
    WFLogger::initLogger(c.current, false);
    WFLogger::setLogUrgentMode(c.urgent);
    // No wait is needed: initLogger and setLogUrgentMode store the gate before they return, and
    // only the sink change goes through the queue.
    EXPECT_EQ(WFLogger::isLoggable(c.level), c.expected);
  }
}

TEST_F(WFLoggerTest, FreshHub_HasLevel2AndOnlyTheInMemorySink) {
  EXPECT_EQ(WFLogger::currentLevel(), 2u);
  EXPECT_EQ(sinkNames(), std::vector<std::string>{"wrenfall.logging.logger"});
}

TEST_F(WFLoggerTest, InitLogger_Table) {
  struct Case {
    uint64_t level;
    bool printStdout;
    std::vector<std::string> sinks;
  };
  // Level 0 wins over printStdout: the queued change clears the list and returns before it adds
  // any sink.
  const Case cases[] = {
      {0, true, {}},
      {0, false, {}},
      {4, false, {"wrenfall.logging.logger"}},
      {16, true, {"wrenfall.logging.logger", "wrenfall.logging.stdlogger"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + (c.printStdout ? " console" : ""));
    // An extra sink shows that reconfiguring removes every sink, not only ours.
    WFLogger::addLogger(std::make_shared<RecordingSink>());
    WFLogger::initLogger(c.level, c.printStdout);
    EXPECT_EQ(WFLogger::currentLevel(), c.level);
    EXPECT_EQ(sinkNames(), c.sinks);
    // The recorded level is the one current when the change runs on the logging queue, not the
    // argument of initLogger. They agree here because nothing else sets the level in between.
    for (const auto& info : WFLogger::allLoggers()) EXPECT_EQ(info->level(), c.level);
  }
}

TEST_F(WFLoggerTest, LevelZero_StillKeepsNothing_ButSDKMessagesPassTheTest) {
  WFLogger::setUserLogActivied(true);
  WFLogger::initLogger(0, false);
  logText("sdk error", WFLogLevelSDK);
  WFLogger::waitForDeliveriesForTesting();
  // The SDK message passes the level test and is queued, but the sink list is empty. The text is
  // empty rather than nullopt because the user-log flag was set above.
  EXPECT_EQ(WFLogger::logs(), std::string());
}

// ---- delivery --------------------------------------------------------------

TEST_F(WFLoggerTest, Delivery_InOrderWithTheCallersThreadAndFields) {
  auto sink = std::make_shared<RecordingSink>();
  // Must come before addLogger: initLogger's change clears the sink list and would take the
  // recorder with it.
  WFLogger::initLogger(WFLogLevelVerbose, false);
  WFLogger::addLogger(sink);

  uint64_t callerTid = 0;
  std::thread caller([&] {
    // Named before the first log call because the name is kept per thread and read again at most
    // once a second. Linux allows 15 characters and the NUL, so this one fits.
    pthread_setname_np(pthread_self(), "wf-caller");
    callerTid = static_cast<uint64_t>(gettid());
    WFLogger::log("first", WFLogLevelInfo, "/src/game/Player.mm", "jump", 42, std::nullopt);
    WFLogger::log("second", WFLogLevelVerbose, nullptr, nullptr, 0, std::string("Net"));
    WFLogger::log(std::nullopt, WFLogLevelError, nullptr, nullptr, 0, std::nullopt);  // ignored
  });
  // The join makes callerTid readable here and guarantees that the calls above have queued their
  // messages before the wait below starts.
  caller.join();
  WFLogger::waitForDeliveriesForTesting();

  const auto messages = sink->messages();
  ASSERT_EQ(messages.size(), 2u);
  const WFLogMessage& m = messages[0];
  EXPECT_EQ(m.message(), "first");
  EXPECT_EQ(m.level(), 4u);
  EXPECT_EQ(m.file(), "/src/game/Player.mm");
  EXPECT_EQ(m.fileName(), "Player");
  EXPECT_EQ(m.function(), "jump");
  EXPECT_EQ(m.line(), 42u);
  EXPECT_EQ(m.tag(), std::nullopt);
  EXPECT_EQ(m.logTag(), "Player");
  EXPECT_EQ(m.processId(), std::to_string(getpid()));
  EXPECT_EQ(m.threadId(), std::to_string(callerTid));
  EXPECT_EQ(m.threadName(), "wf-caller");
  // tm_gmtoff carries the milliseconds of the creation time, so its range is 0..999 whatever the
  // time zone.
  EXPECT_GE(m.timestamp().tm_gmtoff, 0);
  EXPECT_LE(m.timestamp().tm_gmtoff, 999);
  EXPECT_EQ(messages[1].message(), "second");
  EXPECT_EQ(messages[1].logTag(), "Net");
  EXPECT_EQ(messages[1].file(), std::nullopt);
}

TEST_F(WFLoggerTest, FailingSink_DoesNotStopTheOthers) {
  auto sink = std::make_shared<RecordingSink>();
  // Added ahead of the recorder because sinks are called in list order: the recorder's turn comes
  // after the failures.
  WFLogger::addLogger(std::make_shared<ThrowingSink>());
  WFLogger::addLogger(sink);
  logText("a", WFLogLevelError);
  logText("b", WFLogLevelError);
  WFLogger::waitForDeliveriesForTesting();
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(WFLoggerTest, UrgentMode_DropsAllButTheSDKLevel) {
  auto sink = std::make_shared<RecordingSink>();
  WFLogger::addLogger(sink);
  WFLogger::setLogUrgentMode(true);
  logText("game error", WFLogLevelError);
  // Urgent mode sets the gate to 0, so the error above is refused on the calling thread; level 32
  // is let through before the gate is read.
  logText("sdk error", WFLogLevelSDK);
  WFLogger::waitForDeliveriesForTesting();
  EXPECT_EQ(sink->texts(), std::vector<std::string>{"sdk error"});
}

// Messages queued while loggable and delivered after urgent mode came on are
// not delivered, and each still returns its in-flight permit: otherwise, after
// 2000 of them, the hub would have no permit left and the last step would hang.
TEST_F(WFLoggerTest, UrgentSwitchWhileQueued_SkipsDeliveryAndReturnsPermits) {
  // One sink for both rounds, so its counts run on: the second "in flight" is the second message
  // ever to enter it.
  auto gate = std::make_shared<GateSink>();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Turns urgent mode off again for the second round and removes the gate sink, which therefore
    // has to be added again.
    WFLogger::resetForTesting();
    WFLogger::addLogger(gate);
    gate->close();
    logText("in flight", WFLogLevelError);
    // Without this wait "queued" messages could join the round of "in flight" and pass its level
    // test before urgent mode is on. Once the sink is entered, that round is fixed with one
    // message in it.
    gate->waitEntered(round + 1);
    ASSERT_TRUE(finishes([] {
      // One permit is held by "in flight", which leaves 999, so none of these calls has to sleep.
      // In the second round that holds only if the first gave its permits back.
      for (int i = 0; i < 999; ++i) logText("queued", WFLogLevelError);
    }));
    // Has to precede open(): the 999 messages are tested when their rounds (500, then 499) are
    // built, which cannot start while the sink is held.
    WFLogger::setLogUrgentMode(true);
    gate->open();
    WFLogger::waitForDeliveriesForTesting();
  }
  // Only the message already inside the sink at each switch got through.
  EXPECT_EQ(gate->delivered(), (std::vector<std::string>{"in flight", "in flight"}));

  // All 1000 permits are free again: a full batch queues without waiting
  // while the sink holds every delivery.
  gate->close();
  EXPECT_TRUE(finishes([] {
    // Sent at the SDK level because urgent mode is still on from the last round and would refuse
    // anything else.
    for (int i = 0; i < 1000; ++i) logText("after", WFLogLevelSDK);
  }));
  gate->open();
  WFLogger::waitForDeliveriesForTesting();
  // Two "in flight" from the rounds above and the 1000 sent here.
  EXPECT_EQ(gate->delivered().size(), 1002u);
}

// A delivery returns a round's permits together: every caller asleep on the
// full hub is woken by them (none is left waiting for a permit that was
// returned to a count nobody watches), and every message gets through.
TEST_F(WFLoggerTest, FullHub_EveryCallerAsleepGoesOnWhenPermitsReturn) {
  auto gate = std::make_shared<GateSink>();
  WFLogger::addLogger(gate);
  gate->close();
  logText("first", WFLogLevelError);
  gate->waitEntered(1);
  ASSERT_TRUE(finishes([] {
    for (int i = 0; i < 999; ++i) logText("fill", WFLogLevelError);
  }));
  // Suppose six callers sleep, so the count is -6. The held round returns 1 permit and wakes one;
  // if none is taken meanwhile, the next returns 500 at count -5, wakes five and leaves 495.
  constexpr int kCallers = 6;
  constexpr int kEach = 700;
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) logText("blocked", WFLogLevelError);
      done.fetch_add(1);
    });
  }
  // Opened before the joins, as the callers cannot finish while the sink holds the delivery. How
  // many are asleep by now depends on scheduling; the expected totals hold either way.
  gate->open();
  EXPECT_TRUE(finishes([&] {
    for (auto& t : callers) t.join();
  }));
  EXPECT_EQ(done.load(), kCallers);
  WFLogger::waitForDeliveriesForTesting();
  // 1 "first", 999 "fill" and 6 * 700 = 4200 "blocked" make 5200.
  EXPECT_EQ(gate->delivered().size(), static_cast<size_t>(1000 + kCallers * kEach));
}

// A sink that logs while the hub is full must not wait for a permit that only
// its own delivery can return: the message is dropped instead.
TEST_F(WFLoggerTest, SinkLoggingIntoAFullHub_DropsInsteadOfDeadlocking) {
  auto gate = std::make_shared<GateSink>();
  auto recorder = std::make_shared<RecordingSink>();
  WFLogger::addLogger(gate);
  WFLogger::addLogger(recorder);
  // Makes a hook that logs once. The flag is behind a shared pointer because GateSink copies the
  // hook for each delivery; a flag stored in the copy would start unset each time.
  auto logOnceFromSink = [] {
    return [fired = std::make_shared<bool>(false)] {
      if (*fired) return;
      *fired = true;
      // Runs inside a delivery, so enqueue uses tryTake() instead of sleeping. In the first part
      // the count is 0 and the message is dropped; the hook does not try again, as its flag is
      // already set.
      WFLogger::log("from sink", WFLogLevelSDK, nullptr, nullptr, 0, std::nullopt);
    };
  };
  gate->setOnDeliver(logOnceFromSink());
  gate->close();
  logText("first", WFLogLevelError);
  gate->waitEntered(1);
  ASSERT_TRUE(finishes([] {
    for (int i = 0; i < 999; ++i) logText("fill", WFLogLevelError);
  }));
  // Every permit is taken: the first delivery holds one, 999 wait behind it.
  gate->open();
  // Run through finishes() because a sink waiting for its own delivery's permit would make this
  // wait endless.
  ASSERT_TRUE(finishes([] { WFLogger::waitForDeliveriesForTesting(); }));
  auto texts = recorder->texts();
  // 1 "first" and 999 "fill"; a message logged by the hook would make it 1001.
  EXPECT_EQ(texts.size(), 1000u);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "from sink"), 0);

  // With permits to spare, a sink's own message is delivered as usual.
  gate->setOnDeliver(logOnceFromSink());
  // The earlier wait has drained the hub, so permits are free. The delivery of "from sink" calls
  // the hook again, but its flag then stops a second message.
  logText("later", WFLogLevelError);
  // The sink's message is queued during the first wait's delivery, possibly
  // behind the wait itself.
  WFLogger::waitForDeliveriesForTesting();
  WFLogger::waitForDeliveriesForTesting();
  texts = recorder->texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "from sink"), 1);
}

// ---- in-memory log ----------------------------------------------------------

TEST_F(WFLoggerTest, Logs_NullUntilThePublicLogWasUsed) {
  // The in-memory sink stores this message although the flag is off: the flag decides what logs()
  // returns, not what is kept.
  logText("sdk error", WFLogLevelSDK);
  WFLogger::waitForDeliveriesForTesting();
  EXPECT_EQ(WFLogger::logs(), std::nullopt);

  WFLog(1, "game %s", "message");  // counts as using the public log
  WFLogger::waitForDeliveriesForTesting();
  ASSERT_TRUE(WFLogger::logs().has_value());
  const auto lines = splitLines(*WFLogger::logs());
  // The message logged before the flag was set comes first, which shows that it was kept all
  // along.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("sdk error"), std::string::npos);
  EXPECT_NE(lines[1].find("game message"), std::string::npos);
}

TEST_F(WFLoggerTest, InMemoryLine_Format) {
  WFLogger::setUserLogActivied(true);
  // The three messages take their tag from the three sources in turn: the file name "Net", the
  // given tag "Boot" and the fallback "WFLog". The SDK level prints as E, the same letter as an
  // error.
  WFLogger::log("hello world", WFLogLevelWarning, "/a/b/Net.cpp", "f", 1, std::nullopt);
  WFLogger::log("tagged", WFLogLevelSDK, nullptr, nullptr, 0, std::string("Boot"));
  WFLogger::log("plain", WFLogLevelError, nullptr, nullptr, 0, std::nullopt);
  WFLogger::waitForDeliveriesForTesting();
  const auto lines = splitLines(WFLogger::logs().value_or(""));
  const std::string pid = std::to_string(getpid());
  // The fraction must have three digits, so 7 milliseconds has to print as .007.
  const std::string time = R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  const std::vector<std::string> expected = {
      time + " " + pid + " - W Net: hello world",
      time + " " + pid + " - E Boot: tagged",
      time + " " + pid + " - E WFLog: plain",
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i])));
  }
}

TEST_F(WFLoggerTest, WFLog_ConvertsLevelIndexes) {
  auto sink = std::make_shared<RecordingSink>();
  // At the reset level of 2, indexes 3 and above would be refused and the table could not see
  // their levels.
  WFLogger::initLogger(WFLogLevelVerbose, false);
  WFLogger::addLogger(sink);
  struct Case {
    uint64_t index;
    std::optional<uint64_t> level;  // nullopt: nothing logged
  };
  // Indexes 1 to 5 map to the bits 1, 2, 4, 8, 16, and larger ones are clamped to 5, up to
  // UINT64_MAX.
  const Case cases[] = {{0, std::nullopt}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 16},
                        {UINT64_MAX, 16}};
  // Messages recorded so far: index 0 must leave the count as it is, and each other index must add
  // exactly one.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    WFLog(c.index, "n=%d", 7);
    WFLogger::waitForDeliveriesForTesting();
    const auto messages = sink->messages();
    if (!c.level) {
      EXPECT_EQ(messages.size(), seen);
      continue;
    }
    ASSERT_EQ(messages.size(), seen + 1);
    EXPECT_EQ(messages.back().level(), *c.level);
    EXPECT_EQ(messages.back().message(), "n=7");
    seen = messages.size();
  }
  WFLog(1, nullptr);
  WFLogger::waitForDeliveriesForTesting();
  EXPECT_EQ(sink->messages().size(), seen);
}

// The budget cases run on the in-memory sink directly.
class WFSafeArrayLoggerTest : public WFLoggerTest {
 protected:
  // The process-wide instance the hub also uses; the fixture's reset empties it and restores its
  // default budget.
  std::shared_ptr<WFSafeArrayLogger> sink_ = WFSafeArrayLogger::defaultLogger();
};

TEST_F(WFSafeArrayLoggerTest, Budget_Table) {
  struct Case {
    const char* name;
    int32_t budget;
    int lines;
    size_t lineLength;
    size_t keptLines;
    int64_t keptSize;
  };
  // Going over 200 lines drops a fifth: 201 / 5 = 40, leaving 161 lines of 10, size 1610. With
  // budget 100, three lines of 30 make 90; a fourth would make 120, so the oldest goes and the
  // size is 90 again. Reaching the budget already counts as too much: 30000 is dropped, 29999
  // kept. Separators are not counted in the size.
  const Case cases[] = {
      {"201 short lines trim the oldest fifth", 1000000, 201, 10, 161, 1610},
      {"200 lines are kept whole", 1000000, 200, 10, 200, 2000},
      {"count plus new line reaching the budget drops the oldest", 100, 4, 30, 3, 90},
      {"a line that reaches the budget alone is dropped", 30000, 1, 30000, 0, 0},
      {"a line just under the budget is kept", 30000, 1, 29999, 1, 29999},
      {"budget 0 keeps nothing", 0, 3, 1, 0, 0},
      {"a negative budget counts as 0", -5, 3, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->resetForTesting();
    sink_->setLogSizeMax(c.budget);
    std::vector<std::string> added;
    for (int i = 0; i < c.lines; ++i) {
      std::string line = std::to_string(i);
      // The leading number keeps the lines distinct, such as "17........", so the comparison below
      // can tell which of them were kept.
      line.resize(c.lineLength, '.');
      added.push_back(line);
      // Calls the sink without the hub, so the effect is visible at once and no wait is needed.
      sink_->addLog(line);
    }
    const auto kept = splitLines(sink_->logs());
    // Stops the row on a mismatch, since std::equal below reads as many lines from `added` as
    // `kept` holds.
    ASSERT_EQ(kept.size(), c.keptLines);
    EXPECT_EQ(sink_->logSize(), c.keptSize);
    // Always the newest lines, oldest first.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), added.end() - c.keptLines));
  }
}

TEST_F(WFSafeArrayLoggerTest, LongLine_EmptiesTheLogAndIsDropped) {
  sink_->addLog("kept before");
  sink_->addLog(std::string(30000, 'x'));
  EXPECT_EQ(sink_->logs(), "");
  EXPECT_EQ(sink_->logSize(), 0);
  // A short line is accepted straight after, so the rejected one has left nothing behind in the
  // size.
  sink_->addLog("after");
  EXPECT_EQ(sink_->logs(), "after");
}

TEST_F(WFSafeArrayLoggerTest, Budget_CountsCharactersNotBytes) {
  // Counted in bytes, the first line alone would reach this budget.
  sink_->setLogSizeMax(10);
  sink_->addLog("ééééé");    // 5 characters, 10 bytes
  sink_->addLog("üüüü");     // 4 more: 9 < 10
  EXPECT_EQ(splitLines(sink_->logs()).size(), 2u);
  EXPECT_EQ(sink_->logSize(), 9);
}

// A writer stuck with the lock held (stopped by a crash elsewhere) costs the
// reader the log, not its report: it gets nothing after a bounded wait.
std::atomic<bool> g_holderIn{false};
// The callback that holds the lock captures nothing, so both flags live outside the test body.
std::atomic<bool> g_holderGo{false};

TEST_F(WFSafeArrayLoggerTest, Logs_WriterHoldingTheLockGivesEmptyAfterABoundedWait) {
  sink_->addLog("kept");
  // Cleared here as well, so that a repeated run in the same process does not start with the flags
  // of the last one.
  g_holderIn = false;
  g_holderGo = false;
  std::thread holder([this] {
    sink_->holdLockForTesting([] {
      g_holderIn = true;
      while (!g_holderGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!g_holderIn.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto begin = std::chrono::steady_clock::now();
  // Read while the holder still has the lock: it lets go only when g_holderGo is set, after the
  // time has been taken.
  const std::string whileHeld = sink_->logs();
  const auto waited = std::chrono::steady_clock::now() - begin;
  g_holderGo = true;
  holder.join();
  EXPECT_EQ(whileHeld, "");
  EXPECT_GE(waited, WFSafeArrayLogger::kLogsWait);
  // The two extra seconds allow for slow scheduling; the check is that the wait ends at all.
  EXPECT_LT(waited, WFSafeArrayLogger::kLogsWait + std::chrono::seconds(2));
  // With the lock free the text is back: giving up on the lock has lost nothing from the log.
  EXPECT_EQ(sink_->logs(), "kept");
}

// ---- console sink ------------------------------------------------------------

TEST_F(WFLoggerTest, ConsoleLine_Format) {
  platform::testing::LogCapture console;
  WFLogger::initLogger(WFLogLevelInfo, true);
  uint64_t tid = 0;
  std::thread([&] {
    tid = static_cast<uint64_t>(gettid());
    WFLogger::log("ready", WFLogLevelInfo, nullptr, nullptr, 0, std::string("Net"));
    // The console line uses the full level name, where the SDK level is "Unknown", while the
    // in-memory line shows it as E.
    WFLogger::log("own", WFLogLevelSDK, "/x/Boot.cpp", nullptr, 0, std::nullopt);
  }).join();
  WFLogger::waitForDeliveriesForTesting();
  const std::vector<std::string> lines = console.all();
  // The process name goes into a pattern, so its special characters are escaped: "a.b" becomes
  // "a\.b" and matches itself alone.
  const std::string escapedName =
      std::regex_replace(platform::processName(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // The thread id is cut to its first 8 digits: 12345 stays whole, 123456789 is expected as
  // 12345678.
  const std::string head = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" + escapedName + "\\[" +
                           std::to_string(getpid()) + ":" + std::to_string(tid).substr(0, 8) +
                           "\\] ";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + R"(<Info>: \[Net\] ready\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + R"(<Unknown>: \[Boot\] own\n)")))
      << lines[1];
}

// ---- message texts -------------------------------------------------------------

TEST(WFLogMessage, LevelNames_Table) {
  struct Case {
    uint64_t level;
    const char* letter;
    const char* full;
  };
  // The two names disagree on 32: the letter is E but the full name "Unknown". 3 is a sum of two
  // levels, not a level, and gets no name.
  const Case cases[] = {{1, "E", "Error"},   {2, "W", "Warning"}, {4, "I", "Info"},
                        {8, "D", "Debug"},   {16, "V", "Verbose"}, {32, "E", "Unknown"},
                        {0, "U", "Unknown"}, {3, "U", "Unknown"},  {64, "U", "Unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    WFLogMessage m("x", c.level, nullptr, nullptr, 0, std::nullopt);
    EXPECT_STREQ(m.logLevelName(), c.letter);
    EXPECT_STREQ(m.logLevelFullName(), c.full);
  }
}

TEST(WFLogMessage, FileNameAndTag_Table) {
  struct Case {
    const char* file;
    std::optional<std::string> tag;
    std::optional<std::string> fileName;
    std::string logTag;
  };
  // Only the last extension is cut, a trailing slash is skipped, and a leading dot does not start
  // an extension. An empty path gives an empty file name and a null one gives none; both end at
  // "WFLog", as does an empty tag.
  const Case cases[] = {
      {"/src/Net/Socket.mm", std::nullopt, "Socket", "Socket"},
      {"/src/Net/Socket.mm", "T", "Socket", "T"},
      {"archive.tar.gz", std::nullopt, "archive.tar", "archive.tar"},
      {"Makefile", std::nullopt, "Makefile", "Makefile"},
      {"/src/dir/", std::nullopt, "dir", "dir"},
      {"/src/.hidden", std::nullopt, ".hidden", ".hidden"},
      {"", std::nullopt, "", "WFLog"},
      {nullptr, std::nullopt, std::nullopt, "WFLog"},
      {nullptr, "", std::nullopt, "WFLog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(null)");
    WFLogMessage m("x", 1, c.file, nullptr, 0, c.tag);
    EXPECT_EQ(m.fileName(), c.fileName);
    EXPECT_EQ(m.logTag(), c.logTag);
  }
}

// The pid and tid are kept per thread; a forked child must not reuse the
// parent's.
TEST(WFLogMessage, ForkedChild_CarriesItsOwnIds) {
  // Fills this thread's kept ids before the fork, so that the child inherits them. Without it the
  // child would have nothing stale to reuse and the test would prove nothing.
  WFLogMessage parent("x", 1, nullptr, nullptr, 0, std::nullopt);
  ASSERT_EQ(parent.processId(), std::to_string(getpid()));
  const int status = wftest::runForked([] {
    WFLogMessage m("x", 1, nullptr, nullptr, 0, std::nullopt);
    const bool ok = m.processId() == std::to_string(getpid()) && m.threadId() == std::to_string(gettid());
    // The result travels as the exit status, because a failed expectation in the child would not
    // be seen by the parent.
    return ok ? 0 : 1;
  });
  // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal has to stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
