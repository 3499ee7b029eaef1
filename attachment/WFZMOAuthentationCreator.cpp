/*
 * Turns a prepared request and a temporary credential into a signed request by adding headers to
 * it in place. The entry point checks the credential, reads the clock once and picks the scheme by
 * vendor. Both schemes run in the same order: set the headers derived from body and token, collect
 * the headers to sign into a sorted map, build a canonical text, hash it, sign it, and set
 * Authorization last. Encryption headers must therefore be added, and the body, method and URL be
 * final, before signing.
 */
#include "attachment/WFZMOAuthentationCreator.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <vector>

#include "attachment/WFZMOText.h"
#include "foundation/WFConstants.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "platform/console.h"

namespace {

// Built once on first use and not freed, so it stays usable while other statics are destroyed at
// exit.
const std::set<std::string>& signableNames() {
  static const auto* names = new std::set<std::string>{
      "Cache-Control", "Content-Disposition", "Content-Encoding", "Content-Length",
      "Content-MD5", "Content-Type", "Expect", "Expires",
      "If-Match", "If-Modified-Since", "If-None-Match", "If-Unmodified-Since",
      "Origin", "Range", "response-cache-control", "response-content-disposition",
      "response-content-encoding", "response-content-language", "response-content-type", "response-expires",
      "transfer-encoding", "versionId", "Host"};
  return *names;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The names come out in the map's byte order, the same order in which the map is walked for the
// signed text, so list and text agree.
std::string joinKeys(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : ";") + k;
  return out;
}

std::string utcStamp(int64_t seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fills a local tm, so concurrent signers share no buffer. The longest format used here gives 16
  // characters, such as 20231114T231320Z, which fits in buf.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

void debugLine(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

}  // namespace

// Compares the name as written, before any lower-casing: "x-custom" counts, "X-Custom" and
// "content-type" don't. A caller that wants a header covered by the store's signature must spell
// it accordingly.
bool WFZMOIsSignableHeaderName(const std::string& name) {
  return signableNames().count(name) > 0 || name.rfind("x-", 0) == 0;
}

std::string WFZMOCustomerKey(const std::string& reportId) {
  std::string key = reportId.substr(0, 32);
  key.resize(32, '0');
  return key;
}

void WFZMOAddServerEncryptionForRequst(WFZMOURLRequest* request, const std::string& key) {
  if (!request) return;
  // Both the key header and its MD5 are computed from these same 32 raw bytes, the length AES-256
  // needs. The MD5 is not taken over the Base64 text.
  std::string bytes = WFZMOCustomerKey(key);
  std::string encoded = WFZMOBase64(bytes);
  std::string md5 = WFZMOEncrytNSDataMD5Base64(bytes).value_or("");
  for (const char* family : {"x-zmo", "x-amz"}) {
    std::string prefix = std::string(family) + "-server-side-encryption-customer-";
    request->setValue(prefix + "algorithm", "AES256");
    request->setValue(prefix + "key", encoded);
    request->setValue(prefix + "key-MD5", md5);
  }
}

double WFZMOAuthentationCreator::currentClockOffset() {
  auto config = WFReportSettings::current().config();
  return config ? config->delta() : 0.0;
}

// The checks run in a fixed order and the first failure decides the code, so a null request with
// an empty secret id reports 60, not 62. They all come before the first setValue, and `err` may be
// null.
bool WFZMOAuthentationCreator::signatureForData(WFZMOURLRequest* request, const WFZMOCredential& credential,
                                                std::optional<WFError>* err) {
  auto fail = [&](int64_t code, const char* what) {
    if (err) *err = WFZMOError(code, std::string("WFZMOAuthentationCreator signatureForData error, ") + what + " ");
    return false;
  };
  if (credential.secretID().empty()) return fail(60, "secretID is nil");
  if (credential.secretKey().empty()) return fail(61, "secretKey is nil");
  if (!request) return fail(62, "urlrequest is nil");
  platform::NSLog("[Wrenfall][Info] credential.vendor: " + std::to_string(credential.vendor()));
  using namespace std::chrono;
  // Kept as a double so that the AWS scheme can add a fractional offset before cutting to whole
  // seconds; the store scheme gets the time already cut.
  double now = duration<double>(system_clock::now().time_since_epoch()).count();
  if (credential.vendor() == 0) return signZMOWithCreential(credential, request, static_cast<int64_t>(now));
  if (credential.vendor() == 1) {
    if (credential.region().empty()) return fail(64, "region is nil");
    if (credential.service().empty()) return fail(65, "service is nil");
    if (credential.bucket().empty()) return fail(66, "bucket is nil");
    return signAMZWithCreential(credential, request, now, currentClockOffset());
  }
  return true;
}

bool WFZMOAuthentationCreator::signZMOWithCreential(const WFZMOCredential& credential, WFZMOURLRequest* request,
                                                    int64_t now) {
  // These headers must be set before the loop below collects the signed ones, or they would be
  // sent unsigned. A request without a body gets no Content-MD5 but still a Content-Length of 0.
  if (request->body) request->setValue("Content-MD5", WFZMOEncrytNSDataMD5Base64(request->body).value_or(""));
  request->setValue("Content-Length", std::to_string(request->body ? request->body->size() : 0));
  if (credential.token()) request->setValue("x-zmo-security-token", *credential.token());

  int64_t start = credential.startDate().value_or(now);
  // A missing expiry counts from the start date, not from now: start 1000 without an expiry gives
  // "1000;1600".
  int64_t end = credential.expirationDate().value_or(start + 600);
  std::string keyTime = WFZMOFormat("%lld;%lld", static_cast<long long>(start), static_cast<long long>(end));

  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request->headers) {
    // The name is tested in its original case and stored in lower case. If two names differ only
    // in case, the later one in the request wins.
    if (WFZMOIsSignableHeaderName(name)) headers[lower(name)] = value;
  }
  std::map<std::string, std::string> params;
  for (const auto& [name, value] : WFZMOURLReadQuery(request->url)) params[lower(name)] = value;

  // The first argument is the message and the second the key, the reverse of WF_HMAC_SHA256 below.
  // The result is hex text, and that text is the key of the final HMAC, which ties the signature
  // to the key time.
  std::string signKey = wfzmo_HMACHexsha1(keyTime, credential.secretKey());
  std::string path = wfzmo_path(request->url);
  // A URL that ends at its host has an empty path, which is signed as "/".
  if (path.empty()) path = "/";
  std::string requestText = lower(request->method) + "\n" + path + "\n" + WFZMOURLEncodeParamters(params) + "\n" +
                            WFZMOURLEncodeParamters(headers) + "\n";
  std::string stringToSign = "sha1\n" + keyTime + "\n" + wfzmo_sha1(requestText) + "\n";
  std::string signature = wfzmo_HMACHexsha1(stringToSign, signKey);
  request->setValue("Authorization",
                    "q-sign-algorithm=sha1&q-ak=" + credential.secretID() + "&q-sign-time=" + keyTime +
                        "&q-key-time=" + keyTime + "&q-header-list=" + joinKeys(headers) +
                        "&q-url-param-list=" + joinKeys(params) + "&q-signature=" + signature);
  return true;
}

bool WFZMOAuthentationCreator::signAMZWithCreential(const WFZMOCredential& credential, WFZMOURLRequest* request,
                                                    double now, double clockOffset) {
  // The offset is added before the cut: 100.6 plus 0.5 gives 101. Both stamps come from this one
  // value, so the scope's date can't differ from the date in X-Amz-Date, even around midnight.
  int64_t signingTime = static_cast<int64_t>(now + clockOffset);
  std::string dateStamp = utcStamp(signingTime, "%Y%m%d");
  std::string amzDate = utcStamp(signingTime, "%Y%m%dT%H%M%SZ");
  // A missing body is hashed as an empty string, so both cases give the same payload hash.
  std::string payloadHash = WF_SHA256_lower_string(request->body.value_or("")).value_or("");
  request->setValue("X-Amz-Content-Sha256", payloadHash);
  request->setValue("X-Amz-Date", amzDate);
  if (credential.token() && !credential.token()->empty()) request->setValue("X-Amz-Security-Token", *credential.token());

  // The host is taken from the credential, not from the URL, so the signature matches only if the
  // Host header sent equals providerHost().
  std::map<std::string, std::string> signedHeaders{{"host", credential.providerHost()}};
  for (const auto& [name, value] : request->headers) {
    std::string l = lower(name);
    // Lower-casing first is what lets X-Amz-Date and the other headers set above match.
    // Content-Type and the x-zmo- headers stay outside this signature.
    if (l.rfind("x-amz-", 0) == 0) signedHeaders[l] = value;
  }
  std::string headerLines, maskedLines;
  for (const auto& [name, value] : signedHeaders) {
    headerLines += name + ":" + value + "\n";
    bool secret = name == "x-amz-security-token" || name == "x-amz-server-side-encryption-customer-key";
    // A second copy of the header block for the log, with token and customer key masked; the
    // signature uses headerLines.
    maskedLines += name + ":" + (secret ? std::string("******") : value) + "\n";
  }
  std::string signedList = joinKeys(signedHeaders);
  std::string uri = wfzmo_path(request->url);
  if (uri.empty()) uri = "/";
  // The map sorts the parameters by name and, unlike in the store scheme, keeps their case:
  // "?uploadId=U&partNumber=3" becomes "partNumber=3&uploadId=U".
  std::string query = WFZMOURLEncodeParamters(WFZMOURLReadQuery(request->url));
  std::string canonical =
      request->method + "\n" + uri + "\n" + query + "\n" + headerLines + "\n" + signedList + "\n" + payloadHash;
  std::string hashed = WF_SHA256_lower_string(canonical).value_or("");
  std::string scope = dateStamp + "/" + credential.region() + "/" + credential.service() + "/aws4_request";
  std::string stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + hashed;

  // Each step's result keys the next, in the order of the scope's parts, so the final key holds
  // for one day, region and service.
  auto key = WF_HMAC_SHA256("AWS4" + credential.secretKey(), dateStamp);
  key = WF_HMAC_SHA256(key, credential.region());
  key = WF_HMAC_SHA256(key, credential.service());
  key = WF_HMAC_SHA256(key, std::string("aws4_request"));
  std::string signature = WF_HEX_lower(WF_HMAC_SHA256(key, stringToSign).value_or(""));
  std::string authorization = "AWS4-HMAC-SHA256 Credential=" + credential.secretID() + "/" + scope +
                              ",SignedHeaders=" + signedList + ",Signature=" + signature;
  request->setValue("Authorization", authorization);

  // debugLine checks the flag as well; checking it here avoids building the long strings when
  // logging is off.
  if (WFConstants::isDebugLogEnabled()) {
    debugLine("AMZ CanonicalRequestString: " + request->method + "\n" + uri + "\n" + query + "\n" + maskedLines +
              "\n" + signedList + "\n" + payloadHash);
    debugLine("AMZ HashedCanonicalRequest: " + hashed);
    debugLine("AMZ stringToSign: " + stringToSign);
    debugLine("AMZ signatureHex: " + signature);
    debugLine("AMZ Authorization: " + authorization);
  }
  return true;
}
