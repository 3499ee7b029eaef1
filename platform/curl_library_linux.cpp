#include "platform/curl_library.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/crypto_library.h"
#include "platform/opened_library.h"

namespace platform {
namespace {

// The soname of Debian's libcurl4 (the OpenSSL flavour that the build links
// its tests against).
constexpr const char* kCurlLibraryName = "libcurl.so.4";

OpenedLibrary<CurlLibrary>* load() {
  auto* loaded = new OpenedLibrary<CurlLibrary>;
  // libcurl initialises OpenSSL as it loads; libcrypto opened through here
  // first has its exit-time clean-up off before that (crypto_library.h).
  (void)cryptoLibrary();
  if (void* handle = openLibrary(kCurlLibraryName, loaded->error)) {
    CurlLibrary& t = loaded->table;
    std::string& e = loaded->error;
    CURLcode (*globalInit)(long) = nullptr;
    bool all = resolveSymbol(handle, "libcurl", "curl_global_init", globalInit, e);
    // Each member is libcurl's function of the same name with "curl_" before it.
#define WF_CURL_RESOLVE(member) all = resolveSymbol(handle, "libcurl", "curl_" #member, t.member, e) && all;
    WF_CURL_RESOLVE(easy_init)
    WF_CURL_RESOLVE(easy_setopt)
    WF_CURL_RESOLVE(easy_perform)
    WF_CURL_RESOLVE(easy_getinfo)
    WF_CURL_RESOLVE(easy_cleanup)
    WF_CURL_RESOLVE(easy_strerror)
    WF_CURL_RESOLVE(slist_append)
    WF_CURL_RESOLVE(slist_free_all)
    WF_CURL_RESOLVE(url)
    WF_CURL_RESOLVE(url_set)
    WF_CURL_RESOLVE(url_get)
    WF_CURL_RESOLVE(url_cleanup)
    WF_CURL_RESOLVE(free)
#undef WF_CURL_RESOLVE
    if (all) {
      // Not thread-safe in libcurl; openedOnce() makes it so here.
      const CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT);
      if (rc == CURLE_OK) {
        loaded->ok = true;
      } else {
        e = std::string("libcurl initialisation failed: ") + t.easy_strerror(rc);
      }
    }
  }
  if (!loaded->ok) NSLog("[platform] " + loaded->error + "; no request can be sent");
  return loaded;
}

}  // namespace

const CurlLibrary* curlLibrary() {
  const OpenedLibrary<CurlLibrary>& l = openedOnce<CurlLibrary, &load>();
  return l.ok ? &l.table : nullptr;
}

std::string curlLibraryError() { return openedOnce<CurlLibrary, &load>().error; }

CURL* newCurlRequest(const CurlLibrary& curl, const std::string& url, char* errorBuffer, long connectTimeoutMs) {
  CURL* handle = curl.easy_init();
  if (handle == nullptr) return nullptr;
  curl.easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  // The SDK's requests run on threads of their own; libcurl's alarm-based
  // name-resolution time-out would signal the whole process.
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, connectTimeoutMs));
  return handle;
}

CURLcode performCurlRequest(const CurlLibrary& curl, CURL* handle, curl_slist* headers, curl_write_callback onBody,
                            curl_write_callback onHeader, void* user, long* status) {
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, user);
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, user);
  const CURLcode rc = curl.easy_perform(handle);
  if (rc == CURLE_OK) curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, status);
  return rc;
}

namespace {

int onIdleWatchProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* watch = static_cast<CurlIdleWatch*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != watch->down || ulnow != watch->up) {
    watch->down = dlnow;
    watch->up = ulnow;
    watch->lastProgress = now;
    return 0;
  }
  if (now - watch->lastProgress < watch->limit) return 0;
  watch->expired = true;
  return 1;  // aborts the transfer
}

}  // namespace

void watchCurlIdle(const CurlLibrary& curl, CURL* handle, CurlIdleWatch* watch) {
  curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onIdleWatchProgress);
  curl.easy_setopt(handle, CURLOPT_XFERINFODATA, watch);
}

}  // namespace platform
