// One write path for every line the SDK sends to the game's console
// descriptors that must never stop the caller: a launcher or log pipe that
// nobody drains is full for good, and a blocking write(2) to it would hang a
// game thread, or a crash handler and the watchdog meant to bound it.
//
//   platform::writeWithoutBlocking(STDERR_FILENO, line, length);
//
// Async-signal-safe (poll and write only; no allocation, no lock), so the
// crash-time raw logger uses it as the console does. Inline, so that the
// crash path's symbol check sees its system calls in each caller's object.
#pragma once

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform {

// Writes `data` to `fd` in pieces of at most PIPE_BUF bytes, each only after
// poll(2) with a zero time-out says the descriptor takes it: a pipe with a
// free buffer takes PIPE_BUF bytes whole, a file or /dev/null always. What the
// descriptor does not take at once is dropped. Returns the bytes written;
// errno is left as it was.
inline size_t writeWithoutBlocking(int fd, const char* data, size_t size) noexcept {
  const int savedErrno = errno;
  size_t written = 0;
  while (written < size) {
    struct pollfd target = {fd, POLLOUT, 0};
    const int ready = ::poll(&target, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1 || (target.revents & POLLOUT) == 0) break;
    size_t piece = size - written;
    if (piece > PIPE_BUF) piece = PIPE_BUF;
    const ssize_t n = ::write(fd, data + written, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  errno = savedErrno;
  return written;
}

}  // namespace platform
