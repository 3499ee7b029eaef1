/*
 * Keeps contexts, templates, connections and requests in one process-wide registry, and carries
 * out a request as one blocking libcurl transfer. Each object is created from a live parent, and a
 * send looks up the connection and template again, so those two must still exist when it starts.
 * The answer is stored in the request, where the status, length and read calls find it. The
 * registry's mutex covers the maps and is released before a transfer; each request has its own
 * mutex, and no function holds both.
 */
#include "platform/ps4/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ps4/net.h"
#include "platform/ps4/ssl.h"

namespace platform::ps4 {
namespace {

// An answer body larger than this is a fault of the peer, not a body to keep.
constexpr size_t kMaxResponseBody = 16u << 20;

struct HttpContext {
  int32_t pool = 0;
  int32_t ssl = 0;
};
// A send copies the template, so changing or deleting it does not affect a transfer already under
// way.
struct Template {
  int32_t sslContextId = 0;  // of its HTTP context
  std::string userAgent;
  int version = SCE_HTTP_VERSION_1_1;
  bool autoProxy = true;
  uint32_t timeLimitMs = 0;
};
struct Connection {
  int32_t templateId = 0;
  std::string url;
};
// A request has two phases: until it is sent it accepts headers, afterwards it hands out its
// answer.
struct Request {
  std::mutex mutex;  // one user at a time; guards everything below
  int32_t connectionId = 0;
  int method = SCE_HTTP_METHOD_GET;
  std::string url;
  uint64_t contentLength = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set after a transfer that succeeded, so a request whose transfer failed can be sent again.
  bool sent = false;
  int status = 0;
  std::string body;
  // Stays at or below body.size(), which keeps the subtraction in sceHttpReadData() from wrapping.
  size_t readPos = 0;
  // -1 stands for an answer that announced no length.
  int64_t announcedLength = -1;
};

// One counter serves all four maps, so a template's id passed as a connection's is not found
// instead of naming some other object. Counting starts at 1, which keeps ids positive and apart
// from the 0 of success.
struct Registry {
  std::mutex mutex;
  int32_t next = 1;
  std::map<int32_t, HttpContext> contexts;
  std::map<int32_t, Template> templates;
  std::map<int32_t, Connection> connections;
  // Shared ownership lets a request be deleted while another thread uses it: the map drops its
  // reference and the object lives until that user is done.
  std::map<int32_t, std::shared_ptr<Request>> requests;
};

// Not freed, so threads that outlast static destruction can still use it.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The registry's lock ends with this call and callers then take the request's own, so a slow
// transfer does not block work on other objects.
std::shared_ptr<Request> findRequest(int32_t id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.requests.find(id);
  return it == r.requests.end() ? nullptr : it->second;
}

// A line break inside a name or value would start a further header line. Null is refused too; an
// empty text passes.
bool safeHeaderText(const char* text) {
  return text && std::strpbrk(text, "\r\n") == nullptr;
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // A body of exactly 16 MiB is kept, and a byte more ends the transfer. libcurl reports the short
  // count as a write error, which errorFromCurl() turns into kErrorNetwork.
  if (body->size() + n > kMaxResponseBody) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// Certificate and handshake faults are kept apart from timeouts; whatever is not listed counts as
// a network fault.
int32_t errorFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
      return kErrorTls;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrorTimeout;
    default:
      return kErrorNetwork;
  }
}

// Gives a TLS connection the authorities of its SSL context, read once per
// context instead of once per connection (the system's bundle took tens of
// milliseconds of the sending thread for every request).
CURLcode useContextAuthorities(CURL*, void* sslCtx, void* sslContextId) {
  // The pointer carries the id itself, not an address; it undoes the cast made where
  // CURLOPT_SSL_CTX_DATA is set, so the two change together.
  const std::shared_ptr<X509_STORE> store =
      sslTrustedAuthorities(static_cast<int32_t>(reinterpret_cast<intptr_t>(sslContextId)));
  // The error stops the connection before the handshake, and the sender gets kErrorTls.
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  // The set1 form takes its own reference, so the local pointer may go at the end of this
  // function.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store.get());
  return CURLE_OK;
}

// The member pointer selects the map, and no other map is touched. Children of a deleted object
// stay registered and need their own delete call; a second delete of the same id gives
// kErrorInvalidId.
template <typename Map>
int32_t erase(Map Registry::*member, int32_t id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return (r.*member).erase(id) ? 0 : kErrorInvalidId;
}

}  // namespace

int32_t sceHttpInit(int32_t poolId, int32_t sslContextId, size_t poolSize) {
  // Checked before the one-time set-up, so a refused call does not initialise libcurl.
  if (poolSize == 0 || !netPoolIsLive(poolId) || !sslContextIsLive(sslContextId)) return kErrorInvalidValue;
  // The outcome is kept for the life of the process: after a failed set-up, later calls with valid
  // arguments get kErrorUnavailable without another try.
  static std::once_flag once;
  static bool curlReady = false;
  std::call_once(once, [] {
    // OpenSSL frees its tables from an atexit handler by default, while the
    // module's upload worker may still be starting TLS or sending: a game
    // that quit right after the start crashed in its exit. The worker lives
    // until the process ends, so OpenSSL's tables may too. A host that
    // initialised libcrypto already keeps its own choice.
    curlReady = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
                curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  if (!curlReady) return kErrorUnavailable;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const int32_t id = r.next++;
  r.contexts[id] = HttpContext{poolId, sslContextId};
  return id;
}

int32_t sceHttpTerm(int32_t httpContextId) { return erase(&Registry::contexts, httpContextId); }

int32_t sceHttpCreateTemplate(int32_t httpContextId, const char* userAgent, int httpVersion, int autoProxyConf) {
  // The agent text becomes a header line, so it has to pass the same check as header values.
  if (!safeHeaderText(userAgent) || (httpVersion != SCE_HTTP_VERSION_1_0 && httpVersion != SCE_HTTP_VERSION_1_1))
    return kErrorInvalidValue;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto context = r.contexts.find(httpContextId);
  if (context == r.contexts.end()) return kErrorInvalidId;
  const int32_t id = r.next++;
  // The SSL context's id is copied here, so a send does not need to look up the HTTP context.
  r.templates[id] = Template{context->second.ssl, userAgent, httpVersion, autoProxyConf != 0};
  return id;
}

int32_t sceHttpDeleteTemplate(int32_t templateId) { return erase(&Registry::templates, templateId); }

int32_t setHttpTimeLimit(int32_t templateId, uint32_t milliseconds) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.templates.find(templateId);
  if (it == r.templates.end()) return kErrorInvalidId;
  it->second.timeLimitMs = milliseconds;
  return 0;
}

int32_t sceHttpCreateConnectionWithURL(int32_t templateId, const char* url, int keepAlive) {
  if (!url) return kErrorInvalidValue;
  CURLU* parsed = curl_url();
  const bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  if (!valid) return kErrorInvalidValue;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.templates.count(templateId)) return kErrorInvalidId;
  const int32_t id = r.next++;
  r.connections[id] = Connection{templateId, url};
  return id;
}

int32_t sceHttpDeleteConnection(int32_t connectionId) { return erase(&Registry::connections, connectionId); }

int32_t sceHttpCreateRequestWithURL(int32_t connectionId, int method, const char* url, uint64_t contentLength) {
  if (!url || (method != SCE_HTTP_METHOD_GET && method != SCE_HTTP_METHOD_POST)) return kErrorInvalidValue;
  auto request = std::make_shared<Request>();
  request->connectionId = connectionId;
  request->method = method;
  request->url = url;
  request->contentLength = contentLength;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.connections.count(connectionId)) return kErrorInvalidId;
  const int32_t id = r.next++;
  r.requests[id] = std::move(request);
  return id;
}

int32_t sceHttpDeleteRequest(int32_t requestId) { return erase(&Registry::requests, requestId); }

int32_t sceHttpAddRequestHeader(int32_t requestId, const char* name, const char* value, int mode) {
  // The null checks come first, which makes reading *name valid. A colon would end the name early
  // and push the rest of it into the value.
  if (!safeHeaderText(name) || !safeHeaderText(value) || !*name || std::strchr(name, ':') ||
      (mode != SCE_HTTP_HEADER_ADD && mode != SCE_HTTP_HEADER_OVERWRITE))
    return kErrorInvalidValue;
  std::shared_ptr<Request> request = findRequest(requestId);
  if (!request) return kErrorInvalidId;
  std::lock_guard<std::mutex> lock(request->mutex);
  if (request->sent) return kErrorAlreadySent;
  if (mode == SCE_HTTP_HEADER_OVERWRITE) {
    auto& h = request->headers;
    // Header names compare without regard to case: with "X-A: 1" and "x-a: 2" present, overwriting
    // "X-a" with 3 removes both, and the new header goes to the end of the list.
    h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& p) { return strcasecmp(p.first.c_str(), name) == 0; }),
            h.end());
  }
  request->headers.emplace_back(name, value);
  return 0;
}

int32_t sceHttpSendRequest(int32_t requestId, const void* body, size_t size) {
  std::shared_ptr<Request> request = findRequest(requestId);
  if (!request) return kErrorInvalidId;
  Template tmpl;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // connectionId is read without the request's lock, which works because it is set before the
    // request enters the registry and does not change afterwards.
    auto conn = r.connections.find(request->connectionId);
    if (conn == r.connections.end()) return kErrorInvalidId;
    auto t = r.templates.find(conn->second.templateId);
    if (t == r.templates.end()) return kErrorInvalidId;
    tmpl = t->second;
  }
  // Held for the whole transfer, so another thread using this request waits until the exchange
  // ends.
  std::lock_guard<std::mutex> lock(request->mutex);
  if (request->sent) return kErrorAlreadySent;
  // A POST created for 10 bytes and given 9 is turned away before anything is sent, and can be
  // sent again with the right size. A null body is accepted when the size is 0.
  if (request->method == SCE_HTTP_METHOD_POST && (size != request->contentLength || (size > 0 && !body)))
    return kErrorInvalidValue;

  CURL* curl = curl_easy_init();
  if (!curl) return kErrorOutOfMemory;
  curl_slist* headers = nullptr;
  bool listOk = true;
  for (const auto& [name, value] : request->headers) {
    // "Name:" would remove a header in libcurl's syntax; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure curl_slist_append() returns null and leaves the old list intact. Keeping the old
    // head lets the clean-up below free it, while listOk remembers the failure.
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    listOk = listOk && grown;
    if (grown) headers = grown;
  }
  const bool typed = std::any_of(request->headers.begin(), request->headers.end(),
                                 [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; });
  // libcurl's own additions, none of which the console library sends; its
  // form type for a body without one above all.
  for (const char* drop : {"Accept:", "Expect:", typed ? nullptr : "Content-Type:"}) {
    if (!drop) continue;
    curl_slist* grown = curl_slist_append(headers, drop);
    listOk = listOk && grown;
    if (grown) headers = grown;
  }
  if (!listOk) {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return kErrorOutOfMemory;
  }
  std::string responseBody;
  curl_easy_setopt(curl, CURLOPT_URL, request->url.c_str());
  // Other schemes that libcurl knows, such as file, make the transfer fail.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, tmpl.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   tmpl.version == SCE_HTTP_VERSION_1_0 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  // With autoProxy on, libcurl's own choice stands, including the proxy environment variables.
  if (!tmpl.autoProxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request->method == SCE_HTTP_METHOD_POST) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must stay valid until the transfer
    // returns. A null here would make libcurl ask its read callback for the data.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, size ? body : "");
    // The explicit size lets the body hold NUL bytes; without it libcurl would measure the body as
    // a C string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name, on top of the chain check above.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads no authorities of its own: the SSL context's are given to
  // each TLS connection. A libcurl on another TLS library reads the file.
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, useContextAuthorities) == CURLE_OK) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, reinterpret_cast<void*>(static_cast<intptr_t>(tmpl.sslContextId)));
    // Clearing both paths keeps libcurl from loading its default bundle for each connection.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (const std::string trust = trustedCertificateFile(); !trust.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, trust.c_str());
  }
  // A peer that stops answering must not hold the caller for ever.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // With a limit of 5000 an exchange ends after five seconds even while data still flows, a case
  // the low-speed rule lets run on.
  if (tmpl.timeLimitMs) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(tmpl.timeLimitMs));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  // The body collects in a local string, so a failed transfer leaves the request as it was.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &responseBody);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_off_t announced = -1;
  // An answer such as 404 or 500 is also CURLE_OK here; the caller learns of it from the status
  // code.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  }
  // libcurl uses the list without copying it, so it is freed once the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return errorFromCurl(rc);
  request->sent = true;
  request->status = static_cast<int>(status);
  request->announcedLength = announced;
  request->body = std::move(responseBody);
  request->readPos = 0;
  return 0;
}

int32_t sceHttpGetStatusCode(int32_t requestId, int* statusCode) {
  if (!statusCode) return kErrorInvalidValue;
  std::shared_ptr<Request> request = findRequest(requestId);
  if (!request) return kErrorInvalidId;
  std::lock_guard<std::mutex> lock(request->mutex);
  if (!request->sent) return kErrorBeforeSend;
  *statusCode = request->status;
  return 0;
}

int32_t sceHttpGetResponseContentLength(int32_t requestId, int* result, uint64_t* length) {
  if (!result || !length) return kErrorInvalidValue;
  std::shared_ptr<Request> request = findRequest(requestId);
  if (!request) return kErrorInvalidId;
  std::lock_guard<std::mutex> lock(request->mutex);
  if (!request->sent) return kErrorBeforeSend;
  // A chunked answer, for example, announces no length; *length is then left unwritten and the
  // caller goes by *result.
  if (request->announcedLength >= 0) {
    *result = SCE_HTTP_CONTENTLEN_EXIST;
    *length = static_cast<uint64_t>(request->announcedLength);
  } else {
    *result = SCE_HTTP_CONTENTLEN_NOT_FOUND;
  }
  return 0;
}

int32_t sceHttpReadData(int32_t requestId, void* buffer, size_t size) {
  if (!buffer && size) return kErrorInvalidValue;
  std::shared_ptr<Request> request = findRequest(requestId);
  if (!request) return kErrorInvalidId;
  std::lock_guard<std::mutex> lock(request->mutex);
  if (!request->sent) return kErrorBeforeSend;
  // INT32_MAX bounds the count because it is returned as an int32_t. A 10-byte body read through a
  // 4-byte buffer gives 4, 4, 2 and then 0.
  const size_t n = std::min({size, request->body.size() - request->readPos, size_t{INT32_MAX}});
  // Skipped for 0 bytes, since the buffer may then be null, which memcpy() does not allow.
  if (n) std::memcpy(buffer, request->body.data() + request->readPos, n);
  request->readPos += n;
  return static_cast<int32_t>(n);
}

namespace testing {
// Counts what is registered: a request deleted during its send is no longer included, though it
// lives until the send returns.
size_t liveHttpObjectCount() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.contexts.size() + r.templates.size() + r.connections.size() + r.requests.size();
}
}  // namespace testing

}  // namespace platform::ps4
