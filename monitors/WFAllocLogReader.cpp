/*
 * Decodes the log front to back, each stage finding its bytes through header fields checked before
 * it, so the checks must stay in this order. The first failure sets the error and returns at once:
 * header, times or images read so far stay filled in, but records is still empty. Frame addresses
 * from the records can then be looked up among the decoded images.
 */
#include "monitors/WFAllocLogReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "monitors/WFAllocLoggerManager.h"

namespace {

bool parseNumber(std::string_view text, int base, uint64_t* out) {
  if (text.empty() || text.size() > 24) return false;
  std::string s(text);
  char* end = nullptr;
  // strtoull leaves errno alone on success, so an old value would look like an overflow.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // With <= a trailing separator still yields a last empty part: "a\n" gives "a" and "", and empty
  // text gives one empty part.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

WFAllocLogReader WFAllocLogReader::parse(std::string_view bytes) {
  WFAllocLogReader f;
  if (bytes.size() < sizeof f.header) {
    f.error = "shorter than its header";
    return f;
  }
  std::memcpy(&f.header, bytes.data(), sizeof f.header);
  if (f.header.magic != tessellite::kMemoryFileMagic) {
    f.error = "not a mapped file";
    return f;
  }
  if (f.header.version != WFAllocLoggerManager::kFileVersion) {
    f.error = "version " + std::to_string(f.header.version);
    return f;
  }
  const uint64_t active = f.header.activesize;
  const uint64_t addition = f.header.reserve0;
  // One word packs both: 100 slots of 272 bytes are stored as 100 * 65536 + 272 = 6553872.
  const uint64_t capacity = f.header.reserve2 >> 16;
  const uint64_t element = f.header.reserve2 & 0xFFFF;
  if (active > bytes.size() || active < sizeof f.header + addition) {
    f.error = "active size outside the file";
    return f;
  }
  if (element != sizeof(WFAllocRecord) || capacity == 0) {
    f.error = "not a ring of allocation records";
    return f;
  }

  // Image lines, then the two times.
  const std::string_view text = bytes.substr(sizeof f.header, addition);
  std::vector<std::string_view> lines = split(text, '\n');
  // Drops the empty part after a closing newline, so that the times are the last two lines.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 2 || !parseNumber(lines[lines.size() - 2], 10, &f.beginMs) ||
      !parseNumber(lines.back(), 10, &f.launchUs)) {
    f.error = "addition data without its times";
    return f;
  }
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    std::vector<std::string_view> fields = split(lines[i], ' ');
    WFAllocLogImage image;
    if (fields.size() != 5 || fields[3].substr(0, 2) != "0x" || fields[4].substr(0, 2) != "0x" ||
        !parseNumber(fields[3].substr(2), 16, &image.base) || !parseNumber(fields[4].substr(2), 16, &image.end)) {
      f.error = "image line " + std::to_string(i + 1) + " unreadable";
      return f;
    }
    image.name = fields[0];
    image.uuid = fields[1];
    image.arch = fields[2];
    f.images.push_back(std::move(image));
  }

  // reserve1 may exceed the ring: 150 with a capacity of 100 reads 100 slots. Capacity is below
  // 2^48, so the product below cannot overflow.
  const uint64_t count = std::min<uint64_t>(f.header.reserve1, capacity);
  const uint64_t ring = sizeof f.header + addition;
  if (ring + count * element > active) {
    f.error = "records past the active size";
    return f;
  }
  for (uint64_t i = 0; i < count; ++i) {
    WFAllocRecord r;
    std::memcpy(&r, bytes.data() + ring + i * element, sizeof r);
    f.records.push_back(r);
  }
  return f;
}

const WFAllocLogImage* WFAllocLogReader::imageFor(uint64_t address) const {
  for (const WFAllocLogImage& image : images) {
    // The end is exclusive, so an address equal to it belongs to no image ending there. The
    // pointer is valid only while images is unchanged.
    if (address >= image.base && address < image.end) return &image;
  }
  return nullptr;
}
