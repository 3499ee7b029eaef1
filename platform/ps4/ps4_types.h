// Shapes shared by the stand-ins of the console system libraries
// (platform/ps4/): the error codes they answer with. The console module sees
// only what the calling code relies on: an id or a count on success, a
// negative value on failure.
//
// Every stand-in is thread-safe, never throws and is not async-signal-safe.
#pragma once

#include <cstdint>

namespace platform::ps4 {

// Negative results, printed by the console module as 0x%08X.
inline constexpr int32_t kErrorInvalidValue = static_cast<int32_t>(0x80F00001u);
inline constexpr int32_t kErrorInvalidId = static_cast<int32_t>(0x80F00002u);
inline constexpr int32_t kErrorOutOfMemory = static_cast<int32_t>(0x80F00003u);
inline constexpr int32_t kErrorNotFound = static_cast<int32_t>(0x80F00004u);
inline constexpr int32_t kErrorBeforeSend = static_cast<int32_t>(0x80F00005u);
inline constexpr int32_t kErrorAlreadySent = static_cast<int32_t>(0x80F00006u);
inline constexpr int32_t kErrorNetwork = static_cast<int32_t>(0x80F00007u);
inline constexpr int32_t kErrorTls = static_cast<int32_t>(0x80F00008u);
inline constexpr int32_t kErrorTimeout = static_cast<int32_t>(0x80F00009u);
inline constexpr int32_t kErrorUnavailable = static_cast<int32_t>(0x80F0000Au);

// A file call's failure: errno folded into the negative range.
inline constexpr int32_t kernelErrorFromErrno(int err) {
  return static_cast<int32_t>(0x80020000u | static_cast<uint32_t>(err & 0xffff));
}

}  // namespace platform::ps4
