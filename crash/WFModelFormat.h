// printf-style formatting into a std::string for the crash model's text
// forms. Internal to crash/. Not for signal handlers (allocates).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

namespace wf_model {

__attribute__((format(printf, 1, 2))) inline std::string format(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

// How the platform prints a missing object into a message ("%@" of nil).
inline const std::string& textOrNull(const std::optional<std::string>& s) {
  static const std::string* null = new std::string("(null)");
  return s ? *s : *null;
}

}  // namespace wf_model
