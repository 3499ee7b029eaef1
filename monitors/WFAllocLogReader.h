// Reader of the allocation log "AllocLoggerv2.tessel" as it lies on disk: the
// mapped-file header, the image lines and times of the addition data, and the
// records in slot order. For tools and tests that resolve the recorded stacks
// (a frame lies in the image whose base and end enclose it); the reports
// upload the file unchanged.
//
//   auto log = WFAllocLogReader::parse(bytes);
//   if (!log.error.empty()) ...;
//   for (const WFAllocRecord& r : log.records) ...;
//
// Never trusts the file: every length is checked against the bytes given.
// Thread-safe (no state); not for signal handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/tessellite/MemoryFileHeader.h"
#include "monitors/WFAllocLoggerHook.h"

struct WFAllocLogImage {
  std::string name;
  std::string uuid;
  std::string arch;
  uint64_t base = 0;
  uint64_t end = 0;
};

struct WFAllocLogReader {
  tessellite::MemoryFileHeader header{};
  std::vector<WFAllocLogImage> images;
  uint64_t beginMs = 0;   // the logger's begin time, ms since 1970
  uint64_t launchUs = 0;  // the SDK's start, µs
  std::vector<WFAllocRecord> records;  // slot order
  std::string error;                   // empty when the file was read

  static WFAllocLogReader parse(std::string_view bytes);
  // The image holding the address, or null.
  const WFAllocLogImage* imageFor(uint64_t address) const;
};
