/*
 * Answers the console's kernel calls with Linux system calls and reports failure as a negative
 * code: a refused argument gets a fixed one, a failed file call gets errno folded in by
 * kernelErrorFromErrno. Two atomics hold the test settings, which the clock and the UUID call
 * consult before they turn to the system. The file calls keep no state, so a descriptor from open
 * goes straight to the others and is the caller's to close.
 */
#include "platform/ps4/kernel.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace platform::ps4 {
namespace {
// Any negative value means the real clock, so a test can also fix the time at 0.
std::atomic<int64_t> g_testTime{-1};
std::atomic<bool> g_uuidFails{false};
}  // namespace

int32_t sceKernelUuidCreate(SceKernelUuid* uuid) {
  if (!uuid) return kErrorInvalidValue;
  if (g_uuidFails.load(std::memory_order_relaxed)) return kErrorUnavailable;
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the loop resumes at `got`
  // until all 16 are filled.
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kErrorUnavailable;
    got += static_cast<size_t>(n);
  }
  // RFC 4122 version 4, variant 1.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The masks keep the random low bits: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  uuid->timeLow = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  uuid->timeMid = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  uuid->timeHiAndVersion = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  uuid->clockSeqHiAndReserved = bytes[8];
  uuid->clockSeqLow = bytes[9];
  for (int i = 0; i < 6; ++i) uuid->node[i] = bytes[10 + i];
  return 0;
}

int64_t sceKernelTime() {
  const int64_t t = g_testTime.load(std::memory_order_relaxed);
  return t >= 0 ? t : static_cast<int64_t>(::time(nullptr));
}

int32_t sceKernelOpen(const char* path, int flags, int mode) {
  if (!path || flags != SCE_KERNEL_O_RDONLY) return kErrorInvalidValue;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kernelErrorFromErrno(errno) : fd;
}

int32_t sceKernelFstat(int32_t fd, SceKernelStat* status) {
  if (!status) return kErrorInvalidValue;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kernelErrorFromErrno(errno);
  status->st_size = static_cast<int64_t>(st.st_size);
  status->st_mode = st.st_mode;
  return 0;
}

int64_t sceKernelLseek(int32_t fd, int64_t offset, int whence) {
  // An unknown whence becomes -1 and is refused before lseek sees it.
  const int w = whence == SCE_KERNEL_SEEK_SET ? SEEK_SET : whence == SCE_KERNEL_SEEK_CUR ? SEEK_CUR
                : whence == SCE_KERNEL_SEEK_END ? SEEK_END : -1;
  if (w < 0) return kErrorInvalidValue;
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), w);
  return r < 0 ? kernelErrorFromErrno(errno) : static_cast<int64_t>(r);
}

int64_t sceKernelRead(int32_t fd, void* buffer, size_t size) {
  if (!buffer) return kErrorInvalidValue;
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? kernelErrorFromErrno(errno) : static_cast<int64_t>(n);
}

// Not repeated on EINTR, unlike open and read: Linux has already released the descriptor, and a
// second close could hit one that another thread just opened.
int32_t sceKernelClose(int32_t fd) { return ::close(fd) == 0 ? 0 : kernelErrorFromErrno(errno); }

namespace testing {
void setCurrentTime(int64_t seconds) { g_testTime.store(seconds, std::memory_order_relaxed); }
void setUuidFailure(bool fail) { g_uuidFails.store(fail, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace platform::ps4
