/*
 * Checks the handler's category rules, record building and routing against the real process-wide
 * handler. The fixture plugs in its two hooks: a configuration source that reads testConfig() and
 * a sink that keeps each call. A record test sets the configuration, fills an exception, sends it
 * through reportOne and inspects what the sink received; the rule tests call the static functions
 * directly. Because the handler, its hooks and the disabled-category set outlive a test, SetUp and
 * TearDown both reset them. The image tests read the images of the running test program.
 */
#include "crash/WFCrashUserExceptionHandler.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFSDKConfig.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// The configuration source is a plain function pointer and cannot capture the fixture, so the
// configuration lives in a static both can reach.
std::shared_ptr<WFSDKConfig>& testConfig() {
  static auto* c = new std::shared_ptr<WFSDKConfig>;
  return *c;
}
std::shared_ptr<WFSDKConfig> currentTestConfig() { return testConfig(); }

// The crash module as the handler sees it: keeps what it is handed.
class RecordingSink : public WFUserExceptionRecordSink {
 public:
  struct Call {
    // True when the record came through reportUserException, false for the direct
    // reportCrashReport.
    bool userErrorPath;
    std::shared_ptr<WFPBExceptionUpload> record;
    std::optional<std::string> mergeFileName;
    std::optional<std::string> attachmentPath;
  };
  void reportCrashReport(const std::shared_ptr<WFPBExceptionUpload>& record) override {
    calls.push_back({false, record, std::nullopt, std::nullopt});
  }
  void reportUserException(const std::shared_ptr<WFPBExceptionUpload>& record,
                           const std::optional<std::string>& mergeFileName,
                           const std::optional<std::string>& attachmentPath) override {
    calls.push_back({true, record, mergeFileName, attachmentPath});
  }
  std::vector<Call> calls;
};

class WFCrashUserExceptionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh object, so a switch set by one test does not reach the next.
    testConfig() = std::make_shared<WFSDKConfig>();
    // Makes 21 to 30 the custom categories and 111 to 120 the custom types; the expected values
    // below build on this.
    testConfig()->setMaxCustomErrorTypes(10);
    WFCrashUserExceptionHandler::setConfigSource(&currentTestConfig);
    sink_ = std::make_shared<RecordingSink>();
    WFCrashUserExceptionHandler::setRecordSink(sink_);
    WFGlobalVar::sharedManager().setUserErrorReportCategoryDisableSet(std::nullopt);
    // The list is built once per process, so without this an image test would see the list of an
    // earlier one.
    handler().resetImageListForTesting();
  }
  void TearDown() override {
    WFCrashUserExceptionHandler::setRecordSink(nullptr);
    WFCrashUserExceptionHandler::setConfigSource(nullptr);
    WFGlobalVar::sharedManager().setUserErrorReportCategoryDisableSet(std::nullopt);
    handler().resetImageListForTesting();
    testConfig().reset();
  }

  static WFCrashUserExceptionHandler& handler() { return WFCrashUserExceptionHandler::sharedHandler(); }

  // Reports one exception and returns the only call the sink saw.
  RecordingSink::Call reportOne(const std::shared_ptr<WFCrashUserException>& e,
                                const std::optional<std::string>& merge = std::nullopt,
                                const std::optional<std::string>& attachment = std::nullopt) {
    // Lets a test report several times, in a loop for instance, and still check one delivery each
    // time.
    sink_->calls.clear();
    handler().reportUserException(e, merge, attachment);
    // EXPECT because ASSERT needs a function returning void. With no delivery the caller gets a
    // Call whose record is null.
    EXPECT_EQ(sink_->calls.size(), 1u);
    return sink_->calls.empty() ? RecordingSink::Call{} : sink_->calls.front();
  }

  platform::testing::TempDataDir dir_;
  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(WFCrashUserExceptionHandlerTest, ReportType_ByCategory) {
  struct Case {
    uint64_t category;
    int32_t maxCustom;
    const char* type;
  };
  // 30 is the last custom category of ten and 31 the first outside. With 2000 types 108 gives 108
  // - 21 + 111 = 198, and 109 would give 199 if the custom range were tried first.
  const Case cases[] = {
      {UINT64_MAX, 10, "100"}, {3, 10, "102"},   {4, 10, "104"},     {5, 10, "107"},
      {6, 10, "106"},          {10, 10, "10"},   {14, 10, "143"},    {109, 10, "109"},
      {140, 10, "140"},        {1000, 10, "1000"}, {21, 10, "111"},  {30, 10, "120"},
      {31, 10, "102"},         {21, 0, "102"},   {0, 10, "102"},     {7, 10, "102"},
      // The fixed categories stay themselves inside a wide custom range.
      {109, 2000, "109"},      {140, 2000, "140"}, {1000, 2000, "1000"}, {108, 2000, "198"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.category) + " with " + std::to_string(c.maxCustom) + " custom types");
    testConfig()->setMaxCustomErrorTypes(c.maxCustom);
    EXPECT_EQ(WFCrashUserExceptionHandler::reportTypeForCategory(c.category), c.type);
    // The record carries the same type.
    EXPECT_EQ(reportOne(WFCrashUserException::exceptionWithCategory(c.category, "n")).record->type(), c.type);
  }
}

TEST_F(WFCrashUserExceptionHandlerTest, ReportType_WithoutConfigurationNothingIsCustom) {
  WFCrashUserExceptionHandler::setConfigSource(nullptr);
  EXPECT_EQ(WFCrashUserExceptionHandler::reportTypeForCategory(21), "102");
  EXPECT_FALSE(WFCrashUserExceptionHandler::isCustomErrorCategory(21));
  EXPECT_FALSE(WFCrashUserException::isSupportedCategory(21));
}

TEST_F(WFCrashUserExceptionHandlerTest, CustomTypeRules_WithTenCustomTypes) {
  using H = WFCrashUserExceptionHandler;
  EXPECT_TRUE(H::isCustomErrorType(111));
  EXPECT_TRUE(H::isCustomErrorType(120));
  EXPECT_FALSE(H::isCustomErrorType(110));
  EXPECT_FALSE(H::isCustomErrorType(121));
  EXPECT_EQ(H::customErrorNum2Category(1), 21u);
  EXPECT_EQ(H::customErrorNum2Category(10), 30u);
  EXPECT_EQ(H::customErrorNum2Category(11), 0u);
  EXPECT_EQ(H::getCustomErrorType(25), "115");
  EXPECT_EQ(H::getCustomErrorType(20), "102");
  // As unsigned, -1 is the largest value and lies outside the range.
  EXPECT_EQ(H::getCustomErrorType(-1), "102");
}

TEST_F(WFCrashUserExceptionHandlerTest, ExceptionCategory_FromEngineLanguageName) {
  // Digits count only at the end and after a "custom" anywhere before them: "my-custom-err10"
  // gives 10 + 20 = 30, "custom7x" gives 0. "custom_15" would be 35, past the limit of 30; the
  // long number saturates at 2147483647 and is out of range too. " lua" fails because spaces are
  // not trimmed.
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {"Unity", 4},       {"u3d", 4},         {"C#", 4},           {"CSharp", 4},     {"JS", 5},
      {"javascript", 5},  {"Lua", 6},         {"custom_7", 27},    {"CUSTOM3", 23},   {"my-custom-err10", 30},
      {"custom", 0},      {"custom_15", 0},   {"custom7x", 0},     {"cocoa", 0},      {"7custom", 0},
      {"", 0},            {std::nullopt, 0},  {"custom_99999999999999999999", 0}, {" lua", 0},
  };
  for (const auto& [name, category] : cases) {
    SCOPED_TRACE(name.value_or("(nil)"));
    EXPECT_EQ(WFCrashUserExceptionHandler::getExceptionCategory(name), category);
  }
}

TEST_F(WFCrashUserExceptionHandlerTest, SupportedCategories_WithTenCustomTypes) {
  // 109 and 1000 have report types of their own but are not accepted from the public calls; 31 is
  // one past the custom range.
  for (uint64_t c : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{109}, uint64_t{1000}, uint64_t{31}}) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(WFCrashUserException::isSupportedCategory(c));
  }
  for (uint64_t c : {UINT64_MAX, uint64_t{3}, uint64_t{4}, uint64_t{5}, uint64_t{6}, uint64_t{10}, uint64_t{14},
                     uint64_t{140}, uint64_t{21}, uint64_t{30}}) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(WFCrashUserException::isSupportedCategory(c));
  }
}

TEST_F(WFCrashUserExceptionHandlerTest, Record_CarriesTheExceptionsFields) {
  auto e = WFCrashUserException::exceptionWithCategory(6, "LuaError");
  e->setReason(std::string("attempt to index a nil value"));
  e->setUserCallStack(std::vector<std::string>{"main.lua:12 in update", "main.lua:3 in tick"});
  // The entry with the empty key is not carried, so two of the three remain.
  e->setExtraInfo(WFValue{{"scene", "boss"}, {"hp", 12}, {"", "dropped"}});
  e->setAllStacks(std::map<std::string, std::string>{{"0 main(4711)", "a\nb"}});
  // The fraction .9 shows that the time is cut, not rounded.
  e->setOccurTime(1700000000123.9);

  const RecordingSink::Call call = reportOne(e, std::string("UserErrorMergeStackMessage_1_ab"), std::string("/a"));
  const WFPBExceptionUpload& r = *call.record;
  EXPECT_EQ(r.type(), "106");
  EXPECT_EQ(r.crashtime(), 1700000000123);
  EXPECT_EQ(r.expname(), "LuaError");
  EXPECT_EQ(r.expmessage(), "attempt to index a nil value");
  EXPECT_EQ(r.callstack(), "main.lua:12 in update\nmain.lua:3 in tick");
  EXPECT_EQ(r.expuid().size(), 36u);  // made by the handler
  EXPECT_EQ(r.expaddr(), "");
  EXPECT_EQ(r.allstacks().at("0 main(4711)"), "a\nb");
  EXPECT_EQ(r.usermap().size(), 2u);
  EXPECT_EQ(r.usermap().at("hp"), "12");
  // No image switch is on, the category is not 14 and SetUp cleared the list.
  EXPECT_EQ(r.libinfos_size(), 0);
  EXPECT_TRUE(r.valuemap().empty());
  // This thread's name.
  char name[64] = {0};
  // The handler runs on this same thread, so both calls must read the same name.
  pthread_getname_np(pthread_self(), name, sizeof name);
  EXPECT_EQ(r.crashthread(), name);
  // The new user-error path gets both files.
  EXPECT_TRUE(call.userErrorPath);
  EXPECT_EQ(call.mergeFileName, "UserErrorMergeStackMessage_1_ab");
  EXPECT_EQ(call.attachmentPath, "/a");
}

TEST_F(WFCrashUserExceptionHandlerTest, Record_ExpuidEmptyTextStaysEmpty) {
  auto e = WFCrashUserException::exceptionWithCategory(4, "n");
  // An empty text is still a value, so the handler must not replace it with a generated id.
  e->setExpuid(std::string());
  EXPECT_EQ(reportOne(e).record->expuid(), "");
  e->setExpuid(std::string("GIVEN"));
  EXPECT_EQ(reportOne(e).record->expuid(), "GIVEN");
}

TEST_F(WFCrashUserExceptionHandlerTest, Record_OptionsAndThreadState) {
  auto e = WFCrashUserException::exceptionWithCategory(4, "n");
  e->setUseReportOption(true);
  e->setReportOption(5);
  e->setThreadState(std::string("rax 0x1"));  // not a stuck report: not carried
  {
    const WFPBExceptionUpload r = *reportOne(e).record;
    EXPECT_EQ(r.valuemap().size(), 2u);
    EXPECT_EQ(r.valuemap().at("useOption"), "1");
    EXPECT_EQ(r.valuemap().at("option"), "5");
  }

  e->setCategory(14);
  const WFPBExceptionUpload r = *reportOne(e).record;
  EXPECT_EQ(r.valuemap().size(), 3u);
  EXPECT_EQ(r.valuemap().at("A35"), "rax 0x1");
  EXPECT_EQ(r.valuemap().at("option"), "5");

  e->setUseReportOption(false);
  EXPECT_EQ(reportOne(e).record->valuemap().size(), 1u);
}

TEST_F(WFCrashUserExceptionHandlerTest, Route_LogRecordsAndOldPathSendAtOnce) {
  struct Case {
    uint64_t category;
    bool newStrategy;
    bool userErrorPath;
  };
  // Only the first row goes the storing way: category 10 is a log record and stays direct even
  // with the new strategy.
  const Case cases[] = {{4, true, true}, {10, true, false}, {4, false, false}, {10, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.category) + (c.newStrategy ? " new path" : " old path"));
    testConfig()->setUserErrorReportNewStrategy(c.newStrategy);
    const RecordingSink::Call call =
        reportOne(WFCrashUserException::exceptionWithCategory(c.category, "n"), std::string("m"), std::string("a"));
    EXPECT_EQ(call.userErrorPath, c.userErrorPath);
    // Both files were passed in, so nullopt shows that the direct path leaves them out.
    if (!c.userErrorPath) {
      EXPECT_EQ(call.mergeFileName, std::nullopt);
      EXPECT_EQ(call.attachmentPath, std::nullopt);
    }
  }
}

TEST_F(WFCrashUserExceptionHandlerTest, DisabledCategory_ProducesNoRecord) {
  WFGlobalVar::sharedManager().setUserErrorReportCategoryDisableSet(std::set<int64_t>{4, 21});
  sink_->calls.clear();
  handler().reportUserException(WFCrashUserException::exceptionWithCategory(4, "n"), std::nullopt, std::nullopt);
  handler().reportUserException(WFCrashUserException::exceptionWithCategory(21, "n"), std::nullopt, std::nullopt);
  handler().reportUserException(nullptr, std::nullopt, std::nullopt);
  EXPECT_TRUE(sink_->calls.empty());
  // A category outside the set still arrives, so the empty list above does not come from a
  // disconnected sink.
  handler().reportUserException(WFCrashUserException::exceptionWithCategory(5, "n"), std::nullopt, std::nullopt);
  EXPECT_EQ(sink_->calls.size(), 1u);
}

TEST_F(WFCrashUserExceptionHandlerTest, NoSink_RecordIsDroppedQuietly) {
  // The fixture still holds the old sink, so its empty list shows that the handler let go of it.
  WFCrashUserExceptionHandler::setRecordSink(nullptr);
  handler().reportUserException(WFCrashUserException::exceptionWithCategory(4, "n"), std::nullopt, std::nullopt);
  EXPECT_TRUE(sink_->calls.empty());
}

TEST_F(WFCrashUserExceptionHandlerTest, Images_AllImagesWhenAskedOrStuck) {
  struct Case {
    const char* what;
    uint64_t category;
    bool libsOnError;
    bool expectImages;
  };
  const Case cases[] = {
      {"no switch", 4, false, false},
      {"stuck report", 14, false, true},
      {"reportLibsOnError", 4, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs its own build; otherwise the third row would only get the list made for the
    // stuck report.
    handler().resetImageListForTesting();
    testConfig()->setReportLibsOnError(c.libsOnError);
    const WFPBExceptionUpload r = *reportOne(WFCrashUserException::exceptionWithCategory(c.category, "n")).record;
    if (!c.expectImages) {
      EXPECT_EQ(r.libinfos_size(), 0);
      continue;
    }
    // Stops the test before libinfos(0) is read from an empty list. More than one is expected,
    // since the program and its libraries are all listed.
    ASSERT_GT(r.libinfos_size(), 1);
    const WFPBAppInfo& first = r.libinfos(0);
    EXPECT_FALSE(first.name().empty());
    EXPECT_EQ(first.baseaddr().size(), 18u);
    EXPECT_EQ(first.valuemap().at("A39").size(), 18u);
    EXPECT_EQ(first.valuemap().at("system"), "0");  // the test program
    bool sawSystem = false;
    for (const WFPBAppInfo& info : r.libinfos()) sawSystem |= info.valuemap().at("system") == "1";
    EXPECT_TRUE(sawSystem);  // the C library
  }
}

TEST_F(WFCrashUserExceptionHandlerTest, Images_FirstTriggerDecidesTheSelection) {
  // Only the "UnityFramework" images, of which this process has none: the
  // list is built (the loader was read) and stays empty, even after the
  // all-images switch comes on.
  testConfig()->setReportUnityFrameworkOnError(true);
  EXPECT_EQ(reportOne(WFCrashUserException::exceptionWithCategory(4, "n")).record->libinfos_size(), 0);
  // A built but empty list differs from nullopt; ASSERT stops before the next line reads a missing
  // value.
  ASSERT_TRUE(handler().onceBuiltImageList());
  EXPECT_TRUE(handler().onceBuiltImageList()->empty());
  // The second build returns at once because an attempt was already made, so the full list never
  // appears.
  testConfig()->setReportLibsOnError(true);
  EXPECT_EQ(reportOne(WFCrashUserException::exceptionWithCategory(4, "n")).record->libinfos_size(), 0);
}

TEST_F(WFCrashUserExceptionHandlerTest, Images_OwnListWinsAndBuiltListFillsTheRest) {
  testConfig()->setReportLibsOnError(true);
  auto own = WFCrashUserException::exceptionWithCategory(4, "n");
  WFPBAppInfo info;
  info.set_name("game.so");
  own->setLibInfosArray(std::vector<WFPBAppInfo>{info});
  const WFPBExceptionUpload r = *reportOne(own).record;
  ASSERT_EQ(r.libinfos_size(), 1);
  EXPECT_EQ(r.libinfos(0).name(), "game.so");

  // Switched off again, a record without images still takes the built list.
  testConfig()->setReportLibsOnError(false);
  // No build is asked for here; the images come from the list left by the first report.
  EXPECT_GT(reportOne(WFCrashUserException::exceptionWithCategory(4, "n")).record->libinfos_size(), 1);
}

}  // namespace
