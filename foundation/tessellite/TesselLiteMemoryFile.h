// One file mapped shared read-write into memory, growable in whole pages up to
// 4 MiB. What is stored into the mapping is the file's content, so it is on
// disk even when the process is killed without warning; `msync` only matters
// for a machine that loses power.
//
//   tessellite::TesselLiteMemoryFile file(path.c_str(), 0);   // 2 pages when new
//   if (file.isFileValid()) {
//     auto* p = static_cast<char*>(file.getMemory());
//     if (file.getFileSize() < needed) file.truncate(needed);  // remaps: re-read getMemory()
//   }
//
// Opening (Algorithms: reload) opens or creates the file, rounds its size up to
// whole pages (at least the minimum size) and maps it. A file already larger
// than 4 MiB is not ours to map: it is emptied to the minimum size with one
// error line. Only regular files are mapped; symbolic links are refused.
//
// Errors go to stderr through the raw logger (TesselLiteRawLog.h): growth runs
// inside the writers' record paths, which may run in a signal handler. The
// object allocates nothing (the path is copied into the object itself), so
// every operation, construction and destruction included, is signal-safe.
//
// The file-protection attribute of the platform's data-protection classes has
// no Linux counterpart: `tryResetFileProtection` does nothing.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>

namespace tessellite {

enum class OpenMode {
  // Open the file when it exists, create it when missing (the key-value store).
  OpenOrCreate,
  // Create a new file; an existing path (or a symbolic link) is refused
  // without a log line (the writers, which never touch an existing file).
  CreateNew,
  // An unnamed file in the folder `path` (O_TMPFILE): it vanishes with the
  // process unless `linkAs` names it. Lets a crash write into a file that
  // was created, sized and mapped long before.
  Unnamed,
};

class TesselLiteMemoryFile {
 public:
  // size 0 means 2 pages; other sizes are rounded up to whole pages. A null
  // path, or one longer than PATH_MAX, gives an object that stays closed.
  TesselLiteMemoryFile(const char* path, size_t size, OpenMode mode = OpenMode::OpenOrCreate);
  ~TesselLiteMemoryFile();
  TesselLiteMemoryFile(const TesselLiteMemoryFile&) = delete;
  TesselLiteMemoryFile& operator=(const TesselLiteMemoryFile&) = delete;

  // (Re)opens and maps the file; true when the object is valid afterwards.
  bool reloadFromFile();
  // Signal-safe. Resizes the file (rounded up to pages, at least the minimum,
  // never above 4 MiB) and remaps it; false leaves the old size and mapping.
  bool truncate(size_t size);
  // Signal-safe. Maps the whole file; false leaves no mapping.
  bool mmap();
  // Signal-safe. Flushes the mapping, synchronously when `sync`.
  bool msync(bool sync);
  // Signal-safe. Gives an Unnamed file the name `path` in its folder's file
  // system; refused (false, errno kept) when the path exists. No flush: what
  // the mapping holds is in the page cache and outlives the process.
  bool linkAs(const char* path);
  // Signal-safe. Unmaps and closes, cutting the file to `length` when
  // 0 < length < size.
  void doCleanMemoryCache(size_t length);
  void clearMemoryCache(size_t length) { doCleanMemoryCache(length); }

  bool isFileValid() const { return fd_ >= 0 && size_ != 0 && mapping_ != nullptr; }
  void* getMemory() const { return mapping_; }
  size_t getFileSize() const { return size_; }
  size_t getMinimumSize() const { return minimumSize_; }
  const char* getName() const { return hasName_ ? name_ : nullptr; }
  // True when this object created the file (CreateNew succeeded, or an
  // Unnamed file was named).
  bool createdFile() const { return created_; }
  // The errno of the last failed open, 0 when none.
  int openError() const { return openError_; }

  static size_t pageSize();

 private:
  char name_[PATH_MAX];
  bool hasName_ = false;
  int fd_ = -1;
  void* mapping_ = nullptr;
  size_t size_ = 0;
  size_t minimumSize_ = 0;
  OpenMode mode_;
  bool created_ = false;
  bool linked_ = true;  // false while an Unnamed file has no name
  int openError_ = 0;
};

// Signal-safe. Writes `length` zero bytes at `offset`, 4096 bytes at a time
// from a static zero block, so that later stores into the mapping have disk
// blocks behind them (a store into a sparse hole of a full disk is SIGBUS).
bool tesselZeroFillFile(int fd, size_t offset, size_t length);

// No file-protection classes on Linux: does nothing.
void tryResetFileProtection(const char* path);

}  // namespace tessellite
