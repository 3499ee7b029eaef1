// Carries request bodies to the collection server: a POST of bytes held in
// memory, a POST of a file's contents, and the framed TCP exchange that a
// session report may try first. It knows nothing of the report protocol:
// callers give the full URL, the headers and the body, and judge the answer.
//
//   WFNetworkAPI::postWithURL(url + "?aid=" + WFUtility::generateUUID(), headers, body,
//       [](std::optional<std::string> data, std::optional<WFURLResponse> response,
//          std::optional<WFError> error) { ... });
//
//   // off the main thread, plain http only; blocks for at most tcpTimeout()
//   bool answered = WFNetworkAPI::postWithTcp(url, body, [](auto data, auto error) { ... });
//
// HTTP runs on libcurl: TLS peer and host verification always on, proxies
// from the environment, the exact Content-Length (never chunked), no
// automatic decompression of answers, http and https only. Each request runs
// on a thread of its own, and its completion runs once on that thread (or
// synchronously when the request cannot be started); a completion may block
// or start further requests. Nothing here throws; nothing is
// async-signal-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/WFError.h"

// What the server answered, besides the body.
struct WFURLResponse {
  std::string url;
  int64_t statusCode = 0;
  // In the order received, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headerFields;
  // The answer's Content-Length; -1 when it gave none (a chunked answer).
  int64_t expectedContentLength = -1;

  // Case-insensitive lookup; the last value when a name repeats.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
};

using WFNetworkCompletion = std::function<void(std::optional<std::string> data, std::optional<WFURLResponse> response,
                                               std::optional<WFError> error)>;
using WFTcpCompletion = std::function<void(std::optional<std::string> data, std::optional<WFError> error)>;
using WFHeaderFields = std::map<std::string, std::string>;

class WFNetworkAPI {
 public:
  // POST of `body` with "Content-Type" "application/octet-stream", "tls" "1"
  // for an https address and every caller header, its value percent-encoded
  // for form data. Returns at once. Errors of its own (domain = message,
  // code -1): "url is nil"; transport failures come through with domain
  // "libcurl" and curl's code. HTTP statuses are not judged.
  static void postWithURL(const std::optional<std::string>& url, const std::optional<WFHeaderFields>& header,
                          std::string body, WFNetworkCompletion complete);

  // The same with the contents of the file at `path` as the body (read while
  // sending, never held in memory whole). Errors: "requestUrlString is nil";
  // "WFNetworkAPI report userError failed, path is not exist or is dir" (also
  // printed with the path) when the path is missing, a folder or unreadable.
  static void safelyUploadWithURL(const std::optional<std::string>& url, const std::optional<WFHeaderFields>& header,
                                  const std::string& path, WFNetworkCompletion complete);

  // Framed TCP exchange with port tcpPort() of the URL's host. Blocks the
  // calling thread until a whole reply frame arrived or tcpTimeout() passed.
  // true: a reply came and `complete` has already run with its payload (a
  // gzipped answer envelope). false: no reply (no host, refused, silent,
  // truncated, oversized) and `complete` is not called. The exchange carries
  // identifiers in clear, so an https address is refused (false).
  [[nodiscard]] static bool postWithTcp(const std::optional<std::string>& url, const std::string& body,
                                        WFTcpCompletion complete);

  // Percent-encoding for form data: letters, marks and digits of every script,
  // "*", "-", ".", "_" stay; every other character is percent-encoded as UTF-8
  // (a byte that is not UTF-8 on its own); then each blank becomes "+".
  // nullopt gives "".
  static std::string stringByAddingPercentEncodingForFormData(const std::optional<std::string>& text);

  // The header lines a POST sends for `url` and the caller's headers (as
  // "Name: value", or "Name;" for an empty value); names that are not HTTP
  // tokens are left out with an error line. The body form declares its
  // octet-stream type; the file form declares none ("Content-Type:" keeps
  // curl from adding its form type).
  static std::vector<std::string> requestHeaderLines(const std::string& url, const std::optional<WFHeaderFields>& header,
                                                     bool octetStream = true);

  // Settings (process-wide; tests shorten them and pick their own port).
  static uint16_t tcpPort();  // 8085
  static void setTcpPort(uint16_t port);
  static double tcpTimeout();  // seconds, 5
  static void setTcpTimeout(double seconds);
  // Seconds without progress after which a POST fails, 30.
  static double requestTimeout();
  static void setRequestTimeout(double seconds);
};
