// WFZMOCredential: the temporary object-storage credential that an upload
// builds from the configuration's credential map when it starts. It chooses
// the signing scheme (vendor 0 the store's HMAC-SHA1 scheme, 1 AWS Signature
// Version 4, any other value unsigned) and builds the URL of the object that
// a zip becomes.
//
//   auto map = WFReportSettings::current().config()->zmoConfig();
//   WFZMOCredential cred = WFZMOCredential::initWithDic(map.get());
//   std::optional<WFError> err;
//   auto url = cred.buildBaseURLWihtExpuid(reportId, appId, digest8, false, &err);
//
// A credential is a plain value, never changed once built; copies may be
// shared between threads. The secret key and the session token never appear
// in description() or in any log line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "attachment/WFZMOHTTP.h"
#include "foundation/WFError.h"

inline constexpr const char WFZMOEndpointDomainEnvironmentKey[] = "WRENFALL_ZMO_ENDPOINT_DOMAIN";

class WFZMOCredential {
 public:
  // From a credential map (null: every field empty). Values are taken as
  // they stand; "vendor", "startTime" and "expiredTime" are read tolerantly.
  static WFZMOCredential initWithDic(const std::map<std::string, std::string>* dic);

  // The object URL: domain + "/<16-char report id>/<app id>/<digest>.zip"
  // (or "_screenshot.zip"). The domain always travels over https: a domain
  // without a scheme gets "https://", an http scheme (any case) becomes
  // https, so that the session token and the customer key never go in clear.
  // Errors (to *outError when given): 26 no domain, 3 report id shorter than
  // 16 after normalising, 4 no application id, 5 digest shorter than 8.
  std::optional<std::string> buildBaseURLWihtExpuid(const std::string& expuid,
                                                    const std::optional<std::string>& appId,
                                                    const std::string& versionMD5Pre8, bool isScreenshot,
                                                    std::optional<WFError>* outError) const;
  std::optional<std::string> buildBaseURLWihtExpuid(const std::string& expuid,
                                                    const std::optional<std::string>& appId,
                                                    const std::string& versionMD5Pre8,
                                                    std::optional<WFError>* outError) const {
    return buildBaseURLWihtExpuid(expuid, appId, versionMD5Pre8, false, outError);
  }

  // A single-upload request ready to be signed: PUT of `zipBody` to the
  // object URL, with the customer-key headers of the report id (normalised as
  // a zip name carries it, so the key is the one its zip is uploaded with).
  // The object URL's errors as above. The upload API builds and signs its own
  // PUT; nothing in the SDK sends this one.
  std::optional<WFZMOURLRequest> buildUPloadRequestWihtExpuid(const std::string& expuid,
                                                              const std::optional<std::string>& appId,
                                                              const std::string& versionMD5Pre8,
                                                              std::optional<std::string> zipBody,
                                                              std::optional<WFError>* outError) const;

  // Class, domain, secret id and the two dates; no secret.
  std::string description() const;

  // The host that the provider gives a bucket: "<bucket>.<service>.<region>."
  // followed by the endpoint domain setting. AWS Signature Version 4 always
  // signs this host; it is also the default domain.
  std::string providerHost() const;

  // The provider's S3 endpoint domain (process-wide setting, default
  // "amazonaws.com", or the environment's WRENFALL_ZMO_ENDPOINT_DOMAIN read
  // at first use). It may carry a ":port".
  static std::string endpointDomain();
  static void setEndpointDomain(const std::string& domain);

  int64_t vendor() const { return vendor_; }
  void setVendor(int64_t v) { vendor_ = v; }
  const std::string& secretID() const { return secretID_; }
  void setSecretID(std::string v) { secretID_ = std::move(v); }
  const std::string& secretKey() const { return secretKey_; }
  void setSecretKey(std::string v) { secretKey_ = std::move(v); }
  // Seconds since 1970.
  const std::optional<int64_t>& startDate() const { return startDate_; }
  void setStartDate(std::optional<int64_t> v) { startDate_ = v; }
  const std::optional<int64_t>& expirationDate() const { return expirationDate_; }
  void setExpirationDate(std::optional<int64_t> v) { expirationDate_ = v; }
  const std::optional<std::string>& token() const { return token_; }
  void setToken(std::optional<std::string> v) { token_ = std::move(v); }
  const std::string& region() const { return region_; }
  void setRegion(std::string v) { region_ = std::move(v); }
  const std::string& service() const { return service_; }
  void setService(std::string v) { service_ = std::move(v); }
  const std::string& bucket() const { return bucket_; }
  void setBucket(std::string v) { bucket_ = std::move(v); }
  const std::string& domain() const { return domain_; }
  void setDomain(std::string v) { domain_ = std::move(v); }

 private:
  int64_t vendor_ = 0;
  std::string secretID_;
  std::string secretKey_;
  std::optional<int64_t> startDate_;
  std::optional<int64_t> expirationDate_;
  std::optional<std::string> token_;
  std::string region_;
  std::string service_;
  std::string bucket_;
  std::string domain_;
};
