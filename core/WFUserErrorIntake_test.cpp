/*
 * Drives an intake through its public entry point and checks both the admission result and what
 * arrives at a recording sink. A report is judged on the test's thread, finished on a real serial
 * queue, and its record is read from the sink after drain has let that queue run empty. The intake
 * belongs to the test, but the settings, the exclusion sets, the sink and the manager's
 * configuration are process-wide, so SetUp and TearDown reset them around a test. Table tests that
 * change such state call SetUp and TearDown again for each case. Merge tests also compare the
 * table in memory with the info file on disk, since the two may differ until a write is due.
 */
#include "core/WFUserErrorIntake.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/WFUserErrorSettings.h"
#include "core/WFWrenfallManager.h"
#include "core/testing/core_test_support.h"
#include "core/testing/recording_record_sink.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "platform/paths.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/test_latch.h"

namespace {

using Admission = WFUserErrorIntake::Admission;
using wf_core_test::RecordingRecordSink;

// Builds the strategy message from plain key and value texts, so a test names just the keys it
// cares about and leaves the others absent.
WFPBMvtStrategy strategyWith(const std::map<std::string, std::string>& values) {
  WFPBMvtStrategy s;
  for (const auto& [k, v] : values) (*s.mutable_valuemap())[k] = v;
  return s;
}

// An intake of its own: a real serial queue, a configuration, a random
// source the test sets, a merge folder in the test's data folder, and a
// terminate hook that only counts.
class WFUserErrorIntakeTest : public ::testing::Test {
 public:
  // Table tests call this again for each case, so it must replace or reset what an earlier case
  // could have changed. withQueue_ and random_ are not reset here: a value given to them lasts
  // until the test ends.
  void SetUp() override {
    wf_core_test::clearPersistentState();
    config_ = std::make_shared<WFSDKConfig>();
    // With 10 custom types, category 30 is admitted and 31 is refused as unsupported; the
    // admission table relies on this number.
    config_->setMaxCustomErrorTypes(10);
    // The handler reads the manager's configuration.
    WFWrenfallManager::sharedManager().setConfig(config_);
    // A fresh sink for each setup keeps records of an earlier case out of the counts.
    sink_ = std::make_shared<RecordingRecordSink>();
    WFCrashUserExceptionHandler::setRecordSink(sink_);
    WFCrashUserExceptionHandler::sharedHandler().resetImageListForTesting();
    WFUserErrorSettings::shared().resetForTesting();
    WFGlobalVar& global = WFGlobalVar::sharedManager();
    // These three sets live in a process-wide object. An exclusion left by another test would
    // refuse category 4 or stop it from merging.
    global.setUserErrorReportCategoryDisableSet(std::nullopt);
    global.setNoMergingErrorTypes(std::nullopt);
    global.setNoMergingErrorNames(std::nullopt);
    // The label is part of what is tested: it is expected as the record's crash thread and in a
    // thread title of the snapshot.
    queue_ = platform::DispatchQueue::create("test.usererror");
    // A folder of this test's own; the program's data folder (HOME) stays,
    // as the shared store keeps the one of its first use.
    std::string pattern = platform::temporaryDirectory() + "/wf-merge-XXXXXX";
    // mkdtemp writes the final name into the buffer, hence the mutable data(). On failure the
    // assertion leaves SetUp with intake_ unset.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    tempDir_ = pattern;
    // Just the path is chosen here; the intake creates the folder when it needs it.
    mergeDir_ = tempDir_ + "/merge";
    intake_ = makeIntake();
  }

  void TearDown() override {
    // Queued work belongs to the intake, so the queue has to run empty before the intake is
    // destroyed.
    drain();
    intake_.reset();
    WFCrashUserExceptionHandler::setRecordSink(nullptr);
    WFWrenfallManager::sharedManager().setConfig(nullptr);
    WFUserErrorSettings::shared().resetForTesting();
    WFGlobalVar::sharedManager().setUserErrorReportCategoryDisableSet(std::nullopt);
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_, ignored);
    tempDir_.clear();
  }

  // The hooks capture the fixture and read its members when called, not when the intake is built.
  // A test can therefore change config_, random_ or withQueue_ after SetUp and the next report
  // sees it. In return, the intake must not outlive the fixture.
  std::unique_ptr<WFUserErrorIntake> makeIntake() {
    WFUserErrorIntake::Environment env;
    env.queue = [this] { return withQueue_ ? queue_ : nullptr; };
    env.config = [this] { return config_; };
    env.random = [this] { return random_; };
    env.mergeRootDir = [this] { return mergeDir_; };
    env.terminate = [this] { ++terminations_; };
    return std::make_unique<WFUserErrorIntake>(std::move(env));
  }

  // The once-per-process settings of a strategy, taken afresh.
  void takeSettings(const std::map<std::string, std::string>& values) {
    // The settings are taken once per process, so without the reset a second strategy in the same
    // run would not take effect. The fixture's intake is not told about the new values here; tests
    // that need its reaction call userErrorSettingsTaken themselves.
    WFUserErrorSettings::shared().resetForTesting();
    WFUserErrorSettings::shared().userErrorProcessInStart(strategyWith(values), config_.get());
  }
  // Turns merging on. The default interval of 0 makes a write due at each counted repeat, so the
  // info file can be read right after drain; a long interval holds later writes back.
  void mergeOn(const std::string& flushIntervalSeconds = "0") {
    takeSettings({{"IOS_KEY_MERGE_IMPROVE", "1"}, {"IOS_KEY_UPLOAD_ERROR_HASH_FLUSH_INTERVAL", flushIntervalSeconds}});
  }

  // The queue is serial, so an empty synchronous block returns only after the work queued before
  // it has finished. It must not be called while a test still blocks the queue, and it does not
  // wait for work that runs elsewhere, such as a custom application id report with JSON text.
  void drain() {
    if (queue_) queue_->sync([] {});
  }

  // The defaults give two calls the same stack and reason, which makes them repeats of each other
  // when merging is on. The filter cases and the expected digests depend on these exact texts, so
  // changing them means changing those as well.
  static WFUserErrorReport report(uint64_t category = 4, std::string name = "NullReferenceException",
                                  std::string reason = "Object reference not set",
                                  std::vector<std::string> stack = {"Player.Update () (at Player.cs:12)",
                                                                    "Game.Tick () (at Game.cs:3)"}) {
    WFUserErrorReport r;
    r.category = category;
    r.name = std::move(name);
    r.reason = std::move(reason);
    r.callStack = std::move(stack);
    return r;
  }

  // Reads the merge table back from disk. A missing path or an unreadable file gives a null value,
  // which lets a caller poll before the first write.
  WFValue infoFile() {
    std::optional<std::string> path = intake_->mergeTable().infoPath();
    std::string bytes;
    if (!path || !platform::readFile(*path, &bytes)) return WFValue();
    return WFValue::parse(bytes, nullptr, false);
  }

  std::string tempDir_;
  std::shared_ptr<WFSDKConfig> config_;
  std::shared_ptr<RecordingRecordSink> sink_;
  platform::DispatchQueuePtr queue_;
  // False makes the queue hook return null while queue_ itself stays, so drain and TearDown still
  // work.
  bool withQueue_ = true;
  // The next sampling draw. The cases fit a draw taken modulo 10000 and dropped when below the
  // threshold: at 5000, 14999 gives 4999 and is dropped, 15000 gives 5000 and is kept.
  uint32_t random_ = 0;
  std::string mergeDir_;
  // A plain int although the hook may count on another thread; tests read it after drain, when the
  // queued work is over.
  int terminations_ = 0;
  // Declared last so that it is destroyed first, before the members its hooks read.
  std::unique_ptr<WFUserErrorIntake> intake_;
};

// Each case changes one thing in an otherwise admitted report and names the expected outcome.
// Where two rules could apply, as with sampling and the custom application id, the result shows
// which comes first.
TEST_F(WFUserErrorIntakeTest, Admission_RulesInOrder) {
  struct Case {
    const char* what;
    // Runs after SetUp and before the report is made, and may change the fixture, the report or
    // both.
    std::function<void(WFUserErrorIntakeTest&, WFUserErrorReport&)> setup;
    Admission expected;
  };
  auto threshold = [](uint64_t t) { WFUserErrorSettings::shared().setDropThreshold(t); };
  // The order of cases matters at the end: withQueue_ stays false once cleared, so the case
  // without a queue has to be the last one.
  const Case cases[] = {
      {"plain report", [](auto&, auto&) {}, Admission::Admitted},
      {"switch off", [](auto&, auto&) { WFUserErrorSettings::shared().setReportEnable(false); }, Admission::SwitchOff},
      {"text filter in the reason, any case",
       [](auto& t, auto&) { t.config_->setUserErrorReportFilterKey(std::string("REFERENCE NOT")); },
       Admission::Filtered},
      {"text filter in a stack line",
       [](auto& t, auto&) { t.config_->setUserErrorReportFilterKey(std::string("game.cs")); }, Admission::Filtered},
      {"text filter that matches nothing",
       [](auto& t, auto&) { t.config_->setUserErrorReportFilterKey(std::string("socket")); }, Admission::Admitted},
      {"pattern filter in the reason",
       [](auto& t, auto&) { t.config_->setUserErrorReportFilterRegularKey(std::string("^object\\s+ref")); },
       Admission::Filtered},
      {"pattern filter in a stack line",
       [](auto& t, auto&) { t.config_->setUserErrorReportFilterRegularKey(std::string("Player\\.cs:\\d+")); },
       Admission::Filtered},
      {"both filters: only the text one counts",
       [](auto& t, auto&) {
         // The pattern would match the stack line with Player.Update, so admission here proves
         // that it was not consulted beside a text filter.
         t.config_->setUserErrorReportFilterKey(std::string("socket"));
         t.config_->setUserErrorReportFilterRegularKey(std::string("Player"));
       },
       Admission::Admitted},
      {"empty text filter: the pattern one counts",
       [](auto& t, auto&) {
         t.config_->setUserErrorReportFilterKey(std::string());
         t.config_->setUserErrorReportFilterRegularKey(std::string("Player"));
       },
       Admission::Filtered},
      {"pattern that does not compile is ignored",
       [](auto& t, auto&) { t.config_->setUserErrorReportFilterRegularKey(std::string("(Player")); },
       Admission::Admitted},
      {"disabled category",
       [](auto&, auto&) { WFGlobalVar::sharedManager().setUserErrorReportCategoryDisableSet(std::set<int64_t>{4}); },
       Admission::CategoryDisabled},
      {"sampling 0 keeps everything", [&](auto& t, auto&) { threshold(0), t.random_ = 0; }, Admission::Admitted},
      {"sampling 10000 drops everything", [&](auto& t, auto&) { threshold(10000), t.random_ = 9999; },
       Admission::SampledOut},
      {"sampling 10000 keeps jank", [&](auto&, auto& r) { threshold(10000), r.category = 140; }, Admission::Admitted},
      {"sampling 10000 keeps stuck", [&](auto&, auto& r) { threshold(10000), r.category = 14; }, Admission::Admitted},
      {"sampling 5000, draw below", [&](auto& t, auto&) { threshold(5000), t.random_ = 14999; },
       Admission::SampledOut},
      {"sampling 5000, draw at", [&](auto& t, auto&) { threshold(5000), t.random_ = 15000; }, Admission::Admitted},
      {"sampling comes before the custom application id",
       [&](auto& t, auto& r) { threshold(10000), r.category = 1000; }, Admission::SampledOut},
      {"custom application id", [](auto&, auto& r) { r.category = 1000; }, Admission::CustomAppIdHandedOn},
      {"custom application id without a name",
       [](auto&, auto& r) { r.category = 1000, r.name = std::string(); }, Admission::CustomAppIdRefused},
      {"unsupported category", [](auto&, auto& r) { r.category = 7; }, Admission::Unsupported},
      {"unexpected exit is not reportable", [](auto&, auto& r) { r.category = 109; }, Admission::Unsupported},
      {"custom category", [](auto&, auto& r) { r.category = 30; }, Admission::Admitted},
      {"custom category beyond the range", [](auto&, auto& r) { r.category = 31; }, Admission::Unsupported},
      {"no queue before the start", [](auto& t, auto&) { t.withQueue_ = false; }, Admission::NoQueue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework prepared the fixture once for the whole test; this gives each case its own
    // configuration, settings and sink.
    SetUp();
    WFUserErrorReport r = report();
    c.setup(*this, r);
    const size_t before = sink_->count();
    EXPECT_EQ(intake_->reportCustomizedException(r), c.expected);
    drain();
    // A custom application id report also produces a record, although it does not pass through the
    // ordinary admission result.
    const bool handedOn = c.expected == Admission::Admitted || c.expected == Admission::CustomAppIdHandedOn;
    EXPECT_EQ(sink_->count(), before + (handedOn ? 1 : 0));
    // Holds for refusals too: a report that is turned away must not leave the count raised, or the
    // waiting limit would be reached with nothing queued.
    EXPECT_EQ(intake_->pendingCount(), 0);
    // The framework calls TearDown once more after the last case. That works because the intake is
    // already null and the folder name is empty.
    TearDown();
  }
}

// A pattern that cannot be used must not cost a log line per report, and must not hold any of
// these reports back.
TEST_F(WFUserErrorIntakeTest, PatternFilter_BadPatternIsReportedOnceAndIgnored) {
  {
    // The block limits the capture to the unusable pattern.
    platform::testing::LogCapture console;
    config_->setUserErrorReportFilterRegularKey(std::string("(?<=lookbehind)Player"));
    intake_->userErrorSettingsTaken();  // the strategy has just set it
    for (int i = 0; i < 3; ++i) EXPECT_EQ(intake_->reportCustomizedException(report()), Admission::Admitted);
    // The one line covers the settings call and three reports together, so the failed compilation
    // has to be remembered for that pattern text.
    EXPECT_EQ(console.count("IOS_KEY_CRASH_REGULAR_FILTER is not a usable regular expression"), 1);
  }
  // A new pattern text is compiled afresh.
  config_->setUserErrorReportFilterRegularKey(std::string("player\\.update"));
  // No settings call comes before this report: admission itself notices the changed text. The
  // lower-case pattern also has to match Player.Update regardless of case.
  EXPECT_EQ(intake_->reportCustomizedException(report()), Admission::Filtered);
}

// Exercises the manager's upload allowance directly, without sending a report through the intake.
TEST_F(WFUserErrorIntakeTest, RateLimit_OneReportPerInterval) {
  WFWrenfallManager& manager = WFWrenfallManager::sharedManager();
  struct Case {
    const char* what;
    int32_t interval;
    int32_t last;  // seconds since 1970; 0 none yet
    uint64_t category;
    bool allowed;
  };
  // Taken once for the whole table. The margins absorb a slow run: a last report 10 s ago leaves
  // about 50 s of a 60 s interval, and one 61 s ago is already past it.
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  const Case cases[] = {
      {"no limit", 0, now, 4, true},
      {"first report of the process", 60, 0, 4, true},
      {"within the interval", 60, now - 10, 4, false},
      {"interval over", 60, now - 61, 4, true},
      {"jank is never limited", 60, now, 140, true},
      {"stuck is never limited", 60, now, 14, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config_->setErrorUploadFrequencyControlInterval(c.interval);
    config_->setLastErrorUploadFrequencyControlTime(c.last);
    manager.setConfig(config_);
    EXPECT_EQ(manager.consumeErrorUploadFrequencyAllowanceForCategory(c.category), c.allowed);
  }
  // An allowed report starts a new interval.
  config_->setErrorUploadFrequencyControlInterval(60);
  config_->setLastErrorUploadFrequencyControlTime(0);
  // A last time of 0 lets this one through and starts the interval. The refusal of category 5
  // right after it shows that the categories share one interval.
  EXPECT_TRUE(manager.consumeErrorUploadFrequencyAllowanceForCategory(4));
  EXPECT_FALSE(manager.consumeErrorUploadFrequencyAllowanceForCategory(5));
  // The interval just started would still refuse category 4, so the permission below comes from
  // having no configuration.
  manager.setConfig(nullptr);
  EXPECT_TRUE(manager.consumeErrorUploadFrequencyAllowanceForCategory(4));
  manager.setConfig(config_);
}

// A report is refused when the count already exceeds the limit. With a limit of 2, the first three
// find 0, 1 and 2 waiting and enter; the fourth finds 3 and is turned away.
TEST_F(WFUserErrorIntakeTest, PendingLimit_AtMostLimitPlusOneWait) {
  WFUserErrorSettings::shared().setMaxWaitNum(2);
  platform::testing::TestLatch release;
  // Holds the serial queue so that no admitted report can finish. The block goes straight to the
  // queue and is not part of the pending count.
  queue_->async([&] { release.wait(); });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(intake_->reportCustomizedException(report()), Admission::Admitted);
  }
  // The checks before the release are EXPECT, not ASSERT: returning early would leave the queue
  // blocked and TearDown waiting for it.
  EXPECT_EQ(intake_->pendingCount(), 3);
  EXPECT_EQ(intake_->reportCustomizedException(report()), Admission::PendingLimit);
  release.countDown();
  drain();
  EXPECT_EQ(intake_->pendingCount(), 0);
  EXPECT_EQ(sink_->count(), 3u);
  // Finished reports have lowered the count, so the limit no longer refuses anything.
  EXPECT_EQ(intake_->reportCustomizedException(report()), Admission::Admitted);
}

TEST_F(WFUserErrorIntakeTest, Record_CarriesWhatTheReportGave) {
  WFUserErrorReport r = report(4, "NullReferenceException", "Object reference not set");
  r.extraInfo = WFValue{{"scene", "boss"}, {"hp", 12}};
  // Bits 0x10 and 0x20 are both clear in 0x5, which is why the record is expected to carry no
  // thread stacks.
  r.option = 0x5;
  r.useReportOption = true;
  r.attachmentPath = "/tmp/save.dat";
  WFPBAppInfo game;
  game.set_name("libgame.so");
  r.libImages = std::vector<WFPBAppInfo>{game};
  ASSERT_EQ(intake_->reportCustomizedException(r), Admission::Admitted);
  drain();
  ASSERT_EQ(sink_->count(), 1u);
  const RecordingRecordSink::Call call = sink_->calls()[0];
  const WFPBExceptionUpload& rec = *call.record;
  // Category 4 is recorded as type 104, whereas the custom application id 1000 keeps its number in
  // the record.
  EXPECT_EQ(rec.type(), "104");
  EXPECT_EQ(rec.expname(), "NullReferenceException");
  EXPECT_EQ(rec.expmessage(), "Object reference not set");
  // The record joins stack lines with line breaks; the merge digest joins the same lines with
  // blanks.
  EXPECT_EQ(rec.callstack(), "Player.Update () (at Player.cs:12)\nGame.Tick () (at Game.cs:3)");
  EXPECT_EQ(rec.usermap().at("scene"), "boss");
  EXPECT_EQ(rec.usermap().at("hp"), "12");
  EXPECT_EQ(rec.valuemap().at("useOption"), "1");
  EXPECT_EQ(rec.valuemap().at("option"), "5");
  ASSERT_EQ(rec.libinfos_size(), 1);
  EXPECT_EQ(rec.libinfos(0).name(), "libgame.so");
  EXPECT_TRUE(rec.allstacks().empty());
  // Finished on the user-error queue, whose thread carries its label.
  EXPECT_EQ(rec.crashthread(), std::string("test.usererror"));
  EXPECT_TRUE(call.userErrorPath);
  EXPECT_EQ(call.mergeFileName, std::nullopt);  // merging is off
  EXPECT_EQ(call.attachmentPath, "/tmp/save.dat");
  EXPECT_EQ(terminations_, 0);
}

TEST_F(WFUserErrorIntakeTest, Record_AllThreadSnapshotWhenAsked) {
  struct Case {
    const char* what;
    int32_t dumpDataType;
    uint32_t option;
    bool snapshot;
  };
  const Case cases[] = {
      {"none", 0, 0x1, false}, {"dump type 1", 1, 0, true}, {"option 0x10", 0, 0x10, true}, {"option 0x20", 0, 0x20, true}};
  // The fixture is shared by the cases, so records pile up and each case looks at the last one.
  // Merging is off, which lets identical reports each give a record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WFUserErrorReport r = report();
    r.dumpDataType = c.dumpDataType;
    r.option = c.option;
    const size_t before = sink_->count();
    ASSERT_EQ(intake_->reportCustomizedException(r), Admission::Admitted);
    drain();
    ASSERT_EQ(sink_->count(), before + 1);
    const WFPBExceptionUpload rec = *sink_->calls().back().record;
    if (!c.snapshot) {
      EXPECT_TRUE(rec.allstacks().empty());
      continue;
    }
    // Every other thread of this process, at least the queue's.
    ASSERT_FALSE(rec.allstacks().empty());
    bool sawQueue = false;
    for (const auto& [title, text] : rec.allstacks()) sawQueue |= title.find("test.usererror") != std::string::npos;
    EXPECT_TRUE(sawQueue);
    ASSERT_GT(rec.libinfos_size(), 0);
    // A search from the end limited to position 0 succeeds only when the text starts with 0x.
    EXPECT_EQ(rec.libinfos(0).baseaddr().rfind("0x", 0), 0u);
    EXPECT_EQ(rec.libinfos(0).valuemap().at("A39").size(), 18u);
  }
}

TEST_F(WFUserErrorIntakeTest, ExtraInfo_FromJSONText) {
  std::string many = "{";
  // Keys run from k1000 to k1599. Their equal length makes key order the same as number order, so
  // a cut at 500 entries in key order ends with k1499.
  for (int i = 0; i < 600; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":" + std::to_string(i);
  many += "}";
  struct Case {
    const char* what;
    std::string json;
    std::optional<size_t> keys;
  };
  const Case cases[] = {
      {"object", "{\"a\":\"x\",\"b\":1.5,\"c\":[1,2],\"d\":true}", 4},
      {"600 keys keep 500", many, 500},
      {"not an object", "[1,2]", std::nullopt},
      {"not JSON", "{oops", std::nullopt},
      {"invalid UTF-8", "{\"a\":\"\xFF\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<WFValue> extra = WFUserErrorIntake::extraInfoFromJSONString(c.json, "error: ", "exception: ");
    // Both must be present or both absent; after this check a missing result means an expected
    // refusal, and the loop moves on.
    ASSERT_EQ(extra.has_value(), c.keys.has_value());
    if (!extra) continue;
    EXPECT_EQ(extra->size(), *c.keys);
    for (const auto& [key, value] : extra->items()) EXPECT_TRUE(value.is_string()) << key;
  }
  const WFValue v = *WFUserErrorIntake::extraInfoFromJSONString(cases[0].json, "", "");
  // Values that are not text become text: 1.5 stays "1.5", the array becomes its compact JSON
  // form, and true becomes "1", not "true".
  EXPECT_EQ(v["b"], "1.5");
  EXPECT_EQ(v["c"], "[1,2]");
  EXPECT_EQ(v["d"], "1");

  // Through the queue; JSON that does not parse leaves the report without
  // extra information but still reported.
  WFUserErrorReport r = report();
  // This flag selects the JSON text as the source of the extra information.
  r.isInfoJSONString = true;
  r.extraInfoJSONString = "{\"level\":\"3\"}";
  // The report is passed by value, so r keeps its contents and can be changed and sent again.
  intake_->reportCustomizedException(r);
  r.extraInfoJSONString = "{oops";
  intake_->reportCustomizedException(r);
  drain();
  ASSERT_EQ(sink_->count(), 2u);
  EXPECT_EQ(sink_->calls()[0].record->usermap().at("level"), "3");
  EXPECT_TRUE(sink_->calls()[1].record->usermap().empty());
}

TEST_F(WFUserErrorIntakeTest, CustomAppId_JSONTextFinishesElsewhere) {
  WFUserErrorReport r = report(1000, "app-2", "boom", {"l1"});
  r.isInfoJSONString = true;
  r.extraInfoJSONString = "{\"k\":\"v\"}";
  r.attachmentPath = "/tmp/a";
  EXPECT_EQ(intake_->reportCustomizedException(r), Admission::CustomAppIdHandedOn);
  // This report is not finished on the test's queue, so drain would prove nothing; the sink itself
  // has to be waited for.
  ASSERT_TRUE(sink_->waitForCount(1));
  const RecordingRecordSink::Call call = sink_->calls()[0];
  EXPECT_EQ(call.record->type(), "1000");
  EXPECT_EQ(call.record->expname(), "app-2");
  EXPECT_EQ(call.record->usermap().at("k"), "v");
  EXPECT_EQ(call.attachmentPath, "/tmp/a");
  EXPECT_EQ(call.mergeFileName, std::nullopt);
  EXPECT_EQ(intake_->pendingCount(), 0);  // never queued here
}

// Three identical reports ask for termination, but only the first leaves a record. The second is
// merged into it and the third is refused, so the hook must have run once.
TEST_F(WFUserErrorIntakeTest, TerminateApp_OnlyAfterAReportHandedOn) {
  mergeOn();
  WFUserErrorReport r = report();
  r.terminateApp = true;
  intake_->reportCustomizedException(r);  // handed on
  drain();
  EXPECT_EQ(terminations_, 1);
  intake_->reportCustomizedException(r);  // merged
  // Admission of the second report has already ended on this thread, so turning the switch off
  // affects just the third.
  WFUserErrorSettings::shared().setReportEnable(false);
  intake_->reportCustomizedException(r);  // rejected
  drain();
  EXPECT_EQ(terminations_, 1);
  EXPECT_EQ(sink_->count(), 1u);
}

// Follows one error through the record, the table in memory and the info file, which must agree on
// digest, merge file name and count.
TEST_F(WFUserErrorIntakeTest, Merge_RepeatRaisesTheCountInsteadOfARecord) {
  mergeOn();
  // Names differ: the digest covers stack and reason only.
  intake_->reportCustomizedException(report(4, "first"));
  intake_->reportCustomizedException(report(4, "second"));
  intake_->reportCustomizedException(report(4, "third"));
  drain();

  ASSERT_EQ(sink_->count(), 1u);
  const RecordingRecordSink::Call call = sink_->calls()[0];
  // The two stack lines joined by a blank, followed directly by the reason with no separator.
  const std::string digest = WFUserErrorIntake::md5Hex(
      "Player.Update () (at Player.cs:12) Game.Tick () (at Game.cs:3)Object reference not set");
  const uint64_t stamp = intake_->mergeTable().stamp();
  EXPECT_EQ(call.mergeFileName, WFUserErrorMergeTable::mergeFileNameFor(stamp, digest));
  EXPECT_EQ(call.record->expuid().size(), 36u);

  const std::optional<WFUserErrorMergeTable::Entry> entry = intake_->mergeTable().entry(digest);
  ASSERT_TRUE(entry);
  // The report that produced the record counts as 1, and the two repeats raise it to 3.
  EXPECT_EQ(entry->ecount, 3);
  EXPECT_EQ(intake_->mergeTable().infoPath(), mergeDir_ + "/UserErrorMergeInfo_" + std::to_string(stamp));
  // Flush interval 0: every counted repeat is written.
  const WFValue file = infoFile();
  ASSERT_TRUE(file.is_object()) << file;
  EXPECT_EQ(file.size(), 1u);
  EXPECT_EQ(file[digest]["ecount"], 3);
  EXPECT_EQ(file[digest]["mergeFileName"], *call.mergeFileName);
  EXPECT_EQ(file[digest]["timestamp"], entry->timestamp);
  // A successful write clears the changed mark, so a later flush round has nothing to do.
  EXPECT_FALSE(intake_->mergeTable().changed());
  EXPECT_EQ(intake_->pendingCount(), 0);
}

TEST_F(WFUserErrorIntakeTest, Merge_DigestJoinsLinesWithBlanksAndAppendsTheReason) {
  mergeOn();
  // "a" and "b" joined give "a b", and the reason "c" makes "a bc". The next two reports reach the
  // same text by other splits, so the three share one entry with a count of 3.
  intake_->reportCustomizedException(report(4, "n", "c", {"a", "b"}));
  intake_->reportCustomizedException(report(4, "n", "c", {"a b"}));
  intake_->reportCustomizedException(report(4, "n", " bc", {"a"}));
  intake_->reportCustomizedException(report(4, "n", "c", {"ab"}));  // "abc": another digest
  drain();
  EXPECT_EQ(sink_->count(), 2u);
  EXPECT_EQ(intake_->mergeTable().entry(WFUserErrorIntake::md5Hex("a bc"))->ecount, 3);
}

TEST_F(WFUserErrorIntakeTest, Merge_NeverForTheseReports) {
  struct Case {
    const char* what;
    std::function<void(WFUserErrorReport&)> setup;
  };
  const Case cases[] = {
      {"no stack lines", [](WFUserErrorReport& r) { r.callStack = std::vector<std::string>{}; }},
      {"jank", [](WFUserErrorReport& r) { r.category = 140; }},
      {"stuck", [](WFUserErrorReport& r) { r.category = 14; }},
      {"category excluded by the strategy",
       [](WFUserErrorReport&) { WFGlobalVar::sharedManager().setNoMergingErrorTypes(std::set<int64_t>{4}); }},
      {"name excluded by the strategy",
       [](WFUserErrorReport& r) {
         // The exclusion matches inside the name: "MyFatalError" is excluded because it contains
         // "Fatal".
         WFGlobalVar::sharedManager().setNoMergingErrorNames(std::vector<std::string>{"", "Fatal"});
         r.name = "MyFatalError";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Has to follow SetUp, which resets the settings and would turn merging off again.
    mergeOn();
    WFUserErrorReport r = report();
    c.setup(r);
    intake_->reportCustomizedException(r);
    // Sending the same report twice is the real check: with merging in force the second would
    // raise a count and give no record.
    intake_->reportCustomizedException(r);
    drain();
    EXPECT_EQ(sink_->count(), 2u);
    for (const auto& call : sink_->calls()) EXPECT_EQ(call.mergeFileName, std::nullopt);
    EXPECT_EQ(intake_->mergeTable().size(), 0u);
    TearDown();
  }
  // Merging off: nothing is merged at all.
  SetUp();
  // No mergeOn since the last SetUp, so the two repeats stay separate records. The framework's own
  // TearDown cleans up after this part.
  intake_->reportCustomizedException(report());
  intake_->reportCustomizedException(report());
  drain();
  EXPECT_EQ(sink_->count(), 2u);
}

TEST_F(WFUserErrorIntakeTest, Merge_TableLimitDropsNewErrorsButCountsKnownOnes) {
  mergeOn();
  // Set after mergeOn, which resets the settings and would discard the size.
  WFUserErrorSettings::shared().setStackHashMapSize(2);
  for (const char* reason : {"r1", "r2", "r3", "r4", "r1"}) intake_->reportCustomizedException(report(4, "n", reason));
  drain();
  // The third distinct one still fits (the table held 2, not more); the
  // fourth is dropped; the repeat of the first is counted.
  EXPECT_EQ(sink_->count(), 3u);
  EXPECT_EQ(intake_->mergeTable().size(), 3u);
  const std::string stack = "Player.Update () (at Player.cs:12) Game.Tick () (at Game.cs:3)";
  EXPECT_EQ(intake_->mergeTable().entry(WFUserErrorIntake::md5Hex(stack + "r1"))->ecount, 2);
  EXPECT_FALSE(intake_->mergeTable().entry(WFUserErrorIntake::md5Hex(stack + "r4")));
  // A report dropped for lack of room still counts as finished and gives its waiting place back.
  EXPECT_EQ(intake_->pendingCount(), 0);
}

// With an interval of an hour, the count in memory is ahead of the file until a round finds the
// write due.
TEST_F(WFUserErrorIntakeTest, Merge_FlushIntervalDefersWritesToTheFlushRound) {
  mergeOn("3600");
  for (int i = 0; i < 3; ++i) intake_->reportCustomizedException(report());
  drain();
  // The three reports share one digest, so the table's first key is the only one.
  const std::string digest = intake_->mergeTable().toValue().begin().key();
  // The first repeat was written (nothing had been); the second waits.
  EXPECT_EQ(infoFile()[digest]["ecount"], 2);
  EXPECT_TRUE(intake_->mergeTable().changed());
  // The hour has not passed, so this round must queue no write; the file still shows 2 while the
  // table holds 3.
  intake_->cheakUserErrorMergeDicUpdateOnce();
  drain();
  EXPECT_EQ(infoFile()[digest]["ecount"], 2);

  // Once the interval is over, a flush round queues the write.
  mergeOn("0");
  intake_->cheakUserErrorMergeDicUpdateOnce();
  drain();
  EXPECT_EQ(infoFile()[digest]["ecount"], 3);
  EXPECT_FALSE(intake_->mergeTable().changed());
}

TEST_F(WFUserErrorIntakeTest, Merge_FailedWriteKeepsTheTableChanged) {
  mergeOn();
  intake_->reportCustomizedException(report());
  // The first report has to be finished before the folder is replaced, or the queue could be using
  // it at the same time.
  drain();
  // The folder becomes a file: the info file cannot be written.
  ASSERT_EQ(std::system(("rm -rf '" + mergeDir_ + "' && touch '" + mergeDir_ + "'").c_str()), 0);
  intake_->reportCustomizedException(report());
  drain();
  // The mark survives the failure, so a later round can try the write again. The last write time
  // of 0 also shows that the first report alone had written nothing.
  EXPECT_TRUE(intake_->mergeTable().changed());
  EXPECT_EQ(intake_->mergeTable().lastWrite(), 0u);
  EXPECT_EQ(sink_->count(), 1u);  // still merged
}

TEST_F(WFUserErrorIntakeTest, FlushThread_StartsWithAPeriodAndWritesTheTable) {
  takeSettings({{"IOS_KEY_MERGE_IMPROVE", "1"},
                {"IOS_KEY_UPLOAD_ERROR_HASH_FLUSH_INTERVAL", "3600"},
                {"IOS_KEY_UPLOAD_ERROR_MAP_FLUSH_INTERVAL", "1"}});
  // The flush thread is not running yet, because the intake has not been told about the settings.
  // The count of 2 in the file is therefore stable for the check below.
  for (int i = 0; i < 3; ++i) intake_->reportCustomizedException(report());
  drain();
  const std::string digest = intake_->mergeTable().toValue().begin().key();
  ASSERT_EQ(infoFile()[digest]["ecount"], 2);
  // The flush rounds honour the flush interval too: let it pass.
  takeSettings({{"IOS_KEY_MERGE_IMPROVE", "1"}, {"IOS_KEY_UPLOAD_ERROR_MAP_FLUSH_INTERVAL", "1"}});
  // This call starts the thread with its period of 1 s. TearDown stops it by destroying the
  // intake.
  intake_->userErrorSettingsTaken();
  // The write is queued by the flush thread at a moment the test cannot know, so the file is
  // polled; a single drain might run before the round.
  EXPECT_TRUE(platform::testing::waitUntil([&] { return infoFile()[digest]["ecount"] == 3; }));
}

}  // namespace
