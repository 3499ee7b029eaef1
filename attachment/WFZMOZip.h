// The attachment zip writer: the files that the game named (and, for a
// screenshot, JPEG bytes held in memory) as deflated entries of one zip
// archive, written through minizip's zip.h writer over a callback table of
// our own, so that the archive can be measured while it is written.
//
//   WFZMOStatistics st;
//   uint64_t size = zip_file({"/path/a.log", "/path/b.txt"}, zipPath,
//                            20 << 20, 20 << 20, /*truncate=*/false, std::nullopt, &st);
//   if (size == 0) ... // failed; st.log() says why
//
// Work is bounded twice: a source file above maxOrigin is skipped (or, with
// truncate, stored as its last maxOrigin bytes), and writing stops as soon as
// the archive on disk passes maxZip. The limits are 64-bit byte counts. Steps
// go into the statistics record's log (none when the record is null).
// Synchronous, never throws; the zip file stays on disk once it was opened,
// also when the call reports failure. Not async-signal-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "attachment/WFZMOStatistics.h"

// One entry of an archive.
struct ZipItem {
  // 0 a file on disk, 1 bytes held in `data`.
  int32_t kind = 0;
  std::string name;
  std::string path;
  uint64_t maxOrigin = 0;
  bool truncate = false;
  std::string data;
};

// Returns the archive size in bytes, 0 on failure.
uint64_t zip_file(const std::vector<std::string>& paths, const std::string& zipPath, int64_t maxOrigin,
                  int64_t maxZip, bool truncate, const std::optional<std::string>& screenshot,
                  WFZMOStatistics* statistics);
uint64_t zip_screenshot(const std::optional<std::string>& bytes, const std::string& zipPath, int64_t maxZip,
                        WFZMOStatistics* statistics);
// true when at least one entry was completed; *archiveSize is set once the
// output file was opened.
bool zip_compress(const std::vector<ZipItem>& items, const std::string& zipPath, int64_t maxZip,
                  WFZMOStatistics* statistics, uint64_t* archiveSize);

// The callback table's functions; `opaque` is the open output FILE, the
// stream argument is ignored.
void* fopen_custom_func(void* opaque, const char* filename, int mode);
unsigned long fread_custom_func(void* opaque, void* stream, void* buf, unsigned long size);
unsigned long fwrite_custom_func(void* opaque, void* stream, const void* buf, unsigned long size);
long ftell_custom_func(void* opaque, void* stream);
long fseek_custom_func(void* opaque, void* stream, unsigned long offset, int origin);
int fclose_custom_func(void* opaque, void* stream);
int ferror_custom_func(void* opaque, void* stream);
