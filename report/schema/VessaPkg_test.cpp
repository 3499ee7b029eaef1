// The two editions of the wire schema must agree wherever both have a field,
// and the zero-value rules decide which bytes an envelope carries.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <fstream>

#include <set>

#include "report/schema/VessaPkgLite.pb.h"
#include "report/schema/WFPBVessaPkg.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Desktop fields that the console edition does not have, and the three it names differently.
const std::set<std::string> kDesktopOnlyMessages = {"MemoryData", "AttachUpTime", "UserInfoPackageLite",
                                                    "UserInfoLiteList"};
// Maps a desktop field name to the console's name for the same field number. The message name is
// part of the test, so a field called "deprecated" in another message keeps its name and must
// match exactly.
std::string consoleName(const std::string& message, const std::string& field) {
  if (message == "RequestPkg" && field == "deprecated2") return "imei";
  if ((message == "RequestPkg" || message == "ResponsePkg") && field == "deprecated") return "ruvid";
  return field;
}
// The limits are field numbers: RequestPkg field 24 must exist in both editions, while 25 must be
// absent from the console one. A new desktop field at or above a limit passes without a change
// here; one below it also needs a console counterpart.
bool desktopOnly(const std::string& message, int number) {
  return (message == "RequestPkg" && number >= 25) || (message == "UserInfoPackage" && number >= 6) ||
         (message == "ExceptionUpload" && number >= 22);
}

TEST(VessaPkgSchema, ConsoleEditionAgreesWithDesktopOnEverySharedField) {
  // The lite runtime keeps no descriptors; the build leaves the console
  // schema's descriptor set beside the generated code.
  std::ifstream in(WF_SCHEMA_LITE_DESCRIPTOR, std::ios::binary);
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromIstream(&in));
  ASSERT_EQ(set.file_size(), 1);
  google::protobuf::DescriptorPool pool;
  // The pool starts empty, so the build succeeds only if the schema needs no other file. The pool
  // owns the resulting descriptors and must outlive every use of console.
  const google::protobuf::FileDescriptor* console = pool.BuildFile(set.file(0));
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->package(), "QRV_PB");
  const google::protobuf::FileDescriptor* desktop = WFPBVessaPkgRoot::FileDescriptor();
  EXPECT_EQ(desktop->package(), "");
  EXPECT_EQ(desktop->message_type_count(), 17);
  // The 17 desktop messages less the four in kDesktopOnlyMessages leave 13. As the loop finds each
  // of those 13 in the console schema, this count also proves that the console has no message of
  // its own.
  EXPECT_EQ(console->message_type_count(), 13);

  for (int i = 0; i < desktop->message_type_count(); ++i) {
    const Descriptor* d = desktop->message_type(i);
    SCOPED_TRACE(d->name());
    const Descriptor* c = console->FindMessageTypeByName(d->name());
    if (kDesktopOnlyMessages.count(d->name())) {
      EXPECT_EQ(c, nullptr);
      continue;
    }
    ASSERT_NE(c, nullptr);
    int shared = 0;
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* df = d->field(f);
      SCOPED_TRACE(df->name());
      // Looked up by number, not by name, because the number is what identifies a field in the
      // serialized bytes; the names are compared separately below.
      const FieldDescriptor* cf = c->FindFieldByNumber(df->number());
      if (desktopOnly(d->name(), df->number())) {
        EXPECT_EQ(cf, nullptr);
        continue;
      }
      ASSERT_NE(cf, nullptr);
      ++shared;
      EXPECT_EQ(cf->name(), consoleName(d->name(), df->name()));
      EXPECT_EQ(cf->type(), df->type());
      EXPECT_EQ(cf->is_repeated(), df->is_repeated());
      EXPECT_EQ(cf->is_map(), df->is_map());
      // Map fields are skipped because their message type is an entry type generated from the
      // field. For the others the short name is compared, since the full console name carries the
      // package prefix.
      if (df->message_type() && !df->is_map()) {
        EXPECT_EQ(cf->message_type()->name(), df->message_type()->name());
      }
    }
    // Every field counted has a console partner with its number, so equal totals mean that no
    // console field is left over. Walking the desktop fields alone would not reveal an extra one.
    EXPECT_EQ(shared, c->field_count()) << "the console edition has a field the desktop one lacks";
  }
}

// Scalars set to their default are indistinguishable from unset ones in the output, so a reader of
// an envelope cannot tell an explicit zero from a missing value.
TEST(VessaPkgSchema, ZeroValuesProduceNoBytes) {
  WFPBUniPacket envelope;
  envelope.set_iversion(0);
  envelope.set_irequestid(0);
  envelope.set_encodename("");
  EXPECT_EQ(envelope.ByteSizeLong(), 0u);
  QRV_PB::UniPacket console;
  console.set_iversion(0);
  EXPECT_EQ(console.ByteSizeLong(), 0u);
  EXPECT_EQ(WFPBExceptionUploadPackage().SerializeAsString(), "");
  // A message field counts once it is set, even when empty.
  envelope.mutable_request();
  // The tag 0x32 is 50, that is field 6 times 8 plus wire type 2 (length-delimited), and the
  // second byte is the length 0. The explicit size 2 keeps that zero byte, which would otherwise
  // end the literal.
  EXPECT_EQ(envelope.SerializeAsString(), std::string("\x32\x00", 2));
}

// Parsing matches numbers, so a renamed field keeps its value. Requests are checked from console
// to desktop and responses from desktop to console; giving one of these fields a new number in a
// single edition would break the exchange.
TEST(VessaPkgSchema, RenamedFieldsCrossBetweenEditions) {
  QRV_PB::RequestPkg consoleRequest;
  consoleRequest.set_ruvid("R-19");
  consoleRequest.set_imei("I-18");
  WFPBRequestPkg desktopRequest;
  ASSERT_TRUE(desktopRequest.ParseFromString(consoleRequest.SerializeAsString()));
  EXPECT_EQ(desktopRequest.deprecated(), "R-19");
  EXPECT_EQ(desktopRequest.deprecated2(), "I-18");

  WFPBResponsePkg desktopResponse;
  desktopResponse.set_deprecated("R-7");
  QRV_PB::ResponsePkg consoleResponse;
  ASSERT_TRUE(consoleResponse.ParseFromString(desktopResponse.SerializeAsString()));
  EXPECT_EQ(consoleResponse.ruvid(), "R-7");
}

TEST(VessaPkgSchema, ConsoleRecordReadsOnDesktopWithoutDesktopOnlyFields) {
  QRV_PB::ExceptionUploadPackage consolePackage;
  QRV_PB::ExceptionUpload* record = consolePackage.add_list();
  record->set_type("100");
  record->set_expuid("E-1");
  record->set_coldstart(true);
  (*record->mutable_valuemap())["A36"] = "1";
  WFPBExceptionUploadPackage desktop;
  ASSERT_TRUE(desktop.ParseFromString(consolePackage.SerializeAsString()));
  // A reference into the parsed package, valid only while desktop lives and its list is unchanged.
  const WFPBExceptionUpload& d = desktop.list(0);
  EXPECT_EQ(d.expuid(), "E-1");
  EXPECT_TRUE(d.coldstart());
  EXPECT_EQ(d.valuemap().at("A36"), "1");
  // Nothing in the console record supplies these fields, so the getters return the defaults of
  // their types: zero, empty or false. Desktop code reading such a record must accept those
  // values.
  EXPECT_EQ(d.stackbeginaddress(), 0u);
  EXPECT_EQ(d.stackdata(), "");
  EXPECT_FALSE(d.serversymbolize());
  EXPECT_EQ(d.textcodefragments_size(), 0);
  EXPECT_EQ(d.ehtype(), 0);
}

}  // namespace
