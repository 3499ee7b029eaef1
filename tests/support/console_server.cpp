/*
 * Serves HTTPS on the loopback address for tests, one short-lived connection per thread, and keeps
 * each parsed request for later inspection. Starting makes a throwaway authority and a server
 * certificate signed by it, binds a socket and launches the accept thread, which hands each
 * connection to a new worker. A worker completes the handshake, reads headers and body, has
 * decodeRequest unpack the body, records the result and then sends the configured answer. The
 * mutex guards the records, answer, hold and stop flags, and one condition variable announces
 * every change to them that a thread may be waiting for. Stopping wakes and joins the threads
 * before it releases what they use.
 */
#include "tests/support/console_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace wftest {
namespace {

using Clock = std::chrono::steady_clock;

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  // Returns null when the value text cannot be turned into this extension. For a self-signed
  // certificate, issuer and cert are the same object.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (itself
// when `issuer` is null).
X509* newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
  X509* cert = X509_new();
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) {
    X509_free(cert);
    return nullptr;
  }
  // Clearing the top bit keeps the 16-byte serial a positive number that needs no extra leading
  // byte: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from an hour ago, so a small clock difference does not make the certificate "not yet
  // valid"; it expires after seven days.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  // The key must be set before the extensions, because the "hash" key identifier below is computed
  // from it.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Wrenfall tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  bool ok = authority ? addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
                            addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                            addExtension(cert, signer, NID_subject_key_identifier, "hash")
                      : addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
                            addExtension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
                            addExtension(cert, signer, NID_ext_key_usage, "serverAuth") &&
                            addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                            addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last, since the signature covers the names, dates and extensions set above.
  ok = ok && X509_sign(cert, issuerKey, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

bool writePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose stands first so that the file is closed even after a failed write, and a failed flush
  // also counts as failure.
  return std::fclose(f) == 0 && ok;
}

// Reads from the TLS stream until `out` holds `n` bytes or the peer stops.
bool readMore(SSL* ssl, std::string* out) {
  // One SSL_read per call, appending at most 16384 bytes; callers loop until they have enough.
  // False covers a closed stream, an error and a receive timeout alike.
  char buffer[16384];
  const int got = SSL_read(ssl, buffer, sizeof(buffer));
  if (got <= 0) return false;
  out->append(buffer, static_cast<size_t>(got));
  return true;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

ConsoleServer::ConsoleServer(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

ConsoleServer::~ConsoleServer() { stop(); }

bool ConsoleServer::start() {
  // A non-null ctx_ marks the server as started, so a second call changes nothing.
  if (ctx_) return true;
  EVP_PKEY* caKey = newKey();
  EVP_PKEY* serverKey = newKey();
  X509* ca = caKey ? newCertificate(caKey, (name_ + " authority").c_str(), nullptr, caKey, true) : nullptr;
  X509* cert = ca && serverKey ? newCertificate(serverKey, "127.0.0.1", ca, caKey, false) : nullptr;
  caFile_ = dir_ + "/" + name_ + "-ca.pem";
  SSL_CTX* ctx = cert ? SSL_CTX_new(TLS_server_method()) : nullptr;
  const bool ready = ctx && writePem(caFile_, ca) && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                     SSL_CTX_use_PrivateKey(ctx, serverKey) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  // The context holds its own references to certificate and key, so the local ones go on success
  // and failure alike; these free functions accept null.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  if (!ready) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return false;
  }
  ctx_ = ctx;

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 lets the system choose, and getsockname then reads the choice back. pipe2 is last in
  // the chain, so a failure anywhere leaves no pipe ends to close.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wakePipe_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void ConsoleServer::stop() {
  if (!ctx_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a worker between testing its wait condition and going to sleep
    // cannot miss the wake-up.
    stopping_ = true;
  }
  changed_.notify_all();
  const char byte = 1;
  (void)!write(wakePipe_[1], &byte, 1);
  // The accept thread is joined first because it alone adds to workers_; after that the list can
  // be walked without a lock.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  close(listener_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  listener_ = wakePipe_[0] = wakePipe_[1] = -1;
  SSL_CTX_free(ctx_);
  ctx_ = nullptr;
}

std::string ConsoleServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void ConsoleServer::setAnswer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

void ConsoleServer::holdAnswers(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
  }
  // Releasing the hold must wake every waiting worker, and waitForRequests callers share this
  // condition variable.
  changed_.notify_all();
}

std::vector<ConsoleRequest> ConsoleServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ConsoleServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is of all requests recorded so far, not of new ones; on timeout the result is
  // whether the count was reached.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t ConsoleServer::failedHandshakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failedHandshakes_;
}

bool ConsoleServer::waitForFailedHandshakes(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return failedHandshakes_ >= count; });
}

void ConsoleServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    const int rc = poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The byte in the wake pipe is the signal to leave; it is checked before the listener, so
    // stopping wins over a pending connection.
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] {
      serve(fd);
      // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed here, after serve
      // has freed its SSL object.
      close(fd);
    });
  }
}

void ConsoleServer::serve(int fd) {
  // A client that stalls must not hold stop() for ever.
  timeval timeout{10, 0};
  // The limit applies to each receive: ten silent seconds make the handshake or readMore fail, and
  // the worker ends.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++failedHandshakes_;
    }
    changed_.notify_all();
    return;
  }
  std::string in;
  size_t headerEnd;
  while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
    // Headers without an end are given up after about 1 MiB; such a request is not recorded.
    if (in.size() > (1u << 20) || !readMore(ssl.get(), &in)) return;
  }
  ConsoleRequest r;
  r.transport = "https";
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < headerEnd;) {
    const size_t eol = std::min(in.find("\r\n", pos), headerEnd);
    lines.push_back(in.substr(pos, eol - pos));
    pos = eol + 2;
  }
  if (lines.empty()) return;
  {
    const std::string& line = lines[0];
    const size_t a = line.find(' ');
    const size_t b = line.rfind(' ');
    // For "POST /pb/async?aid=1 HTTP/1.1", a is 4 and b is 20, so the target is the 15 characters
    // from 5. A line with fewer than two spaces is dropped.
    if (a == std::string::npos || b == a) return;
    r.method = line.substr(0, a);
    r.target = line.substr(a + 1, b - a - 1);
  }
  size_t contentLength = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(lines[i].substr(0, colon), trim(lines[i].substr(colon + 1)));
    if (strcasecmp(r.headers.back().first.c_str(), "Content-Length") == 0)
      contentLength = std::strtoul(r.headers.back().second.c_str(), nullptr, 10);
  }
  if (contentLength > (64u << 20)) return;
  // The reads for the headers may already have brought in part of the body.
  std::string body = in.substr(headerEnd + 4);
  while (body.size() < contentLength) {
    if (!readMore(ssl.get(), &body)) return;
  }
  // Cuts off bytes beyond the announced length; without a Content-Length the body becomes empty.
  body.resize(contentLength);
  const size_t q = r.target.find('?');
  const std::string path = r.target.substr(0, q);
  ReceivedRequest decoded = decodeRequest(path, std::move(body));
  static_cast<ReceivedRequest&>(r).body = std::move(decoded.body);
  r.path = decoded.path;
  r.consoleVariant = decoded.consoleVariant;
  r.envelope = std::move(decoded.envelope);
  r.cmd = decoded.cmd;
  r.innerWasGzipped = decoded.innerWasGzipped;
  r.inner = std::move(decoded.inner);
  r.exceptionPackage = std::move(decoded.exceptionPackage);
  r.userInfo = std::move(decoded.userInfo);
  r.error = std::move(decoded.error);
  if (q != std::string::npos) {
    const std::string query = r.target.substr(q + 1);
    // "aid=1&x" gives aid="1" and x="". Empty pairs are skipped, a repeated key keeps its last
    // value, and percent escapes stay as sent.
    for (size_t pos = 0; pos <= query.size();) {
      const size_t amp = std::min(query.find('&', pos), query.size());
      const std::string pair = query.substr(pos, amp - pos);
      const size_t eq = pair.find('=');
      if (!pair.empty()) r.params[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
      pos = amp + 1;
    }
  }

  int status;
  std::string answer;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the wait, so a test can see a request whose answer is still held.
    requests_.push_back(r);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_ || stopping_; });
    // Read after the wait, so an answer set during the hold is the one sent.
    status = status_;
    answer = body_;
  }
  const std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n";
  const std::string out = head + answer;
  SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace wftest
