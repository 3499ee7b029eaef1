// The ring writer: a new memory-mapped file holding a caller-defined header
// record, optional addition data, and a ring of C fixed-size elements of E
// bytes in which the newest element overwrites the oldest (the memory-sample
// file, the allocation log).
//
//   tessellite::TesselLiteCyclicArraryWriter ring(path.c_str(), sizeof(MyHeader), 0,
//                                                 sizeof(MySample), 30, /*version=*/3,
//                                                 /*updateTime=*/true, /*useLock=*/false);
//   if (ring.openSuccessfully()) {
//     ring.updateHeaderData(&myHeader, sizeof(myHeader));
//     if (void* slot = ring.next()) memcpy(slot, &sample, sizeof(sample));
//   }
//
// File layout (little-endian):
//   0            MemoryFileHeader (40 bytes)
//   40           header data, H bytes, replaced whole by updateHeaderData
//   40+H         addition data, A bytes in total, appended in call order
//   40+H+A       C slots of E bytes; element k (from 1) lives in slot (k-1) mod C
// Header: version = the caller's version; reserve0 = H + A; reserve1 = elements
// claimed so far (low 32 bits); reserve2 = (C << 16) | (E & 0xFFFF);
// activesize = 40 + H + A + min(count, C) * E.
//
// Signal safety: `updateHeaderData`, `writeAdditionData`, `next` and `close`
// are signal-safe and allocation-free, so `next` may run in the allocator's
// hook. With useLock they serialise on a bounded spin lock (a `next` that
// cannot get it returns null); the filling of a claimed slot is the caller's
// and is not locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/tessellite/SpinLock.h"
#include "foundation/tessellite/TesselLiteMemoryFile.h"

namespace tessellite {

class TesselLiteCyclicArraryWriter {
 public:
  // headerDataSize H, additionDataSize B (room reserved up front for addition
  // data), elementSize E, capacity C. E and C must both be non-zero; the
  // initial size 40 + H + B + E*C must fit in 4 MiB.
  TesselLiteCyclicArraryWriter(const char* path, uint32_t headerDataSize, uint32_t additionDataSize,
                               uint32_t elementSize, uint32_t capacity, uint32_t version, bool updateTime,
                               bool useLock);
  ~TesselLiteCyclicArraryWriter();
  TesselLiteCyclicArraryWriter(const TesselLiteCyclicArraryWriter&) = delete;
  TesselLiteCyclicArraryWriter& operator=(const TesselLiteCyclicArraryWriter&) = delete;

  // Ignored unless length == H.
  void updateHeaderData(const void* data, uint32_t length);
  // Appends a piece in front of the ring; call before the first `next`.
  void writeAdditionData(const void* data, uint32_t length);
  // Claims the next slot; the caller writes E bytes there. Null when not open.
  void* next();

  bool openSuccessfully() const { return open_.load(std::memory_order_acquire); }
  void close();
  bool ensureMemorySize(uint64_t needed);

  uint64_t count() const { return count_; }
  uint64_t dataOffset() const { return dataOffset_; }

 private:
  SpinLock lock_;  // first, as the lock word of the writer
  std::atomic<bool> open_{false};
  bool updateTime_ = false;
  bool useLock_ = false;
  uint32_t headerDataSize_ = 0;
  MemoryFileHeader* header_ = nullptr;
  std::optional<TesselLiteMemoryFile> file_;
  uint8_t* mapping_ = nullptr;
  size_t mappedSize_ = 0;
  uint32_t capacity_ = 0;
  uint32_t elementSize_ = 0;
  uint64_t count_ = 0;
  uint64_t dataOffset_ = kMemoryFileHeaderSize;
};

}  // namespace tessellite
