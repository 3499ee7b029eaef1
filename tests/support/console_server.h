// A local HTTPS collection server for the console module's tests and demo:
// TLS on 127.0.0.1 (a port the system chooses) with a certificate signed by a
// certificate authority that it makes itself at start and writes as PEM into
// a folder the caller names, so that a client trusting that file verifies the
// server and any other client refuses it. It records each request's raw
// header lines in the order they came (an HTTP library's header map would
// lose it) and decodes the body as the collection server does
// (wftest::decodeRequest: the gzip of the whole console envelope, then the
// inner message by its command).
//
//   wftest::ConsoleServer server(tempDir);
//   ASSERT_TRUE(server.start());
//   platform::ps4::setTrustedCertificateFile(server.caFile());
//   ... post to server.url("/pb/async") ...
//   ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
//   server.requests()[0].headers;   // {"Host", ...}, {"User-Agent", "wrenfall"}, ...
//
// Thread-safe; each connection is served on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/collection_server.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace wftest {

struct ConsoleRequest : ReceivedRequest {
  std::string method;  // "POST"
  std::string target;  // path and query as sent
};

class ConsoleServer {
 public:
  // The authority's certificate goes to `<dir>/<name>-ca.pem`.
  explicit ConsoleServer(std::string dir, std::string name = "console-server");
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  bool start();
  void stop();

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  const std::string& caFile() const { return caFile_; }

  // The answer: status (200 by default) and body (a small text by default).
  void setAnswer(int status, std::string body);
  // While held, each request is recorded and its answer waits for release.
  void holdAnswers(bool hold);

  std::vector<ConsoleRequest> requests() const;
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // TLS handshakes that did not complete (a client that refused us).
  size_t failedHandshakes() const;
  bool waitForFailedHandshakes(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);

  std::string dir_;
  std::string name_;
  std::string caFile_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> workers_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool hold_ = false;
  int status_ = 200;
  std::string body_ = "accepted";
  std::vector<ConsoleRequest> requests_;
  size_t failedHandshakes_ = 0;
};

}  // namespace wftest
