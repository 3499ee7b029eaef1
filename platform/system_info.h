// What the kernel tells about the machine and this process: kernel and OS
// version, machine and processor names, memory and disk figures, boot time,
// whether a debugger traces us, and the user's locale, languages and time zone.
//
//   auto v = platform::operatingSystemVersion();        // {6, 1, 0}
//   std::optional<std::string> cpu = platform::sysctlString("machdep.cpu.brand_string");
//   if (auto m = platform::taskMemoryInfo()) use(m->physicalFootprint);
//
// Sources: uname(2), /proc/cpuinfo, /proc/meminfo, /proc/stat, /proc/self/status,
// /proc/self/statm, /proc/self/maps, getrusage(2), statvfs(3) and the locale
// environment variables. Every function reads afresh (no caching here: callers
// decide what to keep), is thread-safe and never throws; none is
// async-signal-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// ---- kernel, OS, processor ---------------------------------------------------

struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// The running kernel's version numbers, read from its release text
// ("6.1.0-18-amd64" gives 6.1.0).
OperatingSystemVersion operatingSystemVersion();

// The three sysctl values the SDK asks for, by their names:
//   "kern.osversion"            the kernel release text ("6.1.0-18-amd64")
//   "hw.machine"                the machine hardware name ("x86_64", "aarch64")
//   "machdep.cpu.brand_string"  the processor's brand string (CPUID on x86, else
//                               the model name of /proc/cpuinfo)
// nullopt for any other name or when the value cannot be read.
std::optional<std::string> sysctlString(const std::string& name);

// "PRETTY_NAME" of /etc/os-release ("Debian GNU/Linux 12 (bookworm)"), or "".
std::string operatingSystemName();

// ---- memory ------------------------------------------------------------------

// Physical memory of the machine in bytes; 0 when unknown.
uint64_t physicalMemory();

struct HostMemoryStatistics {
  uint64_t pageSize = 0;
  uint64_t freeBytes = 0;      // MemFree
  uint64_t inactiveBytes = 0;  // Inactive (reclaimable page cache and anonymous)
};
std::optional<HostMemoryStatistics> hostMemoryStatistics();

struct TaskMemoryInfo {
  // Memory the process alone is charged for: resident anonymous pages plus
  // its swapped-out pages.
  uint64_t physicalFootprint = 0;
  uint64_t residentSize = 0;
  uint64_t virtualSize = 0;
  // Bounds of the user address space: the lowest address a mapping may have
  // (vm.mmap_min_addr) and the top of the address space.
  uint64_t minAddress = 0;
  uint64_t maxAddress = 0;
};
std::optional<TaskMemoryInfo> taskMemoryInfo();

// Resident size only (one small read); nullopt on failure.
std::optional<uint64_t> residentSize();

struct TaskEventCounters {
  uint64_t faults = 0;     // minor + major page faults
  uint64_t pageins = 0;    // major faults: pages read from disk
  uint64_t cowFaults = 0;  // the kernel counts none separately: always 0
};
std::optional<TaskEventCounters> taskEventCounters();

struct TaskTimes {
  uint64_t userSeconds = 0;
  uint64_t systemSeconds = 0;
};
std::optional<TaskTimes> taskTimes();

// The mappings of this process: memoryRegions() of platform/threads.h.

// ---- disk --------------------------------------------------------------------

struct VolumeSpace {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;       // free blocks, reserved ones included
  uint64_t availableBytes = 0;  // what an unprivileged user may still write
};
std::optional<VolumeSpace> volumeSpace(const std::string& path);

// $HOME, else the password database's home of the user; "" when neither.
std::string homeDirectory();

// ---- time --------------------------------------------------------------------

// Boot time in whole seconds since 1970 (the kernel's own figure, so that it
// does not wander between calls); 0 when unknown.
int64_t bootTimeSeconds();

// ---- process -----------------------------------------------------------------

// True when a tracer (debugger) is attached: TracerPid of /proc/self/status.
bool isBeingTraced();

// When a process started, in clock ticks since boot (field 22 of
// /proc/<pid>/stat): with the pid and the boot id it tells a process apart
// from a later one that got the same pid. nullopt when there is no such
// process (or it cannot be read).
std::optional<uint64_t> processStartTime(int pid);
// This boot's id (/proc/sys/kernel/random/boot_id, without the line end);
// "" when unknown.
std::string bootId();

// ---- locale ------------------------------------------------------------------

// The user's locale as a platform identifier ("en_US", "de_DE"), from LC_ALL,
// LC_MESSAGES or LANG; the POSIX locale gives "en_US_POSIX".
std::string currentLocaleIdentifier();
// The region part of the locale identifier ("US"), or "" when it has none.
std::string localeCountryCode();
// Preferred languages, most preferred first, as language tags ("de-DE", "en"):
// from LANGUAGE, else from the locale. Never empty.
std::vector<std::string> preferredLanguages();
// The system time zone's name ("Europe/Berlin"): TZ, /etc/timezone or the
// target of /etc/localtime; "UTC" when none says.
std::string systemTimeZoneName();

}  // namespace platform
