// WFValue: the loosely typed value of the SDK (numbers, texts, booleans, null,
// arrays and dictionaries), used wherever the system carries mixed values:
// strategy value maps, user info of notifications, user defaults, JSON files.
//
//   WFValue v = {{"local", true}};
//   if (v.is_object() && v.contains("local")) ...
#pragma once

#include <nlohmann/json.hpp>

using WFValue = nlohmann::json;
