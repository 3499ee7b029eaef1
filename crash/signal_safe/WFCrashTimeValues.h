// Records of the crash-record file kept ready for the first stage of the
// crash path: the base information (user id, device, gateway, system,
// bundle, session, scene tag ...) encoded ahead of a crash by whoever sees
// them change, read at crash time without a lock. The free memory and disk
// figures are taken again at crash time from the kernel.
//
//   WFCrashTimeValuesStore(fields, n, "/home/player");   // a value changed (any thread)
//   ...crash, first stage...
//   WFCrashTimeValuesWrite(writer);                      // records in the stored order
//
// Signal safety: WFCrashTimeValuesWrite and WFCrashTimeValuesReady are
// async-signal-safe (a sequence counter guards the table; a reader that
// keeps finding it mid-change gives up rather than wait). WFCrashTimeValuesStore
// is not for signal handlers (it may wait for another storing thread).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessellite {
class TesselLiteWriter;
}

struct WFCrashTimeValue {
  int32_t key = 0;
  uint8_t type = 0;
  uint32_t length = 0;
  const char* data = nullptr;
};

// Room for the encoded records; a table that does not fit is refused (the
// second stage then writes the records itself).
inline constexpr size_t kWFCrashTimeValuesCapacity = 65536;

// Replaces the table; `homeDirectory` is the volume whose space the disk
// records give. False when it does not fit.
bool WFCrashTimeValuesStore(const WFCrashTimeValue* values, size_t count, const char* homeDirectory);
// Whether a table was stored.
bool WFCrashTimeValuesReady();
// Writes the table's records into the writer in their order, the memory and
// disk figures taken now. False when nothing was written (no table, or it
// stayed mid-change).
bool WFCrashTimeValuesWrite(tessellite::TesselLiteWriter& writer);
// The live figures as the second stage's device calls format them; exposed
// for tests. Each writes a terminated text into `out`.
void WFCrashTimeFreeMemory(char* out, size_t size);
void WFCrashTimeDiskSpace(const char* path, int32_t key, char* out, size_t size);
// Forgets the table (tests only).
void WFCrashTimeValuesResetForTesting();
