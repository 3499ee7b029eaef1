/*
 * Supplies the string work of the attachment client: digests, encodings and the taking apart of
 * URLs. Digest functions work on raw bytes and turn the result into hex or Base64 as a last step.
 * URL functions cut the text first and decode the pieces afterwards, so an escaped separator such
 * as "%26" stays inside its value. pathAndQueryStart decides where the path begins both for
 * pathAndQuery and for the trailing-slash check in wfzmo_path, and the two rely on the same
 * answer.
 */
#include "attachment/WFZMOText.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/crypto_library.h"

namespace {

// A failed digest gives "", which cannot be confused with a real one, since those have a fixed,
// non-zero length.
std::string digestHex(platform::Digest md, const std::string& bytes) {
  const std::optional<std::string> raw = platform::cryptoDigest(md, bytes);
  return raw ? WF_HEX_lower(*raw) : "";
}

// Returns the raw bytes, not hex, so that a result can serve as the key of a further HMAC. The
// buffer has room for the longest digest, and len tells how much of it was filled.
std::optional<std::string> hmacRaw(platform::Digest md, const std::string& key, const std::string& message) {
  const platform::CryptoLibrary* crypto = platform::cryptoLibrary();
  if (crypto == nullptr) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!crypto->HMAC(platform::digestAlgorithm(*crypto, md), key.data(), static_cast<int>(key.size()),
                    reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// -1 marks a character that is no hex digit; the decoder tests for it before it uses the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the part after "scheme://host[:port]" begins; npos when the URL
// has none.
size_t pathAndQueryStart(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  return url.find_first_of("/?#", start);
}

// That part, up to the fragment.
std::string pathAndQuery(const std::string& url) {
  size_t slash = pathAndQueryStart(url);
  if (slash == std::string::npos) return "";
  std::string rest = url.substr(slash);
  size_t hash = rest.find('#');
  return hash == std::string::npos ? rest : rest.substr(0, hash);
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The length test comes first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every byte except ASCII letters, digits, "-", "_", "." and "~" (and
// `keep`, when given) as "%XX". Byte by byte, so a UTF-8 sequence is never
// cut apart.
std::string percentEncode(const std::string& text, char keep) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 would be negative as a signed char and give a bad
  // index into kDigits. The bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || (keep != '\0' && c == static_cast<unsigned char>(keep));
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string WFZMOFormat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  // The measuring call uses up its argument list, so it runs on a copy and leaves `ap` for the
  // real formatting.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // One byte more than the text, for the terminator vsnprintf writes, then cut off again: "%d"
    // with 42 measures 2, formats into 3 and ends as 2.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

std::string wfzmo_md5(const std::string& text) { return digestHex(platform::Digest::MD5, text); }
std::string wfzmo_sha1(const std::string& text) { return digestHex(platform::Digest::SHA1, text); }

std::string wfzmo_HMACHexsha1(const std::string& message, const std::string& secret) {
  auto raw = hmacRaw(platform::Digest::SHA1, secret, message);
  return raw ? WF_HEX_lower(*raw) : "";
}

std::optional<std::string> WF_SHA256_lower_string(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto raw = platform::cryptoDigest(platform::Digest::SHA256, *bytes);
  if (!raw) return std::nullopt;
  return WF_HEX_lower(*raw);
}

std::optional<std::string> WF_HMAC_SHA256(const std::optional<std::string>& key,
                                          const std::optional<std::string>& message) {
  if (!key || !message) return std::nullopt;
  return hmacRaw(platform::Digest::SHA256, *key, *message);
}

std::string WF_HEX_lower(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string WFZMOBase64(const std::string& bytes) {
  const platform::CryptoLibrary* crypto = platform::cryptoLibrary();
  if (crypto == nullptr) return "";
  // Four characters for each started group of three bytes, plus the terminator EVP_EncodeBlock
  // adds. A 16-byte MD5 needs 4 * 6 + 1 = 25, of which 24 are returned.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = crypto->EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return n < 0 ? "" : std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

std::optional<std::string> WFZMOEncrytNSDataMD5Base64(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto raw = platform::cryptoDigest(platform::Digest::MD5, *bytes);
  if (!raw) return std::nullopt;
  // Encodes the 16 raw digest bytes, not their hex text.
  return WFZMOBase64(*raw);
}

std::string WFZMOStrigngURLEncode(const std::string& text) { return percentEncode(text, '\0'); }

std::string WFZMOPercentEscapedStringFromString(const std::string& text) { return percentEncode(text, '/'); }

std::string WFZMOStringURLDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end stays as it is. "%41" becomes "A",
    // and the loop then skips its two digits. "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// "a=1&b&c=&d=1=2" gives a="1" and b="": c has an empty value and d a second "=", so both are
// dropped. When a name occurs twice, the later one wins.
std::map<std::string, std::string> WFZMOURLReadQuery(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string rest = pathAndQuery(url);
  size_t q = rest.find('?');
  if (q == std::string::npos) return out;
  std::string query = rest.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // Moving one past the end after the last piece is what ends the loop, as pos equal to the size
    // still counts as a piece, an empty one.
    pos = amp == std::string::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      out[WFZMOStringURLDecode(piece)] = "";
    } else if (piece.find('=', eq + 1) == std::string::npos && eq + 1 < piece.size()) {
      out[WFZMOStringURLDecode(piece.substr(0, eq))] = WFZMOStringURLDecode(piece.substr(eq + 1));
    }
  }
  return out;
}

// The order is that of the names before encoding, as the map sorts them. An empty value still gets
// its "=", so a bare "b" read by WFZMOURLReadQuery is written as "b=".
std::string WFZMOURLEncodeParamters(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += "&";
    out += WFZMOStrigngURLEncode(name) + "=" + WFZMOStrigngURLEncode(value);
  }
  return out;
}

std::string wfzmo_path(const std::string& url) {
  std::string raw = pathAndQuery(url);
  raw = raw.substr(0, raw.find('?'));
  // A lone "/" is the root path and is kept as it stands.
  const bool slashEnded = raw.size() > 1 && raw.back() == '/';
  std::string path = WFZMOStringURLDecode(slashEnded ? raw.substr(0, raw.size() - 1) : raw);
  if (!slashEnded) return path;
  // The decoded path no longer shows where it ended in the URL's text: that
  // end is found by writing the path again the way our URLs write it, and
  // the "/" is kept only when it stands right there.
  const std::string escaped = WFZMOPercentEscapedStringFromString(path);
  const size_t start = pathAndQueryStart(url);
  const size_t end = start + escaped.size();
  if (url.compare(start, escaped.size(), escaped) == 0 && end < url.size() && url[end] == '/') path += "/";
  return path;
}

std::string WFZMOURLHostPort(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  return at == std::string::npos ? authority : authority.substr(at + 1);
}

std::string WFZMONormalisedId(const std::string& id) {
  std::string out;
  for (char c : id) {
    if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::optional<std::string> wfzmo_expuidPre16(const std::string& text) {
  std::string id = text;
  if (endsWith(text, ".zip") || endsWith(text, ".original")) {
    // The id can be located only with exactly three underscores, so the count covers the whole
    // name: "t_0123-4567-89AB-CDEF-00_a_d.zip" gives "0123456789abcdef".
    if (std::count(text.begin(), text.end(), '_') != 3) return std::nullopt;
    size_t first = text.find('_');
    id = text.substr(first + 1, text.find('_', first + 1) - first - 1);
  }
  id = WFZMONormalisedId(id);
  // Measured after the dashes are gone, so they do not count towards the 16.
  if (id.size() < 16) return std::nullopt;
  return id.substr(0, 16);
}
