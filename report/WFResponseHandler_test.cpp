/*
 * Checks how WFResponseHandler judges an HTTP answer, takes a decoded answer or strategy into the
 * configuration and the store, and prints both without secrets. The fixture empties the
 * process-wide store before each of its tests, installs a fresh configuration and records the
 * strategy notifications, so that a test can compare what was returned, stored and announced.
 * Strategies reach the handler through strategyAnswer, which packs them the way the server does.
 * The tables run inside one fixture, so a loop that touches the store puts its starting values
 * back at the top of each pass.
 */
#include "report/WFResponseHandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/notification_center.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/program_data_dir.h"
#include "report/WFAnswerBounds.h"
#include "tests/support/collection_server.h"

namespace {

// The store is process-wide and fixes its folder at first use, so one data
// folder serves this program (ctest runs each test in a process of its own).
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

// A contentLength of -1 stands for an answer that announced no length.
WFURLResponse httpResponse(int64_t status, int64_t contentLength,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  WFURLResponse r;
  r.url = "http://127.0.0.1/crash";
  r.statusCode = status;
  r.expectedContentLength = contentLength;
  r.headerFields = std::move(headers);
  return r;
}

// The order of the checks matters here: an nstat header of 7 without body bytes is accepted before
// the status is looked at, so it passes even with status 500, and the header name matches in
// either case. With a body the header no longer decides and the ordinary checks apply.
TEST(WFResponseHandlerJudge, HTTPAnswers) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::optional<WFURLResponse> response;
    WFHTTPAnswerVerdict expected;
  };
  // Each refused row breaks one condition. The 3-byte body matches its announced length of 3, so
  // it is refused for being shorter than 4 bytes, while the row announcing 40 has enough bytes but
  // not the announced number.
  const Case cases[] = {
      {"nstat 7, empty body", std::string(), httpResponse(200, 0, {{"nstat", "7"}}), WFHTTPAnswerVerdict::QuickAccept},
      {"nstat 7, no body, any status", std::nullopt, httpResponse(500, -1, {{"NSTAT", "7"}}),
       WFHTTPAnswerVerdict::QuickAccept},
      {"nstat 7 with a body is read", std::string("abcd"), httpResponse(200, 4, {{"nstat", "7"}}),
       WFHTTPAnswerVerdict::Parse},
      {"nstat other than 7", std::string(), httpResponse(200, 0, {{"nstat", "8"}}), WFHTTPAnswerVerdict::Invalid},
      {"4 whole bytes", std::string("abcd"), httpResponse(200, 4), WFHTTPAnswerVerdict::Parse},
      {"3 bytes", std::string("abc"), httpResponse(200, 3), WFHTTPAnswerVerdict::Invalid},
      {"status 500", std::string("abcd"), httpResponse(500, 4), WFHTTPAnswerVerdict::Invalid},
      {"fewer bytes than announced", std::string("abcd"), httpResponse(200, 40), WFHTTPAnswerVerdict::Invalid},
      {"no Content-Length", std::string("abcd"), httpResponse(200, -1), WFHTTPAnswerVerdict::Invalid},
      {"no response", std::string("abcd"), std::nullopt, WFHTTPAnswerVerdict::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFResponseHandler::judgeHTTPAnswer(c.body, c.response), c.expected);
  }
}

class WFResponseHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store outlives each fixture, so both its cache and its storage are emptied; otherwise
    // values of an earlier test in the same process could satisfy this one.
    store().clearKeyValueCache();
    store().clearKeyValueStorage();
    config_ = std::make_shared<WFSDKConfig>();
    settings_->setConfig(config_);
    // The callback captures this, so the token has to be kept and given back in TearDown. A
    // notification posted after the fixture is gone would otherwise write into destroyed vectors.
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        WFUpdateStrategyNotification, nullptr, [this](const platform::Notification& n) {
          const auto* message = static_cast<const google::protobuf::Message*>(n.object);
          const auto* strategy = dynamic_cast<const WFPBMvtStrategy*>(message);
          // A failed ASSERT leaves only this callback, not the test. The notification is then
          // missing from both vectors.
          ASSERT_NE(strategy, nullptr);
          // The message is copied, so tests can look at it after the call that posted it has
          // returned.
          announced_.push_back(*strategy);
          announcedInfo_.push_back(n.userInfo);
        });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(token_);
  }

  static WFStorager& store() { return WFStorager::sharedInstance(); }
  // A key that was never stored gives a null value, which tests can check with is_null().
  static WFValue stored(const char* key) { return store().fetchValueForKey(key).value(); }
  // A stored text as a failure message can show it: the first bytes and the size.
  static std::string storedBrief(const char* key) {
    // Keeps the 1 MiB texts of the bound tests out of the failure output: such a value shows as
    // its first 64 bytes followed by "... (1048576 bytes)", while a text of up to 64 bytes is
    // shown whole.
    const std::string text = store().fetchStringForKey(key);
    return text.size() <= 64 ? text : text.substr(0, 64) + "... (" + std::to_string(text.size()) + " bytes)";
  }

  // A command-510 answer as the server packs it: gzip, then DES.
  static WFPBResponsePkg strategyAnswer(const WFPBMvtStrategy& strategy) {
    WFPBResponsePkg answer;
    answer.set_cmd(510);
    // If either packing step fails, the buffer stays unset. The handler reads an empty buffer as a
    // strategy with everything off, so a test would then fail on the values it compares, not here.
    std::optional<std::string> packed = wftest::serverGzip(strategy.SerializeAsString());
    std::optional<std::string> sealed =
        packed ? wftest::serverEncipherDES(*packed, wftest::defaultStrategyKey()) : std::nullopt;
    if (sealed) answer.set_sbuffer(*sealed);
    return answer;
  }

  wf_testing::ScopedReportSettings settings_;
  std::shared_ptr<WFSDKConfig> config_;
  uint64_t token_ = 0;
  std::vector<WFPBMvtStrategy> announced_;
  // Filled together with announced_, but the tests that clear announced_ leave this one alone.
  // After such a clear the indexes no longer match and the newest entry is at back().
  std::vector<WFValue> announcedInfo_;
};

TEST_F(WFResponseHandlerTest, Answer_CredentialsAndBothServerTimesAreTakenIn) {
  // This reading and the one after the call bracket the moment at which the handler reads the
  // clock, which the test can't know exactly.
  const int64_t before = WFUtility::currentTs();
  const int64_t serverMs = before + 50000;  // the server's clock is 50 s ahead
  WFPBResponsePkg answer;
  answer.set_servertime(serverMs);
  answer.set_gatewayip("10.0.0.7");
  answer.set_status("ok");
  auto& map = *answer.mutable_valuemap();
  // The value map carries the time in seconds, the field above in milliseconds. The division drops
  // up to 999 ms.
  map["serverTime"] = std::to_string(serverMs / 1000);
  map["tmpSecretId"] = "id-1";
  map["tmpSecretKey"] = "key-1";
  map["bucket"] = "b";

  WFResponseHandler::takeInAnswer(answer);
  const int64_t after = WFUtility::currentTs();

  ASSERT_NE(config_->zmoConfig(), nullptr);
  // The whole value map is kept as credentials, with its serverTime entry included.
  EXPECT_EQ(*config_->zmoConfig(), (std::map<std::string, std::string>(map.begin(), map.end())));
  // This delta is in seconds, so 50000 ms show as 50. The tolerance covers the part of a second
  // lost in the value map and the time the call itself takes.
  EXPECT_NEAR(config_->delta(), 50.0, 2.0);
  EXPECT_EQ(config_->serverTime(), serverMs);
  EXPECT_GE(config_->localTime(), before);
  EXPECT_LE(config_->localTime(), after);
  const WFValue delta = stored(WFPersistentTimeDelta);
  ASSERT_TRUE(delta.is_number_integer());
  // The stored delta is in milliseconds: server time minus local time. Since the local reading
  // lies between before and after, the result lies between serverMs - after and serverMs - before,
  // the latter being exactly 50000.
  EXPECT_GE(delta.get<int64_t>(), serverMs - after);
  EXPECT_LE(delta.get<int64_t>(), serverMs - before);
  EXPECT_EQ(stored(WFPersistentGatewayIP), "10.0.0.7");
  EXPECT_EQ(stored(WFPersistentResponseMessage), "ok");
}

// A value-map time of 0 or below counts as no time at all. The rows that send one also show that a
// map holding nothing but serverTime doesn't replace the credentials.
TEST_F(WFResponseHandlerTest, Answer_WithoutServerTimeChangesNoClockValue) {
  struct Case {
    const char* name;
    std::optional<std::string> mapServerTime;
  };
  const Case cases[] = {{"no value-map time", std::nullopt}, {"value-map time 0", "0"}, {"negative", "-5"}};
  auto credentials = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"tmpSecretId", "earlier"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting values all differ, so a value written to the wrong place shows up as well as
    // one that was overwritten.
    config_->setDelta(1.5);
    config_->setServerTime(42);
    config_->setLocalTime(43);
    config_->setZmoConfig(credentials);
    store().saveValue(WFStoreObject(int64_t{777}), WFPersistentTimeDelta, true, nullptr);

    WFPBResponsePkg answer;  // server time field 0, no credentials
    answer.set_status("no time");
    if (c.mapServerTime) (*answer.mutable_valuemap())["serverTime"] = *c.mapServerTime;
    WFResponseHandler::takeInAnswer(answer);

    EXPECT_EQ(config_->delta(), 1.5);
    EXPECT_EQ(config_->serverTime(), 42);
    EXPECT_EQ(config_->localTime(), 43);
    // Compares the shared pointers, not the maps: the configuration must still hold the same
    // object, and a new map with equal content would fail.
    EXPECT_EQ(config_->zmoConfig(), credentials);
    EXPECT_EQ(stored(WFPersistentTimeDelta), 777);
    // Shows that the answer was really processed. Without this check a handler that ignored the
    // answer altogether would pass.
    EXPECT_EQ(stored(WFPersistentResponseMessage), "no time");
  }
}

TEST_F(WFResponseHandlerTest, Answer_WithoutConfigurationStillStoresTheStoreValues) {
  // Clock and credential values have no configuration to go to here. The gateway address and the
  // time delta in the store must not depend on one.
  settings_->setConfig(nullptr);
  WFPBResponsePkg answer;
  answer.set_servertime(WFUtility::currentTs());
  answer.set_gatewayip("10.0.0.8");
  (*answer.mutable_valuemap())["tmpSecretId"] = "id";
  WFResponseHandler::takeInAnswer(answer);
  EXPECT_EQ(stored(WFPersistentGatewayIP), "10.0.0.8");
  EXPECT_TRUE(stored(WFPersistentTimeDelta).is_number_integer());
}

// A server that sends values far beyond anything real (1 MiB) changes none
// of the stored ones: each refused value costs one error line and the
// previous value stays, while the rest of the answer is taken in.
TEST_F(WFResponseHandlerTest, Answer_ValueOverItsBoundKeepsThePreviousOne) {
  const std::string huge(1u << 20, 'x');
  // Names the one value that must survive from the earlier answer. The others must change to those
  // of the new answer, which shows that a refusal stays confined to its own value.
  enum Kept { kGateway, kStatus, kCredentials };
  struct Case {
    const char* name;
    // A plain function pointer, which only a lambda without captures converts to. That is why the
    // huge text is passed in as an argument.
    void (*spoil)(WFPBResponsePkg&, const std::string&);
    // The start of the expected log line. For the texts it ends before the size, so the check
    // doesn't depend on how the size is written.
    const char* logged;
    Kept kept;
  };
  const Case cases[] = {
      {"gatewayIp", [](WFPBResponsePkg& a, const std::string& h) { a.set_gatewayip(h); }, "answer gatewayIp of",
       kGateway},
      {"status", [](WFPBResponsePkg& a, const std::string& h) { a.set_status(h); }, "answer status of", kStatus},
      {"session token", [](WFPBResponsePkg& a, const std::string& h) { (*a.mutable_valuemap())["sessionToken"] = h; },
       "answer credential \"sessionToken\" of", kCredentials},
      {"bucket", [](WFPBResponsePkg& a, const std::string& h) { (*a.mutable_valuemap())["bucket"] = h; },
       "answer credential \"bucket\" of", kCredentials},
      {"credential key", [](WFPBResponsePkg& a, const std::string& h) { (*a.mutable_valuemap())[h] = "v"; },
       "answer credential key of", kCredentials},
      {"credential entries",
       [](WFPBResponsePkg& a, const std::string&) {
         // The keys k0 to k99 join the tmpSecretId already in the map, which makes the 101 entries
         // named in the expected log line. Each entry is short, so only their number can be
         // refused.
         for (int i = 0; i < 100; ++i) (*a.mutable_valuemap())["k" + std::to_string(i)] = "v";
       },
       "answer credential map of 101 entries", kCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken in anew for each row, because the row before has left its own values in the store and
    // the configuration.
    WFPBResponsePkg earlier;
    earlier.set_gatewayip("10.0.0.1");
    earlier.set_status("earlier");
    (*earlier.mutable_valuemap())["tmpSecretId"] = "id-0";
    WFResponseHandler::takeInAnswer(earlier);
    const auto credentials = config_->zmoConfig();
    ASSERT_NE(credentials, nullptr);

    const int64_t serverMs = WFUtility::currentTs() + 50000;
    WFPBResponsePkg answer;
    answer.set_servertime(serverMs);
    answer.set_gatewayip("10.0.0.2");
    answer.set_status("now");
    (*answer.mutable_valuemap())["tmpSecretId"] = "id-1";
    c.spoil(answer, huge);
    platform::testing::LogCapture log;
    WFResponseHandler::takeInAnswer(answer);

    EXPECT_EQ(log.count(c.logged), 1);
    // Exactly one line: the spoilt value is the only one refused, and it is reported once.
    EXPECT_EQ(log.count("is over its bound"), 1);
    EXPECT_EQ(config_->serverTime(), serverMs);
    EXPECT_EQ(storedBrief(WFPersistentGatewayIP), c.kept == kGateway ? "10.0.0.1" : "10.0.0.2");
    EXPECT_EQ(storedBrief(WFPersistentResponseMessage), c.kept == kStatus ? "earlier" : "now");
    if (c.kept == kCredentials) {
      // A refused credential map leaves the earlier object in place, so the pointers are compared.
      // EXPECT_TRUE with the entry count keeps a map that may hold 1 MiB out of the failure text.
      EXPECT_TRUE(config_->zmoConfig() == credentials) << config_->zmoConfig()->size() << " entries";
    } else {
      ASSERT_NE(config_->zmoConfig(), nullptr);
      auto id = config_->zmoConfig()->find("tmpSecretId");
      EXPECT_TRUE(id != config_->zmoConfig()->end() && id->second == "id-1");
    }
  }
}

// Values as long as a real server could send are taken in whole.
TEST_F(WFResponseHandlerTest, Answer_ValuesAtTheirBoundAreTakenIn) {
  // The lengths equal the bounds exactly, so a bound is the longest length still accepted. A
  // comparison with >= instead of > in the handler would fail here.
  WFPBResponsePkg answer;
  answer.set_gatewayip(std::string(WFAnswerBounds::kGatewayIp, 'g'));
  answer.set_status(std::string(WFAnswerBounds::kStatus, 's'));
  auto& map = *answer.mutable_valuemap();
  map["tmpSecretId"] = std::string(WFAnswerBounds::kCredentialValue, 'i');
  map["sessionToken"] = std::string(WFAnswerBounds::kSessionToken, 't');
  platform::testing::LogCapture log;
  WFResponseHandler::takeInAnswer(answer);
  EXPECT_EQ(log.count("is over its bound"), 0);
  EXPECT_EQ(stored(WFPersistentGatewayIP), answer.gatewayip());
  EXPECT_EQ(stored(WFPersistentResponseMessage), answer.status());
  ASSERT_NE(config_->zmoConfig(), nullptr);
  EXPECT_TRUE(config_->zmoConfig()->at("sessionToken") == map["sessionToken"]);
}

// A strategy with any text over its bound is refused whole: not stored, not
// announced, and the session flag stays as the session report set it.
TEST_F(WFResponseHandlerTest, Strategy_OverItsBoundKeepsThePreviousOne) {
  const std::string huge(1u << 20, 'x');
  struct Case {
    const char* name;
    void (*spoil)(WFPBMvtStrategy&, const std::string&);
  };
  // The URL rows keep the scheme that belongs to their field, so that the length is what gets them
  // refused. A wrong scheme alone only skips that URL and doesn't refuse the strategy.
  const Case cases[] = {
      {"URL", [](WFPBMvtStrategy& s, const std::string& h) { s.set_url("http://" + h); }},
      {"HTTPSURL", [](WFPBMvtStrategy& s, const std::string& h) { s.set_httpsurl("https://" + h); }},
      {"expURL", [](WFPBMvtStrategy& s, const std::string& h) { s.set_expurl("http://" + h); }},
      {"HTTPSExpURL", [](WFPBMvtStrategy& s, const std::string& h) { s.set_httpsexpurl("https://" + h); }},
      {"encKey", [](WFPBMvtStrategy& s, const std::string& h) { s.mutable_security()->set_enckey(h); }},
      {"value", [](WFPBMvtStrategy& s, const std::string& h) { (*s.mutable_valuemap())["B1"] = h; }},
      {"key", [](WFPBMvtStrategy& s, const std::string& h) { (*s.mutable_valuemap())[h] = "1"; }},
      {"many values, each short",
       [](WFPBMvtStrategy& s, const std::string& h) {
         // 64 values of 1024 bytes make 65536 bytes together. None is long by itself, so the
         // refusal has to come from a limit on the strategy as a whole.
         for (int i = 0; i < 64; ++i) (*s.mutable_valuemap())["K" + std::to_string(i)] = h.substr(0, 1024);
       }},
      {"unknown field",
       [](WFPBMvtStrategy& s, const std::string& h) {
         // Protobuf keeps fields it doesn't know when it parses and serializes a message. This
         // text therefore travels through the packed answer and would be stored with the strategy,
         // although no accessor shows it.
         s.GetReflection()->MutableUnknownFields(&s)->AddLengthDelimited(99, h);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WFPBMvtStrategy earlier;
    earlier.set_enable(true);
    earlier.set_strategylastupdatetime(555);
    earlier.set_url("http://kept.example/pb");
    ASSERT_TRUE(WFResponseHandler::takeInStrategy(strategyAnswer(earlier)));
    // Taking in the earlier strategy has just set this flag to true. It is put back to false so
    // that a refused strategy that still touched it would be noticed.
    store().saveValue(WFStoreObject(false), WFPropertyLatestStrategyGetSuccessfully, true, nullptr);
    announced_.clear();

    WFPBMvtStrategy strategy;
    strategy.set_enable(true);
    strategy.set_strategylastupdatetime(777);
    c.spoil(strategy, huge);
    platform::testing::LogCapture log;
    EXPECT_FALSE(WFResponseHandler::takeInStrategy(strategyAnswer(strategy)));

    EXPECT_EQ(log.count("is over its bound"), 1);
    EXPECT_TRUE(announced_.empty());
    auto kept = store().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>();
    ASSERT_NE(kept, nullptr);
    // The refused strategy carries 777, so 555 shows that the earlier message is still the stored
    // one.
    EXPECT_EQ(kept->strategylastupdatetime(), 555);
    EXPECT_EQ(stored(WFPersistentStrategyUpdateTime), 555);
    EXPECT_EQ(storedBrief(WFPersistentHTTPURL), "http://kept.example/pb");
    EXPECT_EQ(stored(WFPropertyLatestStrategyGetSuccessfully), false);
  }
}

// The strategy arrives enabled, but its value map holds the disable entry, and the result is off.
// The returned, the announced and the stored copy must all carry that result, so that no reader
// has to work it out from the map again.
TEST_F(WFResponseHandlerTest, Strategy_StoredAndAnnouncedWithItsEffectiveSwitch) {
  WFPBMvtStrategy strategy;
  strategy.set_enable(true);
  (*strategy.mutable_valuemap())["KEY_WRENFALL_DISABLE"] = "true";
  strategy.set_strategylastupdatetime(1700000000123);
  strategy.set_url("https://not-http.example/pb");  // wrong scheme for this field
  strategy.set_httpsurl("https://tls.example/pb");
  strategy.set_expurl("http://crash.example/pb");
  strategy.set_httpsexpurl("http://not-https.example/pb");
  strategy.set_eventrecordcount(12);
  strategy.set_eventtimeinterval(60);
  // Gives the URL with the wrong scheme something to overwrite: the stored address must stay. The
  // crash URL for HTTPS has a wrong scheme too but no earlier value, so its key stays null.
  store().saveValue(WFStoreObject(std::string("http://kept.example")), WFPersistentHTTPURL, true, nullptr);

  std::optional<WFPBMvtStrategy> taken = WFResponseHandler::takeInStrategy(strategyAnswer(strategy));

  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->enable());
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_FALSE(announced_[0].enable());
  EXPECT_EQ(announcedInfo_[0], (WFValue{{"local", false}}));
  auto storedStrategy = store().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>();
  ASSERT_NE(storedStrategy, nullptr);
  EXPECT_FALSE(storedStrategy->enable());
  EXPECT_EQ(storedStrategy->strategylastupdatetime(), 1700000000123);
  EXPECT_EQ(stored(WFPropertyLatestStrategyGetSuccessfully), true);
  EXPECT_EQ(stored(WFPersistentStrategyUpdateTime), 1700000000123);
  EXPECT_EQ(stored(WFPersistentHTTPURL), "http://kept.example");
  EXPECT_EQ(stored(WFPersistentTLSURL), "https://tls.example/pb");
  EXPECT_EQ(stored(WFPersistentCrashHTTPURL), "http://crash.example/pb");
  EXPECT_TRUE(stored(WFPersistentCrashTLSURL).is_null());
  EXPECT_EQ(stored(WFPersistentEventRecordCount), 12);
  EXPECT_EQ(stored(WFPersistentEventTimeInterval), 60);
}

TEST_F(WFResponseHandlerTest, Strategy_OnlyACommand510AnswerCarriesOne) {
  WFPBMvtStrategy strategy;
  strategy.set_enable(true);
  struct Case {
    const char* name;
    WFPBResponsePkg answer;
    // Covers three effects that must go together: a returned strategy, one notification and a
    // stored message. The enabled column counts only when this is true.
    bool takenIn;
    bool enabled;
  };
  WFPBResponsePkg otherCommand = strategyAnswer(strategy);
  // The buffer stays a valid strategy and only the command changes, so the command alone causes
  // the refusal.
  otherCommand.set_cmd(631);
  WFPBResponsePkg emptyBuffer;
  emptyBuffer.set_cmd(510);
  WFPBResponsePkg notAStrategy;
  notAStrategy.set_cmd(510);
  notAStrategy.set_sbuffer(std::string("\x08\x01\xff\xff\xff", 5));
  // A buffer that does not decipher is read as it stands.
  WFPBResponsePkg notEnciphered;
  notEnciphered.set_cmd(510);
  notEnciphered.set_sbuffer(*wftest::serverGzip(strategy.SerializeAsString()));
  const Case cases[] = {
      {"enciphered strategy", strategyAnswer(strategy), true, true},
      {"not enciphered", notEnciphered, true, true},
      {"other command", otherCommand, false, false},
      {"empty buffer: everything off", emptyBuffer, true, false},
      {"bytes that are no strategy", notAStrategy, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two rows store a strategy. Without this the rows that expect nothing stored would
    // find it and fail.
    store().clearKeyValueStorage();
    announced_.clear();
    std::optional<WFPBMvtStrategy> taken = WFResponseHandler::takeInStrategy(c.answer);
    EXPECT_EQ(taken.has_value(), c.takenIn);
    EXPECT_EQ(announced_.size(), c.takenIn ? 1u : 0u);
    EXPECT_EQ(store().fetchValueForKey(WFPersistentStrategy).isNil(), !c.takenIn);
    if (c.takenIn) {
      EXPECT_EQ(announced_[0].enable(), c.enabled);
      EXPECT_EQ(stored(WFPropertyLatestStrategyGetSuccessfully), true);
    }
  }
}

// The server switches the SDK off with an empty strategy buffer: every field
// at its default is stored, numbers as 0, and the previous URLs stay.
TEST_F(WFResponseHandlerTest, Strategy_EmptyBufferStoresEverythingOff) {
  // The earlier values are all nonzero, so the zeros checked below can only come from the empty
  // buffer.
  WFPBMvtStrategy earlier;
  earlier.set_enable(true);
  earlier.set_strategylastupdatetime(555);
  earlier.set_url("http://kept.example/pb");
  earlier.set_eventrecordcount(9);
  earlier.set_eventtimeinterval(30);
  ASSERT_TRUE(WFResponseHandler::takeInStrategy(strategyAnswer(earlier)));
  announced_.clear();

  WFPBResponsePkg empty;
  empty.set_cmd(510);
  std::optional<WFPBMvtStrategy> taken = WFResponseHandler::takeInStrategy(empty);

  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->enable());
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_FALSE(announced_[0].enable());
  // Taking in the earlier strategy left its own entry in announcedInfo_, which was not cleared, so
  // the entry of the empty buffer is the last one and not the first.
  EXPECT_EQ(announcedInfo_.back(), (WFValue{{"local", false}}));
  auto storedStrategy = store().fetchValueForKey(WFPersistentStrategy).messageAs<WFPBMvtStrategy>();
  ASSERT_NE(storedStrategy, nullptr);
  EXPECT_FALSE(storedStrategy->enable());
  EXPECT_EQ(storedStrategy->strategylastupdatetime(), 0);
  EXPECT_EQ(stored(WFPersistentStrategyUpdateTime), 0);
  EXPECT_EQ(stored(WFPersistentEventRecordCount), 0);
  EXPECT_EQ(stored(WFPersistentEventTimeInterval), 0);
  // An empty URL in the strategy doesn't overwrite a stored one, unlike the numbers, which are
  // stored as 0.
  EXPECT_EQ(stored(WFPersistentHTTPURL), "http://kept.example/pb");
}

// Absent, 0 and text without digits all give the default of 1, so a server that wants no files
// sent again has to send a negative number: "-1" gives 0. A positive number is used as it is.
TEST(WFResponseHandlerStrategy, ReuploadFileCount) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    int32_t expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 1}, {"0", "0", 1}, {"3", "3", 3}, {"-1", "-1", 0}, {"no digits", "many", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WFPBMvtStrategy strategy;
    if (c.value) (*strategy.mutable_valuemap())["IOS_KEY_CRASH_UPLOAD_ATTACHMENT_RETRY_FILE_NUM"] = *c.value;
    EXPECT_EQ(WFResponseHandler::reuploadFileCount(strategy), c.expected);
  }
}

TEST(WFResponseHandlerRedaction, SecretsNeverReachTheText) {
  WFPBResponsePkg answer;
  auto& map = *answer.mutable_valuemap();
  map["tmpSecretId"] = "SECRET-ID-VALUE";
  map["tmpSecretKey"] = "SECRET-KEY-VALUE";
  map["sessionToken"] = "SESSION-TOKEN-VALUE";
  map["bucket"] = "visible-bucket";
  answer.set_sbuffer("SECRET-IN-BUFFER");
  const std::string text = WFResponseHandler::redactedDescription(answer);
  // Guards the checks below: an empty description would contain no secret either, so one harmless
  // value must be visible.
  EXPECT_NE(text.find("visible-bucket"), std::string::npos);
  // Three of these are credentials from the value map. The last is the content of the buffer,
  // which must not be printed whatever it holds.
  for (const char* secret : {"SECRET-ID-VALUE", "SECRET-KEY-VALUE", "SESSION-TOKEN-VALUE", "SECRET-IN-BUFFER"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  WFPBMvtStrategy strategy;
  strategy.mutable_security()->set_enckey("ENC-KEY");
  strategy.mutable_security()->set_encpubkey("PUB-KEY");
  const std::string strategyText = WFResponseHandler::redactedDescription(strategy);
  EXPECT_EQ(strategyText.find("ENC-KEY"), std::string::npos);
  EXPECT_EQ(strategyText.find("PUB-KEY"), std::string::npos);
}

}  // namespace
