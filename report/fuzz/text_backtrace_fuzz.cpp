// Fuzz target for the plain-text backtrace file that an earlier run left:
// the parser on its own, and the whole conversion of a file's bytes (header
// checks, frame resolution against the listed images) in both forms. None
// may crash or hang on any input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "report/WFNoneMallocBacktraceManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::setConsoleEchoEnabled(false);
    return true;
  }();
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)WFNoneMallocBacktraceManager::parseCrashReportFromString(bytes);

  // The same text behind a valid file header, and the input as a whole file.
  std::string file(40, '\0');
  const uint32_t magic = 0xFFEECCBB;
  const uint32_t active = static_cast<uint32_t>(40 + size);
  for (int i = 0; i < 4; ++i) {
    file[i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
    file[4 + i] = static_cast<char>((active >> (8 * i)) & 0xFF);
  }
  file += bytes;
  (void)WFNoneMallocBacktraceManager::recordFromBacktraceFile(file, true);
  (void)WFNoneMallocBacktraceManager::recordFromBacktraceFile(bytes, true);
  (void)WFNoneMallocBacktraceManager::recordFromBacktraceFile(bytes, false);
  return 0;
}
