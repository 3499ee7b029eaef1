// The allocation log as a later launch or a tool finds it: cut by a kill,
// left by another version, or corrupt. Reading must stay inside the bytes,
// and what it gives must agree with the header.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "monitors/WFAllocLogReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WFAllocLogReader f = WFAllocLogReader::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (f.error.empty()) {
    if (f.records.size() > (f.header.reserve2 >> 16)) std::abort();
    for (const WFAllocLogImage& image : f.images) (void)f.imageFor(image.base);
  } else if (!f.records.empty()) {
    std::abort();
  }
  return 0;
}
