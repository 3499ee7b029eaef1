// Fuzz target for everything that reads a server answer: the answer envelope,
// the strategy (deciphered and gunzipped), the codecs on their own, and the
// TCP reply frame with the gzipped envelope inside. None may crash, hang or
// allocate without bound on any input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/console.h"
#include "report/VessaSerializer.h"
#include "report/WFGZip.h"
#include "report/WFTcpFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::setConsoleEchoEnabled(false);
    return true;
  }();
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  if (std::optional<WFPBResponsePkg> answer = VessaSerializer::responsePkgWithData(bytes))
    (void)VessaSerializer::strategyWithData(answer->sbuffer(), true);
  (void)VessaSerializer::strategyWithData(bytes, true);
  (void)VessaSerializer::strategyWithData(bytes, false);
  (void)VessaSerializer::decode(bytes);
  (void)wf_dataByGZipDecompressingDataWithError(bytes);
  (void)wf_dataByDECryptDESWithKey(bytes, VessaSerializer::strategyKey());

  // A TCP reply, arriving in pieces whose size the first byte picks.
  WFTcpFrameDecoder reader;
  const size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  for (size_t at = 0; at < size && reader.state() == WFTcpFrameDecoder::State::kNeedMore; at += piece)
    reader.feed(std::string_view(bytes).substr(at, piece));
  if (reader.state() == WFTcpFrameDecoder::State::kComplete) {
    if (std::optional<std::string> envelope = wf_dataByGZipDecompressingDataWithError(reader.payload()))
      (void)VessaSerializer::responsePkgWithData(envelope);
  }
  return 0;
}
