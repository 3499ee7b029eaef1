#include "console/console_utf8.h"

#include <gtest/gtest.h>

namespace Altocum::Wrenfall {
namespace {

TEST(ConsoleValidUTF8, RepairsEveryKindOfBadSequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "plain text", "plain text"},
      {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"overlong two", "\xC0\xAF", r + r},
      {"overlong three", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"cut at the end", "ok\xE2\x82", "ok" + r + r},
      {"invalid lead", "\xFF", r},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(consoleValidUTF8(c.in), c.out);
  }
}

}  // namespace
}  // namespace Altocum::Wrenfall
