/*
 * Exercises the packing of reports into protobuf envelopes and the reading of server answers and
 * strategies. The fixture puts a known app id into the shared store, installs a provider of fixed
 * app and device values and sets the time zone, so that envelope fields can be compared with
 * literals. A test then changes one or more of these inputs, calls the static functions of
 * VessaSerializer and parses the bytes that come back, unzipping the inner message where its
 * content matters. Store, provider and TZ are shared by the whole process, so TearDown has to
 * clear or restore them before the next test runs.
 */
#include "report/VessaSerializer.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>

#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/temp_data_dir.h"
#include "wrenfall/platform/value.h"
#include "report/VessaEnvelopeSources.h"
#include "report/WFGZip.h"
#include "report/schema/VessaPkgLite.pb.h"

namespace {

using google::protobuf::util::MessageDifferencer;

// The two channels differ, as do networkAPN and networkTypeName, so a value that lands in the
// wrong field fails a comparison: "steam" is expected in channel(), "direct" under the reserved
// key CheckedChannel.
VessaEnvelopeSources fixtureSources() {
  VessaEnvelopeSources s;
  s.bundleIdentifier = "com.example.game";
  s.fullVersion = "2.1.0.77";
  s.customdChannel = "steam";
  s.build = "77";
  s.appName = "Example Game";
  s.checkedChannel = "direct";
  s.model = "Mac14,2";
  s.fullSysVer = "14.4 (23E214)";
  s.cpuBrand = "Apple M2";
  s.deviceIdentifier = "DEVICE-0001";
  s.vfdi = "VENDOR-0001";
  s.fingerPrint = "v1_ABCDEF";
  s.isDevDevice = true;
  s.networkAPN = "wifi";
  s.networkTypeName = "WiFi";
  return s;
}

// Each test starts from a known store, manager and companion state and leaves
// them as it found them.
class VessaSerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    oldTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    setStore(WFTemporaryValueAppId, std::string("app-1234"));
    VessaSetEnvelopeSourcesProvider(fixtureSources);
  }
  void TearDown() override {
    // Saving an empty WFStoreObject is how a key is cleared here. A key that a test writes must be
    // in this list, or its value reaches the tests that run afterwards.
    for (const char* key : {WFTemporaryValueAppId, WFTemporaryValueUserId, WFTemporaryValueSessionID,
                            WFTemporaryValueIsFirstTimeInstallation, WFPersistentStrategyUpdateTime, WFServerEnv})
      WFStorager::sharedInstance().saveValue(WFStoreObject(), key);
    VessaSetEnvelopeSourcesProvider(nullptr);
    if (oldTz_) setenv("TZ", oldTz_->c_str(), 1);
    else unsetenv("TZ");
  }

  static void setStore(const char* key, WFStoreObject value) {
    WFStorager::sharedInstance().saveValue(std::move(value), key);
  }

  // Uses EXPECT and not ASSERT, since a fatal gtest assertion cannot be used in a function that
  // returns a value. A missing or unreadable body is recorded as a failure and the caller goes on
  // with whatever the envelope then holds, so a test that needs the body itself must assert it
  // first.
  static WFPBUniPacket envelopeOf(const std::optional<std::string>& body) {
    WFPBUniPacket envelope;
    EXPECT_TRUE(body);
    if (body) {
      EXPECT_TRUE(envelope.ParseFromString(*body));
    }
    return envelope;
  }

  // One crash record with one thread stack. The "Thread 0" entry is also the valid neighbour that
  // must survive when another key of the same map is repaired in the UTF-8 test.
  static WFPBExceptionUploadPackage crashPackage() {
    WFPBExceptionUploadPackage package;
    WFPBExceptionUpload* r = package.add_list();
    r->set_type("100");
    r->set_crashtime(1700000000123);
    r->set_expname("SIGSEGV");
    r->set_expuid("A1B2");
    (*r->mutable_allstacks())["Thread 0"] = "0 game 0x1000 main";
    return package;
  }

  // Members are built before SetUp and destroyed after TearDown, so the store calls in both run
  // while the temporary directory and the scoped settings exist.
  platform::testing::TempDataDir dir_;
  wf_testing::ScopedReportSettings settings_;
  // nullopt means that TZ was not set at all, which differs from an empty TZ: TearDown removes the
  // variable in the first case and sets it to "" in the second.
  std::optional<std::string> oldTz_;
};

// An app id must have 1 to 50 characters. Outside that range each of the entry points called here
// gives no body, whatever kind of object it is handed.
TEST_F(VessaSerializerTest, NoValidAppId_NoBodyForAnyReport) {
  const WFPBExceptionUploadPackage package = crashPackage();
  struct {
    const char* name;
    std::optional<std::string> appId;
  } cases[] = {{"absent", std::nullopt}, {"empty", ""}, {"51 characters", std::string(51, 'a')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt becomes an empty store object and "" a stored empty string, so a missing id and an
    // empty one are tested as separate states.
    setStore(WFTemporaryValueAppId, c.appId ? WFStoreObject(*c.appId) : WFStoreObject());
    EXPECT_FALSE(VessaSerializer::requestPackageWithReserveInfo(nullptr));
    EXPECT_FALSE(VessaSerializer::dataWithPBObject(&package, WFCrashRequestCMD));
    EXPECT_FALSE(VessaSerializer::dataWithPBObject(WFRawData{"raw"}, WFMmapRequestCMD));
    EXPECT_FALSE(VessaSerializer::dataWithPBObjectForTcp(&package, WFAnalyticRequestCMD, nullptr));
  }
  // Both ends of the accepted range; the cases above cover 0 and 51 characters, just outside it.
  for (const size_t length : {1, 50}) {
    const std::string ok(length, 'a');
    setStore(WFTemporaryValueAppId, ok);
    EXPECT_TRUE(VessaSerializer::dataWithPBObject(&package, 0)) << ok.size();
  }
}

TEST_F(VessaSerializerTest, Envelope_CarriesIdentityOfAppDeviceAndSession) {
  setStore(WFTemporaryValueSessionID, std::string("SESSION-9"));
  setStore(WFPersistentStrategyUpdateTime, int64_t{1699999999});
  setStore(WFServerEnv, std::string("test"));
  const WFPBExceptionUploadPackage package = crashPackage();
  const std::optional<std::string> body = VessaSerializer::dataWithPBObject(&package, 0);
  // The body must exist before it is indexed. Field 4 with the length-delimited wire type 2 has
  // the tag byte 4 * 8 + 2 = 34, which is the 0x22 compared below.
  ASSERT_TRUE(body);
  // iVersion, encodeName and iRequestId stay unset, so the first bytes on the
  // wire are the servant name (field 4).
  EXPECT_EQ(static_cast<unsigned char>((*body)[0]), 0x22);

  const WFPBUniPacket envelope = envelopeOf(body);
  EXPECT_EQ(envelope.sservantname(), "MvtServer");
  EXPECT_EQ(envelope.sfuncname(), "sync");
  // A request carries no response. Its presence is what responsePkgWithData() uses to tell an
  // answer from any other envelope.
  EXPECT_FALSE(envelope.has_response());
  const WFPBRequestPkg& r = envelope.request();
  EXPECT_EQ(r.platformid(), 4);
  EXPECT_EQ(r.prodid(), "app-1234");
  EXPECT_EQ(r.bundleid(), "com.example.game");
  EXPECT_EQ(r.version(), "2.1.0.77");
  EXPECT_EQ(r.channel(), "steam");
  EXPECT_EQ(r.sdkver(), "ALTOCUM_VERSION_WRENFALL_4.3.14.1107.zlrel");
  EXPECT_EQ(r.model(), "Mac14,2");
  EXPECT_EQ(r.osver(), "14.4 (23E214)");
  EXPECT_EQ(r.cpu(), "Apple M2");
  EXPECT_EQ(r.sessionid(), "SESSION-9");
  EXPECT_EQ(r.strategylastupdatetime(), 1699999999);
  EXPECT_EQ(r.sdkid(), "com.wrenfall.wrenfall");
  EXPECT_EQ(r.deviceid(), "DEVICE-0001");
  EXPECT_EQ(r.apn(), "wifi");
  // The "WiFi" of the sources does not show up in this field; it travels in the reserved map under
  // NetworkClass.
  EXPECT_EQ(r.networktype(), "Unknown");
  EXPECT_EQ(r.idfv(), "VENDOR-0001");
  EXPECT_EQ(r.serverenv(), "test");
  EXPECT_EQ(r.timezoneabbreviation(), "UTC");
  EXPECT_EQ(r.timezonename(), "UTC");
  EXPECT_EQ(r.timezoneseconds(), 0);
  EXPECT_EQ(r.uploadtime(), 0);
  // Headers are filled only when the caller passes them to the TCP form.
  EXPECT_TRUE(r.headers().empty());
}

TEST_F(VessaSerializerTest, Envelope_TimeZoneOfTheSystem) {
  // Replaces the UTC of SetUp. The value from before the test is still in oldTz_, so TearDown
  // restores the right one.
  setenv("TZ", "Asia/Tokyo", 1);
  // Dereferenced without a check: this relies on the valid app id that SetUp stored, without which
  // there would be no package.
  const WFPBRequestPkg r = *VessaSerializer::requestPackageWithReserveInfo(nullptr);
  EXPECT_EQ(r.timezoneabbreviation(), "JST");
  EXPECT_EQ(r.timezonename(), "Asia/Tokyo");
  // Seconds east of UTC, 9 * 3600 = 32400. Japan has no daylight saving time, so the number holds
  // on whatever day the test runs.
  EXPECT_EQ(r.timezoneseconds(), 9 * 3600);
}

TEST_F(VessaSerializerTest, ReservedMap_AlwaysThirteenKeys) {
  const WFPBRequestPkg r = *VessaSerializer::requestPackageWithReserveInfo(nullptr);
  // The whole map is compared, so an extra key fails just as a missing one does. Keys without a
  // source are still present: A21 reads "Unknown" with no user id stored, and sessionUUID,
  // matchUUID, STRATEGY_INFOS and sdk_bucket are empty strings.
  const std::map<std::string, std::string> expected = {
      {"A56", "v1_ABCDEF"},   {"A21", "Unknown"},     {"F12", "1"},          {"F11", "0"},
      {"F09", "77"},          {"D3", "Example Game"}, {"traceUUID", "VENDOR-0001"},
      {"sessionUUID", ""},    {"matchUUID", ""},      {"STRATEGY_INFOS", ""}, {"CheckedChannel", "direct"},
      {"NetworkClass", "WiFi"}, {"sdk_bucket", ""},
  };
  // Copied from the protobuf map into an ordered one, so that both sides have the same type for ==
  // and a failure prints in a stable order.
  const std::map<std::string, std::string> actual(r.reserved().begin(), r.reserved().end());
  EXPECT_EQ(actual, expected);
}

TEST_F(VessaSerializerTest, ReservedMap_ReadsStoreManagerCompanionAndCaller) {
  setStore(WFTemporaryValueUserId, std::string("player-7"));
  setStore(WFTemporaryValueIsFirstTimeInstallation, true);
  settings_->setTraceUUID("TRACE");
  settings_->setSessionUUID("HVT-SESSION");
  settings_->setMatchUUID("MATCH");
  // The manager's text for a strategy whose value map holds B1 = 1.
  settings_->setStrategyValueMapJSONString(R"({"B1":"1"})");
  auto config = std::make_shared<WFSDKConfig>();
  // Of this map only the "bucket" entry is looked up below, where it is expected under the
  // reserved key sdk_bucket.
  config->setZmoConfig(std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"bucket", "crash-attachments"}, {"tmpSecretId", "id"}}));
  settings_->setConfig(config);

  // A21 collides with the key that is filled from the stored user id. The caller's entry wins over
  // "player-7", while X1, which has no counterpart, is simply added.
  const VessaReserveInfo extra = {{"A21", "from-caller"}, {"X1", "extra"}};
  const WFPBRequestPkg r = *VessaSerializer::requestPackageWithReserveInfo(&extra);
  const auto& m = r.reserved();
  EXPECT_EQ(m.at("A21"), "from-caller");
  EXPECT_EQ(m.at("X1"), "extra");
  EXPECT_EQ(m.at("F11"), "1");
  EXPECT_EQ(m.at("traceUUID"), "TRACE");
  EXPECT_EQ(m.at("sessionUUID"), "HVT-SESSION");
  EXPECT_EQ(m.at("matchUUID"), "MATCH");
  // Both sides are compared as parsed values, so spacing in the JSON text does not matter.
  const WFValue expectedInfos = {{"B1", "1"}};
  EXPECT_EQ(WFValue::parse(m.at("STRATEGY_INFOS")), expectedInfos);
  EXPECT_EQ(m.at("sdk_bucket"), "crash-attachments");

  // The same store without the caller's map gives "player-7" again: the override belonged to that
  // one call and left nothing behind.
  const WFPBRequestPkg withoutExtra = *VessaSerializer::requestPackageWithReserveInfo(nullptr);
  EXPECT_EQ(withoutExtra.reserved().at("A21"), "player-7");
}

// The step to the vendor id shows in the thirteen-key test, where traceUUID is "VENDOR-0001" with
// no trace set. Here the vendor id is gone too, and the key stays in the map with an empty value;
// at() would throw if it were missing.
TEST_F(VessaSerializerTest, ReservedMap_TraceFallsBackToVendorIdThenEmpty) {
  VessaSetEnvelopeSourcesProvider([] {
    VessaEnvelopeSources s = fixtureSources();
    s.vfdi.reset();
    return s;
  });
  EXPECT_EQ(VessaSerializer::requestPackageWithReserveInfo(nullptr)->reserved().at("traceUUID"), "");
  EXPECT_EQ(VessaSerializer::requestPackageWithReserveInfo(nullptr)->idfv(), "");
}

// The command follows the kind of object: 631 for a crash package, 641 for a session package, 651
// for raw bytes and 0 for other messages. An argument above zero replaces it, while 0 and -1 leave
// it alone.
TEST_F(VessaSerializerTest, Command_DerivedFromTheObjectAndReplacedByAPositiveArgument) {
  const WFPBExceptionUploadPackage crash = crashPackage();
  WFPBUserInfoPackage session;
  session.set_type(1);
  WFPBMvtStrategy other;
  other.set_enable(true);
  // Has the same type value 1 as the session package above but is another message class, and gets
  // 0 instead of 641: the class decides, not the field.
  QRV_PB::UserInfoPackage consoleSession;
  consoleSession.set_type(1);
  struct {
    const char* name;
    // Messages are handed over by address, so the locals above must outlive this table; raw bytes
    // sit in a WFRawData.
    VessaObject object;
    int32_t cmd;
    int32_t expected;
  } cases[] = {
      {"crash package", &crash, 0, 631},
      {"crash package, -1", &crash, -1, 631},
      {"session package", &session, 0, 641},
      {"session package, explicit 631", &session, 631, 631},
      {"other message", &other, 0, 0},
      {"other message, explicit 861", &other, 861, 861},
      {"another edition's session package", &consoleSession, 0, 0},
      {"raw bytes", WFRawData{"crash record bytes"}, 0, 651},
      {"raw bytes, -1", WFRawData{"crash record bytes"}, -1, 651},
      {"raw bytes, 861", WFRawData{"crash record bytes"}, 861, 861},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelopeOf(VessaSerializer::dataWithPBObject(c.object, c.cmd)).request().cmd(), c.expected);
  }
  // With nothing to pack there is no body, even though 631 would be a valid explicit command. Both
  // an empty VessaObject and one holding a null message pointer are covered.
  EXPECT_FALSE(VessaSerializer::dataWithPBObject(VessaObject{}, 631));
  EXPECT_FALSE(VessaSerializer::dataWithPBObject(static_cast<const google::protobuf::MessageLite*>(nullptr), 631));
}

TEST_F(VessaSerializerTest, InnerMessage_IsTheGzipOfItsBytes) {
  const WFPBExceptionUploadPackage crash = crashPackage();
  const WFPBUniPacket envelope = envelopeOf(VessaSerializer::dataWithPBObject(&crash, 0));
  // The bytes have to be unzipped before they can be parsed, since sbuffer holds the compressed
  // form of the inner message.
  const std::optional<std::string> inner = wf_dataByGZipDecompressingDataWithError(envelope.request().sbuffer());
  ASSERT_TRUE(inner);
  WFPBExceptionUploadPackage back;
  ASSERT_TRUE(back.ParseFromString(*inner));
  EXPECT_TRUE(MessageDifferencer::Equals(back, crash));

  // Raw bytes need not be a message or even printable text; they are zipped as they are and come
  // back unchanged.
  const WFPBUniPacket raw = envelopeOf(VessaSerializer::dataWithPBObject(WFRawData{"\x01\x02 raw"}, 0));
  EXPECT_EQ(wf_dataByGZipDecompressingDataWithError(raw.request().sbuffer()), "\x01\x02 raw");

  // An empty package is zero bytes, and empty bytes stay empty: no gzip header.
  const WFPBExceptionUploadPackage empty;
  EXPECT_EQ(envelopeOf(VessaSerializer::dataWithPBObject(&empty, 0)).request().sbuffer(), "");
}

TEST_F(VessaSerializerTest, LiteList_TravelsAsBareGzipWithoutEnvelope) {
  // Not even an app id is needed: the list carries its own.
  setStore(WFTemporaryValueAppId, WFStoreObject());
  WFPBUserInfoLiteList list;
  WFPBUserInfoPackageLite* item = list.add_list();
  item->set_appid("app-1234");
  item->set_sceneid("level-3");
  // The command passed here leaves no trace: the body is exactly the zipped list, with no envelope
  // that could hold the number.
  const std::optional<std::string> body = VessaSerializer::dataWithPBObject(&list, WFAnalyticRequestCMD);
  ASSERT_TRUE(body);
  ASSERT_GE(body->size(), 2u);
  // 1f 8b are the magic bytes that open a gzip stream. An envelope would begin with the 0x22 tag
  // of its servant name instead.
  EXPECT_EQ(body->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(wf_dataByGZipDecompressingDataWithError(*body), list.SerializeAsString());
}

TEST_F(VessaSerializerTest, TcpForm_CarriesTheHeadersUnencoded) {
  const WFPBExceptionUploadPackage crash = crashPackage();
  // The space and the ampersand would turn into %20 and %26 if the values were percent-encoded as
  // for a URL, so finding them intact proves that they were not.
  const std::map<std::string, std::string> headers = {{"cmd", "641"}, {"model", "Mac 14,2 & more"}};
  const WFPBUniPacket envelope = envelopeOf(VessaSerializer::dataWithPBObjectForTcp(&crash, 641, &headers));
  // 641 is the argument; left to the object, a crash package would have given 631.
  EXPECT_EQ(envelope.request().cmd(), 641);
  EXPECT_EQ(envelope.request().headers().at("model"), "Mac 14,2 & more");
  EXPECT_EQ(envelope.request().headers().size(), 2u);
}

TEST_F(VessaSerializerTest, Texts_LeaveAsValidUTF8SoTheServerCanParseThem) {
  WFPBExceptionUploadPackage crash = crashPackage();
  WFPBExceptionUpload* r = crash.mutable_list(0);
  // Each text breaks UTF-8 in its own way: ff and fe occur in no valid sequence, c0 af is an
  // overlong form, 80 is a continuation byte without a start, and ed a0 80 encodes the surrogate
  // D800. The c3 a9 of the call stack is valid and must stay.
  r->set_expmessage("bad \xff byte");
  r->set_callstack("caf\xC3\xA9 stays");
  (*r->mutable_allstacks())["Thread \xfe"] = "frame \xc0\xaf";
  r->mutable_session()->add_events("ev\x80");
  r->mutable_appinfo()->set_name("Game\xed\xa0\x80");
  // The attachment data is binary, not text, so it must pass through untouched, invalid bytes
  // included.
  r->add_attaches()->set_data("\xff\xfe binary stays binary");
  setStore(WFTemporaryValueUserId, std::string("user\xff"));
  // Taken before the call, to show that the repair works on a copy and not on the caller's
  // message.
  const WFPBExceptionUploadPackage original = crash;

  const WFPBUniPacket envelope = envelopeOf(VessaSerializer::dataWithPBObject(&crash, 0));
  EXPECT_TRUE(MessageDifferencer::Equals(crash, original)) << "the caller's message is not changed";
  EXPECT_EQ(envelope.request().reserved().at("A21"), "user\xEF\xBF\xBD");
  WFPBExceptionUploadPackage back;
  ASSERT_TRUE(back.ParseFromString(*wf_dataByGZipDecompressingDataWithError(envelope.request().sbuffer())));
  const WFPBExceptionUpload& b = back.list(0);
  // ef bf bd is U+FFFD, the replacement character. One stands for each bad byte, so c0 af becomes
  // two of them in the stack below.
  EXPECT_EQ(b.expmessage(), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(b.callstack(), "caf\xC3\xA9 stays");
  // Map keys are repaired as well as values, so the entry has to be looked up under its new key.
  EXPECT_EQ(b.allstacks().at("Thread \xEF\xBF\xBD"), "frame \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(b.allstacks().at("Thread 0"), "0 game 0x1000 main");
  EXPECT_EQ(b.session().events(0), "ev\xEF\xBF\xBD");
  // False although the attachment still holds ff fe: the check looks at text fields and passes
  // over binary ones.
  EXPECT_FALSE(VessaSerializer::hasInvalidUTF8(b));
  EXPECT_EQ(b.attaches(0).data(), "\xff\xfe binary stays binary");
}

TEST_F(VessaSerializerTest, Answer_OnlyAnEnvelopeWithAResponseIsOne) {
  WFPBUniPacket withAnswer = VessaSerializer::uniPacket();
  withAnswer.mutable_response()->set_result(3);
  withAnswer.mutable_response()->set_servertime(1700000000000);
  (*withAnswer.mutable_response()->mutable_valuemap())["serverTime"] = "1700000000";
  WFPBUniPacket withZeroAnswer = VessaSerializer::uniPacket();
  // Merely touching the response makes it present with no field set. It must count as an answer
  // with result 0, which shows that presence decides and not the result.
  withZeroAnswer.mutable_response();
  const WFPBUniPacket withoutAnswer = VessaSerializer::uniPacket();

  std::optional<WFPBResponsePkg> answer = VessaSerializer::responsePkgWithData(withAnswer.SerializeAsString());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result(), 3);
  EXPECT_EQ(answer->valuemap().at("serverTime"), "1700000000");
  answer = VessaSerializer::responsePkgWithData(withZeroAnswer.SerializeAsString());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result(), 0);

  // An empty body is a valid protobuf message with nothing set, so it is refused for want of a
  // response and not because parsing fails.
  struct {
    const char* name;
    std::optional<std::string> data;
  } refused[] = {
      {"no data", std::nullopt},
      {"empty body", ""},
      {"envelope without response", withoutAnswer.SerializeAsString()},
      {"garbage", std::string("\xff\xff\xff\xff garbage", 12)},
      {"truncated envelope", withAnswer.SerializeAsString().substr(0, 9)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VessaSerializer::responsePkgWithData(c.data));
  }
}

TEST_F(VessaSerializerTest, Strategy_DecipheredUnpackedOrRefused) {
  WFPBMvtStrategy strategy;
  strategy.set_enable(true);
  strategy.set_url("http://collector.example/pb");
  (*strategy.mutable_valuemap())["IOS_KEY_USE_TCP"] = "2";
  // Serialized, then zipped, then enciphered; reading has to undo the steps in reverse order.
  const std::string gz = *wf_dataByGZipCompressingWithError(strategy.SerializeAsString());
  const std::string sealed = *wf_dataByENCryptDESWithKey(gz, VessaSerializer::strategyKey());

  std::optional<WFPBMvtStrategy> s = VessaSerializer::strategyWithData(sealed, true);
  ASSERT_TRUE(s);
  EXPECT_TRUE(MessageDifferencer::Equals(*s, strategy));
  // Gzipped but not enciphered: deciphering fails and the bytes are unpacked as they are.
  s = VessaSerializer::strategyWithData(gz, true);
  ASSERT_TRUE(s);
  EXPECT_TRUE(MessageDifferencer::Equals(*s, strategy));
  // With the flag false, the plain serialized message is accepted, neither zipped nor enciphered.
  s = VessaSerializer::strategyWithData(strategy.SerializeAsString(), false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(MessageDifferencer::Equals(*s, strategy));
  // Empty bytes are a strategy with every field at its default.
  s = VessaSerializer::strategyWithData(std::string(), false);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enable());

  EXPECT_FALSE(VessaSerializer::strategyWithData(std::nullopt, true));
  // Each of these bytes has the varint continuation bit set, so taken as they are no field tag can
  // be read from them and the strategy is refused.
  EXPECT_FALSE(VessaSerializer::strategyWithData(std::string("\xff\xff\xff", 3), true));
}

TEST_F(VessaSerializerTest, Codec_FallsBackToTheInputAsReceived) {
  std::optional<WFError> error;
  EXPECT_EQ(VessaSerializer::encode("", &error), "");
  EXPECT_EQ(VessaSerializer::decode("", &error), "");
  EXPECT_EQ(VessaSerializer::decode(VessaSerializer::encode("hello")), "hello");

  // Deciphers, but what comes out is no gzip: the input comes back, not the
  // deciphered bytes.
  const std::string sealedText = *wf_dataByENCryptDESWithKey("plain text, no gzip", VessaSerializer::strategyKey());
  error.reset();
  EXPECT_EQ(VessaSerializer::decode(sealedText, &error), sealedText);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Error inflating payload");

  // A gzip bomb is not unpacked.
  const std::string bomb = *wf_dataByGZipCompressingWithError(std::string(kWFGZipMaxInflatedSize * 2, 'a'));
  // Cleared so that the message left by the previous call cannot satisfy the checks below.
  error.reset();
  EXPECT_EQ(VessaSerializer::decode(bomb, &error), bomb);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Inflated payload too large");
}

}  // namespace
