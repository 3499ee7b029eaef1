// Where the SDK keeps its files.
//
// The Application Support folder of the platform becomes
// $XDG_DATA_HOME/<application> or ~/.local/share/<application>, one folder per
// application, so that two games on one machine never share the SDK's files.
// The application name is the executable's name unless a host sets one.
//
//   std::string root = platform::applicationSupportDirectory();
//   // root + "/com.wrenfall.wrenfall/..."
#pragma once

#include <optional>
#include <string>

namespace platform {

// The per-application data folder, created when missing. Computed on each call
// from the environment, so that tests can point HOME/XDG_DATA_HOME elsewhere.
std::string applicationSupportDirectory();

// The name of the per-application folder ("" = the executable's name).
void setApplicationName(const std::string& name);
std::string applicationName();

// A temporary folder ($TMPDIR or /tmp).
std::string temporaryDirectory();

// Full path of the running executable and its folder.
std::string executablePath();
std::string executableDirectory();

// Creates a folder and its parents (mode 0700). Returns false on failure.
bool createDirectories(const std::string& path);

// Writes a file atomically: temporary file beside it (".<name>.XXXXXX",
// locked while it is written), fsync, rename, fsync of the folder. Returns
// false (and leaves any old file as it was) on failure. With `durable` false
// the two fsyncs are left out: the new file survives the process being killed
// (it is in the page cache) but not a power cut, and the call costs a write,
// not a wait for the disk.
enum class Durability { PageCache, Disk };
bool writeFileAtomically(const std::string& path, const std::string& bytes, int mode = 0600,
                         Durability durability = Durability::Disk);
// Once a crash is being handled the process has seconds left, and what it
// writes (the crash report, the crashed flags) has to outlive the process,
// which the page cache does; waiting for the disk would only hold the report
// back. While this is set, every write above is made as a PageCache one.
// Set by the crash routine (a fallback that returns the process to normal
// clears it).
void setDiskWaitsSkipped(bool skipped);
bool diskWaitsSkipped();
// The file whose atomic write left the temporary file `path` behind (a
// process killed between the write and the rename); nullopt when `path` is
// no such temporary file.
std::optional<std::string> atomicWriteTarget(const std::string& path);
// Whether a writer, in this process or another, still holds the temporary
// file `path` of an atomic write: such a file must be left alone.
bool atomicWriteInProgress(const std::string& path);
// Reads a whole regular file into *bytes (may be null to test readability).
// Returns false, leaving *bytes as it was, when it is missing or unreadable.
bool readFile(const std::string& path, std::string* bytes);

}  // namespace platform
