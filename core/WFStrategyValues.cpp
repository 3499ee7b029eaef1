/*
 * Looks each key up in the strategy's map at the time of the call, keeping no copy, and hands what
 * value() finds to the WFValueParserSafe functions, which turn it into the asked type or the
 * default.
 */
#include "core/WFStrategyValues.h"

#include "foundation/WFValueParser.h"

bool WFStrategyValues::has(const std::string& key) const { return strategy_.valuemap().contains(key); }

WFValue WFStrategyValues::value(const std::string& key) const {
  auto it = strategy_.valuemap().find(key);
  return it == strategy_.valuemap().end() ? WFValue() : WFValue(it->second);
}

std::optional<std::string> WFStrategyValues::text(const std::string& key) const {
  auto it = strategy_.valuemap().find(key);
  if (it == strategy_.valuemap().end()) return std::nullopt;
  return it->second;
}

bool WFStrategyValues::boolValue(const std::string& key, bool defaultValue) const {
  return WFValueParserSafeBool(value(key), defaultValue);
}

int32_t WFStrategyValues::intValue(const std::string& key, int32_t defaultValue) const {
  return WFValueParserSafeInt(value(key), defaultValue);
}

int64_t WFStrategyValues::integerValue(const std::string& key, int64_t defaultValue) const {
  return WFValueParserSafeInteger(value(key), defaultValue);
}

// The loop leaves only through the last piece, so the result holds at least one: "" gives {""} and
// "a;" gives {"a", ""}. After a trailing separator begin equals text.size(), where substr still
// yields an empty piece.
std::vector<std::string> WFStrategyValues::split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type begin = 0;
  while (true) {
    std::string::size_type end = text.find(separator, begin);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(begin));
      return pieces;
    }
    pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}
