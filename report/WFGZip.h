// Byte-buffer codecs of the report pipeline: gzip and gunzip (zlib, gzip
// wrapper) for report bodies and answers, and DES-CBC with PKCS7 padding for
// the strategy that a server answer carries.
//
//   std::optional<WFError> err;
//   std::optional<std::string> gz = wf_dataByGZipCompressingWithError(body, &err);
//   std::optional<std::string> plain = wf_dataByGZipDecompressingDataWithError(*gz, &err);
//   std::optional<std::string> clear = wf_dataByDECryptDESWithKey(cipher, "T{#k9!Wy", &err);
//
// Every function: empty input comes back empty (no gzip header, no cipher
// block); failure gives nullopt and, when `error` is given, an error in
// `WrenfallErrorDomain` whose code is zlib's return code or OpenSSL's error
// code. Nothing throws; all are thread-safe; none is async-signal-safe.
//
// DES runs in a library context of its own (default and legacy providers), so
// that the game's OpenSSL default context is never touched or configured.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/WFError.h"

// Gunzip never produces more than this unless asked: answers come from the
// network, and a few kilobytes of gzip can inflate to gigabytes.
inline constexpr size_t kWFGZipMaxInflatedSize = 8u << 20;

// Gzip with zlib's default level, window bits 31 (gzip wrapper), memory level 8,
// default strategy. Errors: "Failed deflateInit", "Error deflating payload".
std::optional<std::string> wf_dataByGZipCompressingWithError(std::string_view data,
                                                             std::optional<WFError>* error = nullptr);
std::optional<std::string> wf_dataByGZipCompressingAtLevel(std::string_view data, int level, int windowBits,
                                                           int memoryLevel, int strategy,
                                                           std::optional<WFError>* error = nullptr);

// Gunzip with window bits 31 (gzip only). Errors: "Failed inflateInit",
// "Error inflating payload" (not gzip, corrupt or truncated), and
// "Inflated payload too large" when the output would pass `maxOutput`.
std::optional<std::string> wf_dataByGZipDecompressingDataWithError(std::string_view data,
                                                                   std::optional<WFError>* error = nullptr);
std::optional<std::string> wf_dataByGZipDecompressingDataWithWindowSize(
    std::string_view data, int windowBits, std::optional<WFError>* error = nullptr,
    size_t maxOutput = kWFGZipMaxInflatedSize);

// DES-CBC, PKCS7 padding; the first 8 bytes of `key` are both the DES key and
// the initialisation vector (a shorter key fails). Errors: "Failed DECryptDES",
// "Failed ENCryptDES".
std::optional<std::string> wf_dataByDECryptDESWithKey(std::string_view data, std::string_view key,
                                                      std::optional<WFError>* error = nullptr);
std::optional<std::string> wf_dataByENCryptDESWithKey(std::string_view data, std::string_view key,
                                                      std::optional<WFError>* error = nullptr);
