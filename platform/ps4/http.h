// Stand-in for the console's HTTP library over libcurl: contexts, templates,
// connections and requests named by positive ids, a request sent whole with
// its body, then its status, content length and body read back. TLS peers
// are always verified, against the authorities of platform/ps4/ssl.h. Each
// request is one libcurl transfer on the caller's thread; libcurl's own
// "Accept", "Expect" and form "Content-Type" are left out, so exactly the request line,
// "Host", "User-Agent", the headers added here, in their order, and
// "Content-Length" go out.
//
//   int ctx = sceHttpInit(pool, ssl, 49152);
//   int tmpl = sceHttpCreateTemplate(ctx, "agent", SCE_HTTP_VERSION_1_1, 1);
//   int conn = sceHttpCreateConnectionWithURL(tmpl, url, 1);
//   int req = sceHttpCreateRequestWithURL(conn, SCE_HTTP_METHOD_POST, url, len);
//   sceHttpAddRequestHeader(req, "Content-Type", "application/octet-stream", SCE_HTTP_HEADER_ADD);
//   sceHttpSendRequest(req, body, len);          // blocks until the answer is in
//   int status; sceHttpGetStatusCode(req, &status);
//   ... sceHttpReadData(req, buf, sizeof buf) until 0 ...
//   sceHttpDeleteRequest(req); sceHttpDeleteConnection(conn); sceHttpDeleteTemplate(tmpl); sceHttpTerm(ctx);
//
// A connection that is not made within 30 s, or an exchange that moves less
// than a byte a second for 60 s, ends with kErrorTimeout; setHttpTimeLimit()
// bounds a template's whole exchanges as well.
//
// Every call returns a negative value on failure. Thread-safe (one request is
// used by one thread at a time); not async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ps4/ps4_types.h"

namespace platform::ps4 {

inline constexpr int SCE_HTTP_VERSION_1_0 = 1;
inline constexpr int SCE_HTTP_VERSION_1_1 = 2;
inline constexpr int SCE_HTTP_METHOD_GET = 0;
inline constexpr int SCE_HTTP_METHOD_POST = 1;
inline constexpr int SCE_HTTP_HEADER_OVERWRITE = 0;
inline constexpr int SCE_HTTP_HEADER_ADD = 1;
inline constexpr int SCE_HTTP_CONTENTLEN_EXIST = 0;
inline constexpr int SCE_HTTP_CONTENTLEN_NOT_FOUND = 1;

// `poolId` and `sslContextId` must be live (platform/ps4/net.h, ssl.h).
int32_t sceHttpInit(int32_t poolId, int32_t sslContextId, size_t poolSize);
int32_t sceHttpTerm(int32_t httpContextId);

int32_t sceHttpCreateTemplate(int32_t httpContextId, const char* userAgent, int httpVersion, int autoProxyConf);
int32_t sceHttpDeleteTemplate(int32_t templateId);
// An addition of the stand-in: the longest that one request of the template
// may take from connecting to the end of its answer, in milliseconds (0, the
// default: no bound but the stall rules above). A request sent afterwards
// that takes longer ends with kErrorTimeout.
int32_t setHttpTimeLimit(int32_t templateId, uint32_t milliseconds);
int32_t sceHttpCreateConnectionWithURL(int32_t templateId, const char* url, int keepAlive);
int32_t sceHttpDeleteConnection(int32_t connectionId);
int32_t sceHttpCreateRequestWithURL(int32_t connectionId, int method, const char* url, uint64_t contentLength);
int32_t sceHttpDeleteRequest(int32_t requestId);

// A name or value holding a line break or NUL is refused.
int32_t sceHttpAddRequestHeader(int32_t requestId, const char* name, const char* value, int mode);
// `size` must equal the request's content length.
int32_t sceHttpSendRequest(int32_t requestId, const void* body, size_t size);
int32_t sceHttpGetStatusCode(int32_t requestId, int* statusCode);
// `*result` SCE_HTTP_CONTENTLEN_EXIST with `*length` set, or _NOT_FOUND.
int32_t sceHttpGetResponseContentLength(int32_t requestId, int* result, uint64_t* length);
// Bytes copied, 0 at the end of the body.
int32_t sceHttpReadData(int32_t requestId, void* buffer, size_t size);

namespace testing {
// Contexts, templates, connections and requests not yet deleted.
size_t liveHttpObjectCount();
}  // namespace testing

}  // namespace platform::ps4
