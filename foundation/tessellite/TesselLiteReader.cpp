/*
 * Turns the bytes of a mapped file back into records, ring elements or a payload. Each read
 * function loads the file with loadFile, passes the bytes to the matching parse function and logs
 * the reason it gets back; each parse function starts with parseHeader. Record and simple files
 * may come back in part with complete set to false, while a ring file is accepted whole or not at
 * all. Results hold copies, so they outlive the loaded bytes.
 */
#include "foundation/tessellite/TesselLiteReader.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/WFConstants.h"
#include "foundation/tessellite/TesselLiteWriter.h"

namespace tessellite {

namespace {

// A null error means the caller does not want the reason. A later call replaces an earlier text,
// so a file with two problems still yields one message, the last one found.
void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

template <typename T>
T readLE(const char* p) {
  // Copied rather than read through a cast pointer because record fields fall on odd offsets, such
  // as the length at p + 5. There is no bounds check here: the caller must know that sizeof(T)
  // bytes are present.
  T v;
  ::memcpy(&v, p, sizeof v);
  return v;
}

// Width of the data of a fixed-size type code; 0 for text, -1 for unknown.
int fixedWidth(uint8_t type) {
  switch (type) {
    case TesselLiteTypeInt8:
    case TesselLiteTypeUInt8: return 1;
    case TesselLiteTypeInt16:
    case TesselLiteTypeUInt16: return 2;
    case TesselLiteTypeInt32:
    case TesselLiteTypeUInt32:
    case TesselLiteTypeFloat: return 4;
    case TesselLiteTypeInt64:
    case TesselLiteTypeUInt64:
    case TesselLiteTypeDouble: return 8;
    // 0 tells the caller that the length comes from the record itself, so any length from 0 up is
    // acceptable.
    case TesselLiteTypeString: return 0;
    default: return -1;
  }
}

// The reasons are worded to follow the path, as in "mapped file [p] has a wrong magic", so new
// ones should start with a verb as well.
void logRejected(const std::string& path, const std::string& why) {
  WFConstants::logError(" mapped file [" + path + "] " + why);
}

}  // namespace

// Checks only what all three formats share. The version is left to parseRecords and parseSimple
// (parseRing accepts any), and so is the comparison of activesize with the bytes at hand.
std::optional<MemoryFileHeader> TesselLiteReader::parseHeader(std::string_view bytes, std::string* error) {
  if (bytes.size() < sizeof(MemoryFileHeader)) {
    setError(error, "is shorter than its header");
    return std::nullopt;
  }
  MemoryFileHeader h;
  ::memcpy(&h, bytes.data(), sizeof h);
  if (h.magic != kMemoryFileMagic) {
    setError(error, "has a wrong magic");
    return std::nullopt;
  }
  // The lower bound matters to the callers: they subtract the header size from activesize, which
  // would wrap around for a smaller value.
  if (h.activesize < sizeof(MemoryFileHeader) || h.activesize > kMemoryFileMaxSize) {
    setError(error, "has an impossible active size " + std::to_string(h.activesize));
    return std::nullopt;
  }
  return h;
}

// Returns nothing only for a bad header or version. Later damage ends the list but keeps the
// records before it, with complete set to false.
std::optional<TesselLiteRecordFile> TesselLiteReader::parseRecords(std::string_view bytes, std::string* error) {
  auto h = parseHeader(bytes, error);
  if (!h) return std::nullopt;
  if (h->version != kMemoryFileVersion) {
    setError(error, "has an unknown version " + std::to_string(h->version));
    return std::nullopt;
  }
  TesselLiteRecordFile out;
  out.header = *h;
  // A process killed mid-write leaves the whole mapping; a copied or damaged
  // file may end before activesize. Never read past either.
  size_t end = h->activesize;
  if (end > bytes.size()) {
    end = bytes.size();
    out.complete = false;
    setError(error, "ends before its active size");
  }
  size_t pos = sizeof(MemoryFileHeader);
  // pos never passes end, so end - pos cannot wrap. An active size equal to the header size gives
  // an empty, complete list.
  while (pos < end) {
    if (end - pos < kTesselLiteRecordHeaderSize) {
      out.complete = false;
      setError(error, "has a truncated record at offset " + std::to_string(pos));
      break;
    }
    const char* p = bytes.data() + pos;
    // The key takes bytes 0 to 3, the type byte 4 and the data length bytes 5 to 8.
    int32_t key = readLE<int32_t>(p);
    uint8_t type = static_cast<uint8_t>(p[4]);
    int32_t n = readLE<int32_t>(p + 5);
    int width = fixedWidth(type);
    // A negative length must be caught before the cast to size_t below, where -1 would become a
    // huge number. Parsing stops instead of skipping the record, because only its length tells
    // where the next one starts.
    if (width < 0 || n < 0 || (width > 0 && n != width)) {
      out.complete = false;
      setError(error, "has a damaged record at offset " + std::to_string(pos));
      break;
    }
    // Compared with the room left rather than as pos + n, so a large length cannot overflow the
    // sum. With 2 bytes left and a length of 8 the record counts as truncated.
    if (static_cast<size_t>(n) > end - pos - kTesselLiteRecordHeaderSize) {
      out.complete = false;
      setError(error, "has a truncated record at offset " + std::to_string(pos));
      break;
    }
    TesselLiteRecord r;
    r.key = key;
    r.type = type;
    r.data.assign(p + kTesselLiteRecordHeaderSize, static_cast<size_t>(n));
    out.records.push_back(std::move(r));
    // Moves on by at least a record header, so the loop ends even when records carry no data.
    pos += kTesselLiteRecordHeaderSize + static_cast<size_t>(n);
  }
  return out;
}

std::optional<TesselLiteRingFile> TesselLiteReader::parseRing(std::string_view bytes, uint32_t headerDataSize,
                                                              std::string* error) {
  auto h = parseHeader(bytes, error);
  if (!h) return std::nullopt;
  TesselLiteRingFile out;
  out.header = *h;
  // One field packs both numbers: 0x00040008 means 4 slots of 8 bytes.
  out.capacity = h->reserve2 >> 16;
  out.elementSize = h->reserve2 & 0xFFFFu;
  out.count = h->reserve1;
  // A capacity of 0 would also divide by zero in the slot arithmetic below.
  if (out.capacity == 0 || out.elementSize == 0) {
    setError(error, "has no ring geometry");
    return std::nullopt;
  }
  // Without this check the length of additionData, reserve0 - headerDataSize, would wrap around.
  if (h->reserve0 < headerDataSize) {
    setError(error, "has less header data than expected");
    return std::nullopt;
  }
  // Computed in 64 bits because these fields can exceed 32 bits once added up.
  uint64_t ringStart = sizeof(MemoryFileHeader) + static_cast<uint64_t>(h->reserve0);
  uint64_t filled = out.count < out.capacity ? out.count : out.capacity;
  uint64_t expectedActive = ringStart + filled * out.elementSize;
  // The size must match exactly. With 4 slots of 8 bytes, no header data and 9 elements claimed,
  // only 4 slots are filled, so activesize must be 40 + 32 = 72.
  if (expectedActive != h->activesize) {
    setError(error, "has an impossible active size " + std::to_string(h->activesize));
    return std::nullopt;
  }
  if (expectedActive > bytes.size()) {
    setError(error, "ends before its active size");
    return std::nullopt;
  }
  const char* base = bytes.data();
  out.headerData.assign(base + sizeof(MemoryFileHeader), headerDataSize);
  out.additionData.assign(base + sizeof(MemoryFileHeader) + headerDataSize, h->reserve0 - headerDataSize);
  // After wrap-around the oldest element sits in the slot after the newest.
  uint64_t first = out.count <= out.capacity ? 0 : out.count % out.capacity;
  out.elements.reserve(filled);
  // With 9 elements claimed and 4 slots, first is 9 % 4 = 1 and the slots are visited as 1, 2, 3,
  // 0.
  for (uint64_t i = 0; i < filled; ++i) {
    uint64_t slot = (first + i) % out.capacity;
    out.elements.emplace_back(base + ringStart + slot * out.elementSize, out.elementSize);
  }
  return out;
}

std::optional<TesselLiteSimpleFile> TesselLiteReader::parseSimple(std::string_view bytes, std::string* error) {
  auto h = parseHeader(bytes, error);
  if (!h) return std::nullopt;
  if (h->version != kMemoryFileVersion) {
    setError(error, "has an unknown version " + std::to_string(h->version));
    return std::nullopt;
  }
  TesselLiteSimpleFile out;
  out.header = *h;
  size_t end = h->activesize;
  if (end > bytes.size()) {
    end = bytes.size();
    out.complete = false;
    setError(error, "ends before its active size");
  }
  // Both possible values of end are at least the header size, so the length cannot wrap; a file
  // with only a header gives an empty payload.
  out.payload.assign(bytes.data() + sizeof(MemoryFileHeader), end - sizeof(MemoryFileHeader));
  return out;
}

// On failure bytes is empty, or holds the part read before a read error, so callers must go by the
// return value.
bool TesselLiteReader::loadFile(const std::string& path, std::string* bytes, std::string* error) {
  bytes->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    setError(error, std::string("cannot be opened, ") + ::strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = false;
  // Checks the open descriptor rather than the path, so the type and size belong to the very file
  // that is read below.
  if (::fstat(fd, &st) != 0) {
    setError(error, std::string("cannot be read, ") + ::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    setError(error, "is not a regular file");
  } else if (static_cast<uint64_t>(st.st_size) > kMemoryFileMaxSize) {
    setError(error, "is larger than " + std::to_string(kMemoryFileMaxSize) + " bytes");
  } else {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    ok = true;
    // One read may return less than asked, so it repeats until the size seen by fstat is reached.
    // Bytes appended after that are ignored.
    while (got < bytes->size()) {
      ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        setError(error, std::string("cannot be read, ") + ::strerror(errno));
        ok = false;
        break;
      }
      if (n == 0) break;  // shrank while we read: keep what is there
      got += static_cast<size_t>(n);
    }
    // Drops the zero bytes that resize added beyond what was really read.
    bytes->resize(got);
  }
  ::close(fd);
  return ok;
}

std::optional<TesselLiteRecordFile> TesselLiteReader::readRecordFile(const std::string& path) {
  std::string bytes, error;
  if (!loadFile(path, &bytes, &error)) {
    logRejected(path, error);
    return std::nullopt;
  }
  auto out = parseRecords(bytes, &error);
  // A partly read file is logged and still returned, so callers that need everything must test
  // complete.
  if (!out || !out->complete) logRejected(path, error);
  return out;
}

std::optional<TesselLiteRingFile> TesselLiteReader::readRingFile(const std::string& path, uint32_t headerDataSize) {
  std::string bytes, error;
  if (!loadFile(path, &bytes, &error)) {
    logRejected(path, error);
    return std::nullopt;
  }
  auto out = parseRing(bytes, headerDataSize, &error);
  // There is no complete flag to test here, since parseRing returns nothing for a file that is cut
  // short.
  if (!out) logRejected(path, error);
  return out;
}

std::optional<TesselLiteSimpleFile> TesselLiteReader::readSimpleFile(const std::string& path) {
  std::string bytes, error;
  if (!loadFile(path, &bytes, &error)) {
    logRejected(path, error);
    return std::nullopt;
  }
  auto out = parseSimple(bytes, &error);
  if (!out || !out->complete) logRejected(path, error);
  return out;
}

}  // namespace tessellite
