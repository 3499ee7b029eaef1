/*
 * Reads the wall clock in milliseconds and fills a new file header from it.
 */
#include "foundation/tessellite/MemoryFileHeader.h"

#include <time.h>

namespace tessellite {

int64_t tessellite_timestamp() noexcept {
  // clock_gettime is on the async-signal-safe list; gettimeofday is not.
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds are widened before multiplying, so a 32-bit time_t cannot overflow. Both divisions
  // cut: 1999999 ns gives 1999 us, then 1 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec / 1000) / 1000;
}

MemoryFileHeader makeMemoryFileHeader() noexcept {
  // The empty braces zero the reserve fields, which are not set below.
  MemoryFileHeader h{};
  h.magic = kMemoryFileMagic;
  h.activesize = kMemoryFileHeaderSize;
  h.version = kMemoryFileVersion;
  h.creationTime = tessellite_timestamp();
  // Copied, not read again, so both times are equal in a new header.
  h.updateTime = h.creationTime;
  return h;
}

}  // namespace tessellite
