// Keyed archives as the store finds them on disk at the next launch: record
// files and the settings file may be truncated, foreign or corrupt. Reading
// must never crash, and whatever is read back must archive again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/WFKeyedArchiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  WFStoreObject object = WFKeyedArchiver::unarchiveObjectWithData(bytes, &error);
  if (!object.isNil() && !WFKeyedArchiver::archivedDataWithRootObject(object, &error)) std::abort();

  std::vector<std::string> skipped;
  auto dictionary = WFKeyedArchiver::unarchiveDictionaryWithData(bytes, &error, &skipped);
  if (dictionary && !WFKeyedArchiver::archivedDataWithDictionary(*dictionary, &error)) std::abort();
  return 0;
}
