// libcurl, opened when the first request needs it rather than when the game
// loads the plug-in. Debian's libcurl pulls some thirty libraries into the
// process (LDAP, Kerberos, RTMP, SSH, a second TLS stack...), which would make
// the game's own dlopen of the plug-in pay for all of them on its thread; here
// they load on the network thread that sends the first report.
//
//   const platform::CurlLibrary* curl = platform::curlLibrary();
//   if (curl == nullptr) { /* fail the request: curlLibraryError() says why */ }
//   CURL* handle = platform::newCurlRequest(*curl, url, errorText, connectTimeoutMs);
//   curl->easy_setopt(handle, CURLOPT_POST, 1L);
//   CURLcode rc = curl->easy_perform(handle);
//   curl->easy_cleanup(handle);
//
// The members are libcurl's own functions (the names without the "curl_"
// prefix: the prefixed ones are type-checking macros in curl.h). Proxies from
// the environment and the system's certificate store are libcurl's defaults
// and stay so. Thread-safe; nothing here is for signal handlers.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace platform {

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
};

// Opens libcurl and runs its global initialisation on the first call; the same
// table afterwards. Null when the library or one of its functions cannot be
// found (logged once); every later call answers null at once.
const CurlLibrary* curlLibrary();
// Why curlLibrary() answered null; empty when it did not.
std::string curlLibraryError();

// A new easy handle with what every request of the SDK sets: the URL, only
// http and https, the error buffer (CURL_ERROR_SIZE bytes, kept alive by the
// caller until the handle is cleaned up), no signals, TLS peer and host
// verification, and the connect time-out (at least 1 ms). Null when libcurl
// could not make a handle.
CURL* newCurlRequest(const CurlLibrary& curl, const std::string& url, char* errorBuffer, long connectTimeoutMs);

// Sends a request made by newCurlRequest with `headers` (may be null): the
// answer's body and header lines go to the two callbacks, both given `user`;
// when libcurl answers CURLE_OK, *status holds the HTTP status code. The
// handle stays the caller's to clean up.
CURLcode performCurlRequest(const CurlLibrary& curl, CURL* handle, curl_slist* headers, curl_write_callback onBody,
                            curl_write_callback onHeader, void* user, long* status);

// The idle time-out of a transfer: `limit` without a byte moving either way
// ends it (expired is then set), not the length of the whole transfer, so a
// large body on a slow line still goes through. The clock starts when the
// watch is made; it must outlive the handle's transfer.
struct CurlIdleWatch {
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
  curl_off_t down = 0;
  curl_off_t up = 0;
  bool expired = false;
};
// Has the handle's transfer report its progress to `watch`.
void watchCurlIdle(const CurlLibrary& curl, CURL* handle, CurlIdleWatch* watch);

}  // namespace platform
