// Length of a UTF-8 text in characters (code points), the unit of the log
// buffers' character budgets. Malformed bytes count one each, so the count
// never exceeds the byte length.
//
//   int64_t n = WFTextLength("héllo");   // 5
#pragma once

#include <cstdint>
#include <string_view>

inline int64_t WFTextLength(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}
