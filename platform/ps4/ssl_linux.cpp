#include "platform/ps4/ssl.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/ps4/live_ids.h"

namespace platform::ps4 {
namespace {

struct Authorities {
  std::string file;  // the trust setting they were read for
  std::shared_ptr<X509_STORE> store;
};

struct SslState {
  LiveIds contexts;
  std::mutex mutex;  // guards the fields below
  bool trustSet = false;
  std::string trustFile;
  std::map<int32_t, Authorities> authorities;  // by SSL context
};

SslState& state() {
  static SslState* s = new SslState;
  return *s;
}

// What libcurl verifies against when it is given no file: its built-in
// bundle file and folder.
void addSystemAuthorities(X509_STORE* store, bool& any) {
  CURL* curl = curl_easy_init();
  if (!curl) return;
  char* file = nullptr;
  char* folder = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CAINFO, &file);
  curl_easy_getinfo(curl, CURLINFO_CAPATH, &folder);
  if (file && X509_STORE_load_file(store, file) == 1) any = true;
  // The folder is looked up by subject hash when a chain is checked, and
  // what it finds stays in the store.
  if (folder && X509_STORE_load_path(store, folder) == 1) any = true;
  curl_easy_cleanup(curl);
}

std::shared_ptr<X509_STORE> readAuthorities(const std::string& file) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  bool any = false;
  if (file.empty()) {
    addSystemAuthorities(store.get(), any);
  } else {
    any = X509_STORE_load_file(store.get(), file.c_str()) == 1;
  }
  return any ? store : nullptr;
}

}  // namespace

int32_t sceSslInit(size_t poolSize) {
  if (poolSize == 0) return kErrorInvalidValue;
  return state().contexts.add();
}

int32_t sceSslTerm(int32_t sslContextId) {
  SslState& s = state();
  if (!s.contexts.remove(sslContextId)) return kErrorInvalidId;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.authorities.erase(sslContextId);  // connections that use them keep their own reference
  return 0;
}

bool sslContextIsLive(int32_t sslContextId) { return state().contexts.contains(sslContextId); }

void setTrustedCertificateFile(const std::string& pemPath) {
  SslState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.trustSet = !pemPath.empty();
  s.trustFile = pemPath;
}

std::string trustedCertificateFile() {
  SslState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.trustSet) return s.trustFile;
  }
  const char* env = std::getenv("WF_PS4_CA_FILE");
  return env ? env : "";
}

std::shared_ptr<X509_STORE> sslTrustedAuthorities(int32_t sslContextId) {
  SslState& s = state();
  const std::string file = trustedCertificateFile();
  // Reading happens under the lock, so that a context never reads twice.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.contexts.contains(sslContextId)) return nullptr;
  auto it = s.authorities.find(sslContextId);
  if (it != s.authorities.end() && it->second.file == file) return it->second.store;
  std::shared_ptr<X509_STORE> store = readAuthorities(file);
  if (store) {
    s.authorities[sslContextId] = Authorities{file, store};
  } else {
    s.authorities.erase(sslContextId);
  }
  return store;
}

namespace testing {
size_t liveSslContextCount() { return state().contexts.size(); }
}  // namespace testing

}  // namespace platform::ps4
