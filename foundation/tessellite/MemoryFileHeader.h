// The 40-byte header at offset 0 of every file the mapped-file writers make,
// and the clock its times come from. The byte layout is an external interface:
// the crash-record file and the allocation log are uploaded unchanged, so the
// field order, widths and packing here must never change.
//
//   auto* h = reinterpret_cast<tessellite::MemoryFileHeader*>(mapping);
//   if (h->magic == tessellite::kMemoryFileMagic && h->activesize >= sizeof(*h)) ...
//
// All numbers are little-endian (the machine's order on the supported targets).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessellite {

inline constexpr uint32_t kMemoryFileMagic = 0xFFEECCBBu;  // bytes BB CC EE FF on disk
inline constexpr uint32_t kMemoryFileVersion = 2;
// Mapped files never grow past this.
inline constexpr size_t kMemoryFileMaxSize = 4u * 1024u * 1024u;

#pragma pack(push, 1)
struct MemoryFileHeader {
  uint32_t magic;       // kMemoryFileMagic
  uint32_t activesize;  // bytes in use, header included
  uint32_t version;     // 2; the ring writer stores its caller's version
  int64_t creationTime; // ms since 1970
  int64_t updateTime;   // ms since 1970 of the last stamping write
  uint32_t reserve0;    // writer-specific
  uint32_t reserve1;
  uint32_t reserve2;
};
#pragma pack(pop)

static_assert(sizeof(MemoryFileHeader) == 40, "the header is 40 packed bytes on disk");
static_assert(offsetof(MemoryFileHeader, creationTime) == 12);
static_assert(offsetof(MemoryFileHeader, updateTime) == 20);
static_assert(offsetof(MemoryFileHeader, reserve0) == 28);

inline constexpr uint32_t kMemoryFileHeaderSize = sizeof(MemoryFileHeader);

// Signal-safe. Wall-clock milliseconds since 1970: seconds * 1000 plus
// microseconds / 1000.
int64_t tessellite_timestamp() noexcept;

// A fresh header: magic, activesize 40, version 2, both times now, reserves 0.
MemoryFileHeader makeMemoryFileHeader() noexcept;

}  // namespace tessellite
