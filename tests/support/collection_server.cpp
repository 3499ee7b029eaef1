/*
 * Runs a collection server on the loopback address, over HTTP through httplib and over TCP with
 * length-prefixed frames. Both transports follow one path: decodeRequest() unpacks the bytes,
 * answerEnvelopeFor() builds the reply, keep() records the request and wakes waiting tests, and
 * the chosen fault then shapes what is sent. mutex_ guards the settings, the recorded requests and
 * stopping_, while changed_ announces both new requests and the stop. stop() reaches threads in
 * poll through a pipe and threads waiting on changed_ through stopping_, and joins them before it
 * closes the descriptors they use.
 */
#include "tests/support/collection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "WFBuildSettings.h"

namespace wftest {
namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time, since it goes into replies; deadlines use the steady Clock, which a clock
// change cannot move.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b;
}

// Puts a four-byte big-endian length before the payload, not counting itself: 300 bytes of payload
// get the prefix 00 00 01 2c.
std::string frame(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(payload);
  return out;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a client that has already closed would raise SIGPIPE and could end the
    // whole test process.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly `n` bytes unless the peer closes, `wake` fires or 10 s pass.
bool recvExactly(int fd, int wake, size_t n, std::string* out) {
  // The deadline is set once for the whole read, so a peer that sends a byte now and then cannot
  // extend it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  while (out->size() < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int rc = poll(fds, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // The wake byte is looked at but not read, so it stays there for the other threads that poll
    // the same pipe.
    if (rc <= 0 || (fds[1].revents & POLLIN)) return false;
    // Asks for no more than is still missing, which leaves bytes beyond the wanted count in the
    // socket.
    const ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), n - out->size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// The server's DES: a library context of its own with the legacy provider.
EVP_CIPHER* serverDes() {
  // Built on first use and kept for the life of the process; a failed load is kept too, as null,
  // and makes each later DES call return nullopt.
  static EVP_CIPHER* cipher = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    EVP_CIPHER* c = nullptr;
    // Single DES sits in OpenSSL's legacy provider. Loading it into a private context leaves the
    // process's default context as the code under test finds it.
    if (ctx && OSSL_PROVIDER_load(ctx, "default") && OSSL_PROVIDER_load(ctx, "legacy"))
      c = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
    // Failed calls leave entries in the thread's error queue, where later OpenSSL users on this
    // thread would find them.
    ERR_clear_error();
    return c;
  }();
  return cipher;
}

std::optional<std::string> runServerDes(std::string_view in, std::string_view key, bool encrypt) {
  EVP_CIPHER* des = serverDes();
  // DES reads eight bytes through the key pointer, so a shorter key is refused. The size limit
  // keeps the int lengths below from overflowing.
  if (!des || key.size() < 8 || in.size() > INT_MAX / 2) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds one to eight bytes when encrypting: 16 bytes of input give a = 16 and b = 8, so
  // 24 in all. The spare 16 bytes cover that.
  std::string out(in.size() + 16, '\0');
  int a = 0, b = 0;
  // The first eight bytes of the key serve as both key and initialisation vector; further bytes
  // are ignored. When decrypting, the final step checks the padding, so a wrong key usually ends
  // in nullopt.
  const bool ok = ctx && EVP_CipherInit_ex2(ctx, des, k, k, encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &a,
                                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(a + b));
  return out;
}

}  // namespace

std::string defaultStrategyKey() { return kWFStrategyDESKey; }

// Fills in only the strategy. The other fields keep ServerAnswer's defaults, and a test can change
// them before it calls setAnswer().
ServerAnswer enabledStrategyAnswer(const std::map<std::string, std::string>& values) {
  ServerAnswer answer;
  ::MvtStrategy strategy;
  strategy.set_enable(true);
  strategy.set_enableuserinfo(true);
  strategy.set_enablequery(true);
  strategy.set_strategylastupdatetime(1);
  for (const auto& [key, value] : values) (*strategy.mutable_valuemap())[key] = value;
  answer.strategy = strategy;
  return answer;
}

std::optional<std::string> serverGzip(std::string_view data) {
  z_stream s{};
  // Window bits of 31 mean the largest window, 15, plus 16 to ask for a gzip header and trailer
  // instead of zlib's.
  if (deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // The buffer is sized from deflateBound, so a single call is expected to finish; any result but
  // Z_STREAM_END counts as failure.
  const int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Accepts exactly one complete gzip stream. Truncated input, bytes after the trailer and output
// above `limit` all give nullopt, never partial data.
std::optional<std::string> serverGunzip(std::string_view data, size_t limit) {
  z_stream s{};
  if (inflateInit2(&s, 31) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof(buffer);
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - s.avail_out);
    // Checked after each block, so the output passes the limit by at most 16 KiB before it is
    // given up. This also overrides a stream that has just ended.
    if (out.size() > limit) rc = Z_MEM_ERROR;
    // No progress and no end: truncated input.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && s.avail_in == 0 && s.avail_out != 0)) rc = Z_DATA_ERROR;
  }
  const bool complete = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!complete) return std::nullopt;
  return out;
}

std::optional<std::string> serverEncipherDES(std::string_view plain, std::string_view key) {
  return runServerDes(plain, key, true);
}

std::optional<std::string> serverDecipherDES(std::string_view cipher, std::string_view key) {
  return runServerDes(cipher, key, false);
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because std::equal walks the whole of `k` and would otherwise
    // read past a shorter `name`. The first match wins when a header is repeated.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return std::nullopt;
}

// Failures are reported in `error`, and what was decoded up to that point stays filled in. Callers
// record the result either way, so a test can inspect a malformed request.
ReceivedRequest decodeRequest(const std::string& path, std::string body) {
  ReceivedRequest r;
  r.path = path;
  r.body = std::move(body);
  // Matches the 13-character ending, whatever comes before it. The size test keeps the subtraction
  // from wrapping, and the empty path given for TCP never matches.
  if (path.size() >= 13 && path.compare(path.size() - 13, 13, "/userInfoLite") == 0) {
    // The lite list travels alone: the gzip of its bytes, no envelope.
    std::optional<std::string> plain = isGzip(r.body) ? serverGunzip(r.body) : std::optional<std::string>(r.body);
    r.innerWasGzipped = isGzip(r.body);
    if (!plain) {
      r.error = "lite list: bad gzip";
      return r;
    }
    r.inner = *plain;
    ::UserInfoLiteList list;
    if (!list.ParseFromString(r.inner)) {
      r.error = "lite list: not a UserInfoLiteList";
      return r;
    }
    r.liteList = std::move(list);
    return r;
  }
  std::string envelopeBytes = r.body;
  if (isGzip(envelopeBytes)) {
    // The console gzips the whole envelope (a serialized UniPacket never
    // starts with 0x1f, which is no valid field key).
    std::optional<std::string> plain = serverGunzip(envelopeBytes);
    if (!plain) {
      r.error = "envelope: bad gzip";
      return r;
    }
    r.consoleVariant = true;
    envelopeBytes = std::move(*plain);
  }
  ::UniPacket envelope;
  if (!envelope.ParseFromString(envelopeBytes)) {
    r.error = "envelope: not a UniPacket";
    return r;
  }
  // Stored before the request check, so an envelope without a request can still be examined.
  r.envelope = envelope;
  if (!envelope.has_request()) {
    r.error = "envelope: no request";
    return r;
  }
  const ::RequestPkg& request = envelope.request();
  r.cmd = request.cmd();
  const std::string& buffer = request.sbuffer();
  // Noted before unpacking, so it is true for a damaged gzip as well.
  r.innerWasGzipped = isGzip(buffer);
  if (r.innerWasGzipped) {
    std::optional<std::string> plain = serverGunzip(buffer);
    if (!plain) {
      r.error = "inner message: bad gzip";
      return r;
    }
    r.inner = std::move(*plain);
  } else {
    r.inner = buffer;
  }
  // Each package type has two command numbers. When parsing fails, `inner` still holds the bytes
  // and only the typed member stays empty.
  switch (r.cmd) {
    case 631:
    case 830: {
      ::ExceptionUploadPackage package;
      if (!package.ParseFromString(r.inner)) r.error = "inner message: not an ExceptionUploadPackage";
      else r.exceptionPackage = std::move(package);
      break;
    }
    case 641:
    case 840: {
      ::UserInfoPackage package;
      if (!package.ParseFromString(r.inner)) r.error = "inner message: not a UserInfoPackage";
      else r.userInfo = std::move(package);
      break;
    }
    case 651:  // a crash-record file, kept as its bytes
    case 861:  // packed metric JSON, kept as its text
      break;
    // The inner bytes are kept here too; only the error marks the command as unknown.
    default:
      r.error = "unknown command " + std::to_string(r.cmd);
  }
  return r;
}

CollectionServer::CollectionServer() = default;

CollectionServer::~CollectionServer() { stop(); }

// Both ports are bound before a thread starts, so a failure up to that point needs no join. Port 0
// lets the system choose a free port, which url() then uses for HTTP.
bool CollectionServer::start(uint16_t httpPort, uint16_t tcpPort) {
  if (started_) return true;
  http_ = std::make_unique<httplib::Server>();
  http_->set_payload_max_length(64u << 20);
  http_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handleHttp(req, res); });
  // bind_to_any_port returns the port but bind_to_port only success, so the second is mapped to
  // the requested port or -1.
  const int boundHttp = httpPort == 0 ? http_->bind_to_any_port("127.0.0.1")
                                      : (http_->bind_to_port("127.0.0.1", httpPort) ? httpPort : -1);
  if (boundHttp <= 0) return false;
  httpPort_ = static_cast<uint16_t>(boundHttp);

  tcpListener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a fixed port be bound again while connections of an earlier server linger in TIME_WAIT.
  setsockopt(tcpListener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tcpPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // getsockname overwrites addr with the port really bound, which matters when tcpPort is 0. The
  // pipe comes last, so a failure in this chain leaves no pipe to close.
  if (tcpListener_ < 0 || bind(tcpListener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(tcpListener_, 16) != 0 || getsockname(tcpListener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wakePipe_, O_CLOEXEC) != 0) {
    if (tcpListener_ >= 0) close(tcpListener_);
    tcpListener_ = -1;
    http_.reset();
    return false;
  }
  tcpPort_ = ntohs(addr.sin_port);
  started_ = true;
  httpThread_ = std::thread([this] { http_->listen_after_bind(); });
  tcpThread_ = std::thread([this] { tcpAcceptLoop(); });
  // The HTTP layer ignores a stop() that comes before its loop is running and
  // would then serve forever: return only once it runs.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!http_->is_running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// The order matters: announce the stop, wake every kind of waiter, join the threads, and only then
// close what they were polling.
void CollectionServer::stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a thread between testing the flag and going to sleep cannot miss
    // the notification below.
    stopping_ = true;
  }
  changed_.notify_all();
  // One byte is enough for the accept loop and all workers, because none of them reads it and the
  // pipe stays readable.
  const char byte = 1;
  (void)!write(wakePipe_[1], &byte, 1);
  http_->stop();
  if (httpThread_.joinable()) httpThread_.join();
  // The accept thread goes first: it alone adds to tcpWorkers_, so after this join the list can be
  // walked without a lock.
  if (tcpThread_.joinable()) tcpThread_.join();
  for (auto& t : tcpWorkers_)
    if (t.joinable()) t.join();
  tcpWorkers_.clear();
  // Closed earlier, these descriptor numbers could be reused while a worker still polls them.
  close(tcpListener_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  tcpListener_ = wakePipe_[0] = wakePipe_[1] = -1;
  started_ = false;
}

std::string CollectionServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

void CollectionServer::setAnswer(ServerAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(answer);
}

// Returns a copy, so a reply is built from one consistent set of values and without holding the
// lock.
ServerAnswer CollectionServer::answer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_;
}

void CollectionServer::setHttpFault(HttpFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  httpFault_ = fault;
}

void CollectionServer::setTcpFault(TcpFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  tcpFault_ = fault;
}

void CollectionServer::setAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

void CollectionServer::setOnRequest(std::function<void(const ReceivedRequest&)> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  onRequest_ = std::move(callback);
}

std::vector<ReceivedRequest> CollectionServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Counts the requests held since the last clearRequests(), not those arriving during the call:
// with two already kept, a count of 2 returns at once and the next one needs 3.
bool CollectionServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Leaves the count of TCP connections as it is.
void CollectionServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Counts accepted connections, including those that never send a complete frame.
size_t CollectionServer::tcpConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tcpConnections_;
}

bool CollectionServer::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

// Waits out the delay, or returns false as soon as the server stops. A new request also signals
// changed_, but the predicate sends this wait back to sleep, so the delay is not cut short.
bool CollectionServer::delayAnswer() const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, delay_, [&] { return stopping_; });
  return !stopping_;
}

// Runs on the thread of the connection, before the reply is sent. That reply is already built, so
// a setAnswer() made in the callback counts from a later request, while a fault or delay set there
// already applies to this one.
void CollectionServer::keep(ReceivedRequest request) {
  std::function<void(const ReceivedRequest&)> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    // Copied out so that it runs without the lock; a callback that calls setAnswer() or requests()
    // would otherwise deadlock on mutex_.
    callback = onRequest_;
  }
  // Waiters are woken before the callback runs, so a test may see the request while its callback
  // is still at work.
  changed_.notify_all();
  if (callback) callback(request);
}

std::string CollectionServer::answerEnvelopeFor(const ReceivedRequest& request) const {
  const ServerAnswer a = answer();
  ::UniPacket envelope;
  envelope.set_sservantname("MvtServer");
  envelope.set_sfuncname("sync");
  ::ResponsePkg* response = envelope.mutable_response();
  response->set_result(a.result);
  response->set_gatewayip(a.gatewayIp);
  response->set_status(a.status);
  // One reading serves both fields: 1700000000123 goes out as it is in servertime and as
  // "1700000000" seconds in the map.
  const int64_t ms = a.serverTimeMs.value_or(nowMs());
  response->set_servertime(ms);
  auto& values = *response->mutable_valuemap();
  values["serverTime"] = std::to_string(ms / 1000);
  // Written after serverTime, so a credential of that name replaces it.
  for (const auto& [k, v] : a.credentials) values[k] = v;
  // Only the two commands that decodeRequest() reads as a UserInfoPackage can receive a strategy.
  const bool sessionRequest = request.cmd == 641 || request.cmd == 840;
  // Takes precedence over a.strategy: the command announces a strategy, but no buffer is set.
  if (a.emptyStrategyBuffer && sessionRequest) {
    response->set_cmd(510);
  } else if (a.strategy && sessionRequest) {
    // Packed as the SDK unpacks: gzip, then DES.
    std::optional<std::string> packed = serverGzip(a.strategy->SerializeAsString());
    std::optional<std::string> sealed = packed ? serverEncipherDES(*packed, a.strategyKey) : std::nullopt;
    // When packing fails, for instance with a key under eight bytes, the reply goes out without
    // the command and the buffer.
    if (sealed) {
      response->set_cmd(510);
      response->set_sbuffer(*sealed);
    }
  }
  return envelope.SerializeAsString();
}

void CollectionServer::handleHttp(const httplib::Request& req, httplib::Response& res) {
  ReceivedRequest r = decodeRequest(req.path, req.body);
  r.transport = "http";
  // A repeated query parameter keeps its last value, while repeated headers are all kept, in the
  // order given.
  for (const auto& [k, v] : req.params) r.params[k] = v;
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  // The lite list has no envelope to carry a command, so the number comes from the "cmd" header;
  // text that is no number gives 0.
  if (r.path.size() >= 13 && r.path.compare(r.path.size() - 13, 13, "/userInfoLite") == 0) {
    if (auto cmd = r.header("cmd")) r.cmd = std::atoi(cmd->c_str());
  }
  // Built before keep() takes `r` over. Recording then comes ahead of every fault and delay, so a
  // test sees even the requests that get no proper answer.
  std::string answer = answerEnvelopeFor(r);
  keep(std::move(r));

  HttpFault fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fault = httpFault_;
  }
  if (fault == HttpFault::kHung) {
    // The connection stays open and silent: only the client's own time-out
    // (or stop()) ends it.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
  }
  // A hung request also ends here: it wakes only when the server stops, and then gets the 503.
  if (!delayAnswer()) {
    res.status = 503;
    return;
  }
  constexpr char kType[] = "application/octet-stream";
  switch (fault) {
    case HttpFault::kNone:
      res.status = 200;
      res.set_content(answer, kType);
      break;
    // Carries the normal envelope, so nothing but the status tells the client of the failure.
    case HttpFault::kStatus500:
      res.status = 500;
      res.set_content(answer, kType);
      break;
    // A well-formed envelope with a success status that merely lacks its response part.
    case HttpFault::kNoResponse: {
      ::UniPacket bare;
      bare.set_sservantname("MvtServer");
      bare.set_sfuncname("sync");
      res.status = 200;
      res.set_content(bare.SerializeAsString(), kType);
      break;
    }
    case HttpFault::kGarbageBody:
      res.status = 200;
      // The length is given because the text contains a zero byte, at which a plain C string would
      // end after two bytes.
      res.set_content(std::string("\xff\xfe\x00garbage, not an envelope", 27), kType);
      break;
    case HttpFault::kMissingContentLength: {
      // The provider runs after this method has returned, so it shares ownership of the body
      // instead of referring to the local `answer`.
      auto body = std::make_shared<std::string>(answer);
      res.status = 200;
      // The body ends where the connection does: once it is written the
      // provider fails, which makes the HTTP layer drop the connection.
      res.set_content_provider(kType, [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) return false;
        sink.write(body->data() + offset, body->size() - offset);
        return true;
      });
      break;
    }
    case HttpFault::kWrongContentLength: {
      auto body = std::make_shared<std::string>(answer);
      res.status = 200;
      // Promises 16 bytes more than exist: an answer of 100 bytes is announced as 116, and the
      // connection drops after 100.
      res.set_content_provider(body->size() + 16, kType,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size()) return false;  // drop the connection short
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                               });
      break;
    }
    case HttpFault::kChunked: {
      auto body = std::make_shared<std::string>(answer);
      res.status = 200;
      res.set_chunked_content_provider(kType, [body](size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) {
          // Two chunks at least, so the client sees a real chunked body.
          const size_t n = std::max<size_t>(1, std::min(body->size() - offset, body->size() / 2 + 1));
          // A body of 100 bytes goes out as 51 and then 49; the call after that finds nothing left
          // and ends the chunked body properly.
          sink.write(body->data() + offset, n);
        } else {
          sink.done();
        }
        return true;
      });
      break;
    }
    case HttpFault::kNstatEmpty:
      res.status = 200;
      res.set_header("nstat", "7");
      res.set_content("", kType);
      break;
    // Not reached in practice: the wait above ends only on a stop, after which delayAnswer()
    // returns false.
    case HttpFault::kHung:
      break;
    case HttpFault::kHugeBody:
    case HttpFault::kHugeChunkedBody: {
      // The body is 50 MiB, sent as the same 1 MiB block fifty times, so the server never holds
      // all of it in memory.
      constexpr size_t kHuge = 50u << 20;
      auto block = std::make_shared<std::string>(1u << 20, 'h');
      auto provide = [block](size_t offset, httplib::DataSink& sink) {
        if (offset >= kHuge) return false;
        sink.write(block->data(), std::min(block->size(), kHuge - offset));
        return true;
      };
      res.status = 200;
      // With a declared length the client can refuse from the headers; with chunks it learns the
      // size only by reading. The chunked form must call done() at the end, since a false from
      // provide() would drop the connection.
      if (fault == HttpFault::kHugeBody) {
        res.set_content_provider(kHuge, kType, [provide](size_t offset, size_t, httplib::DataSink& sink) {
          return provide(offset, sink);
        });
      } else {
        res.set_chunked_content_provider(kType, [provide](size_t offset, httplib::DataSink& sink) {
          if (offset >= kHuge) {
            sink.done();
            return true;
          }
          return provide(offset, sink);
        });
      }
      break;
    }
  }
}

void CollectionServer::tcpAcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{tcpListener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    const int rc = poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake pipe is tested before accepting, so a connection that arrives together with the
    // stop is left alone.
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    const int fd = accept4(tcpListener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A client may give up between poll and accept; that must not end the loop.
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++tcpConnections_;
    }
    // Each connection has its own thread, so a silent or slow one does not hold up the rest. The
    // descriptor is closed here because serveTcpConnection() returns from many places.
    tcpWorkers_.emplace_back([this, fd] {
      serveTcpConnection(fd);
      close(fd);
    });
  }
}

// Serves a single request and a single reply; the caller then closes the connection.
void CollectionServer::serveTcpConnection(int fd) {
  std::string header;
  if (!recvExactly(fd, wakePipe_[0], 4, &header)) return;
  // The casts to unsigned char keep a byte of 0x80 or above from being sign-extended over the
  // others. The bytes 00 00 01 2c give 300.
  const uint32_t n = (uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                     (uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                     (uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                     uint32_t{static_cast<unsigned char>(header[3])};
  // An empty frame or one above 64 MiB is dropped without being recorded. A payload of acceptable
  // size that fails to decode is still kept, with its error, and answered.
  if (n == 0 || n > (64u << 20)) return;
  std::string payload;
  if (!recvExactly(fd, wakePipe_[0], n, &payload)) return;

  ReceivedRequest r = decodeRequest("", std::move(payload));
  r.transport = "tcp";
  // A TCP frame has no header lines, so the envelope's own map fills the list and header() works
  // the same for both transports.
  if (r.envelope && r.envelope->has_request()) {
    for (const auto& [k, v] : r.envelope->request().headers()) r.headers.emplace_back(k, v);
  }
  // Here the whole envelope is gzipped, which handleHttp() does not do.
  std::optional<std::string> reply = serverGzip(answerEnvelopeFor(r));
  keep(std::move(r));
  TcpFault fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fault = tcpFault_;
  }
  if (!reply) return;
  if (!delayAnswer()) return;
  const std::string wire = frame(*reply);
  switch (fault) {
    case TcpFault::kNone:
      sendAll(fd, wire);
      break;
    case TcpFault::kSilent: {
      // Hold the connection open until the client gives up or we stop.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
      while (poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      break;
    }
    case TcpFault::kInPieces: {
      // Counts the prefix as well: a frame of 104 bytes gives 54, so the pieces are 2, 2, 50 and
      // 50 bytes. The first cut falls inside the length itself.
      const size_t half = 4 + (wire.size() - 4) / 2;
      const std::string_view w(wire);
      for (auto piece : {w.substr(0, 2), w.substr(2, 2), w.substr(4, half - 4), w.substr(half)}) {
        if (!sendAll(fd, piece)) return;
        // The pause makes it likely that the client receives the pieces in separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      break;
    }
    case TcpFault::kTrailingBytes:
      // The frame is whole, so only its length prefix shows the client where the reply ends.
      sendAll(fd, wire + "trailing bytes that belong to no frame");
      break;
    case TcpFault::kTruncated:
      // The prefix still promises the full payload, but half of it follows before the connection
      // closes.
      sendAll(fd, std::string_view(wire).substr(0, 4 + (wire.size() - 4) / 2));
      break;
    case TcpFault::kOversized:
      // The prefix announces 2147483647 bytes, and 13 follow.
      sendAll(fd, std::string("\x7f\xff\xff\xff", 4) + "not that much");
      break;
  }
}

}  // namespace wftest
