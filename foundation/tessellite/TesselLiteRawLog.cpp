#include "foundation/tessellite/TesselLiteRawLog.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "platform/nonblocking_write.h"

namespace tessellite {

namespace {

constexpr size_t kLineMax = 1024;

void emit(const char* prefix, std::initializer_list<const char*> pieces) noexcept {
  char line[kLineMax];
  size_t used = 0;
  auto append = [&](const char* s) {
    if (s == nullptr) return;
    // Leave room for the line feed.
    while (*s != '\0' && used < kLineMax - 1) line[used++] = *s++;
  };
  append(prefix);
  for (const char* p : pieces) append(p);
  line[used++] = '\n';
  // Never blocks (a full pipe drops the line) and keeps errno: callers often
  // log errno-based texts and then test errno again.
  (void)platform::writeWithoutBlocking(STDERR_FILENO, line, used);
}

}  // namespace

void rawLogError(std::initializer_list<const char*> pieces) noexcept {
  emit("[Wrenfall][Error] ", pieces);
}

void rawLogLine(std::initializer_list<const char*> pieces) noexcept { emit(nullptr, pieces); }

const char* rawErrorText(int error) noexcept {
  // strerrordesc_np returns a static, locale-free text (strerror may format
  // into a buffer and consult the locale).
  const char* text = ::strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

RawNumber::RawNumber(uint64_t value) noexcept {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  int i = 0;
  while (n > 0) text_[i++] = digits[--n];
  text_[i] = '\0';
}

RawNumber::RawNumber(int64_t value) noexcept : RawNumber(static_cast<uint64_t>(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value))) {
  if (value < 0) {
    size_t len = ::strlen(text_);
    ::memmove(text_ + 1, text_, len + 1);
    text_[0] = '-';
  }
}

}  // namespace tessellite
