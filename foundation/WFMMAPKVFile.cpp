/*
 * Validates and updates the two-slot header in front of a memory-mapped archive store, keeping no
 * state of its own. Reading tries the slots by falling generation and reports the first whose
 * range, checksum and content hold up. The caller keeps that result and uses it to choose the
 * offset, slot and generation of the next write. Writing zeroes the target slot's generation first
 * and sets the new one last, so an interrupted write leaves a slot that reads as empty.
 */
#include "foundation/WFMMAPKVFile.h"

#include <zlib.h>

#include <cstring>

namespace {

template <typename T>
T load(const uint8_t* p) {
  // Copying through memcpy avoids the alignment and aliasing rules that a cast pointer would have
  // to meet. The bytes are taken in the CPU's own order.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

WFMMAPKVSlot readSlot(const uint8_t* mapping, int i) {
  const uint8_t* s = mapping + WFMMAPKVFile::kSlotOffset[i];
  WFMMAPKVSlot slot;
  slot.generation = load<uint64_t>(s);
  slot.offset = load<uint32_t>(s + 8);
  slot.length = load<uint32_t>(s + 12);
  slot.crc = load<uint32_t>(s + 16);
  return slot;
}

std::string slotName(int i) { return "slot " + std::to_string(i); }

}  // namespace

uint32_t WFMMAPKVFile::checksum(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes 32-bit lengths; the archives are at most 4 MiB anyway.
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

WFMMAPKVFile::Loaded WFMMAPKVFile::read(const uint8_t* mapping, size_t size,
                                        const std::function<bool(std::string_view)>& accept) {
  Loaded out;
  if (mapping == nullptr || size < kHeaderSize) {
    out.unknownLayout = true;
    out.problems.push_back("file shorter than its header");
    return out;
  }
  bool allZero = true;
  for (size_t i = 0; i < kHeaderSize && allZero; ++i) allZero = mapping[i] == 0;
  if (allZero) {
    out.fresh = true;
    return out;
  }
  if (load<uint32_t>(mapping) != kMagic || load<uint32_t>(mapping + 4) != kLayoutVersion ||
      load<uint32_t>(mapping + 8) != kHeaderSize) {
    out.unknownLayout = true;
    out.problems.push_back("unknown layout");
    return out;
  }
  WFMMAPKVSlot slots[2] = {readSlot(mapping, 0), readSlot(mapping, 1)};
  int order[2] = {0, 1};
  // Generations 7 and 8 give the order 1, 0, so the newer archive is offered first and slot 0 is
  // the fallback. On a tie slot 0 stays first.
  if (slots[1].generation > slots[0].generation) std::swap(order[0], order[1]);
  for (int i : order) {
    const WFMMAPKVSlot& s = slots[i];
    if (s.generation == 0) continue;  // never written, or a flush that did not finish
    if (s.generation > kMaxGeneration) {
      out.problems.push_back(slotName(i) + " has an impossible generation");
      continue;
    }
    // 64-bit sums: offset + length cannot wrap.
    if (s.offset < kHeaderSize || s.length == 0 || uint64_t{s.offset} + s.length > size) {
      out.problems.push_back(slotName(i) + " lies outside the file (offset " + std::to_string(s.offset) +
                             ", length " + std::to_string(s.length) + ")");
      continue;
    }
    // The view points straight into the mapping, so `accept` must copy whatever it keeps: a later
    // flush may overwrite these bytes.
    std::string_view bytes(reinterpret_cast<const char*>(mapping + s.offset), s.length);
    if (checksum(bytes) != s.crc) {
      out.problems.push_back(slotName(i) + " fails its checksum");
      continue;
    }
    if (!accept(bytes)) {
      out.problems.push_back(slotName(i) + " holds no dictionary archive");
      continue;
    }
    out.slot = i;
    out.current = s;
    out.generation = s.generation;
    break;
  }
  return out;
}

void WFMMAPKVFile::initialise(uint8_t* mapping) {
  std::memset(mapping, 0, kHeaderSize);
  put<uint32_t>(mapping, kMagic);
  put<uint32_t>(mapping + 4, kLayoutVersion);
  put<uint32_t>(mapping + 8, kHeaderSize);
}

void WFMMAPKVFile::clearSlots(uint8_t* mapping) {
  for (size_t off : kSlotOffset) {
    // The generation goes first because zero alone makes a slot read as empty; the 16 bytes after
    // it are offset, length, CRC and the reserved word.
    __atomic_store_n(reinterpret_cast<uint64_t*>(mapping + off), uint64_t{0}, __ATOMIC_RELEASE);
    std::memset(mapping + off + 8, 0, 16);
  }
}

// With a current archive at 64 of 100 bytes nothing fits in front, so the new one goes to 164
// rounded up to 168. Once that one is current, up to 104 bytes fit in front again (64 + 104 = 168)
// and the next archive returns to 64. The result is not checked against the file size; the caller
// has to grow the file first.
uint64_t WFMMAPKVFile::placement(const WFMMAPKVSlot* current, uint64_t length) {
  if (current == nullptr) return kHeaderSize;
  if (kHeaderSize + length <= current->offset) return kHeaderSize;
  uint64_t end = uint64_t{current->offset} + current->length;
  return (end + 7) & ~uint64_t{7};
}

WFMMAPKVSlot WFMMAPKVFile::writeSlot(uint8_t* mapping, int slot, uint32_t offset, std::string_view archive,
                                     uint64_t generation) {
  uint8_t* s = mapping + kSlotOffset[slot];
  // The slot offsets are 8-aligned in a page-aligned mapping, so the
  // generation is one store that a kill cannot split.
  auto* gen = reinterpret_cast<uint64_t*>(s);
  __atomic_store_n(gen, uint64_t{0}, __ATOMIC_RELAXED);
  // A kill stops the process between two instructions, and every store
  // before that point reaches the shared mapping: program order is all that
  // must hold, so compiler fences suffice.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  std::memcpy(mapping + offset, archive.data(), archive.size());
  WFMMAPKVSlot out;
  out.generation = generation;
  out.offset = offset;
  out.length = static_cast<uint32_t>(archive.size());
  out.crc = checksum(archive);
  put<uint32_t>(s + 8, out.offset);
  put<uint32_t>(s + 12, out.length);
  put<uint32_t>(s + 16, out.crc);
  put<uint32_t>(s + 20, 0);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(gen, generation, __ATOMIC_RELAXED);
  return out;
}
