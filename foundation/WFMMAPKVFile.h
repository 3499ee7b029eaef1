// The on-disk layout of the mapped key-value store: a small header and two
// archive slots, so that a flush never overwrites the only complete copy.
// A process killed in the middle of a flush leaves the previous archive
// intact, and the next launch reads it.
//
//   WFMMAPKVFile::Loaded l = WFMMAPKVFile::read(mapping, size, [&](std::string_view archive) {
//     return decode(archive);          // false: try the older slot
//   });
//   uint64_t offset = WFMMAPKVFile::placement(l.current(), archive.size());
//   WFMMAPKVFile::writeSlot(mapping, l.nextSlot(), offset, archive, l.generation + 1);
//
// Layout (little-endian; only this SDK reads the file):
//   offset  size  field
//   0       4     magic 0x564B4657 (bytes "WFKV")
//   4       4     layout version, 1
//   8       4     header size, 64
//   12      4     reserved, 0
//   16      24    slot 0: u64 generation, u32 offset, u32 length, u32 CRC-32 of the
//                 archive bytes, u32 reserved
//   40      24    slot 1: the same
//   64      ...   archive bytes of the two slots, wherever their offsets say
// A slot is complete when its generation is non-zero (and below 2^48), offset >= 64,
// 0 < length, offset + length <= file size and the CRC-32 matches; the store
// reads the complete slot of the highest generation whose bytes decode. A
// flush writes the other slot in this order: generation 0, archive bytes,
// offset, length and CRC, then the new generation (one aligned 8-byte store),
// so that a slot is never complete with half its bytes. The two archives
// never overlap: a new one goes in front of the current one when it fits
// there, else behind it.
//
// Not for signal handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct WFMMAPKVSlot {
  uint64_t generation = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
};

class WFMMAPKVFile {
 public:
  static constexpr uint32_t kMagic = 0x564B4657u;
  static constexpr uint32_t kLayoutVersion = 1;
  static constexpr uint32_t kHeaderSize = 64;
  static constexpr size_t kSlotOffset[2] = {16, 40};
  // No store flushes 2^48 times; a larger generation is damage, and refusing
  // it keeps the next generation from wrapping to 0 (an empty slot).
  static constexpr uint64_t kMaxGeneration = uint64_t{1} << 48;

  struct Loaded {
    // The header is all zeros: a new file, not yet initialised.
    bool fresh = false;
    // The header is not ours (magic, version or size): start over.
    bool unknownLayout = false;
    // The slot whose archive was accepted, -1 for an empty store.
    int slot = -1;
    WFMMAPKVSlot current;
    // Generation of the accepted slot, 0 for an empty store.
    uint64_t generation = 0;
    // One text per slot that was rejected (empty when all went well).
    std::vector<std::string> problems;

    const WFMMAPKVSlot* currentSlot() const { return slot >= 0 ? &current : nullptr; }
    // The slot the next flush writes: never the one holding the archive.
    int nextSlot() const { return slot == 0 ? 1 : 0; }
  };

  // Reads the header of a mapping of `size` bytes and offers the complete
  // slots, newest first, to `accept`; the first accepted one is the store's
  // content. Never reads outside [mapping, mapping + size).
  static Loaded read(const uint8_t* mapping, size_t size, const std::function<bool(std::string_view)>& accept);

  // Writes a fresh header with both slots empty.
  static void initialise(uint8_t* mapping);
  // Empties both slots (the store then reads as empty).
  static void clearSlots(uint8_t* mapping);
  // Where an archive of `length` bytes goes so that it does not overlap the
  // current one.
  static uint64_t placement(const WFMMAPKVSlot* current, uint64_t length);
  // Writes `archive` at `offset` as slot `slot` of `generation`, in the crash-
  // safe order above. The caller made sure offset + size fits the mapping.
  static WFMMAPKVSlot writeSlot(uint8_t* mapping, int slot, uint32_t offset, std::string_view archive,
                                uint64_t generation);

  static uint32_t checksum(std::string_view bytes);
};
