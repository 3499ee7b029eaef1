/*
 * Checks request signing from the receiving side. A fixture credential and a prepared request go
 * through the signer, received() rebuilds what the store would see, and the wf_test verifiers
 * recompute the signature, returning an empty string on success and a reason otherwise. Times are
 * passed straight to the scheme methods where a test needs a fixed clock. One test compares
 * signatures with botocore and needs python3; the last ones pin the text, digest and URL helpers
 * that the canonical texts are built from.
 */
#include "attachment/WFZMOAuthentationCreator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "attachment/WFZMOText.h"
#include "foundation/WFConstants.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/object_store_signing.h"
#include "wrenfall/platform/value.h"

using platform::testing::LogCapture;

namespace {

using wf_test::StoreKeys;
using wf_test::StoreRequest;

const char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// Contains "/", "+" and "=", which the store scheme must percent-encode in its header text, so a
// missing escape shows up as a failed verification.
const char kToken[] = "session/token+with=base64";
// Exactly 32 characters, so the customer key made from it is the id itself, neither cut nor
// padded.
const char kReportId[] = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

// No start or expiry date is set, so the key time falls back to the clock unless a test sets
// dates. The domain equals the provider host, which makes the host in objectURL the one the AWS
// scheme signs.
WFZMOCredential credential(int64_t vendor) {
  WFZMOCredential c;
  c.setVendor(vendor);
  c.setSecretID("AKIDEXAMPLE");
  c.setSecretKey(kSecret);
  c.setToken(std::string(kToken));
  c.setRegion("eu-test-1");
  c.setService("s3");
  c.setBucket("bucket");
  c.setDomain(c.providerHost());
  return c;
}

// Must hold the same values as credential(), or the verifiers would reject correct signatures.
StoreKeys keys() { return StoreKeys{"AKIDEXAMPLE", kSecret, std::string(kToken), "eu-test-1", "s3"}; }

std::string objectURL(const WFZMOCredential& c) { return "https://" + c.providerHost() + "/0a1b2c3d4e5f6071/app/1a2b3c4d.zip"; }

// The request as the store would receive it: curl adds Host from the URL.
StoreRequest received(const WFZMOURLRequest& req) {
  StoreRequest r;
  r.method = req.method;
  // Starts the search for "/" after "://" so that the scheme's slashes don't count. The URL needs
  // a path: without one, find gives npos and substr throws.
  std::string rest = req.url.substr(req.url.find('/', req.url.find("://") + 3));
  auto q = rest.find('?');
  // Without a query, q is npos and substr returns the whole rest.
  r.path = rest.substr(0, q);
  if (q != std::string::npos) r.params = wf_test::parseQuery(rest.substr(q + 1));
  for (const auto& [n, v] : req.headers) r.headers[n] = v;
  // Taken from the URL and not from the credential, which lets a test notice when the signed host
  // is a different one.
  r.headers["Host"] = WFZMOURLHostPort(req.url);
  r.body = req.body.value_or("");
  return r;
}

std::string authField(const WFZMOURLRequest& req, const std::string& field) {
  std::string auth = req.valueForHTTPHeaderField("Authorization").value_or("");
  auto at = auth.find(field + "=");
  if (at == std::string::npos) return "<none>";
  at += field.size() + 1;
  return auth.substr(at, auth.find('&', at) - at);
}

WFZMOURLRequest prepared(const std::string& method, const std::string& url, std::optional<std::string> body) {
  WFZMOURLRequest req(method, url);
  // The encryption headers go in here because the tests sign the returned request, and headers
  // added later would not be covered.
  WFZMOAddServerEncryptionForRequst(&req, kReportId);
  req.body = std::move(body);
  return req;
}

// Each row leaves exactly one checked field empty and fills the rest, so no other check can cause
// the failure. The messages end in a space because the signer appends one.
TEST(ZMOSigning, CredentialChecks_FailBeforeTouchingTheRequest) {
  struct Case {
    const char* name;
    int64_t vendor;
    const char* id;
    const char* key;
    const char* region;
    const char* service;
    const char* bucket;
    int64_t code;
    const char* message;
  } cases[] = {
      {"no id", 0, "", "k", "r", "s", "b", 60, "WFZMOAuthentationCreator signatureForData error, secretID is nil "},
      {"no key", 1, "i", "", "r", "s", "b", 61, "WFZMOAuthentationCreator signatureForData error, secretKey is nil "},
      {"no region", 1, "i", "k", "", "s", "b", 64, "WFZMOAuthentationCreator signatureForData error, region is nil "},
      {"no service", 1, "i", "k", "r", "", "b", 65,
       "WFZMOAuthentationCreator signatureForData error, service is nil "},
      {"no bucket", 1, "i", "k", "r", "s", "", 66, "WFZMOAuthentationCreator signatureForData error, bucket is nil "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WFZMOCredential cred;
    cred.setVendor(c.vendor);
    cred.setSecretID(c.id);
    cred.setSecretKey(c.key);
    cred.setRegion(c.region);
    cred.setService(c.service);
    cred.setBucket(c.bucket);
    WFZMOURLRequest req("PUT", "https://h/x.zip");
    std::optional<WFError> err;
    EXPECT_FALSE(WFZMOAuthentationCreator::signatureForData(&req, cred, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->message, c.message);
    // The checks must come before the first header is set; a failed call leaves the request as it
    // was.
    EXPECT_TRUE(req.headers.empty());
  }
  std::optional<WFError> err;
  // Needs a complete credential, since the id and key checks come before the null check and would
  // report 60 or 61 instead.
  EXPECT_FALSE(WFZMOAuthentationCreator::signatureForData(nullptr, credential(0), &err));
  EXPECT_EQ(err->code, 62);
  // An unknown vendor sends the request unsigned.
  WFZMOURLRequest req("PUT", "https://h/x.zip");
  // Also shows that a null error pointer is accepted.
  EXPECT_TRUE(WFZMOAuthentationCreator::signatureForData(&req, credential(2), nullptr));
  EXPECT_FALSE(req.valueForHTTPHeaderField("Authorization"));
}

// The rows cover an id of exactly 32 characters, one of 16 that gets 16 zeros, and one of 36 that
// loses its last four.
TEST(ZMOSigning, CustomerKeyHeaders_CutOrPaddedTo32) {
  struct Case {
    std::string id;
    std::string key;
  } cases[] = {
      {kReportId, kReportId},
      {"abcdef0123456789", "abcdef0123456789" + std::string(16, '0')},
      {std::string(kReportId) + "tail", kReportId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    WFZMOURLRequest req("PUT", "https://h/x.zip");
    WFZMOAddServerEncryptionForRequst(&req, c.id);
    // An ASSERT, since the lines below index the list up to element 5.
    ASSERT_EQ(req.headers.size(), 6u);
    // The first and last entries pin the order: the zmo family comes before the amz family, and
    // within a family the algorithm before the key and its MD5.
    EXPECT_EQ(req.headers[0].first, "x-zmo-server-side-encryption-customer-algorithm");
    EXPECT_EQ(req.headers[5].first, "x-amz-server-side-encryption-customer-key-MD5");
    EXPECT_EQ(req.valueForHTTPHeaderField("x-amz-server-side-encryption-customer-key"), WFZMOBase64(c.key));
    std::string key;
    // The verifier hands back the key it decoded, so the test compares the key itself as well as
    // the headers' consistency.
    EXPECT_EQ(wf_test::verifyCustomerKey(received(req), &key), "");
    EXPECT_EQ(key, c.key);
  }
}

// The key time: the credential's dates when it has them (even past ones),
// else now and now + 600.
TEST(ZMOSigning, StoreScheme_KeyTime) {
  // Calls the scheme directly because signatureForData reads the system clock. With now at
  // 1700000000 and no dates in the credential, the window ends 600 seconds later.
  auto cred = credential(0);
  WFZMOURLRequest a = prepared("PUT", objectURL(cred), std::string("zip"));
  ASSERT_TRUE(WFZMOAuthentationCreator::signZMOWithCreential(cred, &a, 1700000000));
  EXPECT_EQ(authField(a, "q-key-time"), "1700000000;1700000600");
  EXPECT_EQ(authField(a, "q-sign-time"), "1700000000;1700000600");

  cred.setStartDate(1000);
  cred.setExpirationDate(2000);
  WFZMOURLRequest b = prepared("PUT", objectURL(cred), std::string("zip"));
  // Can go through the public entry point: both dates are set, so the clock has no influence on
  // the key time.
  ASSERT_TRUE(WFZMOAuthentationCreator::signatureForData(&b, cred, nullptr));
  EXPECT_EQ(authField(b, "q-key-time"), "1000;2000");
  EXPECT_EQ(wf_test::verifyStoreScheme(received(b), keys()), "");
}

// The two rows differ in the body. Initiate has none, so content-md5 is missing from its list
// while content-length is still there. In the part row the parameter names appear in lower case
// and sorted, although the URL has uploadId first.
TEST(ZMOSigning, StoreScheme_InitiatePartAndComplete) {
  auto cred = credential(0);
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    std::optional<std::string> body;
    const char* headerList;
    const char* paramList;
  } cases[] = {
      {"initiate", "POST", "?uploads", std::nullopt,
       "content-length;x-amz-server-side-encryption-customer-algorithm;x-amz-server-side-encryption-customer-key;"
       "x-amz-server-side-encryption-customer-key-md5;x-zmo-security-token;"
       "x-zmo-server-side-encryption-customer-algorithm;x-zmo-server-side-encryption-customer-key;"
       "x-zmo-server-side-encryption-customer-key-md5",
       "uploads"},
      {"part", "PUT", "?uploadId=U&partNumber=3", std::string(1000, 'p'),
       "content-length;content-md5;x-amz-server-side-encryption-customer-algorithm;"
       "x-amz-server-side-encryption-customer-key;x-amz-server-side-encryption-customer-key-md5;"
       "x-zmo-security-token;x-zmo-server-side-encryption-customer-algorithm;"
       "x-zmo-server-side-encryption-customer-key;x-zmo-server-side-encryption-customer-key-md5",
       "partnumber;uploadid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WFZMOURLRequest req = prepared(c.method, objectURL(cred) + c.query, c.body);
    ASSERT_TRUE(WFZMOAuthentationCreator::signatureForData(&req, cred, nullptr));
    EXPECT_EQ(req.valueForHTTPHeaderField("Content-Length"), std::to_string(c.body ? c.body->size() : 0));
    EXPECT_EQ(req.valueForHTTPHeaderField("Content-MD5").has_value(), c.body.has_value());
    EXPECT_EQ(req.valueForHTTPHeaderField("x-zmo-security-token"), kToken);
    EXPECT_EQ(authField(req, "q-header-list"), c.headerList);
    EXPECT_EQ(authField(req, "q-url-param-list"), c.paramList);
    EXPECT_EQ(wf_test::verifyStoreScheme(received(req), keys()), "");
    // A body changed after signing is refused.
    StoreRequest tampered = received(req);
    // In the initiate row the signed Content-Length of 0 is the only header that depends on the
    // body, so it alone must reveal the added byte.
    tampered.body += "x";
    EXPECT_NE(wf_test::verifyStoreScheme(tampered, keys()), "");
  }
  // The complete request: its Content-Type is signed.
  WFZMOURLRequest commit = prepared("POST", objectURL(cred) + "?uploadId=U", std::string("<CompleteMultipartUpload/>"));
  // Set before signing and in this exact spelling, as the signable names are case-sensitive.
  commit.setValue("Content-Type", "application/xml");
  ASSERT_TRUE(WFZMOAuthentationCreator::signatureForData(&commit, cred, nullptr));
  // The three expected names with their semicolons take 15 + 12 + 13 = 40 characters. "host" is
  // not in the list because the request has no Host header when it is signed.
  EXPECT_EQ(authField(commit, "q-header-list").substr(0, 40), "content-length;content-md5;content-type;");
  EXPECT_EQ(wf_test::verifyStoreScheme(received(commit), keys()), "");
}

// The rows come in near-pairs that differ in case, plus "x", which lacks the hyphen that the
// prefix rule asks for.
TEST(ZMOSigning, StoreScheme_SignableHeaderNames) {
  struct Case {
    const char* name;
    bool signable;
  } cases[] = {{"X-Custom", false}, {"content-type", false}, {"x-custom", true}, {"Content-Type", true},
               {"Host", true},      {"host", false},         {"versionId", true}, {"x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFZMOIsSignableHeaderName(c.name), c.signable);
  }
  // Base64 values are percent-encoded in the header text.
  EXPECT_EQ(WFZMOURLEncodeParamters({{"x-k", "a/b+c="}}), "x-k=a%2Fb%2Bc%3D");
  // A parameter without a value still gets its "=", which is how "?uploads" enters the canonical
  // text.
  EXPECT_EQ(WFZMOURLEncodeParamters({{"uploads", ""}}), "uploads=");
}

TEST(ZMOSigning, URLQuery_PiecesKeptAndDropped) {
  // Of these pieces, "b" is kept with an empty value, while the empty piece, "c=" with nothing
  // after the sign, and "d=x=y" with a second sign are dropped. Names and values are decoded, and
  // the fragment is cut off.
  auto q = WFZMOURLReadQuery("https://h/p?a=1&&b&c=&d=x=y&e%20f=g%2Fh#frag");
  std::map<std::string, std::string> expected{{"a", "1"}, {"b", ""}, {"e f", "g/h"}};
  EXPECT_EQ(q, expected);
  EXPECT_TRUE(WFZMOURLReadQuery("https://h/p").empty());
}

// The path is decoded; its trailing "/" survives only where the decoded
// path, escaped again, is what the URL's text shows before that "/".
TEST(ZMOSigning, URLPath_TrailingSlashWhereTheEscapedPathEnds) {
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"https://h:1/a%20b/c/?x=1", "/a b/c/"},
      {"https://h/%E4%B8%AD/", "/\xE4\xB8\xAD/"},
      {"https://h/x//", "/x//"},
      {"https://h/", "/"},
      {"https://h", ""},
      {"https://h?q=/a/", ""},
      {"https://a/a", "/a"},
      {"https://h/k/app/1a2b3c4d.zip?uploadId=U&partNumber=3", "/k/app/1a2b3c4d.zip"},
      // Written otherwise than the escaper writes it: where the path ends is
      // not found, so no "/" is kept.
      {"https://h/a+b/", "/a+b"},
      {"https://h/%e4%b8%ad/", "/\xE4\xB8\xAD"},
      {"https://h/%7Euser/", "/~user"},
      {"https://h/a%2Fb/", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(wfzmo_path(c.url), c.path);
  }
}

TEST(ZMOSigning, SigV4_HeadersSignedAndClockOffset) {
  auto cred = credential(1);
  WFZMOURLRequest req = prepared("PUT", objectURL(cred) + "?uploadId=U&partNumber=3", std::string("part body"));
  req.setValue("Content-Type", "application/octet-stream");
  // This is 22:13:20 UTC, so the offset of one hour moves the stamp to 23:13:20 on the same day.
  const double now = 1700000000;
  LogCapture log;
  // Switched on just around the signing call, so the captured debug lines are the ones it writes.
  WFConstants::enableDebugLog(true);
  ASSERT_TRUE(WFZMOAuthentationCreator::signAMZWithCreential(cred, &req, now, 3600));
  WFConstants::enableDebugLog(false);
  EXPECT_EQ(req.valueForHTTPHeaderField("X-Amz-Date"), "20231114T231320Z");  // now + 1 h, UTC
  // The store scheme alone sets these two headers.
  EXPECT_FALSE(req.valueForHTTPHeaderField("Content-MD5"));
  EXPECT_FALSE(req.valueForHTTPHeaderField("Content-Length"));
  std::string auth = req.valueForHTTPHeaderField("Authorization").value_or("");
  // Comparing the position with 0 makes this a prefix check, so the signature itself may vary.
  // Content-Type was set but is missing from the list, since just host and the x-amz- names are
  // signed.
  EXPECT_EQ(auth.find("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/eu-test-1/s3/aws4_request,SignedHeaders="
                      "host;x-amz-content-sha256;x-amz-date;x-amz-security-token;"
                      "x-amz-server-side-encryption-customer-algorithm;x-amz-server-side-encryption-customer-key;"
                      "x-amz-server-side-encryption-customer-key-md5,Signature="),
            0u)
      << auth;
  EXPECT_EQ(wf_test::verifySigV4(received(req), keys()), "");
  StoreRequest tampered = received(req);
  tampered.body = "other body";
  // The exact reason shows that the body was compared with X-Amz-Content-Sha256, before any
  // question of a wrong signature.
  EXPECT_EQ(wf_test::verifySigV4(tampered, keys()), "payload hash does not match the body");

  // The debug lines carry the canonical query but none of the secrets.
  EXPECT_TRUE(log.contains("partNumber=3&uploadId=U"));
  for (const auto& line : log.all()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // The report id serves unchanged as the customer key here, so its Base64 form is the value of
    // the key header that has to be masked.
    EXPECT_EQ(line.find(WFZMOBase64(kReportId)), std::string::npos) << line;
  }
  // One entry for each debug step of the AWS scheme; the canonical request counts once although it
  // spans several lines.
  EXPECT_EQ(log.count("[Wrenfall][Debug] AMZ "), 5);
}

// The signed host is the provider pattern whatever the credential's domain.
TEST(ZMOSigning, SigV4_SignsTheProviderHost) {
  // The domain and the URL both name another host, so the provider host can only have come from
  // the credential's own pattern.
  auto cred = credential(1);
  cred.setDomain("https://cdn.example.test");
  WFZMOURLRequest req = prepared("PUT", "https://cdn.example.test/a/b/c.zip", std::string("x"));
  ASSERT_TRUE(WFZMOAuthentationCreator::signAMZWithCreential(cred, &req, 1700000000, 0));
  StoreRequest r = received(req);
  EXPECT_NE(wf_test::verifySigV4(r, keys()), "");
  // Replacing just the Host header turns the failure into a success, which proves which host was
  // signed.
  r.headers["Host"] = cred.providerHost();
  EXPECT_EQ(wf_test::verifySigV4(r, keys()), "");
}

// The same request signed by botocore's signer gives the same signature.
TEST(ZMOSigning, SigV4_MatchesBotocore) {
  platform::testing::TempDataDir dir;
  const std::string script = dir.path() + "/sign.py";
  // The script calls the signer's steps one by one because botocore's add_auth would put in the
  // current time; here the timestamp comes from the arguments. The temporary stream closes at the
  // end of the statement, so the file is complete before python reads it.
  std::ofstream(script) << R"PY(
import sys, json
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
for a in json.load(open(sys.argv[1])):
    req = AWSRequest(method=a["method"], url=a["url"], data=a["body"].encode(), headers=a["headers"])
    auth = SigV4Auth(Credentials(a["id"], a["secret"], a["token"]), a["service"], a["region"])
    req.context["timestamp"] = a["amzDate"]
    auth._modify_request_before_signing(req)
    print(auth.signature(auth.string_to_sign(req, auth.canonical_request(req)), req))
)PY";
  auto cred = credential(1);
  struct Case {
    std::string method;
    std::string query;
    std::string body;
  } cases[] = {{"POST", "?uploads", ""}, {"PUT", "?uploadId=U%2B1&partNumber=3", std::string(5000, 'z')},
               {"PUT", "", "single"}, {"POST", "?uploadId=U", "<CompleteMultipartUpload></CompleteMultipartUpload>"}};
  WFValue args = WFValue::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    WFZMOURLRequest req = prepared(c.method, objectURL(cred) + c.query, c.body);
    // Makes our side sign a request with no body while botocore gets an empty one; the signatures
    // agree because both hash the empty string.
    if (c.body.empty()) req.body.reset();
    ASSERT_TRUE(WFZMOAuthentationCreator::signAMZWithCreential(cred, &req, 1700000000, 0));
    // botocore adds the date and the token itself and signs every header it
    // is given.
    WFValue headers = WFValue::object();
    headers["host"] = cred.providerHost();
    for (const auto& [n, v] : req.headers) {
      std::string l = n;
      for (auto& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Leaves out the x-zmo- headers, which our signature doesn't cover and botocore would
      // include. The date and token are skipped so that they aren't added twice.
      if (l.rfind("x-amz-", 0) == 0 && l != "x-amz-date" && l != "x-amz-security-token") headers[n] = v;
    }
    // The date is read back from our signed request, so both signers work with the same second.
    args.push_back(WFValue{{"method", c.method}, {"url", req.url}, {"body", c.body}, {"headers", headers},
                           {"id", "AKIDEXAMPLE"}, {"secret", kSecret}, {"token", kToken}, {"service", "s3"},
                           {"region", "eu-test-1"}, {"amzDate", *req.valueForHTTPHeaderField("X-Amz-Date")}});
    std::string auth = req.valueForHTTPHeaderField("Authorization").value_or("");
    // "Signature=" has 10 characters, and the signature is the last part of the header. It doesn't
    // match inside "SignedHeaders=".
    ours.push_back(auth.substr(auth.find("Signature=") + 10));
  }
  const std::string argsPath = dir.path() + "/args.json";
  std::ofstream(argsPath) << args.dump();
  FILE* p = popen(("python3 '" + script + "' '" + argsPath + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> theirs;
  // A signature line is 64 hex digits and a newline, so one fgets reads it whole and strcspn then
  // strips the newline.
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) theirs.emplace_back(buf, strcspn(buf, "\n"));
  // Checked before the comparison, so a python error is reported as such and not as differing
  // signatures.
  ASSERT_EQ(pclose(p), 0) << "python3 with botocore is part of the test set-up (scripts/setup)";
  // Compares the full lists, so a missing line or a changed order fails too.
  EXPECT_EQ(theirs, ours);
}

// An empty string is valid input and has a digest, while a missing value gives no result at all;
// the two must stay distinct.
TEST(ZMOText, DigestsAndEncodings) {
  EXPECT_EQ(wfzmo_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(wfzmo_sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(wfzmo_HMACHexsha1("what do ya want for nothing?", "Jefe"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(WF_SHA256_lower_string(std::string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(WF_SHA256_lower_string(std::nullopt));
  EXPECT_FALSE(WF_HMAC_SHA256(std::nullopt, std::string("m")));
  EXPECT_EQ(WF_HEX_lower(""), "");
  // The Base64 covers the 16 raw digest bytes, giving 24 characters, not the 32-digit hex text.
  EXPECT_EQ(WFZMOEncrytNSDataMD5Base64(std::string()), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(WFZMOStrigngURLEncode("a b/é~"), "a%20b%2F%C3%A9~");
  // Decoding accepts lower-case hex, and a "%" without two hex digits after it stays as it is.
  EXPECT_EQ(WFZMOStringURLDecode("a%20b%2f%zz"), "a b/%zz");
}

// Unlike WFZMOStrigngURLEncode, which turns "/" into %2F, this escaper leaves the slash, so it can
// be used on whole paths.
TEST(ZMOText, PercentEscapedString_KeepsSlashAndWholeCharacters) {
  EXPECT_EQ(WFZMOPercentEscapedStringFromString("/a b/c-d_e.f~g/"), "/a%20b/c-d_e.f~g/");
  EXPECT_EQ(WFZMOPercentEscapedStringFromString("!*'();:@&=+$,?#[]%"),
            "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D%25");
  // A character of four bytes at the 50th place, where an escaper that works
  // in pieces of 50 could cut it, is escaped whole.
  std::string text = std::string(49, 'a') + "\xF0\x9F\x98\x80" + "\xC3\xA9/z";
  EXPECT_EQ(WFZMOPercentEscapedStringFromString(text), std::string(49, 'a') + "%F0%9F%98%80%C3%A9/z");
}

// Names of the zip form must have an id and an app field and nothing after the last part, or there
// is no result. Hyphens are dropped before counting, so "ABCD-EF01-2345-678" has just 15
// characters and fails. In the upper-case ".ZIP" row the text counts as a plain id, and its first
// 16 characters include the leading "1_".
TEST(ZMOText, ExpuidPre16_FromZipNamesAndPlainIds) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {"1700000000_0a1b2c3d4e5f60718293a4b5c6d7e8f9_app_1a2b3c4d.zip", "0a1b2c3d4e5f6071"},
      {"1700000000_0A1B-2C3D-4E5F-6071-8293_app_1a2b3c4d.original", "0a1b2c3d4e5f6071"},
      {"1700000000_0a1b2c3d4e5f6071_app_1a2b3c4d_screenshot.zip", std::nullopt},
      {"1700000000_0a1b2c3d4e5f6071_1a2b3c4d.zip", std::nullopt},
      {"1700000000_0a1b2c3d4e5f607_app_1a2b3c4d.zip", std::nullopt},
      {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "0a1b2c3d4e5f6071"},
      {"ABCD-EF01-2345-6789", "abcdef0123456789"},
      {"ABCD-EF01-2345-678", std::nullopt},
      // Not a name of that kind: the whole text counts.
      {"1_0A1B2C3D4E5F6071_app_1a2b3c4d.ZIP", "1_0a1b2c3d4e5f60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wfzmo_expuidPre16(c.text), c.id);
  }
}

}  // namespace
