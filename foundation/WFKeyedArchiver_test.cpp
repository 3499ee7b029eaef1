/*
 * Checks that what the archiver writes reads back equal, and that what it refuses comes with a
 * reason. Round trips run in memory through roundTrip, while most malformed archives are written
 * out by hand, so the reader is tested on text the writer would never produce. Most tests are
 * tables whose cases are named in a trace, so a failure shows its row. The last table covers
 * platform::isValidUTF8, on which the archiver relies before it writes any text or key.
 */
#include "foundation/WFKeyedArchiver.h"
#include "platform/utf8.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::ListValue;
using google::protobuf::Value;
using google::protobuf::Timestamp;

Timestamp makeTimestamp(int64_t s, int32_t n) {
  Timestamp t;
  t.set_seconds(s);
  t.set_nanos(n);
  return t;
}

// Both halves report into the same string, and a failure in either gives nil, so a test has to
// look at the error or at the returned object to notice it.
WFStoreObject roundTrip(const WFStoreObject& in, std::string* error = nullptr) {
  std::optional<std::string> bytes = WFKeyedArchiver::archivedDataWithRootObject(in, error);
  if (!bytes) return WFStoreObject();
  return WFKeyedArchiver::unarchiveObjectWithData(*bytes, error);
}

// Serves the round-trip table and the table of refused objects.
struct RoundTripCase {
  const char* name;
  WFStoreObject object;
};

TEST(WFKeyedArchiverTest, RoundTrip_KeepsKindAndValue) {
  // The length is given because the first byte is zero: built from the bare literal, the string
  // would be empty.
  std::string binaryBytes("\x00\xff\x01zz\x80", 6);
  // Messages with map fields are left out: Debian's protobuf library is not
  // built with the thread sanitizer, and its map headers change layout under it.
  ListValue list;
  // A message travels as one run of serialized bytes, so its inner lists do not count toward the
  // archiver's depth limit.
  list.add_values()->set_number_value(3.25);
  list.add_values()->set_string_value("cave");
  list.add_values()->mutable_list_value()->add_values()->set_bool_value(true);
  const std::vector<RoundTripCase> cases = {
      {"int64 min", WFStoreObject(std::numeric_limits<int64_t>::min())},
      {"int64 max", WFStoreObject(std::numeric_limits<int64_t>::max())},
      {"uint64 max", WFStoreObject(std::numeric_limits<uint64_t>::max())},
      {"zero", WFStoreObject(0)},
      {"bool", WFStoreObject(true)},
      {"empty text", WFStoreObject("")},
      {"unicode text", WFStoreObject("h\xC3\xA9llo \"quoted\" \xF0\x9F\x8E\xAE")},
      {"dictionary with dollar keys",
       WFStoreObject(WFValue{{"$data", "not a tag"}, {"$", 1}, {"$$x", 2}, {"plain", {1, 2.5, "x"}}})},
      {"one-key dictionary that looks like a tag", WFStoreObject(WFValue{{"$double", "nan"}})},
      {"nested bytes", WFStoreObject(WFValue{{"blob", WFValue::binary({0, 255, 7})}})},
      {"empty array", WFStoreObject(WFValue::array())},
      {"raw data", WFStoreObject::data(binaryBytes)},
      {"empty raw data", WFStoreObject::data("")},
      {"message", WFStoreObject(makeTimestamp(1700000000, 42))},
      {"nested message", WFStoreObject(list)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    WFStoreObject back = roundTrip(c.object, &error);
    // The string starts empty and is written only on failure, so this shows that both halves
    // succeeded.
    EXPECT_EQ(error, "");
    EXPECT_EQ(back.kind(), c.object.kind());
    EXPECT_TRUE(back == c.object) << back.description() << " vs " << c.object.description();
  }
}

// Covers the ends of the range, the smallest denormal, negative zero, a whole number and both
// infinities, which go through the "$double" tag.
TEST(WFKeyedArchiverTest, RoundTrip_DoublesStayDoublesBitForBit) {
  const std::vector<double> cases = {0.1 + 0.2,
                                     1e-300,
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::max(),
                                     -0.0,
                                     7.0,
                                     1.0 + std::numeric_limits<double>::epsilon(),
                                     7.2123456789012345e8,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()};
  for (double d : cases) {
    SCOPED_TRACE(d);
    WFStoreObject back = roundTrip(WFStoreObject(d));
    // The type is checked first because get<double>() would also convert an integer, hiding a 7.0
    // that came back as 7.
    ASSERT_TRUE(back.value().is_number_float()) << back.description();
    double got = back.value().get<double>();
    // Compares bytes because -0.0 == 0.0 is true and would hide a lost sign.
    EXPECT_EQ(std::memcmp(&got, &d, sizeof d), 0) << got;
  }
  // Kept out of the table: the tag says only "nan", so the exact bits are not promised and only
  // isnan is checked.
  WFStoreObject nan = roundTrip(WFStoreObject(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_TRUE(nan.value().is_number_float());
  EXPECT_TRUE(std::isnan(nan.value().get<double>()));
}

TEST(WFKeyedArchiverTest, RoundTrip_IntegersStayIntegers) {
  WFStoreObject back = roundTrip(WFStoreObject(WFValue{{"count", 3}, {"ratio", 3.0}}));
  // True for signed and unsigned integers alike, which matters because the JSON parser reads a
  // non-negative number as unsigned.
  EXPECT_TRUE(back.value()["count"].is_number_integer());
  EXPECT_TRUE(back.value()["ratio"].is_number_float());
}

TEST(WFKeyedArchiverTest, RoundTrip_MessageComesBackAsItsClass) {
  WFStoreObject back = roundTrip(WFStoreObject(makeTimestamp(12, 34)));
  std::shared_ptr<const Timestamp> t = back.messageAs<Timestamp>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->seconds(), 12);
  EXPECT_EQ(t->nanos(), 34);
  // Asking for another class must give null, not a pointer to the wrong type.
  EXPECT_EQ(back.messageAs<Value>(), nullptr);
}

TEST(WFKeyedArchiverTest, Archive_RefusesWhatCannotBeWrittenFaithfully) {
  Value badText;
  // A text field that is not UTF-8 serializes but would not parse back.
  badText.set_string_value(std::string("\xff\xfe", 2));
  WFValue deep = 1;
  // 300 levels go past the limit of 256, so encodeValue gives up on reaching depth 257.
  for (int i = 0; i < 300; ++i) deep = WFValue::array({deep});
  // Each row stops at a different guard: nil and opaque by kind in encodeRoot, the bad text and
  // key at the UTF-8 checks in encodeValue, the message at its trial parse in encodeMessage and
  // the last row at the depth limit.
  const std::vector<RoundTripCase> cases = {
      {"nil", WFStoreObject()},
      {"opaque", WFStoreObject::opaque(std::string("x"))},
      {"text not UTF-8", WFStoreObject(std::string("ab\xc0\xaf", 4))},
      {"key not UTF-8", WFStoreObject(WFValue{{std::string("\xff", 1), 1}})},
      {"message that would not read back", WFStoreObject(badText)},
      {"nested too deeply", WFStoreObject(deep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(WFKeyedArchiver::archivedDataWithRootObject(c.object, &error).has_value());
    EXPECT_NE(error, "");
  }
}

TEST(WFKeyedArchiverTest, Unarchive_BadInputGivesNilAndAReason) {
  std::string good = *WFKeyedArchiver::archivedDataWithRootObject(WFStoreObject(WFValue{{"a", 1}}));
  // The rows up to "truncated" fail in parseArchive, on the JSON or the header; the later ones
  // have a good header and a root that cannot be rebuilt. "/w==" is the single byte 0xFF, which
  // starts a protobuf number that never ends. The last row nests 100000 arrays and has to end in a
  // refusal, not in an exhausted stack.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"garbage", std::string("\x00\x01garbage\xff", 11)},
      {"plain JSON", "{\"a\":1}"},
      {"foreign archiver", R"({"archiver":"Other","version":1,"root":1})"},
      {"future version", R"({"archiver":"WFKeyedArchiver","version":2,"root":1})"},
      {"no root", R"({"archiver":"WFKeyedArchiver","version":1})"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"unknown message type",
       R"({"archiver":"WFKeyedArchiver","version":1,"root":{"$message":{"type":"no.such.Type","bytes":""}}})"},
      {"message bytes that do not parse",
       R"({"archiver":"WFKeyedArchiver","version":1,"root":{"$message":{"type":"google.protobuf.Timestamp","bytes":"/w=="}}})"},
      {"bad base64", R"({"archiver":"WFKeyedArchiver","version":1,"root":{"$data":"@@@"}})"},
      {"message inside a container",
       R"({"archiver":"WFKeyedArchiver","version":1,"root":[{"$message":{"type":"google.protobuf.Timestamp","bytes":""}}]})"},
      {"unknown tag", R"({"archiver":"WFKeyedArchiver","version":1,"root":{"$what":1}})"},
      {"unescaped dollar key", R"({"archiver":"WFKeyedArchiver","version":1,"root":{"$a":1,"b":2}})"},
      {"very deep", R"({"archiver":"WFKeyedArchiver","version":1,"root":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_TRUE(WFKeyedArchiver::unarchiveObjectWithData(bytes, &error).isNil());
    EXPECT_NE(error, "");
  }
}

// A message may be a direct entry, since each value passes through encodeRoot and decodeRoot on
// its own. "$odd" is written as "$$odd" and must lose the extra "$" again; the empty key must
// survive too.
TEST(WFKeyedArchiverTest, Dictionary_RoundTripsMixedValues) {
  WFKeyedArchiver::Dictionary in = {
      {"strategy", WFStoreObject(makeTimestamp(5, 6))},
      {"bytes", WFStoreObject::data(std::string("\x00\x01", 2))},
      {"guard", WFStoreObject(7.25e8)},
      {"$odd", WFStoreObject("dollar key")},
      {"", WFStoreObject("empty key")},
  };
  auto bytes = WFKeyedArchiver::archivedDataWithDictionary(in);
  ASSERT_TRUE(bytes);
  auto out = WFKeyedArchiver::unarchiveDictionaryWithData(*bytes);
  ASSERT_TRUE(out);
  // The loop below looks up only the keys of the input, so an extra entry would show up just here.
  ASSERT_EQ(out->size(), in.size());
  for (const auto& [k, v] : in) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(out->at(k) == v);
  }
}

// "gone.Type" names no linked message class and "!" is not a full base64 group, so both entries
// are skipped while "keep" survives.
TEST(WFKeyedArchiverTest, Dictionary_DropsOnlyTheEntriesThatCannotBeRebuilt) {
  std::string text =
      R"({"archiver":"WFKeyedArchiver","version":1,"root":{"keep":1,"lost":{"$message":{"type":"gone.Type","bytes":""}},"bad":{"$data":"!"}}})";
  std::vector<std::string> skipped;
  auto out = WFKeyedArchiver::unarchiveDictionaryWithData(text, nullptr, &skipped);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1u);
  EXPECT_TRUE(out->at("keep") == WFStoreObject(1));
  EXPECT_EQ(skipped.size(), 2u);

  std::string error;
  // The archive itself is valid, but an array root has no entries to choose from, so the whole
  // call fails instead of skipping.
  EXPECT_FALSE(WFKeyedArchiver::unarchiveDictionaryWithData(
      *WFKeyedArchiver::archivedDataWithRootObject(WFStoreObject(WFValue::array())), &error));
  EXPECT_NE(error, "");
}

TEST(WFKeyedArchiverTest, Base64_KnownVectorsAndRejects) {
  // The lengths 0 to 6 pass through all three endings: no padding, "==" and "=". The last row has
  // bytes above 0x7F, which would go wrong if they were widened with their sign.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(WFKeyedArchiver::base64Encode(plain), encoded);
    EXPECT_EQ(WFKeyedArchiver::base64Decode(encoded), plain);
  }
  // "Zg=" and "Zm8" fail on length, "Z===" and "====" on padding among the first two characters,
  // "Zh==" and "Zm9=" on nonzero unused bits, "Zm 9" on the space and "Zg==Zg==" on padding before
  // the last group.
  for (const char* bad : {"Zg=", "Z===", "Zh==", "Zm9=", "Zm 9", "Zg==Zg==", "====", "Zm8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(WFKeyedArchiver::base64Decode(bad).has_value());
  }
}

TEST(WFKeyedArchiverTest, IsValidUTF8_Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xE0\x80\xAF", false},             // overlong
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // past U+10FFFF
      {"\xC3", false},                     // truncated
      {"\x80", false},                     // stray continuation
      {std::string("a\0b", 3), true},
  };
  for (const auto& [text, valid] : cases) {
    // Prints the bytes in escaped form, so invalid text stays readable in the test output.
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(platform::isValidUTF8(text), valid);
  }
}

}  // namespace
