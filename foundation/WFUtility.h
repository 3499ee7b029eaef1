// Small services that many parts share: identifiers, clocks, text checks,
// digests, the environment tests (store build, debugger) and the conversions
// of a report's extra information into text maps. Class functions only.
//
//   std::string id = WFUtility::generateUUID();          // "9F1C...-...", 36 chars
//   int64_t now = WFUtility::currentTs();                  // ms since 1970
//   if (WFUtility::isEmptyStr(value)) return;
//   std::string hex = WFUtility::SHA1("abc");              // "a9993e36..."
//   auto kv = WFUtility::userKVEntriesFromExceptionExtraInfo(extra);  // "C03_" keys
//
// None of these is for signal handlers. None throws.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wrenfall/platform/value.h"

class WFUtility {
 public:
  WFUtility() = delete;

  // A new random (version 4) UUID: 36 characters, upper-case hexadecimal,
  // four hyphens.
  static std::string generateUUID();

  // Wall-clock milliseconds since 1970, fraction dropped.
  static int64_t currentTs();
  // `ts` plus the stored server-minus-local offset (0 when none is stored).
  static int64_t fixedTs(int64_t ts);

  // True when the value is nil or null, not a string, or the empty string.
  static bool isEmptyStr(const WFValue& value);
  static bool isEmptyStr(const std::optional<std::string>& text);
  static bool isEmptyStr(const std::string& text);
  static bool isEmptyStr(const char* text);

  // True when no "embedded.mobileprovision" lies beside the executable (the
  // marker a development build carries).
  static bool isAppStore();
  // True when a tracer (debugger) is attached to this process. Computed once
  // per process; unreadable status answers false.
  static bool isDebugger();

  // SHA-1 of the text's bytes as 40 lower-case hexadecimal digits; "" for the
  // empty text (not the digest of no bytes).
  static std::string SHA1(const std::string& text);

  // The companion SDKs' versions, "[name,version] " per SDK (ending with a
  // blank), or "" when there are none: the "KORVSDK" version answered by the
  // class "KORVToolsObjcApi" (asked once per process), then the entries of
  // the standard user defaults' "WrenfallSdkInfos" dictionary, in key order.
  static std::string otherSDKInfos();

  // The game's user key-values hidden in a report's extra information: for
  // each entry, the key without a leading "C03_" (kept only when 1 to 100
  // UTF-16 units long) and the value as text (kept only when 1 to 1000 units
  // long), stored under "C03_" + key. Empty unless `extraInfo` is a non-empty
  // dictionary. Keys that differ only by the prefix end up as one; the later
  // in key order wins.
  static std::map<std::string, std::string> userKVEntriesFromExceptionExtraInfo(
      const WFValue& extraInfo);
  // A text-to-text copy of a dictionary (values as descriptionOfValue gives
  // them); entries whose key or value text is empty are left out. Empty unless `extraInfo` is a
  // non-empty dictionary.
  static std::map<std::string, std::string> userMapStringsFromExtraInfo(const WFValue& extraInfo);

  // A value as text, the way the platform prints an object into a message:
  // a string as it is, an integral number without a fraction ("5", not
  // "5.0"), other numbers in their shortest exact form, a boolean as "1" or
  // "0", null as "" and a dictionary or array as its JSON text.
  static std::string descriptionOfValue(const WFValue& value);

  // Length of UTF-8 text in UTF-16 code units, the unit of the platform's
  // text lengths (a character outside the basic plane counts 2).
  static size_t utf16Length(const std::string& text);

  // Lines joined with "\n" and none after the last, as a stack's text is sent.
  static std::string joinLines(const std::vector<std::string>& lines);

  // Forgets the once-per-process answers (debugger test, companion version)
  // so that a test can compute them again. Tests only.
  static void resetCachedValuesForTesting();
};
