// Readers of a strategy's value map (texts keyed by texts) through the
// tolerant parsers: an absent key gives the default, a text that is no number
// gives 0 to the integer readers (not the default) and the default to the
// boolean one.
//
//   WFStrategyValues values(strategy);
//   int32_t timeout = values.intValue("IOS_KEY_CRASH_UPLOAD_ATTACHMENT_TIMEOUT", 0);
//   if (values.has("IOS_KEY_TID_TYPE")) ...
//   std::vector<std::string> parts = WFStrategyValues::split("21;;22", ';');   // {"21", "", "22"}
//
// Holds a reference to the strategy, which must outlive it. Never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wrenfall/platform/value.h"
#include "report/schema/WFPBVessaPkg.h"

class WFStrategyValues {
 public:
  explicit WFStrategyValues(const WFPBMvtStrategy& strategy) : strategy_(strategy) {}

  bool has(const std::string& key) const;
  // The entry as a loosely typed value: a text, or null when absent.
  WFValue value(const std::string& key) const;
  std::optional<std::string> text(const std::string& key) const;

  bool boolValue(const std::string& key, bool defaultValue) const;
  int32_t intValue(const std::string& key, int32_t defaultValue) const;
  int64_t integerValue(const std::string& key, int64_t defaultValue) const;

  // Every piece between separators, empty ones included.
  static std::vector<std::string> split(const std::string& text, char separator);

 private:
  const WFPBMvtStrategy& strategy_;
};
