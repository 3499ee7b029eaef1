// The simple writer: raw bytes appended to a new memory-mapped file behind the
// 40-byte header (the crash-time text backtrace file).
//
//   tessellite::TesselLiteSimpleWriter w(path.c_str(), 0, /*updateTime=*/true);
//   if (w.openSuccessfully()) w.write(line, lineLength);
//
// File: MemoryFileHeader (version 2, reserve0 = 17, reserve1 = reserve2 = 0),
// then the appended bytes from offset 40 to activesize.
//
// Signal safety: `write` and `close` are signal-safe and allocation-free.
// There is no lock: callers serialise.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/tessellite/TesselLiteMemoryFile.h"

namespace tessellite {

class TesselLiteSimpleWriter {
 public:
  // The file starts with size + 40 bytes rounded up to pages; size 0 means
  // 128 pages.
  TesselLiteSimpleWriter(const char* path, uint64_t size, bool updateTime);
  // A writer whose file is made now and named later: an unnamed file in
  // `folder` of `size` bytes rounded up to pages (0: 2 pages), mapped, that
  // vanishes with the process unless `openAs` names it. The writer stays
  // closed until then. Not signal-safe (it touches the disk); `openAs` is.
  struct Unnamed {};
  TesselLiteSimpleWriter(Unnamed, const char* folder, uint64_t size, bool updateTime);
  ~TesselLiteSimpleWriter();
  TesselLiteSimpleWriter(const TesselLiteSimpleWriter&) = delete;
  TesselLiteSimpleWriter& operator=(const TesselLiteSimpleWriter&) = delete;

  void write(const void* data, uint64_t length);
  bool openSuccessfully() const { return open_.load(std::memory_order_acquire); }
  // Signal-safe. Writes the header, gives the unnamed file the name `path`
  // (refused when the path exists) and opens the writer. False leaves the
  // writer closed and the file unnamed.
  bool openAs(const char* path);
  // An unnamed file waits for `openAs`.
  bool isPrepared() const { return !open_.load(std::memory_order_acquire) && mapping_ != nullptr; }
  void close();
  bool ensureMemorySize(uint64_t needed);

  uint64_t writePosition() const { return position_; }

 private:
  std::atomic<bool> open_{false};
  bool updateTime_ = false;
  MemoryFileHeader* header_ = nullptr;
  std::optional<TesselLiteMemoryFile> file_;
  uint8_t* mapping_ = nullptr;
  size_t mappedSize_ = 0;
  uint64_t position_ = kMemoryFileHeaderSize;
};

}  // namespace tessellite
