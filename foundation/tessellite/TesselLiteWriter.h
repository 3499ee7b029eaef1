// The tagged-record writer: appends (key, type, length, data) records to a new
// memory-mapped file, e.g. the crash-record file that the crash-time routine
// fills field by field. Whatever was appended is in the file even if the
// process dies the next instant.
//
//   tessellite::TesselLiteWriter w(path.c_str(), /*syncEveryRecord=*/false);
//   if (w) {
//     w.write(100, "user-7");          // type 11, text
//     w.write(104, 1.7e12);            // type 10, double
//     w.sync();
//     w.close();                       // cuts the file to its used length
//   }
//
// File: the 40-byte MemoryFileHeader (version 2, reserves 0), then records
// back to back from offset 40 to the header's activesize:
//   i32 key | u8 type code | i32 data length n | n data bytes   (little-endian)
// Type codes: 1 i8, 2 u8, 3 i16, 4 u16, 5 i32, 6 u32, 7 i64, 8 u64, 9 float,
// 10 double, 11 UTF-8 text without terminator (n = 0 for a missing text).
// The update time is stamped at every record; records are never rewritten.
//
// A writer never touches an existing file: given an existing path it stays
// not open. A record that would take the file past 4 MiB turns the writer off
// for good; what was written before stays readable up to activesize.
//
// Signal safety: every operation except the constructor is signal-safe and
// allocation-free (the constructor is too, but it creates a file). Records are
// serialised by a bounded spin lock; a record that cannot get the lock (a
// crash interrupted a write on the same thread) is dropped. `sync` and
// `close` take no lock: the single owner calls them after writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/tessellite/SpinLock.h"
#include "foundation/tessellite/TesselLiteMemoryFile.h"

namespace tessellite {

enum TesselLiteType : uint8_t {
  TesselLiteTypeInt8 = 1,
  TesselLiteTypeUInt8 = 2,
  TesselLiteTypeInt16 = 3,
  TesselLiteTypeUInt16 = 4,
  TesselLiteTypeInt32 = 5,
  TesselLiteTypeUInt32 = 6,
  TesselLiteTypeInt64 = 7,
  TesselLiteTypeUInt64 = 8,
  TesselLiteTypeFloat = 9,
  TesselLiteTypeDouble = 10,
  TesselLiteTypeString = 11,
};

// Bytes in front of a record's data: key, type code, length.
inline constexpr uint32_t kTesselLiteRecordHeaderSize = 9;

class TesselLiteWriter {
 public:
  TesselLiteWriter(const char* path, bool syncEveryRecord);
  // A writer whose file is made now and named later: an unnamed file in
  // `folder`, sized and mapped as a new writer's file is, that vanishes with
  // the process unless `openAs` names it. The writer stays closed until then.
  // Not signal-safe (it touches the disk); `openAs` is.
  struct Unnamed {};
  TesselLiteWriter(Unnamed, const char* folder, bool syncEveryRecord);
  ~TesselLiteWriter();
  TesselLiteWriter(const TesselLiteWriter&) = delete;
  TesselLiteWriter& operator=(const TesselLiteWriter&) = delete;

  void write(int32_t key, int8_t value);
  void write(int32_t key, uint8_t value);
  void write(int32_t key, int16_t value);
  void write(int32_t key, uint16_t value);
  void write(int32_t key, int32_t value);
  void write(int32_t key, uint32_t value);
  void write(int32_t key, int64_t value);
  void write(int32_t key, uint64_t value);
  void write(int32_t key, float value);
  void write(int32_t key, double value);
  // Type 11; a null string gives a record of length 0.
  void write(int32_t key, const char* value);
  void write(int32_t key, const std::string& value);
  // The record writer. Data null with length > 0 writes length 0.
  void write(int32_t key, uint8_t type, uint32_t length, const void* data);

  // Names the unnamed file `path` (refused when it exists), writes a fresh
  // header stamped now and opens the writer, without a flush: the mapping is
  // the file's page cache, which outlives the process. False leaves the
  // writer closed and the file unnamed.
  bool openAs(const char* path);
  // An unnamed file waits for `openAs`.
  bool isPrepared() const { return !open_.load(std::memory_order_acquire) && mapping_ != nullptr; }

  // Synchronous flush of the mapping.
  void sync();
  // Cuts the file to activesize (only while open), unmaps and closes it.
  void close();
  bool ensureMemorySize(uint64_t needed);

  explicit operator bool() const { return open_.load(std::memory_order_acquire); }
  bool openSuccessfully() const { return static_cast<bool>(*this); }
  // Offset of the next record (40 for a new file).
  uint64_t writePosition() const { return position_; }

 private:
  SpinLock lock_;  // first, as the lock word of the writer
  std::atomic<bool> open_{false};
  MemoryFileHeader* header_ = nullptr;
  std::optional<TesselLiteMemoryFile> file_;
  uint8_t* mapping_ = nullptr;
  size_t mappedSize_ = 0;
  uint64_t position_ = kMemoryFileHeaderSize;
  bool syncEveryRecord_ = false;
};

}  // namespace tessellite
