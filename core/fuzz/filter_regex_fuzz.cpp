// The drop-filter pattern comes from the server and the text from the game:
// the first line of the input is compiled, the rest searched. Neither may
// crash, hang or exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/WFBoundedRegex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string pattern = input.substr(0, newline);
  const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  std::string error;
  if (auto re = WFBoundedRegex::compile(pattern, &error)) {
    re->search(text);
    re->search(pattern);
  }
  return 0;
}
