// Well-formed UTF-8: what counts as valid for every text the SDK checks or
// repairs (store keys, report fields, module names, console wire strings).
// Valid means the table of well-formed sequences: no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut-off sequence.
//
//   if (!platform::isValidUTF8(name, length)) name = "???";
//   size_t n = platform::utf8SequenceLength(text, pos);   // 0: not well-formed
//
// Header-only, so that the console module uses it without linking the
// platform library. Async-signal-safe: no allocation, no lock, no library call.
// The repair into valid text (which allocates) is in platform/utf8_repair.h.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Decodes the well-formed sequence at text[pos]: stores its code point and
// length and returns true; on an invalid or cut-off sequence (or pos past the
// end) returns false and leaves the outputs alone.
inline bool utf8Decode(std::string_view text, size_t pos, char32_t* codePoint, size_t* length) {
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
  // U+10FFFF in one test.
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

// Length of the well-formed sequence at text[pos], or 0.
inline size_t utf8SequenceLength(std::string_view text, size_t pos) {
  char32_t cp;
  size_t n;
  return utf8Decode(text, pos, &cp, &n) ? n : 0;
}

inline bool isValidUTF8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Plain ASCII runs are the common case.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t n = utf8SequenceLength(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

inline bool isValidUTF8(const char* text, size_t length) { return isValidUTF8(std::string_view(text, length)); }

}  // namespace platform
