#include "attachment/WFZMOHTTP.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/curl_library.h"

namespace {

// The store answers with short XML; more is not a store's answer.
constexpr size_t kMaxResponseBody = 4u << 20;

std::atomic<double> gOperationTimeout{15.0};
std::atomic<double> gPutTimeout{30.0};

struct Settings {
  std::mutex mutex;
  std::string caFile;
  std::vector<std::string> resolve;
  WFZMOHTTPTransport transport;
};

// A private deployment of the object store (or the demo's local one) may be
// trusted and reached through the game's environment: a CA bundle, and
// "host:port:address" pins separated by commas.
Settings* settingsFromEnvironment() {
  auto* s = new Settings;
  if (const char* ca = std::getenv("WRENFALL_ZMO_CA_FILE")) s->caFile = ca;
  if (const char* pins = std::getenv("WRENFALL_ZMO_RESOLVE")) {
    std::string_view rest(pins);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      if (!entry.empty()) s->resolve.emplace_back(entry);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return s;
}

Settings& settings() {
  static Settings* s = settingsFromEnvironment();
  return *s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [n, v] : fields) {
    if (equalsIgnoringCase(n, name)) out = v;
  }
  return out;
}

// A header that could split the request (a line break in a value from a
// server's credential map, say) is never sent.
bool isSafeHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kExtra.find(c) == std::string_view::npos) return false;
  }
  return value.find_first_of("\r\n", 0) == std::string::npos && value.find('\0') == std::string::npos;
}

struct Transfer {
  // Idle time-out, and its length in seconds for the error text.
  platform::CurlIdleWatch idleWatch{std::chrono::seconds(15)};
  double idleTimeout = 15;
  std::string body;
  bool bodyTooLarge = false;
  WFZMOURLResponse response;
  std::string upload;
  size_t uploadOffset = 0;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > kMaxResponseBody) {
    t->bodyTooLarge = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A new status line (after a 100 Continue, say) starts a new header set.
  if (line.substr(0, 5) == "HTTP/") {
    t->response.headerFields.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headerFields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = std::min(size * count, t->upload.size() - t->uploadOffset);
  std::memcpy(buffer, t->upload.data() + t->uploadOffset, n);
  t->uploadOffset += n;
  return n;
}

// Step 1: a request with a header that could split it is never sent.
std::optional<WFError> unsafeHeaderError(const WFZMOURLRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!isSafeHeader(name, value)) {
      return WFError{WFZMOURLErrorDomain, -1000, "request header " + name + " is not valid; nothing was sent"};
    }
  }
  return std::nullopt;
}

// The request's header lines and the address pins, as the lists curl takes.
struct CurlLists {
  curl_slist* headers = nullptr;
  curl_slist* pins = nullptr;
};

// Step 3, first: the lists; a line curl could not append is left out.
CurlLists curlLists(const platform::CurlLibrary& curlLib, const WFZMOURLRequest& request,
                    const std::vector<std::string>& resolve) {
  CurlLists lists;
  auto append = [&curlLib](curl_slist*& list, const std::string& line) {
    curl_slist* next = curlLib.slist_append(list, line.c_str());
    if (next) list = next;
  };
  for (const auto& [name, value] : request.headers) {
    append(lists.headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would otherwise wait for a "100 Continue" before each part.
  append(lists.headers, "Expect:");
  // Without a Content-Type of ours libcurl sends a form type.
  if (!request.valueForHTTPHeaderField("Content-Type")) append(lists.headers, "Content-Type:");
  for (const auto& entry : resolve) append(lists.pins, entry);
  return lists;
}

// Step 3, then: the body, trust, pins and idle watch of one transfer of `request`.
void prepareTransfer(const platform::CurlLibrary& curlLib, CURL* curl, const WFZMOURLRequest& request,
                     const std::string& caFile, curl_slist* pins, double timeout, Transfer* t) {
  t->upload = request.body.value_or("");
  if (!caFile.empty()) curlLib.easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  if (pins) curlLib.easy_setopt(curl, CURLOPT_RESOLVE, pins);
  // Time without a byte moving ends an attempt, not the length of the
  // whole transfer, so a large part on a slow line still goes through.
  t->idleTimeout = timeout;
  t->idleWatch.limit =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  platform::watchCurlIdle(curlLib, curl, &t->idleWatch);
  if (request.method == "PUT") {
    curlLib.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curlLib.easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curlLib.easy_setopt(curl, CURLOPT_READDATA, t);
    curlLib.easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
  } else {
    curlLib.easy_setopt(curl, CURLOPT_POST, 1L);
    curlLib.easy_setopt(curl, CURLOPT_POSTFIELDS, t->upload.data());
    curlLib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
    if (request.method != "POST") curlLib.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// Step 4: a failed transfer as its caller sees it. A limit of ours names
// itself, where curl would name only the write or the progress it aborted.
WFError transferError(const platform::CurlLibrary& curlLib, CURLcode rc, const char* errorText, const Transfer& t) {
  std::string message = errorText[0] ? errorText : curlLib.easy_strerror(rc);
  int64_t code = WFZMOHTTP::urlErrorCodeForCurlCode(rc);
  if (t.bodyTooLarge) {
    message = "response body exceeds " + std::to_string(kMaxResponseBody) + " bytes";
    code = -1103;
  } else if (t.idleWatch.expired) {
    message = "no data for " + std::to_string(t.idleTimeout) + " s";
    code = -1001;
  }
  return WFError{WFZMOURLErrorDomain, code, message};
}

// One request on the calling thread, ending in exactly one call of
// `complete`. Each step is one call.
void perform(const WFZMOURLRequest& request, double idleTimeout, const WFZMOHTTPCompletion& complete) {
  Transfer t;
  t.response.url = request.url;
  // 1. Refused headers.
  if (std::optional<WFError> refusal = unsafeHeaderError(request)) {
    complete(std::nullopt, std::nullopt, std::move(refusal));
    return;
  }

  // 2. The settings and the library, read once for the whole transfer.
  std::string caFile;
  std::vector<std::string> resolve;
  {
    std::lock_guard<std::mutex> lock(settings().mutex);
    caFile = settings().caFile;
    resolve = settings().resolve;
  }
  const platform::CurlLibrary* lib = platform::curlLibrary();
  if (lib == nullptr) {
    complete(std::nullopt, std::nullopt,
             WFError{WFZMOURLErrorDomain, WFZMOHTTP::urlErrorCodeForCurlCode(CURLE_FAILED_INIT),
                     platform::curlLibraryError()});
    return;
  }
  const platform::CurlLibrary& curlLib = *lib;

  // 3. The transfer; its lists outlive it.
  char errorText[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_FAILED_INIT;
  const CurlLists lists = curlLists(curlLib, request, resolve);
  const double timeout = std::max(0.001, idleTimeout);
  CURL* curl = platform::newCurlRequest(curlLib, request.url, errorText, static_cast<long>(timeout * 1000));
  if (curl) {
    prepareTransfer(curlLib, curl, request, caFile, lists.pins, timeout, &t);
    long status = 0;
    rc = platform::performCurlRequest(curlLib, curl, lists.headers, onBody, onHeader, &t, &status);
    if (rc == CURLE_OK) t.response.statusCode = status;
    curlLib.easy_cleanup(curl);
  }
  curlLib.slist_free_all(lists.headers);
  curlLib.slist_free_all(lists.pins);

  // 4. The outcome.
  if (rc != CURLE_OK) {
    complete(std::nullopt, std::nullopt, transferError(curlLib, rc, errorText, t));
    return;
  }
  complete(std::move(t.body), std::move(t.response), std::nullopt);
}

}  // namespace

void WFZMOURLRequest::setValue(const std::string& name, const std::string& value) {
  for (auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::optional<std::string> WFZMOURLRequest::valueForHTTPHeaderField(std::string_view name) const {
  return lookup(headers, name);
}

std::optional<std::string> WFZMOURLResponse::valueForHTTPHeaderField(std::string_view name) const {
  return lookup(headerFields, name);
}

std::string WFZMOURLResponse::description() const {
  return "<" + className + ": " + url + (isHTTP ? " status " + std::to_string(statusCode) : std::string()) + ">";
}

void WFZMOHTTP::send(const WFZMOURLRequest& request, double idleTimeout, WFZMOHTTPCompletion complete) {
  WFZMOHTTPTransport transport;
  {
    std::lock_guard<std::mutex> lock(settings().mutex);
    transport = settings().transport;
  }
  if (transport) {
    transport(request, idleTimeout, std::move(complete));
    return;
  }
  auto shared = std::make_shared<std::pair<WFZMOURLRequest, WFZMOHTTPCompletion>>(request, std::move(complete));
  try {
    std::thread([shared, idleTimeout] { perform(shared->first, idleTimeout, shared->second); }).detach();
  } catch (const std::exception& e) {
    shared->second(std::nullopt, std::nullopt,
                   WFError{WFZMOURLErrorDomain, -1, std::string("cannot start request: ") + e.what()});
  }
}

double WFZMOHTTP::operationTimeout() { return gOperationTimeout.load(); }
void WFZMOHTTP::setOperationTimeout(double seconds) { gOperationTimeout.store(seconds); }
double WFZMOHTTP::putTimeout() { return gPutTimeout.load(); }
void WFZMOHTTP::setPutTimeout(double seconds) { gPutTimeout.store(seconds); }

std::string WFZMOHTTP::caFile() {
  std::lock_guard<std::mutex> lock(settings().mutex);
  return settings().caFile;
}

void WFZMOHTTP::setCAFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(settings().mutex);
  settings().caFile = path;
}

std::vector<std::string> WFZMOHTTP::resolveList() {
  std::lock_guard<std::mutex> lock(settings().mutex);
  return settings().resolve;
}

void WFZMOHTTP::setResolveList(std::vector<std::string> entries) {
  std::lock_guard<std::mutex> lock(settings().mutex);
  settings().resolve = std::move(entries);
}

void WFZMOHTTP::setTransportForTesting(WFZMOHTTPTransport transport) {
  std::lock_guard<std::mutex> lock(settings().mutex);
  settings().transport = std::move(transport);
}

int64_t WFZMOHTTP::urlErrorCodeForCurlCode(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OPERATION_TIMEDOUT: return -1001;
    case CURLE_UNSUPPORTED_PROTOCOL: return -1002;
    case CURLE_URL_MALFORMAT: return -1000;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return -1003;
    case CURLE_COULDNT_CONNECT: return -1004;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return -1005;
    case CURLE_TOO_MANY_REDIRECTS: return -1007;
    case CURLE_WEIRD_SERVER_REPLY: return -1011;
    case CURLE_SSL_CONNECT_ERROR: return -1200;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return -1202;
    case CURLE_SSL_CERTPROBLEM: return -1206;
    case CURLE_WRITE_ERROR: return -1103;
    default: return -1;
  }
}
