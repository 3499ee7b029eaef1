/*
 * Keeps a ring of fixed-size elements in a memory-mapped file, with its counters in the file
 * header. The constructor creates and maps the file and sets open_ last; writeAdditionData then
 * moves dataOffset_, the start of the ring, and next hands out slots behind it. These calls share
 * the mapping and counters under the optional spin lock. close cuts the file to activesize and
 * clears the state, after which next returns null.
 */
#include "foundation/tessellite/TesselLiteCyclicArraryWriter.h"

#include <string.h>

#include "foundation/tessellite/TesselLiteRawLog.h"
#include "foundation/tessellite/TesselLiteWriterSupport.h"

namespace tessellite {

TesselLiteCyclicArraryWriter::TesselLiteCyclicArraryWriter(const char* path, uint32_t headerDataSize,
                                                           uint32_t additionDataSize, uint32_t elementSize,
                                                           uint32_t capacity, uint32_t version, bool updateTime,
                                                           bool useLock)
    : updateTime_(updateTime),
      useLock_(useLock),
      headerDataSize_(headerDataSize),
      capacity_(capacity),
      elementSize_(elementSize),
      dataOffset_(kMemoryFileHeaderSize + static_cast<uint64_t>(headerDataSize)) {
  // A zero capacity would divide by zero in next; returning here leaves open_ false and creates no
  // file.
  if (elementSize == 0 || capacity == 0) return;
  // 64-bit arithmetic: E * C alone can exceed 32 bits.
  uint64_t initial = kMemoryFileHeaderSize + static_cast<uint64_t>(headerDataSize) + additionDataSize +
                     static_cast<uint64_t>(elementSize) * capacity;
  MemoryFileHeader h = makeMemoryFileHeader();
  h.version = version;
  // Reserved addition room and unclaimed slots do not count as active: H = 12 starts at 52,
  // whatever the file size.
  h.activesize = static_cast<uint32_t>(kMemoryFileHeaderSize + headerDataSize);
  h.reserve0 = headerDataSize;
  h.reserve1 = 0;
  h.reserve2 = (capacity << 16) | (elementSize & 0xFFFFu);
  if (!detail::createWriterFile(file_, path, initial, h)) return;
  mapping_ = static_cast<uint8_t*>(file_->getMemory());
  mappedSize_ = file_->getFileSize();
  header_ = reinterpret_cast<MemoryFileHeader*>(mapping_);
  // Set last, with release, so a thread that reads true through openSuccessfully also sees the
  // mapping and header pointers.
  open_.store(true, std::memory_order_release);
  detail::logCreated(path);
}

TesselLiteCyclicArraryWriter::~TesselLiteCyclicArraryWriter() { close(); }

void TesselLiteCyclicArraryWriter::updateHeaderData(const void* data, uint32_t length) {
  if (data == nullptr || length == 0 || length != headerDataSize_) return;
  SpinLockGuard guard(lock_, useLock_);
  if (!guard.owns()) return;
  if (!open_.load(std::memory_order_relaxed)) {
    rawLogError({" open file failed, can not write update header data"});
    return;
  }
  ::memcpy(mapping_ + kMemoryFileHeaderSize, data, length);
  if (updateTime_) header_->updateTime = tessellite_timestamp();
}

// A piece is written where the ring starts and pushes the ring back: with H = 12, pieces of 5 and
// 5000 bytes move dataOffset_ from 52 to 57 to 5057. A slot claimed earlier would be overwritten.
void TesselLiteCyclicArraryWriter::writeAdditionData(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return;
  SpinLockGuard guard(lock_, useLock_);
  if (!guard.owns()) return;
  if (!open_.load(std::memory_order_relaxed)) {
    rawLogError({" open file failed, can not write addition data"});
    return;
  }
  // The whole ring must still fit behind the new piece.
  if (!ensureMemorySize(length + dataOffset_ + static_cast<uint64_t>(capacity_) * elementSize_)) {
    // A failed growth shuts the writer for good; close then passes a cut of 0, which leaves the
    // file length alone.
    open_.store(false, std::memory_order_release);
    return;
  }
  ::memcpy(mapping_ + dataOffset_, data, length);
  dataOffset_ += length;
  header_->reserve0 = static_cast<uint32_t>(dataOffset_ - kMemoryFileHeaderSize);
  header_->activesize = static_cast<uint32_t>(dataOffset_);
  if (updateTime_) header_->updateTime = tessellite_timestamp();
}

void* TesselLiteCyclicArraryWriter::next() {
  SpinLockGuard guard(lock_, useLock_);
  if (!guard.owns()) return nullptr;
  if (!open_.load(std::memory_order_relaxed)) {
    rawLogError({" open file failed, can not write"});
    return nullptr;
  }
  ++count_;
  uint64_t filled = count_ < capacity_ ? count_ : capacity_;
  header_->reserve1 = static_cast<uint32_t>(count_);
  header_->activesize = static_cast<uint32_t>(dataOffset_ + filled * elementSize_);
  if (updateTime_) header_->updateTime = tessellite_timestamp();
  // Element 31 of a 30-slot ring gives (31 - 1) % 30 = 0, the oldest slot. The header counts the
  // slot before the caller fills it.
  return mapping_ + dataOffset_ + ((count_ - 1) % capacity_) * elementSize_;
}

void TesselLiteCyclicArraryWriter::close() {
  SpinLockGuard guard(lock_, useLock_);
  // Closing is final: even without the lock the file must be released.
  size_t cut = 0;
  // Must be read while the mapping exists. Three 16-byte elements behind H = 12 give 40 + 12 + 48
  // = 100 bytes.
  if (open_.load(std::memory_order_acquire) && header_ != nullptr) cut = header_->activesize;
  if (file_.has_value()) {
    file_->doCleanMemoryCache(cut);
    file_.reset();
  }
  open_.store(false, std::memory_order_release);
  header_ = nullptr;
  mapping_ = nullptr;
  mappedSize_ = 0;
  count_ = 0;
  capacity_ = 0;
  elementSize_ = 0;
}

bool TesselLiteCyclicArraryWriter::ensureMemorySize(uint64_t needed) {
  if (!detail::ensureMemorySize(file_, needed, mapping_, mappedSize_)) return false;
  // Growth can move the mapping, so header_ has to follow it.
  header_ = reinterpret_cast<MemoryFileHeader*>(mapping_);
  return true;
}

}  // namespace tessellite
