// A line logger for the mapped-file code that may run in a signal handler or
// inside the allocator's hook: it formats into a stack buffer and hands the
// line to stderr without ever blocking (platform/nonblocking_write.h: a pipe
// nobody reads drops the line). No allocation, no locks, no stdio, no
// logging library, so a crash that interrupted any of those cannot deadlock
// or corrupt the line.
//
//   tessellite::rawLogError({" fail to mmap [", path, "], ", tessellite::rawErrorText(errno)});
//   tessellite::RawNumber n(size);  // decimal text of a number, on the stack
//   tessellite::rawLogError({" fail to truncate [", path, "] to size ", n.c_str()});
//
// Lines read "[Wrenfall][Error]" followed by the pieces; they do not reach the
// SDK's in-memory log (that one allocates and locks).
#pragma once

#include <cstdint>
#include <initializer_list>

namespace tessellite {

// Signal-safe. Concatenates the pieces (null pieces are skipped) behind the
// "[Wrenfall][Error]" prefix, cuts the line at 1 KiB and writes it to fd 2.
void rawLogError(std::initializer_list<const char*> pieces) noexcept;
// Signal-safe. The same without a prefix: the first piece carries its own
// ("[Wrenfall][Debug] ...").
void rawLogLine(std::initializer_list<const char*> pieces) noexcept;

// Signal-safe. The static description of an errno value ("No such file or
// directory"), never null.
const char* rawErrorText(int error) noexcept;

// Signal-safe. Decimal text of a number, kept inside the object.
class RawNumber {
 public:
  explicit RawNumber(uint64_t value) noexcept;
  explicit RawNumber(int64_t value) noexcept;
  explicit RawNumber(int value) noexcept : RawNumber(static_cast<int64_t>(value)) {}
  const char* c_str() const noexcept { return text_; }

 private:
  char text_[24];
};

}  // namespace tessellite
