/*
 * Carries request bodies to a server by two routes: HTTP through libcurl, and a framed exchange
 * over a plain TCP socket. The HTTP entry points build an HttpRequest, hand it to a detached
 * thread and return; that thread runs the transfer, gathers the answer in an HttpResult and calls
 * the completion. The TCP route works on the caller's thread instead, takes lookup, connection,
 * sending and reading through one shared deadline, and reports by its return value. The port and
 * the time-outs are process-wide atomics that an exchange loads as it goes, so they can be changed
 * from another thread.
 */
#include "report/WFNetworkAPI.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/WFConstants.h"
#include "platform/console.h"
#include "platform/curl_library.h"
#include "platform/utf8.h"
#include "report/WFTcpFrame.h"
#include "report/WFUTF8.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint16_t> gTcpPort{8085};
std::atomic<double> gTcpTimeout{5.0};
std::atomic<double> gRequestTimeout{30.0};

// Answers are small envelopes; a server that streams more is not ours.
constexpr size_t kMaxResponseBody = 16u << 20;

bool debugLog() { return WFConstants::isDebugLogEnabled(); }

// The text fills the first field as well as the message, where transfer errors carry "libcurl";
// the code is -1 for all of these.
WFError ownError(const char* message) { return WFError{message, -1, message}; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter too: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110 token characters: anything else in a name could split or forge headers.
bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

// Everything one transfer needs, moved from the caller to the request thread so that nothing
// refers back to the caller's stack. Whoever ends the request closes the file: performRequest
// after a transfer, startRequest when no thread could be started.
struct HttpRequest {
  std::string url;
  std::vector<std::string> headerLines;
  std::string body;
  FILE* file = nullptr;  // owned; the body is read from it when set
  curl_off_t fileSize = 0;
  WFNetworkCompletion complete;
};

// Filled by the two curl callbacks during the transfer. bodyTooLarge records that a callback
// stopped the transfer itself, since curl reports that only as a general write error.
struct HttpResult {
  WFURLResponse response;
  std::string body;
  bool bodyTooLarge = false;
};

// curl takes any return value other than the number of bytes offered as a failure, so the full
// count must be returned whenever the data was kept.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  const size_t n = size * count;
  std::string& body = result->body;
  if (body.size() + n > kMaxResponseBody) {
    result->bodyTooLarge = true;
    return 0;  // aborts the transfer
  }
  // Doubling would give a body near the limit twice the memory it needs;
  // the buffer never grows past the limit.
  if (body.size() + n > body.capacity()) {
    // With 10 MiB held and the buffer full, a 16 KiB piece asks for the larger of 10 MiB + 16 KiB
    // and 20 MiB, which the limit then cuts to 16 MiB. The check above ensures that the piece fits
    // in that.
    body.reserve(std::min(kMaxResponseBody, std::max(body.size() + n, body.capacity() * 2)));
  }
  body.append(data, n);
  return n;
}

// curl calls this once for each header line, the status line and the closing blank line included.
// The data is not zero-terminated, so it is handled as a view with an explicit length.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an interim 1xx answer) starts a new header set.
    result->response.headerFields.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon; it is acknowledged and not stored.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (equalsIgnoringCase(line.substr(0, colon), "Content-Length")) {
    // An answer announced larger than any answer is refused before a byte
    // of it is read; one within the limit gets its buffer at once.
    const unsigned long long announced = std::strtoull(std::string(value).c_str(), nullptr, 10);
    // A value that is no number reads as 0 and reserves nothing, while one too big for the type
    // reads as its maximum and is refused here.
    if (announced > kMaxResponseBody) {
      result->bodyTooLarge = true;
      return 0;  // aborts the transfer
    }
    if (announced > result->body.capacity()) result->body.reserve(static_cast<size_t>(announced));
  }
  result->response.headerFields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t onReadFile(char* buffer, size_t size, size_t count, void* user) {
  auto* file = static_cast<FILE*>(user);
  const size_t n = std::fread(buffer, 1, size * count, file);
  // To curl, 0 means the end of the body. A read error also yields 0 bytes, so it needs the abort
  // code to be told apart from the end of the file.
  if (n == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return n;
}

// Runs one transfer from start to end, blocking its thread. Each path closes the file first and
// then calls the completion once, if there is one, on this same thread.
void performRequest(HttpRequest request) {
  HttpResult result;
  result.response.url = request.url;
  char errorText[CURL_ERROR_SIZE] = {};
  // Starts as a failure so that a null handle from newCurlRequest, which skips the transfer block,
  // still ends in the error branch below.
  CURLcode rc = CURLE_FAILED_INIT;
  // The request time-out counts time without progress in either direction, as
  // the platform's request time-out does: a large body on a slow line goes
  // through, a server that takes the request and never answers is left when the
  // time-out has passed. (curl's low-speed limit averages over a window of
  // several seconds and so would hold the report queue well past the time-out.)
  platform::CurlIdleWatch idle{std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.001, gRequestTimeout.load())))};
  const platform::CurlLibrary* lib = platform::curlLibrary();
  if (lib == nullptr) {
    if (request.file) std::fclose(request.file);
    if (request.complete) {
      request.complete(std::nullopt, std::nullopt,
                       WFError{"libcurl", static_cast<int64_t>(CURLE_FAILED_INIT), platform::curlLibraryError()});
    }
    return;
  }
  const platform::CurlLibrary& curlLib = *lib;
  // The floor keeps a zero, negative or tiny setting from becoming 0 ms: 0.0004 s is raised to
  // 0.001 s and passed on as 1 ms.
  const double timeout = std::max(0.001, gRequestTimeout.load());
  CURL* curl = platform::newCurlRequest(curlLib, request.url, errorText, static_cast<long>(timeout * 1000));
  curl_slist* headers = nullptr;
  for (const auto& line : request.headerLines) {
    // On failure slist_append returns null and leaves the old list alone. Assigning the result
    // directly would lose that list, so a line that cannot be added is dropped and the rest are
    // kept.
    curl_slist* next = curlLib.slist_append(headers, line.c_str());
    if (next) headers = next;
  }
  if (curl) {
    curlLib.easy_setopt(curl, CURLOPT_POST, 1L);
    platform::watchCurlIdle(curlLib, curl, &idle);
    if (request.file) {
      curlLib.easy_setopt(curl, CURLOPT_READFUNCTION, onReadFile);
      curlLib.easy_setopt(curl, CURLOPT_READDATA, request.file);
      // The size lets curl announce a Content-Length; with an unknown size it would fall back to a
      // chunked body.
      curlLib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, request.fileSize);
    } else {
      // curl keeps this pointer and does not copy the bytes, so request.body must stay unchanged
      // until the transfer has returned. The explicit size on the next line lets the body contain
      // zero bytes, which would otherwise end it early.
      curlLib.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curlLib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    long status = 0;
    rc = platform::performCurlRequest(curlLib, curl, headers, onBody, onHeader, &result, &status);
    if (rc == CURLE_OK) {
      // curl leaves -1 here when the server did not announce a length.
      curl_off_t length = -1;
      curlLib.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      result.response.statusCode = status;
      result.response.expectedContentLength = length;
    }
    curlLib.easy_cleanup(curl);
  }
  // The list may be freed only now, because curl uses it without copying while the transfer runs.
  curlLib.slist_free_all(headers);
  if (request.file) std::fclose(request.file);
  if (!request.complete) return;
  if (rc != CURLE_OK) {
    // The most specific reason wins: curl's detailed text over its general one, then the size
    // limit, then the idle time-out, which also replaces the code. Stopping a transfer from a
    // callback gives a curl code that says nothing of the cause.
    std::string message = errorText[0] ? errorText : curlLib.easy_strerror(rc);
    if (result.bodyTooLarge) message = "response body exceeds " + std::to_string(kMaxResponseBody) + " bytes";
    if (idle.expired) {
      rc = CURLE_OPERATION_TIMEDOUT;
      message = "The request timed out.";
    }
    request.complete(std::nullopt, std::nullopt, WFError{"libcurl", static_cast<int64_t>(rc), message});
    return;
  }
  // Reaching this point means only that an HTTP answer arrived. The status is not judged here; the
  // completion has to look at response.statusCode.
  request.complete(std::move(result.body), std::move(result.response), std::nullopt);
}

}  // namespace

std::vector<std::string> WFNetworkAPI::requestHeaderLines(const std::string& url,
                                                          const std::optional<WFHeaderFields>& header,
                                                          bool octetStream) {
  std::vector<std::string> lines;
  // A name with nothing after the colon tells curl to leave that header out. Without this line
  // curl would label a POST body as a URL-encoded form.
  lines.emplace_back(octetStream ? "Content-Type: application/octet-stream" : "Content-Type:");
  // curl would otherwise wait for a "100 Continue" before large bodies.
  lines.emplace_back("Expect:");
  if (url.size() >= 6 && equalsIgnoringCase(std::string_view(url).substr(0, 6), "https:")) lines.emplace_back("tls: 1");
  if (header) {
    for (const auto& [name, value] : *header) {
      if (!isHeaderName(name)) {
        WFConstants::logError(" WFNetworkAPI skipped a header with an invalid name: " +
                              WFNetworkAPI::stringByAddingPercentEncodingForFormData(name));
        continue;
      }
      // Encoding turns a space into "+" and a line break into "%0D%0A", so a value such as "a b/c"
      // goes out as "a+b%2Fc" and cannot start a header line of its own.
      const std::string encoded = WFNetworkAPI::stringByAddingPercentEncodingForFormData(value);
      // "Name;" is curl's way of sending a header with an empty value.
      lines.push_back(encoded.empty() ? name + ";" : name + ": " + encoded);
    }
  }
  return lines;
}

namespace {

// Returns as soon as the thread is running. If it cannot be started, the completion is called
// right here, on the caller's thread, so callers must be ready for it before this function
// returns.
void startRequest(HttpRequest request) {
  // Held by shared pointer because the request is moved out only inside the new thread. When the
  // thread fails to start, the file and the completion are therefore still here for the handler
  // below.
  auto shared = std::make_shared<HttpRequest>(std::move(request));
  try {
    std::thread([shared] { performRequest(std::move(*shared)); }).detach();
  } catch (const std::exception& e) {
    if (shared->file) std::fclose(shared->file);
    if (shared->complete)
      shared->complete(std::nullopt, std::nullopt, WFError{"WFNetworkAPI", -1, std::string("cannot start request: ") + e.what()});
  }
}

// ---- TCP ---------------------------------------------------------------------

struct ParsedAddress {
  std::string scheme;
  std::string host;
};

std::optional<ParsedAddress> parseAddress(const std::string& url) {
  const platform::CurlLibrary* curlLib = platform::curlLibrary();
  if (curlLib == nullptr) return std::nullopt;
  CURLU* handle = curlLib->url();
  if (!handle) return std::nullopt;
  std::optional<ParsedAddress> out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curlLib->url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curlLib->url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curlLib->url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
    ParsedAddress a{scheme, host};
    // Lower case lets the caller compare the scheme with a plain "http".
    std::transform(a.scheme.begin(), a.scheme.end(), a.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // An IPv6 literal comes back in brackets.
    if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    out = std::move(a);
  }
  // Either pointer may still be null after a failed step, which curl's free accepts.
  curlLib->free(scheme);
  curlLib->free(host);
  curlLib->url_cleanup(handle);
  return out;
}

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
};

// getaddrinfo may take longer than the whole exchange may; a name is resolved
// on a helper thread that is abandoned when the deadline passes.
std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port, Clock::time_point deadline) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<ResolvedAddress> addresses;
  };
  // Shared by the waiting caller and the helper. The helper may finish long after the caller has
  // given up, so the lookup holds its own reference and its own copies of host and port.
  auto state = std::make_shared<State>();
  auto lookup = [state, host, port] {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 addresses alike; connectBefore tries them in the order given.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<ResolvedAddress> found;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) == 0) {
      for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress r;
        std::memcpy(&r.address, ai->ai_addr, ai->ai_addrlen);
        r.length = ai->ai_addrlen;
        r.family = ai->ai_family;
        found.push_back(r);
      }
      freeaddrinfo(list);
    }
    // The list is built before the lock is taken, so the waiting caller is held up only for the
    // hand-over.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->addresses = std::move(found);
    state->finished = true;
    state->done.notify_all();
  };
  unsigned char probe[sizeof(in6_addr)];
  // A numeric address needs no name server, so it is looked up on this thread. The wait below then
  // finds the work finished and returns at once.
  const bool numeric = inet_pton(AF_INET, host.c_str(), probe) == 1 || inet_pton(AF_INET6, host.c_str(), probe) == 1;
  if (numeric) {
    lookup();
  } else {
    try {
      std::thread(lookup).detach();
    } catch (const std::exception&) {
      // An empty list makes connectBefore return -1, so a thread that cannot be started ends like
      // a name that was not found.
      return {};
    }
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate covers a lookup that finished before the wait began, as well as wake-ups without
  // cause. The lock is held again afterwards, so the result can be copied without a race.
  state->done.wait_until(lock, deadline, [&] { return state->finished; });
  return state->finished ? state->addresses : std::vector<ResolvedAddress>{};
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already passed gives 0, with which poll looks once and does not block. A negative
  // value would make it wait for ever.
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60000));
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Worked out anew on each pass, so a wait interrupted by a signal goes on with the time that
    // is left, not with the full time.
    const int timeout = millisecondsUntil(deadline);
    const int rc = poll(&p, 1, timeout);
    // poll also returns a positive count for an error or a hang-up. True therefore means that the
    // next socket call will not block, not that it will succeed.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Tries the addresses one after another and returns the first connected socket, which the caller
// must close, or -1. All share the deadline, so an address that never answers can use up the time
// of those behind it.
int connectBefore(const std::vector<ResolvedAddress>& addresses, Clock::time_point deadline) {
  for (const auto& a : addresses) {
    // Non-blocking from the start; otherwise connect could hold the thread far past the deadline.
    const int fd = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length);
    if (rc != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
      // A socket becomes writable when the attempt has failed too, so only SO_ERROR tells success
      // from refusal. If the wait itself timed out, rc keeps connect's -1 and the socket is closed
      // below.
      int soError = 0;
      socklen_t len = sizeof(soError);
      rc = (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) ? 0 : -1;
    }
    if (rc == 0) return fd;
    close(fd);
    if (Clock::now() >= deadline) break;
  }
  return -1;
}

// Sends until nothing is left, since one call may take only a part: of 3000 bytes with 1000 taken,
// the next pass offers the other 2000. After false, some bytes may already have gone out.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // Without this flag, writing to a connection the server has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer is no failure; the loop waits for room and tries the same bytes again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> WFURLResponse::valueForHTTPHeaderField(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headerFields)
    if (equalsIgnoringCase(key, name)) found = value;
  return found;
}

void WFNetworkAPI::postWithURL(const std::optional<std::string>& url, const std::optional<WFHeaderFields>& header,
                               std::string body, WFNetworkCompletion complete) {
  try {
    // A missing address is reported on the caller's thread before anything is started.
    if (!url || url->empty()) {
      if (complete) complete(std::nullopt, std::nullopt, ownError("url is nil"));
      return;
    }
    HttpRequest request;
    request.url = *url;
    request.headerLines = WFNetworkAPI::requestHeaderLines(*url, header);
    request.body = std::move(body);
    request.complete = std::move(complete);
    startRequest(std::move(request));
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" WFNetworkAPI post failed: ") + e.what());
  }
}

void WFNetworkAPI::safelyUploadWithURL(const std::optional<std::string>& url,
                                       const std::optional<WFHeaderFields>& header, const std::string& path,
                                       WFNetworkCompletion complete) {
  try {
    if (!url || url->empty()) {
      if (complete) complete(std::nullopt, std::nullopt, ownError("requestUrlString is nil"));
      return;
    }
    // Opened here and measured through the open descriptor, so the length
    // sent is the length of the file actually read.
    FILE* file = std::fopen(path.c_str(), "rbe");
    struct stat st {};
    const bool statOk = file && fstat(fileno(file), &st) == 0;
    // On Linux a folder can be opened for reading, so opening alone proves nothing. The
    // regular-file test below turns it away, and isDir serves only the log line.
    const bool isDir = statOk ? S_ISDIR(st.st_mode) : false;
    if (!file || !statOk || !S_ISREG(st.st_mode)) {
      if (file) std::fclose(file);
      platform::NSLog("[Wrenfall][Error] WFNetworkAPI report userError failed, path is not exist or is dir: " + path +
                      ", isDir: " + (isDir ? "1" : "0"));
      if (complete)
        complete(std::nullopt, std::nullopt, ownError("WFNetworkAPI report userError failed, path is not exist or is dir"));
      return;
    }
    HttpRequest request;
    request.url = *url;
    request.headerLines = WFNetworkAPI::requestHeaderLines(*url, header, /*octetStream=*/false);
    request.file = file;
    request.fileSize = static_cast<curl_off_t>(st.st_size);
    request.complete = std::move(complete);
    startRequest(std::move(request));
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" WFNetworkAPI upload failed: ") + e.what());
  }
}

// Blocks until the reply is complete, the exchange fails or the deadline passes. The completion is
// called only with a complete reply, on this thread and before true is returned; false is the sole
// sign of a refusal or failure, so the caller has to act on it.
bool WFNetworkAPI::postWithTcp(const std::optional<std::string>& url, const std::string& body,
                               WFTcpCompletion complete) {
  try {
    if (!url || url->empty()) return false;
    const std::optional<ParsedAddress> address = parseAddress(*url);
    if (!address) return false;
    if (address->scheme != "http") {
      if (debugLog()) platform::NSLog("[Wrenfall][Debug] [tcp]skipped: only plain http addresses use tcp");
      return false;
    }
    if (debugLog()) platform::NSLog("[Wrenfall][Debug] [tcp]host:" + address->host);
    const std::optional<std::string> frame = wf_tcpFrame(body);
    if (!frame) return false;

    const auto timeout = std::chrono::duration<double>(std::max(0.0, gTcpTimeout.load()));
    // One point in time bounds all the steps: with 5 s set and 3 s spent on the lookup, 2 s remain
    // for connecting, sending and reading.
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    const int fd = connectBefore(resolve(address->host, gTcpPort.load(), deadline), deadline);
    bool done = false;
    WFTcpFrameDecoder reader;
    if (fd >= 0) {
      if (sendAll(fd, *frame, deadline)) {
        char buffer[1024];
        bool sizeLogged = false;
        while (reader.state() == WFTcpFrameDecoder::State::kNeedMore) {
          if (!waitFor(fd, POLLIN, deadline)) break;
          // Never read past the frame: whatever follows it is not ours.
          const size_t want = std::min(sizeof(buffer), reader.bytesWanted());
          const ssize_t n = recv(fd, buffer, want, 0);
          // A wake-up may prove false or be interrupted; going round again leads back to waitFor,
          // which keeps the deadline.
          if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          // A count of 0 means that the server closed the connection before the frame was
          // complete.
          if (n <= 0) break;
          reader.feed(std::string_view(buffer, static_cast<size_t>(n)));
          if (debugLog()) {
            // The size stays set once it is known, so the flag keeps it from being logged again
            // with each further piece.
            if (reader.announcedSize() && !sizeLogged) {
              sizeLogged = true;
              platform::NSLog("[Wrenfall][Debug] [tcp]responseSize: " + std::to_string(*reader.announcedSize()));
            }
            if (reader.announcedSize())
              platform::NSLog("[Wrenfall][Debug] [tcp]totalBytesRead: " + std::to_string(reader.payload().size()));
          }
        }
        // Leaving the loop is not enough: a time-out, a closed connection and a malformed frame
        // end it as well.
        done = reader.state() == WFTcpFrameDecoder::State::kComplete;
      }
      close(fd);
    }
    if (!done) {
      if (debugLog()) {
        // A decoder error is named first, because the deadline may have passed by now even though
        // the reply itself was the cause.
        if (reader.error())
          platform::NSLog("[Wrenfall][Debug] [tcp]bad reply: " + reader.error()->message);
        else if (Clock::now() >= deadline)
          platform::NSLog("[Wrenfall][Debug] [tcp]Socket timeout!");
        else
          platform::NSLog("[Wrenfall][Debug] [tcp]no reply");
      }
      return false;
    }
    if (complete) complete(reader.takePayload(), std::nullopt);
    return true;
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" WFNetworkAPI tcp exchange failed: ") + e.what());
    return false;
  }
}

// Form encoding that works on whole characters: a space becomes "+", the four listed signs and
// whatever wf_isUnicodeAlphanumeric accepts stay as they are, and the rest is escaped byte by
// byte. "a b&c" becomes "a+b%26c". An absent text gives an empty one.
std::string WFNetworkAPI::stringByAddingPercentEncodingForFormData(const std::optional<std::string>& text) {
  if (!text) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text->size());
  const std::string_view in(*text);
  size_t pos = 0;
  auto escape = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      const auto b = static_cast<unsigned char>(in[i]);
      out.push_back('%');
      // The high half of the byte comes first: 0x26 gives 2 and then 6, hence "%26".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  };
  while (pos < in.size()) {
    char32_t cp;
    size_t len;
    if (!platform::utf8Decode(in, pos, &cp, &len)) {
      // A byte that starts no valid character is escaped alone and decoding resumes at the next
      // one, so 0xFF followed by "a" gives "%FFa" and no input is lost.
      escape(pos, 1);
      ++pos;
      continue;
    }
    if (cp == ' ') {
      out.push_back('+');
    } else if (cp == '*' || cp == '-' || cp == '.' || cp == '_' || wf_isUnicodeAlphanumeric(cp)) {
      out.append(in.substr(pos, len));
    } else {
      escape(pos, len);
    }
    pos += len;
  }
  return out;
}

uint16_t WFNetworkAPI::tcpPort() { return gTcpPort.load(); }
void WFNetworkAPI::setTcpPort(uint16_t port) { gTcpPort.store(port); }
double WFNetworkAPI::tcpTimeout() { return gTcpTimeout.load(); }
void WFNetworkAPI::setTcpTimeout(double seconds) { gTcpTimeout.store(seconds); }
double WFNetworkAPI::requestTimeout() { return gRequestTimeout.load(); }
// Counts for requests whose thread starts afterwards; performRequest loads the value before its
// transfer begins, so one under way keeps its own.
void WFNetworkAPI::setRequestTimeout(double seconds) { gRequestTimeout.store(seconds); }
