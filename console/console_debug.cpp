/*
 * Builds each debug line completely in memory, then writes it to standard output with one call and
 * flushes. The prefix is cut at 511 characters, while the message is measured first and may have
 * any length that vsnprintf can report.
 */
#include "console/console_debug.h"

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <string>

namespace Altocum::Wrenfall {

std::atomic<bool> debugLog{false};

void consoleDebugPrint(const char* signature, int line, const char* format, ...) {
  char prefix[512];
  const int p = std::snprintf(prefix, sizeof(prefix), "[Wrenfall]%s[Line %d] ", signature, line);
  std::string text(prefix, p < 0 ? 0 : std::min<size_t>(static_cast<size_t>(p), sizeof(prefix) - 1));
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up its argument list, so it works on a copy and leaves `args` for the real
  // pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    const size_t start = text.size();
    // One extra byte for the zero vsnprintf writes, removed again below.
    text.resize(start + static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data() + start, static_cast<size_t>(n) + 1, format, args);
    text.resize(start + static_cast<size_t>(n));
  }
  va_end(args);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace Altocum::Wrenfall
