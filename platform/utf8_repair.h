// Repair into well-formed UTF-8 (as platform/utf8.h defines it), for texts
// from outside that become wire string fields: a server on the full protobuf
// runtime refuses a whole message over one bad byte.
//
//   record.set_name(platform::validUTF8(textFromGame));   // bad bytes become U+FFFD
//
// Header-only like platform/utf8.h. Pure, thread-safe, never throws but for
// allocation; NOT for signal handlers (it allocates).
#pragma once

#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace platform {

// `text` rebuilt: well-formed sequences as they are (a backslash doubled when
// `doubleBackslashes` is set), and each byte that does not begin one handed to
// `badByte(byte, out)`, which appends its stand-in.
template <typename BadByte>
std::string rebuildUTF8(std::string_view text, bool doubleBackslashes, BadByte badByte) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t n = utf8SequenceLength(text, pos);
    if (n == 0) {
      badByte(static_cast<unsigned char>(text[pos]), out);
      ++pos;
    } else {
      if (doubleBackslashes && text[pos] == '\\') out += '\\';
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

// `text` with each byte that does not begin a well-formed sequence replaced by
// U+FFFD; well-formed text comes back unchanged.
inline std::string validUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  return rebuildUTF8(text, false, [](unsigned char, std::string& out) { out += "\xEF\xBF\xBD"; });
}

}  // namespace platform
