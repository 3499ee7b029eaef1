// Tolerant readers of loosely typed values (strategy value maps, dictionaries
// from files and servers): each turns a value into a bool or an integer, with
// a default for what cannot be read. They never throw and never fail.
//
//   bool on = WFValueParserSafeBool(map["B29"], false);
//   int32_t t = WFValueParserSafeInt(map["IOS_KEY_TID_TYPE"], 0);
//
// What each value gives:
//   nil (absent/discarded) or null   the default
//   boolean                          its value (true is 1 for the integer readers)
//   number                           its value; a fraction is cut toward zero and
//                                    a value outside the 64-bit range saturates
//   string  (integer readers)        read as strtoll does in base 10: leading
//                                    white space, optional sign, digits up to the
//                                    first other character; no digits give 0, not
//                                    the default; out of range saturates
//   string  (boolean reader)         lower-cased "true"/"yes"/"1" and
//                                    "false"/"no"/"0"; anything else, including
//                                    " yes", gives the default
//   array or object                  the default
// WFValueParserSafeInt keeps the low 32 bits of the 64-bit reading
// (4294967297 gives 1).
#pragma once

#include <cstdint>

#include "wrenfall/platform/value.h"

bool WFValueParserSafeBool(const WFValue& value, bool defaultValue);
int64_t WFValueParserSafeInteger(const WFValue& value, int64_t defaultValue);
int64_t WFValueParserSafeLongLong(const WFValue& value, int64_t defaultValue);
int32_t WFValueParserSafeInt(const WFValue& value, int32_t defaultValue);
