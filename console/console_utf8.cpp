/*
 * Returns well-formed text unchanged and otherwise has the shared rebuild write each bad byte as
 * an escape, high digit first.
 */
#include "console/console_utf8.h"

#include "platform/utf8_repair.h"

namespace Altocum::Wrenfall {

std::string consoleEscapedUTF8(std::string_view text) {
  if (platform::isValidUTF8(text)) return std::string(text);
  return platform::rebuildUTF8(text, true, [](unsigned char byte, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  });
}

}  // namespace Altocum::Wrenfall
