// The local object store's own checks of a request, written apart from the
// SDK's signer so that a fault in one is not repeated in the other: the
// store scheme's "q-sign-algorithm=sha1" Authorization, AWS Signature
// Version 4, the body hashes both schemes sign, and the customer-key headers.
//
//   StoreRequest r{"PUT", "/a/b/c.zip", {{"partNumber", "1"}}, headers, body};
//   std::string why = verifySigV4(r, keys);   // "" when the signature holds
//
// Test-only code. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wf_test {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct StoreRequest {
  std::string method;
  // The path as it arrived (not decoded).
  std::string path;
  // Query parameters, decoded, in arrival order.
  std::vector<std::pair<std::string, std::string>> params;
  std::map<std::string, std::string, CaseInsensitiveLess> headers;
  std::string body;
};

struct StoreKeys {
  std::string secretId;
  std::string secretKey;
  // The session token the requests must carry; none: not checked.
  std::optional<std::string> token;
  std::string region;
  std::string service;
};

// "" when the request is signed correctly under the store's scheme; else why
// not. Also checks Content-MD5 and Content-Length against the body.
std::string verifyStoreScheme(const StoreRequest& request, const StoreKeys& keys);
// The same for AWS Signature Version 4, with the payload hash checked
// against the body.
std::string verifySigV4(const StoreRequest& request, const StoreKeys& keys);
// The customer-key headers of both families: present, AES256, a 32-byte
// key whose MD5 matches. Sets *key to the decoded key. "" when they hold.
std::string verifyCustomerKey(const StoreRequest& request, std::string* key);

// "a=b&c" → decoded pairs.
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& query);

}  // namespace wf_test
