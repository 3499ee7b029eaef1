/*
 * Checks how a credential is read from a map, which URL it yields for each form of domain, which
 * error each bad argument gives, and what the unsigned PUT carries. The credentials are built in
 * memory and nothing is sent. Hosts that depend on the endpoint domain are compared through
 * endpointDomain(), so the expectations hold whatever the environment sets.
 */
#include "attachment/WFZMOCredential.h"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.h"
#include "tests/support/object_store_signing.h"

using platform::testing::LogCapture;

namespace {

using Map = std::map<std::string, std::string>;

TEST(ZMOCredential, InitWithDic_ReadsFieldsAndDefaultDomain) {
  // Leaves out "domain" and "expiredTime" to reach the default host and the unset date;
  // "serverTime" is a key that initWithDic does not read.
  Map map{{"vendor", "1"},          {"tmpSecretId", "AKID"},  {"tmpSecretKey", "SECRET"},
          {"sessionToken", "TOKEN"}, {"region", "r"},          {"service", "s"},
          {"bucket", "b"},           {"startTime", "1700000000"}, {"serverTime", "ignored"}};
  auto c = WFZMOCredential::initWithDic(&map);
  EXPECT_EQ(c.vendor(), 1);
  EXPECT_EQ(c.secretID(), "AKID");
  EXPECT_EQ(c.secretKey(), "SECRET");
  EXPECT_EQ(c.token(), "TOKEN");
  // Comparing an optional with a plain value also fails when the optional is empty, so this proves
  // that the date was set.
  EXPECT_EQ(c.startDate(), 1700000000);
  EXPECT_FALSE(c.expirationDate());
  EXPECT_EQ(c.domain(), "b.s.r." + WFZMOCredential::endpointDomain());
  EXPECT_EQ(c.providerHost(), c.domain());

  std::optional<WFError> err;
  auto url = c.buildBaseURLWihtExpuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "9f3e1c", "1a2b3c4d", &err);
  // The id has 32 characters without its hyphens; the path takes the first 16, in lower case.
  EXPECT_EQ(url, "https://b.s.r." + WFZMOCredential::endpointDomain() + "/0a1b2c3d4e5f6071/9f3e1c/1a2b3c4d.zip");

  // The description names no secret.
  std::string d = c.description();
  EXPECT_NE(d.find("AKID"), std::string::npos);
  // The search is case-sensitive, so the label "secretID" in the description does not match the
  // value "SECRET".
  EXPECT_EQ(d.find("SECRET"), std::string::npos);
  EXPECT_EQ(d.find("TOKEN"), std::string::npos);
}

TEST(ZMOCredential, InitWithDic_ToleratesMissingAndOddValues) {
  // "abc" is no number, so vendor falls back to 0, the same result as a missing key.
  Map odd{{"vendor", "abc"}, {"expiredTime", "12"}};
  auto c = WFZMOCredential::initWithDic(&odd);
  EXPECT_EQ(c.vendor(), 0);
  EXPECT_FALSE(c.startDate());
  EXPECT_EQ(c.expirationDate(), 12);
  EXPECT_FALSE(c.token());
  auto none = WFZMOCredential::initWithDic(nullptr);
  EXPECT_EQ(none.vendor(), 0);
  EXPECT_TRUE(none.secretID().empty());
  // Bucket, service and region are empty, which leaves their three dots in front of the endpoint
  // domain. The domain is therefore not empty even for a null map.
  EXPECT_EQ(none.domain(), "..." + WFZMOCredential::endpointDomain());
}

// The object URL always travels over https.
TEST(ZMOCredential, ObjectURL_SchemeOfTheDomain) {
  // `base` is what must stand before the path. An upper-case HTTPS stays as written, and a host
  // that merely begins with "http" still gets a scheme.
  struct Case {
    const char* domain;
    const char* base;
  } cases[] = {
      {"store.example.test", "https://store.example.test"},
      {"https://store.example.test", "https://store.example.test"},
      {"http://store.example.test", "https://store.example.test"},
      {"HTTP://store.example.test", "https://store.example.test"},
      {"HTTPS://store.example.test", "HTTPS://store.example.test"},
      {"httpstore.example.test:8443", "https://httpstore.example.test:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    WFZMOCredential cred;
    cred.setDomain(c.domain);
    // The id is exactly 16 characters once its hyphens are gone, the shortest accepted. The null
    // error pointer shows that callers may omit it.
    auto url = cred.buildBaseURLWihtExpuid("ABCD-EF01-2345-6789", "app", "1a2b3c4d", true, nullptr);
    EXPECT_EQ(url, std::string(c.base) + "/abcdef0123456789/app/1a2b3c4d_screenshot.zip");
  }
}

TEST(ZMOCredential, ObjectURL_Errors) {
  WFZMOCredential cred;
  cred.setDomain("store.example.test");
  // Each case breaks one rule and keeps the other arguments valid, so its code can come from that
  // check alone; the order of the checks is not covered.
  struct Case {
    const char* name;
    std::string domain;
    std::string expuid;
    std::optional<std::string> app;
    std::string digest;
    int64_t code;
    std::string message;
  } cases[] = {
      {"no domain", "", "ABCD-EF01-2345-6789", "a", "12345678", 26,
       "build zmo upload request error, credetial domain is nil"},
      {"short id", "d", "ABCD-EF01-2345-678", "a", "12345678", 3,
       "build zmo upload request error, expuid(abcdef012345678) legth less than 16"},
      {"no app", "d", "ABCD-EF01-2345-6789", std::nullopt, "12345678", 4,
       "build zmo upload request error, appid is nil"},
      {"short digest", "d", "ABCD-EF01-2345-6789", "a", "1234567", 5,
       "build zmo upload request error, version md5(1234567) legth less than 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cred.setDomain(c.domain);
    // Fresh for each case, since the builder does not clear it and an error left from the previous
    // case could pass for a new one.
    std::optional<WFError> err;
    EXPECT_FALSE(cred.buildBaseURLWihtExpuid(c.expuid, c.app, c.digest, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->message, c.message);
    // WFZMOError is expected to put the message in the error's domain as well.
    EXPECT_EQ(err->domain, c.message);
  }
  // An empty application id passes; a long digest is used whole.
  cred.setDomain("d");
  // Only a missing application id is refused; an empty one leaves two slashes in a row. The
  // digest's 8 characters are a minimum, not a cut.
  EXPECT_EQ(cred.buildBaseURLWihtExpuid("ABCD-EF01-2345-6789", "", std::string(32, 'a'), nullptr),
            "https://d/abcdef0123456789//" + std::string(32, 'a') + ".zip");
}

// The unsigned single-upload request: the object URL, the customer key that
// the report's zip is uploaded with, the zip as body.
TEST(ZMOCredential, UploadRequest_UnsignedPutWithTheReportsCustomerKey) {
  WFZMOCredential c;
  c.setDomain("store.example.test");
  // Must exist before the request is built, so that it catches the line logged on success.
  LogCapture log;
  std::optional<WFError> err;
  auto req = c.buildUPloadRequestWihtExpuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "9f3e1c", "1a2b3c4d",
                                            std::string("zip bytes"), &err);
  ASSERT_TRUE(req);
  EXPECT_FALSE(err);
  EXPECT_EQ(req->method, "PUT");
  EXPECT_EQ(req->url, "https://store.example.test/0a1b2c3d4e5f6071/9f3e1c/1a2b3c4d.zip");
  EXPECT_EQ(req->body, "zip bytes");
  // An exact count, so a header added to the unsigned request fails here.
  EXPECT_EQ(req->headers.size(), 6u);
  EXPECT_FALSE(req->valueForHTTPHeaderField("Authorization"));
  wf_test::StoreRequest received;
  for (const auto& [n, v] : req->headers) received.headers[n] = v;
  std::string key;
  // An empty result means that the helper found no fault with the customer-key headers; it hands
  // back the key through its second argument.
  EXPECT_EQ(wf_test::verifyCustomerKey(received, &key), "");
  // All 32 characters of the normalised id, where the URL above holds only 16.
  EXPECT_EQ(key, "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_TRUE(log.contains("[Wrenfall][Info] [ZMO] buildUPloadRequestWihtExpuid successfully"));

  // The object URL's refusals come through unchanged.
  EXPECT_FALSE(c.buildUPloadRequestWihtExpuid("ABCD-EF01-2345-678", "app", "1a2b3c4d", std::nullopt, &err));
  // The successful call left err empty, so a value here comes from the refused call.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 3);
}

}  // namespace
