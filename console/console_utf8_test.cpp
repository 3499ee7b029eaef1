/*
 * Checks both repairs of bad UTF-8 against tables of inputs and exact outputs: replacement by
 * U+FFFD, which can make different texts equal, and escaping, which keeps bad texts apart.
 */
#include "console/console_utf8.h"
#include "platform/utf8_repair.h"

#include <gtest/gtest.h>

namespace Altocum::Wrenfall {
namespace {

TEST(ConsoleValidUTF8, RepairsEveryKindOfBadSequence) {
  // The three bytes of U+FFFD. Each bad byte gets its own replacement, not each bad sequence, so
  // the three-byte surrogate becomes three of them and the cut "\xE2\x82" two.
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
    EXPECT_EQ(platform::validUTF8(c.in), c.out);
  }
}

TEST(ConsoleEscapedUTF8, KeepsTextsThatAreNotUTF8Apart) {
  // Backslashes are doubled only when the text has a bad byte. That keeps a written-out "\x80",
  // whose backslash comes out double, distinct from a real byte 0x80, which gets a single one.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"well formed, backslash kept", "a\\b \xC3\xA9", "a\\b \xC3\xA9"},
      {"one bad byte", "bad\xFFkey", "bad\\xFFkey"},
      {"another bad byte", "bad\xFEkey", "bad\\xFEkey"},
      {"backslash beside a bad byte", "a\\b\x80", "a\\\\b\\x80"},
      {"written-out escape beside a bad byte", "a\\x80\x80", "a\\\\x80\\x80"},
      {"cut sequence, then good text", "\xE2\x82ok\xC3\xA9", "\\xE2\\x82ok\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = consoleEscapedUTF8(c.in);
    EXPECT_EQ(out, c.out);
    // The escaped text must itself be valid UTF-8, so the other repair finds nothing to change in
    // it.
    EXPECT_EQ(platform::validUTF8(out), out);
  }
}

}  // namespace
}  // namespace Altocum::Wrenfall
