/*
 * Turns a credential map into a value and composes from it the object URL and an unsigned PUT. The
 * request builder goes through the URL builder, which holds all the checks, so both refuse the
 * same input with the same codes. The endpoint domain is the one piece of shared state, guarded by
 * a mutex. initWithDic copies it into the credential when the map names no domain, so a later
 * setEndpointDomain changes providerHost() but not a domain already stored.
 */
#include "attachment/WFZMOCredential.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "attachment/WFZMOAuthentationCreator.h"
#include "attachment/WFZMOText.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"

namespace {

// Allocated once and not destroyed, so a thread still running during process exit finds a valid
// mutex.
std::mutex& settingsMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Returns a reference into shared state: hold settingsMutex() for as long as it is used.
std::string& endpointDomainStorage() {
  // A private deployment (or the demo's local store) names its own domain
  // in the environment of the game.
  static std::string* s = [] {
    const char* fromEnvironment = std::getenv(WFZMOEndpointDomainEnvironmentKey);
    // A variable that is set but empty counts as unset.
    return new std::string(fromEnvironment != nullptr && *fromEnvironment ? fromEnvironment : "amazonaws.com");
  }();
  return *s;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string secureBase(const std::string& domain) {
  size_t sep = domain.find("://");
  if (sep == std::string::npos) return "https://" + domain;
  if (lower(domain.substr(0, sep)) == "http") return "https" + domain.substr(sep);
  return domain;
}

}  // namespace

std::string WFZMOCredential::endpointDomain() {
  std::lock_guard<std::mutex> lock(settingsMutex());
  return endpointDomainStorage();
}

void WFZMOCredential::setEndpointDomain(const std::string& domain) {
  std::lock_guard<std::mutex> lock(settingsMutex());
  endpointDomainStorage() = domain;
}

// Takes the settings mutex through endpointDomain(), so calling it with that mutex held would
// deadlock. Empty parts keep their dots.
std::string WFZMOCredential::providerHost() const {
  return bucket_ + "." + service_ + "." + region_ + "." + endpointDomain();
}

WFZMOCredential WFZMOCredential::initWithDic(const std::map<std::string, std::string>* dic) {
  WFZMOCredential c;
  // Keeps a missing key (nullopt) apart from a key with an empty value.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!dic) return std::nullopt;
    auto it = dic->find(key);
    if (it == dic->end()) return std::nullopt;
    return it->second;
  };
  auto value = [&](const char* key) { auto t = text(key); return t ? WFValue(*t) : WFValue(); };
  c.domain_ = text("domain").value_or("");
  c.vendor_ = WFValueParserSafeInt(value("vendor"), 0);
  c.region_ = text("region").value_or("");
  c.service_ = text("service").value_or("");
  c.bucket_ = text("bucket").value_or("");
  // Must follow region, service and bucket, which providerHost() reads. An empty "domain" is
  // replaced like a missing one.
  if (c.domain_.empty()) c.domain_ = c.providerHost();
  c.secretID_ = text("tmpSecretId").value_or("");
  c.secretKey_ = text("tmpSecretKey").value_or("");
  c.token_ = text("sessionToken");
  // A missing key leaves the date unset instead of 0.
  if (text("startTime")) c.startDate_ = WFValueParserSafeInteger(value("startTime"), 0);
  if (text("expiredTime")) c.expirationDate_ = WFValueParserSafeInteger(value("expiredTime"), 0);
  return c;
}

std::optional<std::string> WFZMOCredential::buildBaseURLWihtExpuid(const std::string& expuid,
                                                                   const std::optional<std::string>& appId,
                                                                   const std::string& versionMD5Pre8,
                                                                   bool isScreenshot,
                                                                   std::optional<WFError>* outError) const {
  // Writes *outError only on refusal; success leaves an earlier error in place.
  auto fail = [&](int64_t code, const std::string& message) -> std::optional<std::string> {
    if (outError) *outError = WFZMOError(code, message);
    return std::nullopt;
  };
  if (domain_.empty()) return fail(26, "build zmo upload request error, credetial domain is nil");
  std::string id = WFZMONormalisedId(expuid);
  // Measured after normalising: "ABCD-EF01-2345-678" has 18 characters but only 15 count, so it is
  // refused.
  if (id.size() < 16) {
    return fail(3, WFZMOFormat("build zmo upload request error, expuid(%s) legth less than 16", id.c_str()));
  }
  if (!appId) return fail(4, "build zmo upload request error, appid is nil");
  if (versionMD5Pre8.size() < 8) {
    return fail(5, WFZMOFormat("build zmo upload request error, version md5(%s) legth less than 8",
                               versionMD5Pre8.c_str()));
  }
  return secureBase(domain_) + "/" + id.substr(0, 16) + "/" + lower(*appId) + "/" + lower(versionMD5Pre8) +
         (isScreenshot ? "_screenshot.zip" : ".zip");
}

std::optional<WFZMOURLRequest> WFZMOCredential::buildUPloadRequestWihtExpuid(
    const std::string& expuid, const std::optional<std::string>& appId, const std::string& versionMD5Pre8,
    std::optional<std::string> zipBody, std::optional<WFError>* outError) const {
  auto url = buildBaseURLWihtExpuid(expuid, appId, versionMD5Pre8, outError);
  if (!url) return std::nullopt;
  WFZMOURLRequest request("PUT", *url);
  // The key comes from the whole normalised id, not the 16 characters used in the URL.
  WFZMOAddServerEncryptionForRequst(&request, WFZMONormalisedId(expuid));
  request.body = std::move(zipBody);
  platform::NSLog("[Wrenfall][Info] [ZMO] buildUPloadRequestWihtExpuid successfully");
  return request;
}

std::string WFZMOCredential::description() const {
  auto date = [](const std::optional<int64_t>& d) { return d ? std::to_string(*d) : std::string("(null)"); };
  return "<WFZMOCredential: domain: " + domain_ + ", secretID: " + secretID_ + ", startDate: " + date(startDate_) +
         ", expirationDate: " + date(expirationDate_) + ">";
}
