/*
 * Checks a request's signature, body hashes and customer keys by rebuilding what the client must
 * have signed and comparing the results. The verify functions are chains of early returns: each
 * answers with the first reason for rejection, or with an empty string when nothing failed. The
 * two signature checks split Authorization into fields, compare the plain values and the body
 * hash, then assemble the text to sign and its HMAC. Digests travel between the helpers as raw
 * bytes, and the caller picks hex or base64 where a scheme wants text.
 */
#include "tests/support/object_store_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace wf_test {

namespace {

std::string lowerCase(std::string s) {
  // Without the cast, a byte above 127 could reach tolower as a negative value, which is
  // undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Returns raw bytes, not text: 16 for MD5, 20 for SHA1, 32 for SHA256. The length goes to the
// string explicitly because a digest may contain zero bytes.
std::string digest(const char* name, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_get_digestbyname(name), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string mac(const char* name, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_get_digestbyname(name), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex(const std::string& raw) { return hexOf(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()); }

std::string base64(const std::string& raw) {
  // Four characters per started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. A 16-byte MD5 gets 4 * 6 + 1 = 25 and is cut to 24 below.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  // Refusing empty text also keeps the look at the last two characters below inside the string.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so its length is a multiple of three. A 32-byte
  // key arrives as 44 characters with one '=', decodes to 33 and is cut to 32.
  size_t pad = (text.end()[-1] == '=') + (text.end()[-2] == '=');
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// RFC 3986 unreserved characters stay; everything else is %XX.
std::string uriEncode(const std::string& s) {
  std::ostringstream out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out << c;
    } else {
      static const char* d = "0123456789ABCDEF";
      out << '%' << d[c >> 4] << d[c & 15];
    }
  }
  return out.str();
}

// Turns "%2F" into "/". A percent sign without two hex digits after it is kept as it stands, and
// '+' is not read as a space.
std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // getline yields nothing after a final separator, so the empty last piece is added here: "a;"
  // gives "a" and "". Empty text gives no pieces.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

std::optional<std::string> header(const StoreRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return lowerCase(a) < lowerCase(b);
}

std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& piece : split(query, '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(decode(piece), "");
    } else {
      // The text is split before it is decoded, so an encoded "%26" or "%3D" stays part of its
      // name or value.
      out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

// Requires the three headers of both families, not of either one, and the same key in both.
std::string verifyCustomerKey(const StoreRequest& r, std::string* key) {
  std::optional<std::string> first;
  for (const char* family : {"x-zmo", "x-amz"}) {
    std::string p = std::string(family) + "-server-side-encryption-customer-";
    auto algorithm = header(r, p + "algorithm");
    auto k = header(r, p + "key");
    auto md5 = header(r, p + "key-MD5");
    if (!algorithm || !k || !md5) return std::string("missing customer-key header of ") + family;
    if (*algorithm != "AES256") return "customer-key algorithm is not AES256";
    auto raw = unbase64(*k);
    if (!raw || raw->size() != 32) return "customer key is not 32 bytes";
    // The MD5 covers the 32 decoded bytes, not the base64 text of the key header.
    if (base64(digest("MD5", *raw)) != *md5) return "customer-key MD5 does not match the key";
    if (first && *first != *raw) return "customer keys of the two families differ";
    first = *raw;
  }
  // Reached only after both families passed, so first holds a value. On a rejection the caller's
  // key is left untouched.
  if (key) *key = *first;
  return "";
}

std::string verifyStoreScheme(const StoreRequest& r, const StoreKeys& keys) {
  auto auth = header(r, "Authorization");
  if (!auth) return "no Authorization";
  std::map<std::string, std::string> fields;
  for (const auto& piece : split(*auth, '&')) {
    auto eq = piece.find('=');
    if (eq == std::string::npos) return "malformed Authorization";
    fields[piece.substr(0, eq)] = piece.substr(eq + 1);
  }
  // A field that did not arrive reads as an empty string through operator[], so a missing
  // algorithm is rejected by the same comparison.
  if (fields["q-sign-algorithm"] != "sha1") return "unknown q-sign-algorithm";
  if (fields["q-ak"] != keys.secretId) return "unknown q-ak";
  const std::string keyTime = fields["q-key-time"];
  if (keyTime.empty() || fields["q-sign-time"] != keyTime) return "bad key time";

  auto contentMD5 = header(r, "Content-MD5");
  // A missing header compares unequal to any string, so a request with a body must carry
  // Content-MD5. With an empty body the header may be absent, but is still checked if present.
  if ((contentMD5 || !r.body.empty()) && contentMD5 != base64(digest("MD5", r.body))) {
    return "Content-MD5 does not match the body";
  }
  if (header(r, "Content-Length") != std::to_string(r.body.size())) return "Content-Length does not match the body";
  if (keys.token && header(r, "x-zmo-security-token") != keys.token) return "wrong session token";

  // Every header and parameter named in the lists, in the lists' (sorted) order.
  std::string headerText, paramText;
  auto headerNames = split(fields["q-header-list"], ';');
  if (!std::is_sorted(headerNames.begin(), headerNames.end())) return "q-header-list not sorted";
  for (const auto& name : headerNames) {
    auto v = header(r, name);
    if (!v) return "signed header " + name + " missing";
    // The value comes from the request and the name from the signed list, so a header changed
    // after signing alters the text and the signature no longer matches.
    headerText += (headerText.empty() ? "" : "&") + uriEncode(name) + "=" + uriEncode(*v);
  }
  for (const char* needed : {"content-length", "x-zmo-server-side-encryption-customer-key"}) {
    if (std::find(headerNames.begin(), headerNames.end(), needed) == headerNames.end()) {
      return std::string("header ") + needed + " not signed";
    }
  }
  if (!r.body.empty() && std::find(headerNames.begin(), headerNames.end(), "content-md5") == headerNames.end()) {
    return "content-md5 not signed";
  }
  auto paramNames = split(fields["q-url-param-list"], ';');
  if (paramNames.size() != r.params.size()) return "not every parameter is signed";
  for (const auto& name : paramNames) {
    auto it = std::find_if(r.params.begin(), r.params.end(),
                           [&](const auto& p) { return lowerCase(p.first) == name; });
    if (it == r.params.end()) return "signed parameter " + name + " missing";
    paramText += (paramText.empty() ? "" : "&") + uriEncode(name) + "=" + uriEncode(it->second);
  }
  // This scheme signs the decoded path, whereas verifySigV4 uses the path as it arrived.
  std::string path = decode(r.path);
  std::string httpString = lowerCase(r.method) + "\n" + (path.empty() ? "/" : path) + "\n" + paramText + "\n" +
                           headerText + "\n";
  std::string toSign = "sha1\n" + keyTime + "\n" + hex(digest("SHA1", httpString)) + "\n";
  // The derived key is the 40-character hex text of the HMAC, and that text, not the 20 raw bytes,
  // keys the final HMAC.
  std::string signKey = hex(mac("SHA1", keys.secretKey, keyTime));
  if (hex(mac("SHA1", signKey, toSign)) != fields["q-signature"]) return "signature does not match";
  return "";
}

std::string verifySigV4(const StoreRequest& r, const StoreKeys& keys) {
  auto auth = header(r, "Authorization");
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  if (!auth || auth->rfind(prefix, 0) != 0) return "no AWS4-HMAC-SHA256 Authorization";
  std::map<std::string, std::string> fields;
  for (const auto& piece : split(auth->substr(prefix.size()), ',')) {
    std::string p = piece;
    while (!p.empty() && p.front() == ' ') p.erase(p.begin());
    auto eq = p.find('=');
    if (eq == std::string::npos) return "malformed Authorization";
    fields[p.substr(0, eq)] = p.substr(eq + 1);
  }
  auto scope = split(fields["Credential"], '/');
  // The credential reads id/date/region/service/aws4_request. The date, scope[1], is compared with
  // x-amz-date next.
  if (scope.size() != 5 || scope[0] != keys.secretId || scope[2] != keys.region || scope[3] != keys.service ||
      scope[4] != "aws4_request") {
    return "bad credential scope";
  }
  auto amzDate = header(r, "x-amz-date");
  // Only the day must agree: "20240102T030405Z" fits the scope date "20240102".
  if (!amzDate || amzDate->substr(0, 8) != scope[1]) return "x-amz-date does not match the scope";
  auto payload = header(r, "x-amz-content-sha256");
  if (!payload || *payload != hex(digest("SHA256", r.body))) return "payload hash does not match the body";
  if (keys.token && header(r, "x-amz-security-token") != keys.token) return "wrong session token";

  auto signedNames = split(fields["SignedHeaders"], ';');
  for (const char* needed : {"host", "x-amz-content-sha256", "x-amz-date", "x-amz-server-side-encryption-customer-key"}) {
    if (std::find(signedNames.begin(), signedNames.end(), needed) == signedNames.end()) {
      return std::string("header ") + needed + " not signed";
    }
  }
  std::string canonicalHeaders;
  for (const auto& name : signedNames) {
    auto v = header(r, name);
    if (!v) return "signed header " + name + " missing";
    // Headers are taken in the order of SignedHeaders, each ending in a newline. The further
    // newline added after them below gives the blank line the canonical form has before the list
    // of names.
    canonicalHeaders += name + ":" + *v + "\n";
  }
  std::vector<std::pair<std::string, std::string>> q;
  // Encoding comes before sorting because the canonical order is that of the encoded names, with
  // the encoded value deciding between equal names.
  for (const auto& [n, v] : r.params) q.emplace_back(uriEncode(n), uriEncode(v));
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [n, v] : q) query += (query.empty() ? "" : "&") + n + "=" + v;
  std::string canonical = r.method + "\n" + (r.path.empty() ? "/" : r.path) + "\n" + query + "\n" + canonicalHeaders +
                          "\n" + fields["SignedHeaders"] + "\n" + *payload;
  std::string toSign = "AWS4-HMAC-SHA256\n" + *amzDate + "\n" + scope[1] + "/" + scope[2] + "/" + scope[3] +
                       "/aws4_request\n" + hex(digest("SHA256", canonical));
  // Each step's raw bytes key the next: date, region, service, then the fixed ending. Hex text at
  // any step, as the store scheme uses, would give another key.
  std::string k = mac("SHA256", "AWS4" + keys.secretKey, scope[1]);
  k = mac("SHA256", k, scope[2]);
  k = mac("SHA256", k, scope[3]);
  k = mac("SHA256", k, "aws4_request");
  if (hex(mac("SHA256", k, toSign)) != fields["Signature"]) return "signature does not match";
  return "";
}

}  // namespace wf_test
