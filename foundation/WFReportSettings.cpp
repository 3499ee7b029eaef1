/*
 * Holds the process-wide pointer to the report settings and supplies the merge folder path. Reads
 * go through current(), which falls back to a default object while nothing is installed. The
 * default folder is looked up again on each call and created when missing.
 */
#include "foundation/WFReportSettings.h"

#include <cerrno>
#include <cstring>

#include "foundation/WFConstants.h"
#include "platform/paths.h"

namespace {

// Constant-initialised, so an installation from another file's static
// initialiser cannot be overwritten by this file's.
std::atomic<WFReportSettings*> g_installed{nullptr};

}  // namespace

WFReportSettings& WFReportSettings::current() {
  if (WFReportSettings* installed = g_installed.load(std::memory_order_acquire)) return *installed;
  static WFReportSettings* defaults = new WFReportSettings;
  return *defaults;
}

// Release here pairs with the acquire in current(), so a thread that sees the pointer also sees
// the object fully built.
void WFReportSettings::install(WFReportSettings* settings) { g_installed.store(settings, std::memory_order_release); }

std::string WFReportSettings::userErrorMergeRootDir() {
  return WFUserErrorMergeDirCreated(WFUserErrorMergeDefaultRootDir());
}

std::string WFUserErrorMergeDefaultRootDir() {
  const std::string support = platform::applicationSupportDirectory();
  return support.empty() ? std::string() : support + "/com.wrenfall.wrenfall/UserErrorMerge";
}

std::string WFUserErrorMergeDirCreated(const std::string& path) {
  if (path.empty()) return path;
  errno = 0;
  if (!platform::createDirectories(path)) {
    // Copied before the message is built, since string work may change errno; it was cleared above
    // so that a stale error is not reported.
    const int error = errno;
    WFConstants::logError(" createDirectoryAtPath: " + path + " error, " +
                          (error != 0 ? std::string(std::strerror(error)) : std::string("unknown error")));
  }
  return path;
}
