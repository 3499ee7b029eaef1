#include "console/console_utf8.h"

#include <cstdint>

namespace Altocum::Wrenfall {
namespace {

// Length of the well-formed sequence at text[pos], or 0.
size_t sequenceLength(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    if (b0 == 0xED) hi = 0x9F;       // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
  } else {
    return 0;
  }
  if (pos + n > text.size()) return 0;
  if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string consoleValidUTF8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t n = sequenceLength(text, pos);
    if (n == 0) break;
    pos += n;
  }
  if (pos == text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  while (pos < text.size()) {
    const size_t n = sequenceLength(text, pos);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

}  // namespace Altocum::Wrenfall
