#include "platform/curl_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "platform/console.h"

namespace platform {
namespace {

// The soname of Debian's libcurl4 (the OpenSSL flavour that the build links
// its tests against).
constexpr const char* kCurlLibraryName = "libcurl.so.4";

struct Loaded {
  CurlLibrary table{};
  bool ok = false;
  std::string error;
};

template <typename F>
bool resolve(void* handle, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (slot == nullptr && error.empty()) error = std::string("libcurl lacks ") + name;
  return slot != nullptr;
}

Loaded* load() {
  auto* loaded = new Loaded;
  // RTLD_LOCAL: the game may bring a libcurl of its own; ours stays out of its
  // symbol lookups.
  void* handle = dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    loaded->error = std::string("cannot open ") + kCurlLibraryName + ": " + (why ? why : "unknown error");
  } else {
    CurlLibrary& t = loaded->table;
    std::string& e = loaded->error;
    CURLcode (*globalInit)(long) = nullptr;
    bool all = resolve(handle, "curl_global_init", globalInit, e);
    // Each member is libcurl's function of the same name with "curl_" before it.
#define WF_CURL_RESOLVE(member) all = resolve(handle, "curl_" #member, t.member, e) && all;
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
      // Not thread-safe in libcurl; the once around load() makes it so here.
      const CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT);
      if (rc == CURLE_OK) {
        loaded->ok = true;
      } else {
        e = std::string("libcurl initialisation failed: ") + t.easy_strerror(rc);
      }
    }
    // The handle stays open for the process even on failure: what libcurl
    // may have registered (atexit, the TLS library's state) must not unload.
  }
  if (!loaded->ok) NSLog("[platform] " + loaded->error + "; no request can be sent");
  return loaded;
}

const Loaded& loaded() {
  static std::once_flag once;
  static Loaded* l = nullptr;
  std::call_once(once, [] { l = load(); });
  return *l;
}

}  // namespace

const CurlLibrary* curlLibrary() {
  const Loaded& l = loaded();
  return l.ok ? &l.table : nullptr;
}

std::string curlLibraryError() { return loaded().error; }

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

}  // namespace platform
