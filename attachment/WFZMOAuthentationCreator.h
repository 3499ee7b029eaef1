// Request signing of the object-storage client. Every request first gets the
// six customer-key encryption headers, then is signed in place with the
// upload's temporary credential: vendor 0 the store's HMAC-SHA1 scheme
// ("q-sign-algorithm=sha1&..." Authorization), vendor 1 AWS Signature
// Version 4, any other vendor unsigned.
//
//   WFZMOURLRequest req("PUT", objectURL);
//   WFZMOAddServerEncryptionForRequst(&req, reportId);
//   req.body = zipBytes;
//   std::optional<WFError> err;
//   if (!WFZMOAuthentationCreator::signatureForData(&req, credential, &err)) ... // err->code 60-66
//
// The signer keeps no state; it runs on whichever thread prepares the
// request. Debug lines never show the secret key, the session token or the
// customer key. Not async-signal-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "attachment/WFZMOCredential.h"
#include "attachment/WFZMOHTTP.h"
#include "foundation/WFError.h"

class WFZMOAuthentationCreator {
 public:
  // Checks the credential (60 no secret id, 61 no secret key, 62 no request;
  // vendor 1 also 64 region, 65 service, 66 bucket) and signs. On failure the
  // request gets no Authorization header.
  static bool signatureForData(WFZMOURLRequest* request, const WFZMOCredential& credential,
                               std::optional<WFError>* err);
  // The two schemes. `now` is the local time in seconds since 1970; the
  // AWS scheme adds `clockOffset` (server minus local, seconds) to it.
  static bool signZMOWithCreential(const WFZMOCredential& credential, WFZMOURLRequest* request, int64_t now);
  static bool signAMZWithCreential(const WFZMOCredential& credential, WFZMOURLRequest* request, double now,
                                   double clockOffset);
  // The configuration's clock offset (`delta`), 0 before the SDK has one.
  static double currentClockOffset();
};

// The customer key made from the report id that a zip name carries (already
// lower case, without "-"): cut or "0"-padded to exactly 32 characters.
std::string WFZMOCustomerKey(const std::string& reportId);
// Adds the six customer-key headers (zmo and amz families) for `key`.
void WFZMOAddServerEncryptionForRequst(WFZMOURLRequest* request, const std::string& key);
// The headers the store's scheme signs: the 23 standard names (exact case)
// and every name beginning with "x-".
bool WFZMOIsSignableHeaderName(const std::string& name);
