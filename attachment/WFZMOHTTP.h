// The object-storage client's HTTP layer: one request (PUT or POST of bytes
// held in memory) per call, sent on a thread of its own over libcurl, its
// completion called once on that thread.
//
//   WFZMOURLRequest req("PUT", url);
//   req.setValue("Content-Type", "application/xml");
//   req.body = bytes;
//   WFZMOHTTP::send(req, WFZMOHTTP::operationTimeout(), [](auto data, auto response, auto error) { ... });
//
// TLS peer and host verification are always on; only https and http are
// spoken. A transport failure arrives as an error with the platform's
// negative URL-error codes (time-out -1001, cannot find host -1003, cannot
// connect -1004, connection lost -1005, untrusted certificate -1202, ...),
// never as libcurl's own numbers, which would collide with the client's
// codes 1-66. Nothing here throws; nothing is async-signal-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/WFError.h"

// The error domain of transport failures.
inline constexpr const char WFZMOURLErrorDomain[] = "WFZMOURLErrorDomain";

struct WFZMOURLRequest {
  WFZMOURLRequest() = default;
  WFZMOURLRequest(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}

  std::string method;
  std::string url;
  // In the order first set, names as first written.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;

  // Sets (or replaces, names compared without case) one header.
  void setValue(const std::string& name, const std::string& value);
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
};

struct WFZMOURLResponse {
  // false for a reply that is not an HTTP response (only a test transport
  // gives one on this system).
  bool isHTTP = true;
  std::string className = "WFZMOHTTPURLResponse";
  std::string url;
  int64_t statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headerFields;

  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
  // "<class> url status" for log lines; carries no header values.
  std::string description() const;
};

using WFZMOHTTPCompletion = std::function<void(std::optional<std::string> data,
                                               std::optional<WFZMOURLResponse> response,
                                               std::optional<WFError> error)>;
using WFZMOHTTPTransport =
    std::function<void(const WFZMOURLRequest& request, double idleTimeout, WFZMOHTTPCompletion complete)>;

class WFZMOHTTP {
 public:
  // Sends one request; returns at once. `idleTimeout` is the seconds without
  // data after which the attempt fails (-1001).
  static void send(const WFZMOURLRequest& request, double idleTimeout, WFZMOHTTPCompletion complete);

  // ---- settings (process-wide) -------------------------------------------
  // Idle time-out of the multipart steps, 15 s.
  static double operationTimeout();
  static void setOperationTimeout(double seconds);
  // Idle time-out of the single PUT, 30 s.
  static double putTimeout();
  static void setPutTimeout(double seconds);
  // A CA bundle trusted instead of the system's ("" = the system's); at
  // first use the environment's WRENFALL_ZMO_CA_FILE.
  static std::string caFile();
  static void setCAFile(const std::string& path);
  // Host-to-address pins in libcurl's resolve form "host:port:address"; at
  // first use the environment's WRENFALL_ZMO_RESOLVE (comma-separated).
  static std::vector<std::string> resolveList();
  static void setResolveList(std::vector<std::string> entries);
  // Replaces the transport (null restores libcurl): lets tests produce
  // replies that no real server can.
  static void setTransportForTesting(WFZMOHTTPTransport transport);

  // The negative URL-error code for a libcurl result code.
  static int64_t urlErrorCodeForCurlCode(int curlCode);
};
