// Stand-ins for the console kernel calls that the console module uses: UUID
// creation, the clock, and reading a file (open, status, seek, read, close).
// POSIX underneath: a version-4 UUID from getrandom(2), time(2), open(2) and
// friends. File descriptors are the process's own.
//
//   SceKernelUuid uuid;
//   if (sceKernelUuidCreate(&uuid) == 0) ...
//   int fd = sceKernelOpen(path, SCE_KERNEL_O_RDONLY, 0);   // negative: failed
//
// Thread-safe; none is async-signal-safe. A test steers the clock through
// platform::ps4::testing::setCurrentTime().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ps4/ps4_types.h"

namespace platform::ps4 {

struct SceKernelUuid {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHiAndVersion;
  uint8_t clockSeqHiAndReserved;
  uint8_t clockSeqLow;
  uint8_t node[6];
};

struct SceKernelStat {
  int64_t st_size;
  uint32_t st_mode;
};

inline constexpr int SCE_KERNEL_O_RDONLY = 0;
inline constexpr int SCE_KERNEL_SEEK_SET = 0;
inline constexpr int SCE_KERNEL_SEEK_CUR = 1;
inline constexpr int SCE_KERNEL_SEEK_END = 2;

// 0 on success; negative when no randomness can be had.
int32_t sceKernelUuidCreate(SceKernelUuid* uuid);

// Seconds since the epoch, as time(NULL); the test clock when one is set.
int64_t sceKernelTime();

// Open for reading only (other flags are refused); a descriptor of 0 or more,
// or a negative error.
int32_t sceKernelOpen(const char* path, int flags, int mode);
int32_t sceKernelFstat(int32_t fd, SceKernelStat* status);
int64_t sceKernelLseek(int32_t fd, int64_t offset, int whence);
// Bytes read (0 at the end), or a negative error.
int64_t sceKernelRead(int32_t fd, void* buffer, size_t size);
int32_t sceKernelClose(int32_t fd);

namespace testing {
// Makes sceKernelTime() answer `seconds` until cleared with a negative value.
void setCurrentTime(int64_t seconds);
// Makes sceKernelUuidCreate() fail while set.
void setUuidFailure(bool fail);
}  // namespace testing

}  // namespace platform::ps4
