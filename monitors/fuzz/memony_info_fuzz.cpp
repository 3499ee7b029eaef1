// The memory-info ring file as the next launch finds it: cut short by a kill,
// left by another version, or corrupt. Parsing must never read outside the
// bytes or crash, and every sample it gives carries the whole key set.
#include <cstdint>
#include <cstdlib>

#include "monitors/WFMemonyInfoStorage.h"
#include "platform/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::setConsoleEchoEnabled(false);
    return true;
  }();
  (void)quiet;
  auto samples = WFMemonyInfoStorage::parseFile(data, size, "fuzz");
  if (samples) {
    if (samples->size() > 65535) std::abort();
    for (const auto& s : *samples) {
      if (s.size() != 23) std::abort();
    }
  }
  return 0;
}
