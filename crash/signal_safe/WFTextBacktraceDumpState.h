// What the plain-text backtrace file's setup (crash/WFTextBacktraceWriter.cpp)
// leaves for its writers (WFTextBacktraceDump.cpp): the header texts, the
// user id, the mapped file and the loader's image list. Set before the file
// is created, read at crash time; internal to the two units.
//
// Signal safety: the values are plain atomics and fixed buffers; reading
// them allocates nothing and takes no lock.
#pragma once

#include <limits.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessellite {
class TesselLiteSimpleWriter;
}

namespace wf_text_backtrace {

// Keep in step with the header lines' order (kBaseTextKeys).
enum BaseText {
  kExpuid,
  kAppId,
  kBundleId,
  kProcess,
  kPath,
  kDeviceId,
  kDeviceModel,
  kIdfv,
  kOsVersion,
  kAppVersion,
  kSdkVersion,
  kBaseTextCount
};

// Set once per process, before the file exists; a replaced text is never
// freed, since a writer on another thread may still be reading it. Null:
// not set, no line.
extern std::atomic<const char*> g_baseTexts[kBaseTextCount];
extern std::atomic<uint64_t> g_appLaunchTime;

// The user id may change at any time: two fixed buffers, the one not being
// read is filled and then published, so a dump reads a whole id, never a
// half-written one. -1: none (an empty id is one). As long as a line, so
// that only the line's own limit cuts it.
inline constexpr size_t kUserIdCapacity = 1024;
extern char g_userIdBuffers[2][kUserIdCapacity];
extern std::atomic<int> g_userIdActive;

// This run's file, mapped once; never destroyed. Its path is in place
// before the writer is published.
extern std::atomic<tessellite::TesselLiteSimpleWriter*> g_writer;
extern char g_writerPath[PATH_MAX];
// The unnamed file made ahead for a crash whose handling stops, and the name
// it takes then; the same publication order.
extern std::atomic<tessellite::TesselLiteSimpleWriter*> g_unnamedWriter;
extern char g_unnamedPath[PATH_MAX];

// The loader's list of images; walking it needs no lock (dl_iterate_phdr
// takes the loader's). The main program's entry has no name and may have no
// ELF header at its load bias: its program headers and path come from here.
extern std::atomic<const r_debug*> g_rDebug;
extern uintptr_t g_mainPhdr;
extern size_t g_mainPhnum;
extern const char* g_mainPath;

}  // namespace wf_text_backtrace
