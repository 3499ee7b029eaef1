/*
 * Feeds tables of loosely typed values to the tolerant readers and compares what each gives. The
 * boolean table carries its own default per row, while the integer tables use one default
 * throughout. Defaults are chosen so that a value really read cannot be mistaken for a fallback.
 * One integer table serves both 64-bit readers, and the 32-bit reader has its own for the
 * narrowing.
 */
#include "foundation/WFValueParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// A discarded value stands for nil, something absent, and has a different type from null. Both
// must lead to the default.
WFValue discarded() { return WFValue(WFValue::value_t::discarded); }

struct BoolCase {
  const char* name;
  WFValue value;
  // Rows whose value can be read use the opposite of the expected result here, so falling back by
  // mistake fails the test. In the other rows the two are equal.
  bool defaultValue;
  bool expected;
};

TEST(WFValueParser, SafeBool_ReadsWordsNumbersAndFallsBackToDefault) {
  // The 0.5 row guards against cutting to an integer before the comparison with zero, which would
  // turn it into false.
  const std::vector<BoolCase> cases = {
      {"YES with default NO", "YES", false, true},
      {"yes", "yes", false, true},
      {"True mixed case", "True", false, true},
      {"text 1", "1", false, true},
      {"NO with default YES", "NO", true, false},
      {"false", "false", true, false},
      {"text 0", "0", true, false},
      {"unknown word, default NO", "Off", false, false},
      {"unknown word, default YES", "Off", true, true},
      {"leading blank is not trimmed", " yes", false, false},
      {"trailing blank is not trimmed", "no ", true, true},
      {"empty text", "", true, true},
      {"text 2 is no boolean word", "2", false, false},
      {"number 0", 0, true, false},
      {"number 2", 2, false, true},
      {"negative number", -1, false, true},
      {"fraction", 0.5, false, true},
      {"float zero", 0.0, true, false},
      {"boolean true", true, false, true},
      {"boolean false", false, true, false},
      {"null", nullptr, true, true},
      {"nil", discarded(), true, true},
      {"array", WFValue::array({1}), true, true},
      {"object", WFValue::object({{"a", 1}}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFValueParserSafeBool(c.value, c.defaultValue), c.expected);
  }
}

struct IntegerCase {
  const char* name;
  WFValue value;
  int64_t expected;  // with default 77
};

// No row reads as 77, so this result can only mean that the default was used.
constexpr int64_t kDefault = 77;

// Text without digits reads as 0, while null, nil, arrays and objects give the default. The
// largest unsigned value has all 64 bits set, which reads as -1 when signed. The 1e30 rows lie far
// outside the range and need the clamp before the cast.
std::vector<IntegerCase> integerCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"letters give 0, not the default", "abc", 0},
      {"blanks, number, junk", "  42xyz", 42},
      {"negative text", "-17", -17},
      {"plus sign", "+5", 5},
      {"sign without digits", "- 5", 0},
      {"empty text", "", 0},
      {"fraction text", "3.9", 3},
      {"text beyond 64 bits saturates", "99999999999999999999", INT64_MAX},
      {"negative text beyond 64 bits", "-99999999999999999999", INT64_MIN},
      {"integer", 12345, 12345},
      {"negative integer", -12345, -12345},
      {"unsigned above int64 keeps its bits", std::numeric_limits<uint64_t>::max(), -1},
      {"fraction cut toward zero", 3.9, 3},
      {"negative fraction cut toward zero", -3.9, -3},
      {"huge double saturates", 1e30, INT64_MAX},
      {"huge negative double saturates", -1e30, INT64_MIN},
      {"NaN", nan, 0},
      {"boolean true", true, 1},
      {"boolean false", false, 0},
      {"null", nullptr, kDefault},
      {"nil", discarded(), kDefault},
      {"array", WFValue::array({1, 2}), kDefault},
      {"object", WFValue::object({{"a", 1}}), kDefault},
  };
}

// The long-long reader passes its call on to the integer reader, so both must agree on every row.
TEST(WFValueParser, SafeIntegerAndLongLong_ReadAsDecimalConversionDoes) {
  for (const auto& c : integerCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFValueParserSafeInteger(c.value, kDefault), c.expected);
    EXPECT_EQ(WFValueParserSafeLongLong(c.value, kDefault), c.expected);
  }
}

TEST(WFValueParser, SafeInt_KeepsLow32BitsAndWidensNothingElse) {
  struct Case {
    const char* name;
    WFValue value;
    int32_t expected;  // with default -5
  };
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. It comes as integer, text and double because
  // each is first read as 64 bits and only then narrowed; clamping to 32 bits would give INT32_MAX
  // instead. 2^31 sets just the top bit, which is INT32_MIN.
  const std::vector<Case> cases = {
      {"4294967297 gives 1", int64_t{4294967297}, 1},
      {"same as text", "4294967297", 1},
      {"same as double", 4294967297.0, 1},
      {"2^31 wraps negative", int64_t{2147483648}, INT32_MIN},
      {"in range", -123, -123},
      {"letters", "abc", 0},
      {"null gives default", nullptr, -5},
      {"array gives default", WFValue::array(), -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFValueParserSafeInt(c.value, -5), c.expected);
  }
}

}  // namespace
