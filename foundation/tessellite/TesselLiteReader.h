// Reads back the files of the three mapped-file writers at the next launch:
// the tagged records of a crash-record file, the slots of a ring file and the
// payload of a simple file. Input is untrusted (a file left by a process that
// died mid-write, or anything else found at the path): every length and
// offset is checked against the bytes at hand before it is used, and nothing
// past the header's activesize is read.
//
//   std::optional<tessellite::TesselLiteRecordFile> f = tessellite::TesselLiteReader::readRecordFile(path);
//   if (f) for (const auto& r : f->records) if (r.key == 100) use(r.data);
//
// The `read...File` functions load at most 4 MiB and log one error line
// (through the SDK's error log) for a file they reject or could only read in
// part; the `parse...` functions do the same checks on bytes in memory, log
// nothing and say why in `error`.
//
// Not signal-safe (allocates).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/tessellite/MemoryFileHeader.h"

namespace tessellite {

struct TesselLiteRecord {
  int32_t key = 0;
  uint8_t type = 0;
  std::string data;  // the record's data bytes, as written
};

struct TesselLiteRecordFile {
  MemoryFileHeader header{};
  std::vector<TesselLiteRecord> records;
  // False when the records stop early (a cut-off tail or a damaged record):
  // `records` then holds every complete record before that point.
  bool complete = true;
};

struct TesselLiteRingFile {
  MemoryFileHeader header{};
  std::string headerData;
  std::string additionData;
  uint32_t capacity = 0;
  uint32_t elementSize = 0;
  uint64_t count = 0;                 // elements claimed (reserve1)
  std::vector<std::string> elements;  // the slots in use, oldest first
};

struct TesselLiteSimpleFile {
  MemoryFileHeader header{};
  std::string payload;
  bool complete = true;  // false when activesize points past the file's end
};

class TesselLiteReader {
 public:
  // The header, when the bytes hold one of ours with a possible activesize
  // (40 or more, at most 4 MiB).
  static std::optional<MemoryFileHeader> parseHeader(std::string_view bytes, std::string* error = nullptr);
  static std::optional<TesselLiteRecordFile> parseRecords(std::string_view bytes, std::string* error = nullptr);
  // `headerDataSize` is the H the writer was made with (the file records only
  // H + A).
  static std::optional<TesselLiteRingFile> parseRing(std::string_view bytes, uint32_t headerDataSize,
                                                     std::string* error = nullptr);
  static std::optional<TesselLiteSimpleFile> parseSimple(std::string_view bytes, std::string* error = nullptr);

  static std::optional<TesselLiteRecordFile> readRecordFile(const std::string& path);
  static std::optional<TesselLiteRingFile> readRingFile(const std::string& path, uint32_t headerDataSize);
  static std::optional<TesselLiteSimpleFile> readSimpleFile(const std::string& path);

  // Reads a whole regular file of at most 4 MiB (symbolic links refused).
  static bool loadFile(const std::string& path, std::string* bytes, std::string* error);
};

}  // namespace tessellite
