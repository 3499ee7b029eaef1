/*
 * Appends tagged records to a memory-mapped file. A writer opens either at once, through the path
 * constructor, or in two steps, through the Unnamed constructor and a later openAs. The typed
 * overloads funnel into the four-argument write, which takes the lock, grows the mapping if
 * needed, copies the record and only then moves the header's activesize past it. position_ is the
 * writer's own copy of that end, and close uses activesize to cut the file.
 */
#include "foundation/tessellite/TesselLiteWriter.h"

#include <string.h>

#include <limits>

#include "foundation/tessellite/TesselLiteRawLog.h"
#include "foundation/tessellite/TesselLiteWriterSupport.h"

namespace tessellite {

// On failure the early return leaves open_ false and mapping_ null, so the writer is neither open
// nor prepared. open_ is stored last, with release order, so that whoever sees it true with an
// acquire load also sees the pointers set before it.
TesselLiteWriter::TesselLiteWriter(const char* path, bool syncEveryRecord) : syncEveryRecord_(syncEveryRecord) {
  if (!detail::createWriterFile(file_, path, 0, makeMemoryFileHeader())) return;
  mapping_ = static_cast<uint8_t*>(file_->getMemory());
  mappedSize_ = file_->getFileSize();
  header_ = reinterpret_cast<MemoryFileHeader*>(mapping_);
  open_.store(true, std::memory_order_release);
  detail::logCreated(path);
}

// Sets the mapping but neither header_ nor open_; a mapping without open_ is exactly what
// isPrepared tests for.
TesselLiteWriter::TesselLiteWriter(Unnamed, const char* folder, bool syncEveryRecord)
    : syncEveryRecord_(syncEveryRecord) {
  if (!detail::prepareUnnamedWriterFile(file_, folder, 0)) return;
  mapping_ = static_cast<uint8_t*>(file_->getMemory());
  mappedSize_ = file_->getFileSize();
}

// Refuses a writer that is already open, because isPrepared is then false. A failed naming changes
// no member here, so the caller may try again with another path.
bool TesselLiteWriter::openAs(const char* path) {
  if (!isPrepared()) return false;
  // Stamped now, as the header of a file created at this moment.
  if (!detail::nameWriterFile(file_, mapping_, makeMemoryFileHeader(), path)) return false;
  header_ = reinterpret_cast<MemoryFileHeader*>(mapping_);
  position_ = kMemoryFileHeaderSize;
  open_.store(true, std::memory_order_release);
  detail::logCreated(path);
  return true;
}

TesselLiteWriter::~TesselLiteWriter() { close(); }

void TesselLiteWriter::write(int32_t key, int8_t v) { write(key, TesselLiteTypeInt8, sizeof v, &v); }
void TesselLiteWriter::write(int32_t key, uint8_t v) { write(key, TesselLiteTypeUInt8, sizeof v, &v); }
void TesselLiteWriter::write(int32_t key, int16_t v) { write(key, TesselLiteTypeInt16, sizeof v, &v); }
void TesselLiteWriter::write(int32_t key, uint16_t v) { write(key, TesselLiteTypeUInt16, sizeof v, &v); }
void TesselLiteWriter::write(int32_t key, int32_t v) { write(key, TesselLiteTypeInt32, sizeof v, &v); }
void TesselLiteWriter::write(int32_t key, uint32_t v) { write(key, TesselLiteTypeUInt32, sizeof v, &v); }
void TesselLiteWriter::write(int32_t key, int64_t v) { write(key, TesselLiteTypeInt64, sizeof v, &v); }
void TesselLiteWriter::write(int32_t key, uint64_t v) { write(key, TesselLiteTypeUInt64, sizeof v, &v); }
void TesselLiteWriter::write(int32_t key, float v) { write(key, TesselLiteTypeFloat, sizeof v, &v); }
void TesselLiteWriter::write(int32_t key, double v) { write(key, TesselLiteTypeDouble, sizeof v, &v); }

void TesselLiteWriter::write(int32_t key, const char* value) {
  size_t len = value != nullptr ? ::strlen(value) : 0;
  // A length that does not fit the 32-bit field cannot fit the file either;
  // saturating keeps the growth check honest.
  uint32_t n = len > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(len);
  write(key, TesselLiteTypeString, n, value);
}

void TesselLiteWriter::write(int32_t key, const std::string& value) {
  size_t len = value.size();
  uint32_t n = len > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(len);
  write(key, TesselLiteTypeString, n, value.data());
}

// Every typed overload ends here. A record is written whole or not at all: the lock, the open
// check and the growth check all come before the first byte is copied.
void TesselLiteWriter::write(int32_t key, uint8_t type, uint32_t length, const void* data) {
  SpinLockGuard guard(lock_);
  if (!guard.owns()) {
    rawLogError({" writer busy, record dropped"});
    return;
  }
  if (!open_.load(std::memory_order_relaxed) || !file_.has_value() || header_ == nullptr) {
    rawLogError({" open file failed, can not write"});
    return;
  }
  if (length > 0 && data == nullptr) {
    RawNumber n(static_cast<uint64_t>(length));
    rawLogLine({"[Wrenfall][Event]  dataLength id ", n.c_str(), " and data is NULL, will change dataLength to 0"});
    length = 0;
  }
  // The sum is 64-bit, so even a saturated length cannot wrap. A 7-byte text in a new file needs
  // 40 + 7 + 9 = 56 bytes.
  if (!ensureMemorySize(position_ + length + kTesselLiteRecordHeaderSize)) {
    // position_ and activesize have not moved yet, so the records before this one still end where
    // the header says.
    open_.store(false, std::memory_order_release);
    return;
  }
  // Taken after the growth check, which may have replaced mapping_.
  uint8_t* p = mapping_ + position_;
  // The data goes in before the header's activesize moves past it, so a
  // reader of a file left by a killed process never sees a half record
  // inside activesize.
  ::memcpy(p, &key, 4);
  p[4] = type;
  // The length sits at offset 5 of the record, hence memcpy rather than a store through an int32_t
  // pointer.
  int32_t n = static_cast<int32_t>(length);
  ::memcpy(p + 5, &n, 4);
  if (length > 0) ::memcpy(p + kTesselLiteRecordHeaderSize, data, length);
  position_ += kTesselLiteRecordHeaderSize + length;
  // Keeps the compiler from moving the copies above below the activesize store, as seen by a
  // signal handler on this thread.
  std::atomic_signal_fence(std::memory_order_release);
  header_->activesize = static_cast<uint32_t>(position_);
  header_->updateTime = tessellite_timestamp();
  if (syncEveryRecord_) file_->msync(true);
}

void TesselLiteWriter::sync() {
  if (open_.load(std::memory_order_acquire) && file_.has_value() && file_->isFileValid()) {
    file_->msync(true);
  } else {
    rawLogError({" open file failed, can not sync"});
  }
}

// The cut length must be read before the file object goes, since header_ points into its mapping.
// A writer that was turned off or never opened passes 0, which means no cut. A second call finds
// file_ empty and does nothing more.
void TesselLiteWriter::close() {
  size_t cut = 0;
  if (open_.load(std::memory_order_acquire) && header_ != nullptr) cut = header_->activesize;
  if (file_.has_value()) {
    file_->doCleanMemoryCache(cut);
    file_.reset();
  }
  open_.store(false, std::memory_order_release);
  header_ = nullptr;
  mapping_ = nullptr;
  mappedSize_ = 0;
}

// Growing may move the mapping, so header_ is derived again from the new address. position_ is an
// offset and stays valid.
bool TesselLiteWriter::ensureMemorySize(uint64_t needed) {
  if (!detail::ensureMemorySize(file_, needed, mapping_, mappedSize_)) return false;
  header_ = reinterpret_cast<MemoryFileHeader*>(mapping_);
  return true;
}

}  // namespace tessellite
