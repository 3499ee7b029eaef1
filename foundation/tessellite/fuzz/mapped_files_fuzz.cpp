// libFuzzer target for the readers of mapped files left by an earlier run:
// the tagged-record, ring and simple files of the writers, and the mapped
// key-value store's slots and archives. Any input must be rejected or read
// within its bounds, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/WFKeyedArchiver.h"
#include "foundation/WFMMAPKVFile.h"
#include "foundation/tessellite/TesselLiteReader.h"

namespace {

bool acceptDictionary(std::string_view archive) {
  std::string error;
  std::vector<std::string> skipped;
  auto d = WFKeyedArchiver::unarchiveDictionaryWithData(archive, &error, &skipped);
  if (!d) return false;
  // What was read must archive again: the store rewrites it at the next flush.
  for (const auto& [k, v] : *d) (void)WFKeyedArchiver::encodedEntry(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)tessellite::TesselLiteReader::parseRecords(bytes);
  (void)tessellite::TesselLiteReader::parseSimple(bytes);
  for (uint32_t headerDataSize : {0u, 16u, 1024u}) (void)tessellite::TesselLiteReader::parseRing(bytes, headerDataSize);

  // The input as a whole key-value file.
  (void)WFMMAPKVFile::read(data, size, acceptDictionary);

  // The input as the archive of a well-formed slot, so that the checksum does
  // not keep the fuzzer away from the archive decoder.
  std::string file(WFMMAPKVFile::kHeaderSize, '\0');
  WFMMAPKVFile::initialise(reinterpret_cast<uint8_t*>(file.data()));
  file.append(bytes);
  if (!bytes.empty()) {
    WFMMAPKVFile::writeSlot(reinterpret_cast<uint8_t*>(file.data()), 0, WFMMAPKVFile::kHeaderSize, bytes, 1);
  }
  (void)WFMMAPKVFile::read(reinterpret_cast<const uint8_t*>(file.data()), file.size(), acceptDictionary);
  return 0;
}
