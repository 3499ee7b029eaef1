// The console packets: what each field holds, the log and custom
// attachments, and that the plug-in's full schema reads them the same.
#include "console/ProtocolHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "console/UploadHelper.h"
#include "console/native_kv_list.h"
#include "console/native_log.h"
#include "platform/ps4/kernel.h"
#include "report/schema/VessaPkg.pb.h"

namespace Altocum::Wrenfall {
namespace {

// A record as the agent would hold it after initialisation.
common_info sampleInfo() {
  // Fields not overwritten below keep the snapshot's value; processName is one of them, and the
  // start record test expects it to be "NA".
  common_info info = snapshotCommonInfo();
  std::snprintf(info.sessionId, sizeof(info.sessionId), "%s", "0a1b2c3d-0000-4000-8000-000000000001");
  info.launchTime = 1700000000000;
  info.platformId = 11;
  std::snprintf(info.model, sizeof(info.model), "PS4");
  std::snprintf(info.sdkVer, sizeof(info.sdkVer), "%s", SDK_VERSION);
  std::snprintf(info.deviceId, sizeof(info.deviceId), "aa:bb:cc:dd:ee:ff");
  std::snprintf(info.userId, sizeof(info.userId), "player");
  std::snprintf(info.appVersion, sizeof(info.appVersion), "1.2.3");
  std::snprintf(info.appId, sizeof(info.appId), "app-id");
  // Model and bundle id hold different texts, so a packet field filled from the wrong one shows up
  // in the comparisons.
  std::snprintf(info.bundleId, sizeof(info.bundleId), "PS5");
  // With no path there is no custom attachment, so tests that count attachments see the log lines
  // alone. The attachment test sets a path of its own.
  info.logPath.clear();
  return info;
}

// The kept log lines and the key/values outlast a single test, so they are cleared both before and
// after each one; otherwise the counts of map entries and attachments would depend on the order of
// the tests. Each test also has its own temporary directory for log files.
class ProtocolHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    closeNativeLog();
    freeNativeKeyValueList();
    char pattern[] = "/tmp/wf-console-packets.XXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and is copied to dir only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // One test pins the clock; resetting it here keeps that time out of the tests that follow.
    platform::ps4::testing::setCurrentTime(-1);
    std::system(("rm -rf '" + dir + "'").c_str());
    closeNativeLog();
    freeNativeKeyValueList();
  }
  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned. An existing file is truncated, which lets the attachment test
    // reuse one name.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir;
};

TEST_F(ProtocolHelperTest, StartRecordHoldsOneSummaryWithTheLaunchTime) {
  const common_info info = sampleInfo();
  const QRV_PB::UserInfoPackage p = ProtocolHelper::encodeUserInfoPackage(1, info);
  EXPECT_EQ(p.type(), 1);
  EXPECT_EQ(p.procename(), "NA");
  EXPECT_EQ(p.deviceid(), "aa:bb:cc:dd:ee:ff");
  ASSERT_EQ(p.list_size(), 1);
  EXPECT_EQ(p.list(0).starttime(), 1700000000000);
  EXPECT_EQ(p.list(0).ByteSizeLong(), QRV_PB::SummaryInfo(p.list(0)).ByteSizeLong());
  // Equal bytes with a record that has just the start time set show that no other field of the
  // list entry was filled.
  QRV_PB::SummaryInfo onlyStart;
  onlyStart.set_starttime(1700000000000);
  EXPECT_EQ(p.list(0).SerializeAsString(), onlyStart.SerializeAsString());
  EXPECT_TRUE(p.valuemap().empty());
  EXPECT_EQ(ProtocolHelper::encodeSummaryInfo(info).userid(), "player");
}

TEST_F(ProtocolHelperTest, ExceptionRecordFields) {
  // The clock is pinned in seconds, while crashtime below is expected in milliseconds.
  platform::ps4::testing::setCurrentTime(1700000123);
  // Keys reach the record with a prefix: "a" is looked up below as "C03_a".
  putNativeKeyValue("a", "1");
  putNativeKeyValue("b", "2");
  appendNativeLog("E", "game", "it broke");
  const common_info info = sampleInfo();
  const QRV_PB::ExceptionUploadPackage package =
      ProtocolHelper::encodeExceptionUploadPackage("Name", "Message", "Stack", true, info);
  ASSERT_EQ(package.list_size(), 1);
  const QRV_PB::ExceptionUpload& e = package.list(0);
  EXPECT_EQ(e.type(), "104");
  EXPECT_EQ(e.crashtime(), 1700000123000);
  EXPECT_EQ(e.expname(), "Name");
  EXPECT_EQ(e.expmessage(), "Message");
  EXPECT_EQ(e.callstack(), "Stack");
  EXPECT_EQ(e.expaddr(), "0");
  EXPECT_EQ(e.crashthread(), "unkonwn");
  EXPECT_EQ(e.gatewayip(), "0.0.0.0");
  EXPECT_EQ(e.userid(), "player");
  EXPECT_EQ(e.deviceid(), "aa:bb:cc:dd:ee:ff");
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(e.expuid().size(), 36u);
  EXPECT_EQ(e.valuemap().at("A36"), "true");
  EXPECT_EQ(e.valuemap().at("A18"), "1700000000000");
  EXPECT_EQ(e.valuemap().at("C03_a"), "1");
  EXPECT_EQ(e.valuemap().at("C03_b"), "2");
  // A36, A18 and the two pairs put above; the count would reveal an entry nobody looked up.
  EXPECT_EQ(e.valuemap().size(), 4u);
  ASSERT_EQ(e.attaches_size(), 1);
  EXPECT_EQ(e.attaches(0).filename(), "wrenfalllog.txt");
  // Only the end of the line is compared, from the level on; what comes before it is left open.
  EXPECT_NE(e.attaches(0).data().find(" E game it broke\n"), std::string::npos);
  EXPECT_FALSE(e.has_session());
  EXPECT_FALSE(e.has_appinfo());
  EXPECT_EQ(e.libinfos_size(), 0);
  // The flag is written as text in both states, not left out when false.
  EXPECT_EQ(ProtocolHelper::encodeExceptionUpload("n", "m", "s", false, info).valuemap().at("A36"), "false");
}

// Every case builds a whole exception record. The log line kept before the loop serves all of
// them, so attachment 0 is the log and attachment 1, if present, is the file.
TEST_F(ProtocolHelperTest, CustomAttachmentIsTheLastMebibyteOfTheLogFile) {
  constexpr size_t kMiB = 1048576;
  std::string big(kMiB + 1, 'b');
  // The first two bytes differ from each other and from the fill, so the result shows exactly how
  // much was cut: after losing one byte it has to start with 'S'.
  big[0] = 'F';
  big[1] = 'S';
  struct Case {
    const char* name;
    std::string content;
    // False points logPath at a file that was never written. That must add no attachment, whereas
    // an empty file adds an empty one.
    bool exists;
    std::string expected;
  } cases[] = {
      {"exactly 1 MiB is whole", std::string(kMiB, 'w'), true, std::string(kMiB, 'w')},
      {"one byte more loses the first", big, true, big.substr(1)},
      {"empty file", "", true, ""},
      {"small file", "line one\nline two\n", true, "line one\nline two\n"},
      {"missing file", "", false, ""},
  };
  appendNativeLog("E", "t", "m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common_info info = sampleInfo();
    info.logPath = c.exists ? writeFile("game.log", c.content) : dir + "/missing.log";
    const QRV_PB::ExceptionUpload e = ProtocolHelper::encodeExceptionUpload("n", "m", "s", false, info);
    if (!c.exists) {
      EXPECT_EQ(e.attaches_size(), 1);
      continue;
    }
    ASSERT_EQ(e.attaches_size(), 2);
    EXPECT_EQ(e.attaches(0).filename(), "wrenfalllog.txt");
    EXPECT_EQ(e.attaches(1).filename(), "custom_attachment.bin");
    EXPECT_EQ(e.attaches(1).type(), 1);
    // Size first, then a plain comparison inside EXPECT_TRUE: a mismatch prints two numbers and a
    // false, not a mebibyte of text.
    EXPECT_EQ(e.attaches(1).data().size(), c.expected.size());
    EXPECT_TRUE(e.attaches(1).data() == c.expected);
  }
}

// SetUp has closed the log and sampleInfo names no file, so neither source may add an entry, not
// even an empty one.
TEST_F(ProtocolHelperTest, NoLogAttachmentBeforeAnyLineWasKept) {
  const QRV_PB::ExceptionUpload e = ProtocolHelper::encodeExceptionUpload("n", "m", "s", false, sampleInfo());
  EXPECT_EQ(e.attaches_size(), 0);
}

TEST_F(ProtocolHelperTest, InvalidUTF8FromTheGameIsRepairedInEveryStringField) {
  common_info info = sampleInfo();
  // The literal is split because 'e' is a hex digit and would otherwise be read as part of the
  // \xff escape.
  std::snprintf(info.userId, sizeof(info.userId), "us\xff" "er");
  // 0xC3 opens a two-byte sequence whose second byte never comes.
  std::snprintf(info.appVersion, sizeof(info.appVersion), "1.\xc3");
  // Three more kinds of damage: a lead byte followed by a plain letter (E9), a continuation byte
  // with no lead (80), and a four-byte sequence cut after two bytes (F0 9F).
  const QRV_PB::ExceptionUpload e =
      ProtocolHelper::encodeExceptionUpload("N\xe9me", "msg\x80", "st\xf0\x9f" "ack", false, info);
  EXPECT_EQ(e.expname(), "N\xEF\xBF\xBDme");
  EXPECT_EQ(e.expmessage(), "msg\xEF\xBF\xBD");
  // Each byte of the cut sequence is replaced on its own, so two bad bytes give two U+FFFD, each
  // encoded as EF BF BD.
  EXPECT_EQ(e.callstack(), "st\xEF\xBF\xBD\xEF\xBF\xBD" "ack");
  EXPECT_EQ(e.userid(), "us\xEF\xBF\xBD" "er");
  QRV_PB::RequestPkg request;
  ProtocolHelper::encode2RequestPkg(830, "x", 1, &request, info);
  EXPECT_EQ(request.version(), "1.\xEF\xBF\xBD");
  // The full runtime, which checks UTF-8, reads the whole record.
  ::ExceptionUpload full;
  EXPECT_TRUE(full.ParseFromString(e.SerializeAsString()));
}

// Both packets, built as the worker builds them, read with the plug-in's full
// schema to the same values.
TEST_F(ProtocolHelperTest, PacketsDecodeWithTheFullSchemaToTheSameValues) {
  putNativeKeyValue("level", "7");
  appendNativeLog("W", "audio", "underrun");
  const common_info info = sampleInfo();
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    UploadInfo record;
    record.kind = kind;
    record.time = 1700000200;
    record.networkType = "Cable connection";
    // Name, reason and stack are set for both kinds; the start record makes no use of them.
    record.name = "E";
    record.reason = "why";
    record.stack = "at f()";
    // Called directly, with no queue or worker between, so the packet is ready when the call
    // returns.
    record.MakeUniPacket(info);
    ASSERT_FALSE(record.data.empty());
    const std::string bytes(record.data.begin(), record.data.end());

    QRV_PB::UniPacket lite;
    ASSERT_TRUE(lite.ParseFromString(bytes));
    ::UniPacket full;
    ASSERT_TRUE(full.ParseFromString(bytes));
    EXPECT_EQ(full.encodename(), "utf-8");
    EXPECT_EQ(full.irequestid(), 1);
    EXPECT_EQ(full.sservantname(), "WFServer");
    EXPECT_EQ(full.sfuncname(), "sync");
    EXPECT_FALSE(full.has_response());
    const ::RequestPkg& r = full.request();
    EXPECT_EQ(r.platformid(), 11);
    EXPECT_EQ(r.prodid(), "app-id");
    EXPECT_EQ(r.bundleid(), "PS5");
    EXPECT_EQ(r.channel(), "PS5");
    EXPECT_EQ(r.version(), "1.2.3");
    EXPECT_EQ(r.sdkver(), "1.0.2");
    EXPECT_EQ(r.model(), "PS4");
    EXPECT_EQ(r.osver(), "NA");
    EXPECT_EQ(r.sessionid(), info.sessionId);
    EXPECT_EQ(r.deviceid(), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(r.uploadtime(), 1700000200);
    EXPECT_EQ(r.networktype(), "Cable connection");
    EXPECT_EQ(r.cmd(), kind == 1 ? 840 : 830);
    EXPECT_EQ(record.cmd, r.cmd());
    // Field by field the same: the full decoding re-encodes to the lite bytes.
    EXPECT_EQ(full.request().sbuffer(), lite.request().sbuffer());
    if (kind == 1) {
      ::UserInfoPackage u;
      ASSERT_TRUE(u.ParseFromString(r.sbuffer()));
      EXPECT_EQ(u.list(0).starttime(), info.launchTime);
      // A start record has no id of its own; http_post makes one for its URL.
      EXPECT_TRUE(record.aid.empty());
    } else {
      ::ExceptionUploadPackage p;
      ASSERT_TRUE(p.ParseFromString(r.sbuffer()));
      QRV_PB::ExceptionUploadPackage lp;
      ASSERT_TRUE(lp.ParseFromString(r.sbuffer()));
      ASSERT_EQ(p.list_size(), 1);
      const ::ExceptionUpload& e = p.list(0);
      const QRV_PB::ExceptionUpload& le = lp.list(0);
      EXPECT_EQ(e.expuid(), record.aid);
      EXPECT_EQ(e.type(), le.type());
      EXPECT_EQ(e.expname(), le.expname());
      EXPECT_EQ(e.expmessage(), le.expmessage());
      EXPECT_EQ(e.callstack(), le.callstack());
      EXPECT_EQ(e.crashtime(), le.crashtime());
      // The loop below walks only the lite map, so the sizes are compared too; an extra key on the
      // full side would go unseen otherwise.
      EXPECT_EQ(e.valuemap().size(), le.valuemap().size());
      for (const auto& [k, v] : le.valuemap()) EXPECT_EQ(e.valuemap().at(k), v) << k;
      ASSERT_EQ(e.attaches_size(), le.attaches_size());
      EXPECT_EQ(e.attaches(0).data(), le.attaches(0).data());
      EXPECT_EQ(e.valuemap().at("C03_level"), "7");
      EXPECT_FALSE(e.serversymbolize());
      EXPECT_EQ(e.textcodefragments_size(), 0);
    }
  }
  // kind stays 0, so MakeUniPacket returns before it builds anything.
  UploadInfo empty;
  empty.MakeUniPacket(info);
  EXPECT_TRUE(empty.data.empty());
}

}  // namespace
}  // namespace Altocum::Wrenfall
