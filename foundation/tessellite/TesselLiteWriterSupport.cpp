/*
 * Holds the steps the mapped-file writers share: making a file with its header, preparing an
 * unnamed one and naming it later, and growing a mapping. The caller owns the optional file object
 * and its cached mapping pointer and size; these functions fill or refresh them and report failure
 * by returning false.
 */
#include "foundation/tessellite/TesselLiteWriterSupport.h"

#include <string.h>
#include <unistd.h>

#include "foundation/tessellite/TesselLiteRawLog.h"

namespace tessellite::detail {

bool createWriterFile(std::optional<TesselLiteMemoryFile>& file, const char* path, uint64_t initialSize,
                      const MemoryFileHeader& header) {
  file.reset();
  if (path == nullptr) return false;
  // Refuse before creating anything: an over-sized writer would otherwise
  // leave an empty file behind.
  size_t page = TesselLiteMemoryFile::pageSize();
  uint64_t rounded = initialSize == 0 ? 2 * page : ((initialSize + page - 1) / page) * page;
  // The first test also catches sizes so large that the rounding sum above would wrap to a small
  // number.
  if (initialSize > kMemoryFileMaxSize || rounded > kMemoryFileMaxSize) return false;

  file.emplace(path, static_cast<size_t>(initialSize), OpenMode::CreateNew);
  if (!file->isFileValid() || file->getFileSize() < sizeof(MemoryFileHeader)) {
    // Asked before the reset destroys the answer. Only a file made by this call is unlinked, so
    // one that already stood at the path survives.
    bool created = file->createdFile();
    file.reset();
    if (created) ::unlink(path);
    return false;
  }
  ::memcpy(file->getMemory(), &header, sizeof(header));
  file->msync(true);
  return true;
}

bool prepareUnnamedWriterFile(std::optional<TesselLiteMemoryFile>& file, const char* folder, uint64_t size) {
  file.reset();
  if (folder == nullptr || size > kMemoryFileMaxSize) return false;
  file.emplace(folder, static_cast<size_t>(size), OpenMode::Unnamed);
  if (!file->isFileValid() || file->getFileSize() < sizeof(MemoryFileHeader)) {
    file.reset();
    return false;
  }
  return true;
}

bool nameWriterFile(std::optional<TesselLiteMemoryFile>& file, uint8_t* mapping, const MemoryFileHeader& header,
                    const char* path) {
  if (!file.has_value() || mapping == nullptr) return false;
  // In before the name, so that no reader finds the file without it.
  ::memcpy(mapping, &header, sizeof(header));
  return file->linkAs(path);
}

bool ensureMemorySize(std::optional<TesselLiteMemoryFile>& file, uint64_t needed, uint8_t*& mapping,
                      size_t& mappedSize) {
  if (!file.has_value() || !file->isFileValid()) {
    const char* name = file.has_value() ? file->getName() : nullptr;
    rawLogError({" [", name != nullptr ? name : "", "] file not valid"});
    return false;
  }
  // Strictly below: with 8192 bytes mapped, a need of exactly 8192 already grows the file.
  if (needed < mappedSize) return true;
  uint64_t size = mappedSize;
  // Doubling zero would loop for ever.
  if (size == 0) return false;
  // From 8192 mapped bytes, a need of 20000 goes to 16384 and then 32768.
  while (size <= needed) {
    size *= 2;
    // Past the cap the file refuses anyway; stop before the number overflows.
    if (size > kMemoryFileMaxSize) break;
  }
  if (!file->truncate(static_cast<size_t>(size))) return false;
  // The old address may be stale after the resize, so the caller's copies are replaced here.
  mapping = static_cast<uint8_t*>(file->getMemory());
  mappedSize = file->getFileSize();
  return file->isFileValid();
}

void logCreated(const char* path) {
  rawLogLine({"[Wrenfall][Event]  TesselLiteWriter created successfully with path:", path});
}

}  // namespace tessellite::detail
