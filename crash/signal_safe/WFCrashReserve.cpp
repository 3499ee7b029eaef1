#include "crash/signal_safe/WFCrashReserve.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

struct Kept {
  std::atomic<int> fd{-1};
  // The node the descriptor was opened on: a number the game closed and
  // reused names another one.
  dev_t device = 0;
  ino_t inode = 0;
};

Kept g_kept[kWFCrashReservedDescriptors];
std::atomic<bool> g_released{false};

bool sameNode(int fd, const Kept& kept) {
  struct stat now;
  return ::fstat(fd, &now) == 0 && now.st_dev == kept.device && now.st_ino == kept.inode;
}

}  // namespace

size_t WFCrashReserveKeep() {
  if (g_released.load()) return 0;
  for (Kept& kept : g_kept) {
    if (kept.fd.load() >= 0) continue;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      break;
    }
    // Every descriptor on /dev/null names the same node: a concurrent keep
    // that filled the slot first wrote the same values.
    kept.device = opened.st_dev;
    kept.inode = opened.st_ino;
    int none = -1;
    if (!kept.fd.compare_exchange_strong(none, fd)) ::close(fd);
  }
  return WFCrashReserveHeld();
}

void WFCrashReserveRelease() {
  if (g_released.exchange(true)) return;
  const int savedErrno = errno;
  for (Kept& kept : g_kept) {
    const int fd = kept.fd.exchange(-1);
    if (fd >= 0 && sameNode(fd, kept)) ::close(fd);
  }
  errno = savedErrno;
}

size_t WFCrashReserveHeld() {
  size_t held = 0;
  for (const Kept& kept : g_kept) held += kept.fd.load() >= 0 ? 1 : 0;
  return held;
}
