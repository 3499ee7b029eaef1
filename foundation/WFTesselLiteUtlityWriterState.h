// The crash-record file's writer and the values it needs at crash time,
// shared by WFTesselLiteUtlity.cpp (everything that runs before or after a
// crash) and WFTesselLiteUtlityCrashWriter.cpp (what the first stage of the
// crash path calls). Internal to foundation.
//
// Signal safety: everything declared here is allocation-free and lock-free;
// the folder and the local time offset must have been stored first
// (WFTesselLiteUtlity::prepare or rootDir).
#pragma once

#include <limits.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/tessellite/TesselLiteWriter.h"

namespace wf_tessel_state {

enum WriterState : int { kNoWriter = 0, kMaking = 1, kMade = 2, kRefused = 3 };

extern tessellite::TesselLiteWriter* g_writer;
extern std::atomic<int> g_writerState;
extern char g_openPath[PATH_MAX];
extern std::atomic<bool> g_hasOpenPath;
extern std::atomic<bool> g_finished;

// The folder as plain text, copied when rootDir computes it.
extern char g_folder[PATH_MAX];
extern std::atomic<bool> g_folderKnown;

// The file made ahead of a crash (WFTesselLiteUtlity::prepare), taken by the
// first crash-time call; null when none waits. Only the process that made it
// may name it: a forked child shares its descriptor and its mapping.
extern std::atomic<tessellite::TesselLiteWriter*> g_prepared;
extern std::atomic<int> g_preparedBy;
extern unsigned char g_preparedStorage[];

extern std::atomic<bool> g_offsetKnown;
extern std::atomic<long> g_utcOffset;

// "Crash-yyyy-MM-dd-HH-mm-ss-SSS.tessel" of a time in ms since 1970 at the
// given offset from UTC in seconds; empty when it does not fit.
void formatFileName(int64_t ms, long utcOffset, char* out, size_t size);

// Copies the folder's text for the crash-time opener (not signal-safe).
void setFolder(const char* folder);
// Forgets the writer, the folder and the marker (tests only).
void reset();

}  // namespace wf_tessel_state
