/*
 * Opens, sizes, maps and releases one file. The constructor fixes minimumSize_ and stores the
 * path, then reloadFromFile opens the descriptor, checks it and gets a whole-page size mapped,
 * through truncate where the size must change and mmap where it already fits. size_ describes both
 * the file and the mapping, so truncate replaces them together. doCleanMemoryCache returns the
 * object to the closed state and serves failed opens, reloads and the destructor alike.
 */
#include "foundation/tessellite/TesselLiteMemoryFile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/WFConstants.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/tessellite/TesselLiteRawLog.h"

namespace tessellite {

namespace {

// Data files need no execute bit; the owner alone reads them.
constexpr mode_t kFileMode = 0600;

// With 4096-byte pages, 4096 stays 4096 and 4097 becomes 8192.
size_t roundUpToPages(size_t n) {
  size_t page = TesselLiteMemoryFile::pageSize();
  return ((n + page - 1) / page) * page;
}

}  // namespace

size_t TesselLiteMemoryFile::pageSize() {
  // No function-local static: its first-use guard may lock inside a handler.
  return static_cast<size_t>(::getpagesize());
}

TesselLiteMemoryFile::TesselLiteMemoryFile(const char* path, size_t size, OpenMode mode) : mode_(mode) {
  if (size == 0) {
    minimumSize_ = 2 * pageSize();
  } else if (size > kMemoryFileMaxSize) {
    // Rounding could overflow for absurd sizes; anything above the cap is
    // refused by truncate anyway.
    minimumSize_ = size;
  } else {
    minimumSize_ = roundUpToPages(size);
  }
  name_[0] = '\0';
  if (path == nullptr) return;
  size_t len = ::strlen(path);
  if (len >= sizeof(name_)) {
    rawLogError({" fail to open: path too long"});
    return;
  }
  ::memcpy(name_, path, len + 1);
  hasName_ = true;
  reloadFromFile();
}

TesselLiteMemoryFile::~TesselLiteMemoryFile() {
  doCleanMemoryCache(0);
}

bool TesselLiteMemoryFile::reloadFromFile() {
  if (!hasName_) return false;
  // A reload first drops the current descriptor and mapping without cutting the file; pointers
  // taken from getMemory before it are dead afterwards.
  if (isFileValid()) {
    rawLogError({" calling reloadFromFile while the cache [", name_, "] is still valid"});
    clearMemoryCache(0);
  } else if (fd_ >= 0) {
    doCleanMemoryCache(0);
  }
  openError_ = 0;
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (mode_ == OpenMode::CreateNew) flags |= O_EXCL;
  // Without O_EXCL, so that linkAs may name it later.
  if (mode_ == OpenMode::Unnamed) flags = O_RDWR | O_TMPFILE | O_CLOEXEC;
  // A writer's O_EXCL create refuses an existing path in the same system call
  // that would create it: nothing can slip a file or link in between.
  int fd = ::open(name_, flags, kFileMode);
  if (fd < 0) {
    openError_ = errno;
    // An existing path is an expected refusal for CreateNew, so it is reported through openError_
    // alone.
    if (!(mode_ == OpenMode::CreateNew && openError_ == EEXIST)) {
      rawLogError({" fail to open:", name_, ", ", rawErrorText(openError_)});
    }
    return false;
  }
  fd_ = fd;
  created_ = mode_ == OpenMode::CreateNew;
  linked_ = mode_ != OpenMode::Unnamed;

  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    rawLogError({" fail to stat [", name_, "], ", rawErrorText(errno)});
    doCleanMemoryCache(0);
    return false;
  }
  // O_NOFOLLOW refuses a link as the last path component, but a FIFO or a device can still open
  // and has no file size to map.
  if (!S_ISREG(st.st_mode)) {
    rawLogError({" fail to open:", name_, ", not a regular file"});
    doCleanMemoryCache(0);
    return false;
  }
  size_t fileSize = static_cast<size_t>(st.st_size);
  if (fileSize > kMemoryFileMaxSize) {
    // Nothing this code writes is that large: the content is not ours, and
    // mapping it whole would let a stray file grow the process. Start over.
    RawNumber n(static_cast<uint64_t>(fileSize));
    rawLogError({" file [", name_, "] size ", n.c_str(), " is over the max size, emptied"});
    if (::ftruncate(fd_, 0) != 0) {
      rawLogError({" fail to truncate [", name_, "] to size 0, ", rawErrorText(errno)});
      doCleanMemoryCache(0);
      return false;
    }
    fileSize = 0;
  }
  // truncate takes size_ as the old length, so just the bytes beyond it are zero-filled and
  // existing content stays. With 4096-byte pages and a minimum of 8192, a file of 5000 bytes grows
  // to 8192 and one of 9000 to 12288, while one of 8192 is mapped as it is.
  size_ = fileSize;
  bool ok;
  if (fileSize < minimumSize_) {
    ok = truncate(minimumSize_);
  } else if (fileSize % pageSize() != 0) {
    ok = truncate(roundUpToPages(fileSize));
  } else {
    ok = mmap();
    if (!ok) doCleanMemoryCache(0);
  }
  if (ok && !isFileValid()) ok = false;
  // truncate can fail with the descriptor still open, for instance when zero-filling fails; a
  // failed reload must not keep it.
  if (!ok && fd_ >= 0) doCleanMemoryCache(0);
  if (ok) tryResetFileProtection(name_);
  return ok;
}

bool TesselLiteMemoryFile::truncate(size_t size) {
  if (fd_ < 0) return false;
  if (size == size_ && mapping_ != nullptr) return true;
  if (size > kMemoryFileMaxSize) {
    if (WFConstants::isDebugLogEnabled()) {
      RawNumber n(static_cast<uint64_t>(size));
      RawNumber max(static_cast<uint64_t>(kMemoryFileMaxSize));
      rawLogLine({"[Wrenfall][Debug] fail to truncate [", name_, "] to size ", n.c_str(),
                  ", over the max size:", max.c_str()});
    }
    return false;
  }
  size_t newSize = size < minimumSize_ ? minimumSize_ : roundUpToPages(size);
  if (newSize > kMemoryFileMaxSize) return false;
  size_t oldSize = size_;
  if (newSize == oldSize && mapping_ != nullptr) return true;
  // The file is grown and filled before the old mapping is touched, so a full disk leaves the
  // caller's pointers usable.
  if (newSize != oldSize) {
    if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) {
      RawNumber n(static_cast<uint64_t>(newSize));
      rawLogError({" fail to truncate [", name_, "] to size ", n.c_str(), ", ", rawErrorText(errno)});
      return false;
    }
    if (newSize > oldSize && !tesselZeroFillFile(fd_, oldSize, newSize - oldSize)) {
      RawNumber n(static_cast<uint64_t>(newSize));
      rawLogError({" fail to zeroFile [", name_, "] to size ", n.c_str(), ", ", rawErrorText(errno)});
      // Give the blocks back; the old mapping stays as it was.
      if (::ftruncate(fd_, static_cast<off_t>(oldSize)) != 0) {
        rawLogError({" fail to truncate [", name_, "] back, ", rawErrorText(errno)});
      }
      return false;
    }
  }
  if (mapping_ != nullptr) {
    if (::munmap(mapping_, oldSize) != 0) {
      rawLogError({" fail to munmap [", name_, "], ", rawErrorText(errno)});
    }
  }
  size_ = newSize;
  // The old mapping has been given up by now, so a failed remap closes the whole object instead of
  // going back to the previous size.
  if (!mmap()) {
    doCleanMemoryCache(0);
    return false;
  }
  return true;
}

bool TesselLiteMemoryFile::mmap() {
  if (fd_ < 0 || size_ == 0) return false;
  // Without MAP_FIXED the old address is a mere hint, and the kernel may place the mapping
  // elsewhere.
  void* hint = mapping_;
  void* p = ::mmap(hint, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    rawLogError({" fail to mmap [", name_, "], ", rawErrorText(errno)});
    mapping_ = nullptr;
    return false;
  }
  mapping_ = p;
  return true;
}

bool TesselLiteMemoryFile::msync(bool sync) {
  if (mapping_ == nullptr) return false;
  if (::msync(mapping_, size_, sync ? MS_SYNC : MS_ASYNC) != 0) {
    rawLogError({" fail to msync [", name_, "], ", rawErrorText(errno)});
    return false;
  }
  return true;
}

bool TesselLiteMemoryFile::linkAs(const char* path) {
  if (mode_ != OpenMode::Unnamed || linked_ || fd_ < 0 || path == nullptr) return false;
  const size_t len = ::strlen(path);
  // Checked before linking, so that a name which reaches the disk also fits name_, terminator
  // included.
  if (len >= sizeof(name_)) return false;
  // linkat with AT_EMPTY_PATH needs a privilege; the descriptor's entry in
  // /proc, followed, does not.
  static constexpr char kSelf[] = "/proc/self/fd/";
  char self[sizeof kSelf + 24];
  ::memcpy(self, kSelf, sizeof kSelf - 1);
  // Descriptor 7 gives /proc/self/fd/7; the copy below takes the terminator along with the digits.
  RawNumber n(fd_);
  const size_t digits = ::strlen(n.c_str());
  if (sizeof kSelf - 1 + digits >= sizeof self) return false;
  ::memcpy(self + sizeof kSelf - 1, n.c_str(), digits + 1);
  // Nothing runs between a failed linkat and the return, so the caller can still read its errno.
  if (::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) return false;
  ::memcpy(name_, path, len + 1);
  // Makes a second linkAs on this open file fail.
  linked_ = true;
  created_ = true;
  return true;
}

// A repeated call does nothing, since the first resets mapping_, fd_ and size_. A length of 0, or
// one not below size_, closes without cutting.
void TesselLiteMemoryFile::doCleanMemoryCache(size_t length) {
  // Unmapping comes before the cut, as touching a mapped page wholly past the new end raises
  // SIGBUS.
  if (mapping_ != nullptr) {
    if (::munmap(mapping_, size_) != 0) {
      rawLogError({" fail to munmap [", name_, "], ", rawErrorText(errno)});
    }
    mapping_ = nullptr;
  }
  if (fd_ >= 0) {
    if (length > 0 && length < size_) {
      if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        RawNumber n(static_cast<uint64_t>(length));
        rawLogError({" fail to truncate [", name_, "] to size ", n.c_str(), ", ", rawErrorText(errno)});
      } else if (WFConstants::isDebugLogEnabled()) {
        RawNumber n(static_cast<uint64_t>(length));
        rawLogLine({"[Wrenfall][Debug] truncateSize ", n.c_str()});
      }
    }
    if (::close(fd_) != 0) {
      rawLogError({" fail to close [", name_, "], ", rawErrorText(errno)});
    }
  }
  // Reset even when close reports an error: Linux has released the descriptor number by then, and
  // closing it again could hit another file.
  fd_ = -1;
  size_ = 0;
}

// write advances the file offset itself, so the loop tracks just the remaining length: 5000 bytes
// go out as 4096 and 904, and a short write is continued where it stopped.
bool tesselZeroFillFile(int fd, size_t offset, size_t length) {
  static const char zeros[4096] = {};
  if (fd < 0) return false;
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    RawNumber n(fd);
    rawLogError({" fail to lseek fd[", n.c_str(), "], error:", rawErrorText(errno)});
    return false;
  }
  while (length > 0) {
    size_t chunk = length < sizeof(zeros) ? length : sizeof(zeros);
    ssize_t w = ::write(fd, zeros, chunk);
    if (w < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and could repeat for ever, so it ends the fill and is logged as
    // EIO.
    if (w <= 0) {
      RawNumber n(fd);
      rawLogError({" fail to write fd[", n.c_str(), "], error:", rawErrorText(w < 0 ? errno : EIO)});
      return false;
    }
    length -= static_cast<size_t>(w);
  }
  return true;
}

void tryResetFileProtection(const char* /*path*/) {}

}  // namespace tessellite
