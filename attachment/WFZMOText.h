// Small pure helpers of the attachment client: printf-style formatting,
// digests and HMACs in hex, Base64, percent-encoding and the URL pieces that
// the request signer reads (path, query parameters).
//
//   std::string digest = wfzmo_md5(version).substr(0, 8);
//   std::map<std::string, std::string> q = WFZMOURLReadQuery(url);
//   std::string text = WFZMOURLEncodeParamters(q);   // "partNumber=3&uploadId=U"
//
// Digests run on OpenSSL 3's libcrypto. Every function is thread-safe and
// keeps no state; none throws (a library failure gives "" or nullopt). Not
// async-signal-safe.
#pragma once

#include <map>
#include <optional>
#include <string>

// printf into a std::string; a format error gives "".
std::string WFZMOFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// MD5 / SHA-1 of the text's bytes as lower-case hex (32 / 40 digits).
std::string wfzmo_md5(const std::string& text);
std::string wfzmo_sha1(const std::string& text);
// HMAC-SHA1 of `message` keyed with `secret`, 40 lower-case hex digits.
std::string wfzmo_HMACHexsha1(const std::string& message, const std::string& secret);
// SHA-256 as 64 lower-case hex digits; nullopt bytes give nullopt.
std::optional<std::string> WF_SHA256_lower_string(const std::optional<std::string>& bytes);
// 32-byte HMAC-SHA256; nullopt when either input is missing.
std::optional<std::string> WF_HMAC_SHA256(const std::optional<std::string>& key,
                                          const std::optional<std::string>& message);
std::string WF_HEX_lower(const std::string& bytes);
// Standard alphabet, padded.
std::string WFZMOBase64(const std::string& bytes);
// Base64 of the MD5 of the bytes; nullopt bytes give nullopt.
std::optional<std::string> WFZMOEncrytNSDataMD5Base64(const std::optional<std::string>& bytes);

// Every byte except ASCII letters, digits, "-", "_", "." and "~" becomes
// "%XX" (upper-case hex).
std::string WFZMOStrigngURLEncode(const std::string& text);
// The same, "/" also kept: a decoded URL path written again as our URLs
// write it.
std::string WFZMOPercentEscapedStringFromString(const std::string& text);
// Percent-escapes resolved; a malformed escape stays as written.
std::string WFZMOStringURLDecode(const std::string& text);
// The query parameters of a URL: pieces split at "&"; "name=value" with a
// non-empty value and a bare "name" (empty value) are kept, decoded; other
// pieces are dropped. Empty when the URL has no query.
std::map<std::string, std::string> WFZMOURLReadQuery(const std::string& url);
// "name=value" pairs, both percent-encoded, names ascending, joined by "&".
std::string WFZMOURLEncodeParamters(const std::map<std::string, std::string>& params);
// A report or application id as zip names and object URLs carry it: lower
// case, every "-" removed.
std::string WFZMONormalisedId(const std::string& id);
// The 16-character report id of a zip name "<time>_<id>_<app>_<digest>.zip"
// (or ".original"), or of any text that is not such a name; nullopt for a
// name of another shape (a screenshot zip) or fewer than 16 characters.
std::optional<std::string> wfzmo_expuidPre16(const std::string& text);
// The URL's path, percent-decoded; "" when it has none. A trailing "/" is
// kept where the decoded path, escaped again, is followed by one in the URL's
// text: a path written otherwise ("+", lower-case or needless escapes) ends
// without it.
std::string wfzmo_path(const std::string& url);
// The URL's "host[:port]" ("" when it has none).
std::string WFZMOURLHostPort(const std::string& url);

#include "foundation/WFError.h"

// An error of the attachment client: its message text also stands where a
// domain would stand.
inline WFError WFZMOError(int64_t code, const std::string& message) { return WFError{message, code, message}; }
