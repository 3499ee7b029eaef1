#include "report/WFUTF8.h"

#include <algorithm>
#include <iterator>

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kAlphanumericRanges[] = {
#include "report/WFUnicodeAlnum.inc"
};

}  // namespace

bool wf_decodeUTF8(std::string_view text, size_t pos, char32_t* codePoint, size_t* length) {
  if (pos >= text.size()) return false;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *codePoint = b0;
    *length = 1;
    return true;
  }
  size_t n;
  char32_t cp;
  // Second-byte bounds exclude overlong forms, surrogates and values above
  // U+10FFFF in one test (the table of well-formed sequences).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (text.size() - pos < n) return false;
  const unsigned char b1 = byte(1);
  if (b1 < lo || b1 > hi) return false;
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    const unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  *codePoint = cp;
  *length = n;
  return true;
}

bool wf_isValidUTF8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Plain ASCII runs are the common case of every report.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    size_t len;
    if (!wf_decodeUTF8(text, pos, &cp, &len)) return false;
    pos += len;
  }
  return true;
}

std::string wf_validUTF8(std::string_view text) {
  if (wf_isValidUTF8(text)) return std::string(text);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + 16);
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t len;
    if (wf_decodeUTF8(text, pos, &cp, &len)) {
      out.append(text.substr(pos, len));
      pos += len;
    } else {
      out.append(kReplacement, 3);
      ++pos;
    }
  }
  return out;
}

bool wf_isUnicodeAlphanumeric(char32_t codePoint) {
  const auto* end = std::end(kAlphanumericRanges);
  const auto* it = std::upper_bound(std::begin(kAlphanumericRanges), end, codePoint,
                                    [](char32_t cp, const CodePointRange& r) { return cp < r.first; });
  if (it == std::begin(kAlphanumericRanges)) return false;
  --it;
  return codePoint <= it->last;
}
