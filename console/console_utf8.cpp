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

bool wellFormed(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t n = sequenceLength(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// `text` with well-formed sequences as they are, other bytes through `bad`,
// and, when `escape` is set, backslashes doubled.
template <typename Bad>
std::string rebuild(std::string_view text, bool escape, Bad bad) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t n = sequenceLength(text, pos);
    if (n == 0) {
      bad(static_cast<uint8_t>(text[pos]), out);
      ++pos;
    } else {
      if (escape && text[pos] == '\\') out += '\\';
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

}  // namespace

std::string consoleValidUTF8(std::string_view text) {
  if (wellFormed(text)) return std::string(text);
  return rebuild(text, false, [](uint8_t, std::string& out) { out += "\xEF\xBF\xBD"; });
}

std::string consoleEscapedUTF8(std::string_view text) {
  if (wellFormed(text)) return std::string(text);
  return rebuild(text, true, [](uint8_t byte, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  });
}

}  // namespace Altocum::Wrenfall
