// UTF-8 helpers of the report pipeline: wire string fields must hold valid
// UTF-8 (a server built on the full protobuf runtime refuses a whole message
// over one bad byte), and header values keep letters, marks and digits of
// every script unescaped.
//
//   std::string s = wf_validUTF8(textFromGame);        // bad bytes become U+FFFD
//   if (wf_isUnicodeAlphanumeric(0x00E9)) ...          // 'é' stays as it is
//
// All functions are pure, thread-safe and never throw; none is
// async-signal-safe (they allocate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool wf_isValidUTF8(std::string_view text);

// `text` with every byte that does not start a well-formed sequence replaced by
// U+FFFD; well-formed text comes back unchanged.
std::string wf_validUTF8(std::string_view text);

// Decodes one well-formed sequence at `text[pos]`. On success stores the code
// point and the sequence length and returns true; on an invalid or truncated
// sequence returns false and leaves the outputs alone.
bool wf_decodeUTF8(std::string_view text, size_t pos, char32_t* codePoint, size_t* length);

// Letters, marks and numbers of every script (Unicode general categories L, M, N).
bool wf_isUnicodeAlphanumeric(char32_t codePoint);
