// The object store's answers and the credential map are outside input: the
// initiate answer's upload id, the ETag and credential values that end up in
// URLs, headers and signatures must never crash the client.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "attachment/WFZMOAuthentationCreator.h"
#include "attachment/WFZMONetworkOperation.h"
#include "attachment/WFZMOText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto id = WFZMOGetUploadIdOperation::parseUploadIdWithContent(text);
  // A credential map from "key=value" lines.
  std::map<std::string, std::string> map;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) map[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  WFZMOCredential credential = WFZMOCredential::initWithDic(&map);
  auto url = credential.buildBaseURLWihtExpuid("0a1b2c3d4e5f60718293a4b5c6d7e8f9", "app", "1a2b3c4d", nullptr);
  WFZMOURLRequest request("PUT", url.value_or(text) + "?uploadId=" + WFZMOStrigngURLEncode(id.value_or(text)) +
                                     "&partNumber=1");
  request.body = text;
  WFZMOAddServerEncryptionForRequst(&request, text);
  WFZMOAuthentationCreator::signZMOWithCreential(credential, &request, 1700000000);
  WFZMOAuthentationCreator::signAMZWithCreential(credential, &request, 1700000000, 0);
  (void)WFZMOURLReadQuery(text);
  (void)wfzmo_path(text);
  return 0;
}
