#include "foundation/WFValueParser.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// A double cast to an integer type out of range is undefined behaviour: clamp
// first (NaN reads as 0).
int64_t integerFromDouble(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it fits.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return INT64_MAX;
  if (d < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(d);
}

int64_t integerFromText(const std::string& text) {
  // strtoll stops at the first character that is not part of the number and
  // answers 0 when there is none, which is the reading wanted; it saturates on
  // overflow. An embedded NUL ends the text, as it would for a C string.
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// False for the values that give the default.
bool readInteger(const WFValue& value, int64_t* out) {
  switch (value.type()) {
    case WFValue::value_t::boolean:
      *out = value.get<bool>() ? 1 : 0;
      return true;
    case WFValue::value_t::number_integer:
      *out = value.get<int64_t>();
      return true;
    case WFValue::value_t::number_unsigned:
      // Above INT64_MAX keeps its bit pattern, as a 64-bit integer reading
      // of an unsigned number does.
      *out = static_cast<int64_t>(value.get<uint64_t>());
      return true;
    case WFValue::value_t::number_float:
      *out = integerFromDouble(value.get<double>());
      return true;
    case WFValue::value_t::string:
      *out = integerFromText(value.get_ref<const std::string&>());
      return true;
    default:  // null, discarded, array, object, binary
      return false;
  }
}

bool equalsLowerCase(const std::string& text, const char* word) {
  size_t i = 0;
  for (; i < text.size() && word[i] != '\0'; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return i == text.size() && word[i] == '\0';
}

}  // namespace

bool WFValueParserSafeBool(const WFValue& value, bool defaultValue) {
  switch (value.type()) {
    case WFValue::value_t::boolean:
      return value.get<bool>();
    case WFValue::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case WFValue::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case WFValue::value_t::number_float:
      return value.get<double>() != 0.0;
    case WFValue::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      if (equalsLowerCase(s, "true") || equalsLowerCase(s, "yes") || s == "1") return true;
      if (equalsLowerCase(s, "false") || equalsLowerCase(s, "no") || s == "0") return false;
      return defaultValue;
    }
    default:
      return defaultValue;
  }
}

int64_t WFValueParserSafeInteger(const WFValue& value, int64_t defaultValue) {
  int64_t v = 0;
  return readInteger(value, &v) ? v : defaultValue;
}

int64_t WFValueParserSafeLongLong(const WFValue& value, int64_t defaultValue) {
  return WFValueParserSafeInteger(value, defaultValue);
}

int32_t WFValueParserSafeInt(const WFValue& value, int32_t defaultValue) {
  int64_t v = 0;
  // Conversion to a narrower integer keeps the low bits (defined since C++20).
  return readInteger(value, &v) ? static_cast<int32_t>(v) : defaultValue;
}
