// Unicode classes of the report pipeline: header values keep letters, marks
// and digits of every script unescaped. (Checking and repairing UTF-8 is
// platform/utf8.h and platform/utf8_repair.h.)
//
//   if (wf_isUnicodeAlphanumeric(0x00E9)) ...          // 'é' stays as it is
//
// Pure, thread-safe, never throws, allocation-free.
#pragma once

#include <cstdint>

// Letters, marks and numbers of every script (Unicode general categories L, M, N).
bool wf_isUnicodeAlphanumeric(char32_t codePoint);
