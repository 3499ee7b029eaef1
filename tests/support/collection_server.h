// A local collection server for tests and the demo: a real HTTP server
// (cpp-httplib) and the framed TCP listener on 127.0.0.1, each on a port the
// system chooses. It decodes every request as the real server does: the
// UniPacket envelope (or, from the console, the gzip of the whole envelope),
// the gzipped or plain inner message, the message by its command (631/830
// crash and error packages, 641/840 session records, 651 raw crash-record
// files, 861 packed metric data) and the bare gzipped lite list at
// "/userInfoLite". It keeps what it received and answers with a ResponsePkg:
// result, server time (milliseconds in the field, seconds in the value map),
// gateway and status, optionally object-storage credentials and, to a session
// request, a strategy enciphered with its own DES code (never the SDK's).
//
//   wftest::CollectionServer server;
//   ASSERT_TRUE(server.start());
//   WFNetworkAPI::setTcpPort(server.tcpPort());
//   post(server.url("/crash") + "?aid=1", body);
//   ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(5)));
//   auto r = server.requests().front();   // r.exceptionPackage, r.cmd, r.headers ...
//   server.setHttpFault(wftest::HttpFault::kStatus500);
//
// Thread-safe; handlers run on the server's own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "report/schema/VessaPkg.pb.h"

namespace wftest {

// The server's own default strategy key; the same build setting as the SDK's.
std::string defaultStrategyKey();

// Codecs of the server side, written apart from the SDK's on purpose: a test
// that passes must not pass because both ends share one mistake.
std::optional<std::string> serverGzip(std::string_view data);
// nullopt for anything that is not one whole gzip stream within `limit` bytes.
std::optional<std::string> serverGunzip(std::string_view data, size_t limit = 64u << 20);
// DES-CBC, PKCS7, key and IV the first 8 bytes of `key`.
std::optional<std::string> serverEncipherDES(std::string_view plain, std::string_view key);
std::optional<std::string> serverDecipherDES(std::string_view cipher, std::string_view key);

struct ReceivedRequest {
  std::string transport;  // "http" or "tcp"
  std::string path;       // "/crash", "/error", "/userInfoLite", ...
  std::map<std::string, std::string> params;  // the query ("aid")
  std::vector<std::pair<std::string, std::string>> headers;  // HTTP only
  std::string body;       // as received (after the HTTP layer's own Content-Encoding)
  bool consoleVariant = false;  // the whole envelope came gzipped
  std::optional<::UniPacket> envelope;
  int32_t cmd = 0;        // the RequestPkg's; the "cmd" header for the lite list
  bool innerWasGzipped = false;
  std::string inner;      // the inner message's bytes, unpacked
  std::optional<::ExceptionUploadPackage> exceptionPackage;
  std::optional<::UserInfoPackage> userInfo;
  std::optional<::UserInfoLiteList> liteList;
  std::string error;      // why decoding failed; "" when it did not

  // Case-insensitive; the first value.
  std::optional<std::string> header(std::string_view name) const;
};

// Decodes a request body as the server does.
ReceivedRequest decodeRequest(const std::string& path, std::string body);

enum class HttpFault {
  kNone,
  kStatus500,             // status 500, the usual body
  kNoResponse,            // an envelope without a ResponsePkg
  kGarbageBody,           // bytes that are no envelope
  kMissingContentLength,  // body ended by closing the connection
  kWrongContentLength,    // announces more than it sends, then closes
  kChunked,               // chunked transfer encoding
  kNstatEmpty,            // header "nstat: 7" and an empty body
  kHung,                  // reads the request, never answers (until stop())
  kHugeBody,              // a 50 MiB body, its length announced
  kHugeChunkedBody,       // a 50 MiB body in chunks, no length announced
};

enum class TcpFault {
  kNone,
  kSilent,          // reads the request, never answers
  kInPieces,        // the reply frame in small pieces (the length split too)
  kTrailingBytes,   // the reply frame followed by bytes that are no part of it
  kTruncated,       // half the payload, then the connection closes
  kOversized,       // announces a payload far larger than any answer
};

struct ServerAnswer {
  int64_t result = 0;
  std::string gatewayIp = "127.0.0.1";
  std::string status = "ok";
  std::optional<int64_t> serverTimeMs;  // nullopt: the clock
  // Object-storage credential entries ("tmpSecretId", "bucket", ...) for the value map.
  std::map<std::string, std::string> credentials;
  // Sent (command 510) in answer to session requests.
  std::optional<::MvtStrategy> strategy;
  std::string strategyKey = defaultStrategyKey();
  // Command 510 with an empty buffer (instead of `strategy`) to session requests.
  bool emptyStrategyBuffer = false;
};

// An answer whose strategy (to session requests) is enabled, with user
// information and queries on, and holds these value-map entries.
ServerAnswer enabledStrategyAnswer(const std::map<std::string, std::string>& values);

class CollectionServer {
 public:
  CollectionServer();
  ~CollectionServer();
  CollectionServer(const CollectionServer&) = delete;
  CollectionServer& operator=(const CollectionServer&) = delete;

  // Binds both listeners on 127.0.0.1 (port 0: the system chooses) and starts
  // serving. False when either cannot be bound.
  bool start(uint16_t httpPort = 0, uint16_t tcpPort = 0);
  void stop();

  uint16_t httpPort() const { return httpPort_; }
  uint16_t tcpPort() const { return tcpPort_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

  void setAnswer(ServerAnswer answer);
  ServerAnswer answer() const;
  void setHttpFault(HttpFault fault);
  void setTcpFault(TcpFault fault);
  // Every answer waits this long first (stop() cuts the wait short).
  void setAnswerDelay(std::chrono::milliseconds delay);
  // Called on the handler's thread for each request, after it was kept.
  void setOnRequest(std::function<void(const ReceivedRequest&)> callback);

  std::vector<ReceivedRequest> requests() const;
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  void clearRequests();
  // TCP connections accepted so far (also those that sent nothing).
  size_t tcpConnections() const;

  // The answer envelope (serialized UniPacket) for a decoded request.
  std::string answerEnvelopeFor(const ReceivedRequest& request) const;

 private:
  void handleHttp(const httplib::Request& request, httplib::Response& response);
  void tcpAcceptLoop();
  void serveTcpConnection(int fd);
  void keep(ReceivedRequest request);
  // Sleeps for the answer delay unless the server stops; false when stopping.
  bool delayAnswer() const;
  bool stopping() const;

  std::unique_ptr<httplib::Server> http_;
  std::thread httpThread_;
  int tcpListener_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread tcpThread_;
  std::vector<std::thread> tcpWorkers_;
  uint16_t httpPort_ = 0;
  uint16_t tcpPort_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool started_ = false;
  ServerAnswer answer_;
  HttpFault httpFault_ = HttpFault::kNone;
  TcpFault tcpFault_ = TcpFault::kNone;
  std::chrono::milliseconds delay_{0};
  std::function<void(const ReceivedRequest&)> onRequest_;
  std::vector<ReceivedRequest> requests_;
  size_t tcpConnections_ = 0;
};

}  // namespace wftest
