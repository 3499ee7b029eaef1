#include "platform/crypto_library.h"

#include <openssl/crypto.h>

#include "platform/console.h"
#include "platform/opened_library.h"

namespace platform {
namespace {

// The soname of Debian's libssl3 package, the one libcurl4 is built against.
constexpr const char* kCryptoLibraryName = "libcrypto.so.3";

OpenedLibrary<CryptoLibrary>* load() {
  auto* loaded = new OpenedLibrary<CryptoLibrary>;
  if (void* handle = openLibrary(kCryptoLibraryName, loaded->error)) {
    CryptoLibrary& t = loaded->table;
    std::string& e = loaded->error;
    decltype(&::OPENSSL_init_crypto) init = nullptr;
    bool all = resolveSymbol(handle, "libcrypto", "OPENSSL_init_crypto", init, e);
#define WF_CRYPTO_RESOLVE(name) all = resolveSymbol(handle, "libcrypto", #name, t.name, e) && all;
    WF_CRYPTO_FUNCTIONS(WF_CRYPTO_RESOLVE)
#undef WF_CRYPTO_RESOLVE
    // By default OpenSSL frees its tables from an atexit handler, while our
    // report threads may still be hashing or sending: a game that quits
    // during a report crashed in the exit. Our services live until the
    // process ends, so OpenSSL's may too. A host that initialised libcrypto
    // already keeps its own choice.
    if (all && init(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1) {
      loaded->ok = true;
    } else if (all) {
      e = "libcrypto initialisation failed";
    }
  }
  if (!loaded->ok) NSLog("[platform] " + loaded->error + "; no digest, signature or cipher can be made");
  return loaded;
}

}  // namespace

const CryptoLibrary* cryptoLibrary() {
  const OpenedLibrary<CryptoLibrary>& l = openedOnce<CryptoLibrary, &load>();
  return l.ok ? &l.table : nullptr;
}

const EVP_MD* digestAlgorithm(const CryptoLibrary& crypto, Digest digest) {
  switch (digest) {
    case Digest::MD5: return crypto.EVP_md5();
    case Digest::SHA1: return crypto.EVP_sha1();
    case Digest::SHA256: return crypto.EVP_sha256();
  }
  return nullptr;
}

std::optional<std::string> cryptoDigest(Digest digest, std::string_view bytes) {
  const CryptoLibrary* crypto = cryptoLibrary();
  if (crypto == nullptr) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (crypto->EVP_Digest(bytes.data(), bytes.size(), out, &length, digestAlgorithm(*crypto, digest), nullptr) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace platform
