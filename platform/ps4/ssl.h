// Stand-in for the console's SSL library: a context id that the HTTP
// stand-in needs, and the set of certificate authorities that peers are
// verified against. Peer and host verification are always on. The trusted
// authorities are the system's (libcurl's default bundle), or the PEM file
// that setTrustedCertificateFile() or, failing that, the environment variable
// WF_PS4_CA_FILE names (the console's own root store in a test or the demo).
// Each SSL context reads them once, at its first TLS connection, and keeps
// them: a file changed afterwards is seen by a new context, or by this one
// once the trust setting names another file.
//
//   int ssl = sceSslInit(311296);   // negative: failed
//   ...
//   sceSslTerm(ssl);
//
// Thread-safe; not async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ps4/ps4_types.h"

typedef struct x509_store_st X509_STORE;

namespace platform::ps4 {

int32_t sceSslInit(size_t poolSize);
int32_t sceSslTerm(int32_t sslContextId);
bool sslContextIsLive(int32_t sslContextId);

// "" returns to the environment variable, then to the system's bundle.
void setTrustedCertificateFile(const std::string& pemPath);
// The file requests are verified against now; "" for the system's bundle.
std::string trustedCertificateFile();

// The authorities of the trust setting of now, as `sslContextId` read them
// (once per context and setting); null for a dead context or when they cannot
// be read (then nothing is kept, and the next call tries again).
std::shared_ptr<X509_STORE> sslTrustedAuthorities(int32_t sslContextId);

namespace testing {
size_t liveSslContextCount();
}  // namespace testing

}  // namespace platform::ps4
