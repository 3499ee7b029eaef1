// libcrypto (OpenSSL 3), opened when the first digest, signature or cipher
// needs it rather than when the game loads the plug-in. Loading it with the
// plug-in made the game's dlopen bind some 3,400 of its symbols and map its
// 4.5 MB on the game's thread; here that happens on the report or network
// thread that hashes first. libcurl brings libcrypto too: curlLibrary() opens
// it through here first, so that OpenSSL's exit-time clean-up stays off.
//
//   const platform::CryptoLibrary* crypto = platform::cryptoLibrary();
//   if (crypto == nullptr) { /* fail the digest; why was logged when it was opened */ }
//   crypto->EVP_Digest(data, size, out, &length, crypto->EVP_sha1(), nullptr);
//
// The members are libcrypto's functions of the same names and types. Thread-
// safe. Not for signal handlers: the first call opens a library, and nothing
// at crash time hashes.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct CryptoLibrary {
#define WF_CRYPTO_FUNCTIONS(X)                                                                              \
  X(EVP_Digest) X(EVP_md5) X(EVP_sha1) X(EVP_sha256) X(EVP_EncodeBlock) X(HMAC) X(OSSL_LIB_CTX_new)         \
  X(OSSL_PROVIDER_load) X(EVP_CIPHER_fetch) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free)                   \
  X(EVP_CIPHER_CTX_set_padding) X(EVP_CipherInit_ex2) X(EVP_CipherUpdate) X(EVP_CipherFinal_ex)            \
  X(ERR_peek_last_error) X(ERR_clear_error)
#define WF_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  WF_CRYPTO_FUNCTIONS(WF_CRYPTO_MEMBER)
#undef WF_CRYPTO_MEMBER
};

// Opens libcrypto on the first call, with OpenSSL's exit-time clean-up turned
// off (our report threads may still hash while a game quits); the same table
// afterwards. Null when the library or one of its functions cannot be found
// (logged once); every later call answers null at once.
const CryptoLibrary* cryptoLibrary();

enum class Digest { MD5, SHA1, SHA256 };
// The algorithm of `digest` in `crypto`.
const EVP_MD* digestAlgorithm(const CryptoLibrary& crypto, Digest digest);
// The raw digest of `bytes`; nullopt when libcrypto is missing or fails.
std::optional<std::string> cryptoDigest(Digest digest, std::string_view bytes);

}  // namespace platform
