/*
 * Appends raw bytes behind a header in a memory-mapped file. A writer is either opened on a path
 * at once, or prepared without a name and given one later by openAs; write() works only after one
 * of these has set open_. Each write copies the data first and then moves activesize forward, and
 * close() cuts the file to that size.
 */
#include "foundation/tessellite/TesselLiteSimpleWriter.h"

#include <string.h>

#include "foundation/tessellite/TesselLiteRawLog.h"
#include "foundation/tessellite/TesselLiteWriterSupport.h"

namespace tessellite {

namespace {
// Nothing reads it; kept because existing files carry it.
constexpr uint32_t kSimpleWriterMark = 17;
}  // namespace

TesselLiteSimpleWriter::TesselLiteSimpleWriter(const char* path, uint64_t size, bool updateTime)
    : updateTime_(updateTime) {
  if (size == 0) size = 128 * static_cast<uint64_t>(TesselLiteMemoryFile::pageSize());
  MemoryFileHeader h = makeMemoryFileHeader();
  h.reserve0 = kSimpleWriterMark;
  // Tested before the header size is added, so that sum cannot wrap. Returning early leaves the
  // writer unopened, and write() then logs and drops its data.
  if (size > kMemoryFileMaxSize) return;
  if (!detail::createWriterFile(file_, path, size + kMemoryFileHeaderSize, h)) return;
  mapping_ = static_cast<uint8_t*>(file_->getMemory());
  mappedSize_ = file_->getFileSize();
  header_ = reinterpret_cast<MemoryFileHeader*>(mapping_);
  // Set last, once the pointers and the size are in place.
  open_.store(true, std::memory_order_release);
  detail::logCreated(path);
}

// Only maps the file. No header is written and open_ is not set, so write() refuses data until
// openAs succeeds.
TesselLiteSimpleWriter::TesselLiteSimpleWriter(Unnamed, const char* folder, uint64_t size, bool updateTime)
    : updateTime_(updateTime) {
  if (!detail::prepareUnnamedWriterFile(file_, folder, size)) return;
  mapping_ = static_cast<uint8_t*>(file_->getMemory());
  mappedSize_ = file_->getFileSize();
}

bool TesselLiteSimpleWriter::openAs(const char* path) {
  if (!isPrepared()) return false;
  MemoryFileHeader h = makeMemoryFileHeader();
  h.reserve0 = kSimpleWriterMark;
  if (!detail::nameWriterFile(file_, mapping_, h, path)) return false;
  header_ = reinterpret_cast<MemoryFileHeader*>(mapping_);
  // The payload starts right behind the header, so the first write lands at this offset.
  position_ = kMemoryFileHeaderSize;
  open_.store(true, std::memory_order_release);
  detail::logCreated(path);
  return true;
}

TesselLiteSimpleWriter::~TesselLiteSimpleWriter() { close(); }

void TesselLiteSimpleWriter::write(const void* data, uint64_t length) {
  if (data == nullptr || length == 0) return;
  if (!open_.load(std::memory_order_relaxed)) {
    rawLogError({" open file failed, can not write addition data"});
    return;
  }
  // The length is checked first so that adding it to position_ cannot overflow. When there is no
  // room the writer stops for good: the data is dropped whole, and later writes only log.
  if (length > kMemoryFileMaxSize || !ensureMemorySize(position_ + length)) {
    open_.store(false, std::memory_order_release);
    return;
  }
  ::memcpy(mapping_ + position_, data, length);
  position_ += length;
  // Keeps the compiler from storing the new size before the copy, so a signal handler that
  // interrupts here does not find a size covering bytes not yet written.
  std::atomic_signal_fence(std::memory_order_release);
  header_->activesize = static_cast<uint32_t>(position_);
  if (updateTime_) header_->updateTime = tessellite_timestamp();
}

void TesselLiteSimpleWriter::close() {
  size_t cut = 0;
  // Read before the mapping goes away, since header_ points into it. A writer that is not open
  // passes 0, which means no cut.
  if (open_.load(std::memory_order_acquire) && header_ != nullptr) cut = header_->activesize;
  if (file_.has_value()) {
    file_->doCleanMemoryCache(cut);
    file_.reset();
  }
  // With the pointers cleared and file_ empty, a second call does nothing, so the destructor may
  // follow an explicit close.
  open_.store(false, std::memory_order_release);
  header_ = nullptr;
  mapping_ = nullptr;
  mappedSize_ = 0;
}

bool TesselLiteSimpleWriter::ensureMemorySize(uint64_t needed) {
  if (!detail::ensureMemorySize(file_, needed, mapping_, mappedSize_)) return false;
  // Growing may move the mapping, so header_ has to be taken from the new address before write()
  // uses it.
  header_ = reinterpret_cast<MemoryFileHeader*>(mapping_);
  return true;
}

}  // namespace tessellite
