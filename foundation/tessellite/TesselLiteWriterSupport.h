// Shared steps of the three mapped-file writers: creating a fresh file and
// growing it. Internal to tessellite; every function is signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/tessellite/MemoryFileHeader.h"
#include "foundation/tessellite/TesselLiteMemoryFile.h"

namespace tessellite::detail {

// Creates `path` exclusively with `initialSize` bytes (0: 2 pages), writes
// `header` at offset 0 and flushes it synchronously. On any failure the file
// object is left empty, and a file this call created is removed again so that
// no header-less file is left for a reader to find. An existing path is
// refused without a log line.
bool createWriterFile(std::optional<TesselLiteMemoryFile>& file, const char* path, uint64_t initialSize,
                      const MemoryFileHeader& header);

// An unnamed file of `size` bytes (0: 2 pages) in `folder`, mapped; on any
// failure the file object is left empty.
bool prepareUnnamedWriterFile(std::optional<TesselLiteMemoryFile>& file, const char* folder, uint64_t size);
// Writes `header` at the start of the prepared file's mapping, then gives
// the file the name `path`; false leaves it unnamed.
bool nameWriterFile(std::optional<TesselLiteMemoryFile>& file, uint8_t* mapping, const MemoryFileHeader& header,
                    const char* path);

// The growth rule of the writers: true when `needed` is below the mapped size;
// else the size doubles until it is above `needed` and the file is resized.
// `mapping` and `mappedSize` are refreshed on success.
bool ensureMemorySize(std::optional<TesselLiteMemoryFile>& file, uint64_t needed, uint8_t*& mapping,
                      size_t& mappedSize);

void logCreated(const char* path);

}  // namespace tessellite::detail
