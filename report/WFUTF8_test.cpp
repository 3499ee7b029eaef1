/*
 * Two table-driven tests pin down UTF-8 checking and repair, and the letter, mark and number
 * class. Each row of the first runs through the validator, then the repairer, whose output goes
 * back into the validator. The second compares one code point per row with the expected answer.
 */
#include "platform/utf8_repair.h"
#include "report/WFUTF8.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
  const char* name;
  // A std::string, not a C string, so that a row can hold a NUL byte; such a row must pass its
  // length, or the text ends at the NUL.
  std::string text;
  bool valid;
  // One U+FFFD stands for each rejected byte, not for each broken sequence: the truncated E2 82
  // gives two.
  std::string repaired;
};

TEST(WFUTF8, ValidationAndRepair_Table) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "crash in main()", true, "crash in main()"},
      {"two-byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"three-byte", "\xE4\xB8\xAD\xE6\x96\x87", true, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", false, "a" + r + "z"},
      {"overlong slash", "\xC0\xAF", false, r + r},
      {"overlong three-byte", "\xE0\x80\xAF", false, r + r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"truncated at end", "ok\xE2\x82", false, "ok" + r + r},
      {"invalid byte FF", "\xFF", false, r},
      {"nul byte is text", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::isValidUTF8(c.text), c.valid);
    const std::string repaired = platform::validUTF8(c.text);
    EXPECT_EQ(repaired, c.repaired);
    // Valid rows expect their own text back, so repair must leave them unchanged.
    EXPECT_TRUE(platform::isValidUTF8(repaired));
  }
}

TEST(WFUTF8, AlphanumericClass_CoversLettersMarksNumbersOfEveryScript) {
  struct {
    char32_t cp;
    bool alnum;
  } cases[] = {
      {U'a', true},      {U'Z', true},      {U'7', true},     {0x00E9, true},  // é
      {0x4E2D, true},                                                        // 中
      {0x0663, true},                                                        // Arabic-Indic three
      {0x0301, true},                                                        // combining acute (mark)
      {0x00BD, true},                                                        // ½ (other number)
      {0x2070, true},                                                        // superscript zero
      {U' ', false},     {U'_', false},     {U'&', false},    {U'%', false},
      {0x00A0, false},                                                       // no-break space
      {0x1F600, false},                                                      // emoji
      {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    // The trace shows the code point in decimal: a failure at 0x00BD reads 189.
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(wf_isUnicodeAlphanumeric(c.cp), c.alnum);
  }
}

}  // namespace
