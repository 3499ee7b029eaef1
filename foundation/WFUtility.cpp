/*
 * Offers static helpers for identifiers, clock times, text checks, digests and turning loosely
 * typed values into text. Most keep no state; the debugger and companion answers are worked out
 * once and then held in CachedAnswers under two locks. The functions that build maps or SDK lists
 * rely on descriptionOfValue for their text, and utf16Length sets the unit for the key and value
 * limits. Many failures come back as an empty or neutral result instead of an exception.
 */
#include "foundation/WFUtility.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "platform/console.h"
#include "platform/object_runtime.h"
#include "platform/crypto_library.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

namespace {

// Both limits count UTF-16 units, not bytes, and a text exactly at the limit is accepted.
constexpr size_t kUserKVMaxKeyLength = 100;
constexpr size_t kUserKVMaxValueLength = 1000;

// The offset stored under WFPersistentTimeDelta: an integer; 0 when absent or
// not a number (a fractional one is cut toward zero and saturates).
int64_t storedTimeDelta() {
  WFStoreObject stored = WFStorager::sharedInstance().fetchValueForKey(WFPersistentTimeDelta);
  const WFValue& v = stored.value();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // An unsigned value above INT64_MAX would turn negative in the cast, so it is held at the
    // maximum.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting NaN, an infinity or a value out of range to an integer is undefined, hence the
    // checks before the cast.
    if (!std::isfinite(d)) return 0;
    // As a double this constant rounds up to 2^63, one more than INT64_MAX, so >= catches the
    // first value that no longer fits.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    // Cuts toward zero: -1.9 becomes -1.
    return static_cast<int64_t>(d);
  }
  return 0;
}

const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

void fillRandom(unsigned char* bytes, size_t count) {
  size_t filled = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what is filled. Any other failure leaves the rest to the fallbacks below.
  while (filled < count) {
    ssize_t n = getrandom(bytes + filled, count - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (filled == count) return;
  // getrandom is missing (old kernel, seccomp): random_device still reads the
  // kernel's pool through another door.
  try {
    std::random_device rd;
    // Starts at filled, so the bytes already taken from getrandom are kept.
    for (size_t i = filled; i < count; ++i) bytes[i] = static_cast<unsigned char>(rd());
  } catch (...) {
    // Last resort: unique enough for identifiers, not for secrets.
    static std::mt19937_64 fallback(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<uint64_t>(getpid()));
    static std::mutex fallbackLock;
    // The generator is shared by all threads and changes with each draw.
    std::lock_guard<std::mutex> lock(fallbackLock);
    for (size_t i = filled; i < count; ++i) bytes[i] = static_cast<unsigned char>(fallback());
  }
}

bool readTracerPid(int* tracerPid) {
  std::ifstream status("/proc/self/status");
  if (!status) return false;
  std::string line;
  static const char kField[] = "TracerPid:";
  while (std::getline(status, line)) {
    if (line.compare(0, sizeof(kField) - 1, kField) != 0) continue;
    // For a line such as "TracerPid:\t1234" this points at the tab, which strtol skips before
    // reading 1234.
    const char* p = line.c_str() + sizeof(kField) - 1;
    char* end = nullptr;
    long pid = std::strtol(p, &end, 10);
    // No digits were read, so the line gives no answer. This differs from a 0, which means that no
    // process is tracing.
    if (end == p) return false;
    *tracerPid = static_cast<int>(pid);
    return true;
  }
  return false;
}

// Once-per-process answers. A mutex rather than call_once so that tests can
// compute them again; concurrent first callers wait for the first to finish.
// Two locks: the companion's version call is foreign code and may itself ask
// whether a debugger is attached.
struct CachedAnswers {
  std::mutex debuggerLock;
  bool debuggerKnown = false;
  bool debugger = false;
  std::mutex companionLock;
  // Needed beside the optional: an empty companionVersion with this set means that the companion
  // was asked and had nothing to report, so it is not asked again.
  bool companionKnown = false;
  std::optional<std::string> companionVersion;
};

CachedAnswers& cachedAnswers() {
  // Not freed, so the locks stay valid for callers that run during static destruction.
  static CachedAnswers* answers = new CachedAnswers;
  return *answers;
}

std::optional<std::string> askCompanionVersion() {
  auto cls = platform::objc::classNamed("KORVToolsObjcApi");
  if (!cls || !cls->respondsToClassSelector("getSDKVersion")) return std::nullopt;
  WFValue version;
  try {
    version = cls->classMethods.at("getSDKVersion")(WFValue());
  } catch (...) {
    // A companion that throws has no version to report.
    return std::nullopt;
  }
  if (version.is_null() || version.is_discarded()) return std::nullopt;
  std::string text = WFUtility::descriptionOfValue(version);
  platform::NSLog(text);
  return text;
}

}  // namespace

std::string WFUtility::generateUUID() {
  unsigned char b[16];
  fillRandom(b, sizeof b);
  // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Sets the top two bits to 10: 0xFF becomes 0xBF, so the digit printed here is 8, 9, A or B.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Gives groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens make the 36 reserved
    // above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexUpper[b[i] >> 4]);
    out.push_back(kHexUpper[b[i] & 0x0f]);
  }
  return out;
}

int64_t WFUtility::currentTs() {
  using namespace std::chrono;
  // Wall-clock time, which can jump when the system clock is set, so it does not suit measuring
  // durations.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t WFUtility::fixedTs(int64_t ts) {
  int64_t out = 0;
  // Overflow needs both numbers to have the same sign, so the sign of delta tells which end was
  // passed: INT64_MAX plus 5 stays at INT64_MAX.
  int64_t delta = storedTimeDelta();
  // A corrupt stored offset must not make the sum undefined.
  if (__builtin_add_overflow(ts, delta, &out)) return delta > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

bool WFUtility::isEmptyStr(const WFValue& value) {
  // Any value that is not a text counts as empty, so the number 5 does too.
  return !value.is_string() || value.get_ref<const std::string&>().empty();
}

bool WFUtility::isEmptyStr(const std::optional<std::string>& text) {
  return !text || text->empty();
}

bool WFUtility::isEmptyStr(const std::string& text) { return text.empty(); }

bool WFUtility::isEmptyStr(const char* text) { return text == nullptr || *text == '\0'; }

bool WFUtility::isAppStore() {
  try {
    std::string dir = platform::executableDirectory();
    if (dir.empty()) return true;
    // Answers true when the provisioning file is absent. An unknown folder or an exception gives
    // true as well.
    return access((dir + "/embedded.mobileprovision").c_str(), F_OK) != 0;
  } catch (...) {
    return true;
  }
}

// The first answer stands for the process: a debugger attached later is not noticed. A status file
// that cannot be read counts as no debugger.
bool WFUtility::isDebugger() {
  CachedAnswers& answers = cachedAnswers();
  std::lock_guard<std::mutex> lock(answers.debuggerLock);
  if (!answers.debuggerKnown) {
    int tracer = 0;
    bool traced = false;
    try {
      traced = readTracerPid(&tracer) && tracer != 0;
    } catch (...) {
    }
    answers.debugger = traced;
    answers.debuggerKnown = true;
  }
  return answers.debugger;
}

// Empty input gives an empty text, not the digest of nothing, so an empty result means either no
// input or a failed digest. Otherwise the 20 bytes become 40 lowercase digits.
std::string WFUtility::SHA1(const std::string& text) {
  if (text.empty()) return std::string();
  const std::optional<std::string> digest = platform::cryptoDigest(platform::Digest::SHA1, text);
  if (!digest) {
    WFConstants::logError(" SHA1 digest failed");
    return std::string();
  }
  std::string out;
  out.reserve(digest->size() * 2);
  for (unsigned char c : *digest) {
    out.push_back(kHexLower[c >> 4]);
    out.push_back(kHexLower[c & 0x0f]);
  }
  return out;
}

std::string WFUtility::otherSDKInfos() {
  try {
    std::map<std::string, std::string> infos;
    {
      CachedAnswers& answers = cachedAnswers();
      std::lock_guard<std::mutex> lock(answers.companionLock);
      if (!answers.companionKnown) {
        answers.companionVersion = askCompanionVersion();
        answers.companionKnown = true;
      }
      if (answers.companionVersion) infos["KORVSDK"] = *answers.companionVersion;
    }
    WFValue stored = platform::UserDefaults::standard().objectForKey("WrenfallSdkInfos");
    if (stored.is_object()) {
      // Runs after the companion's entry, so a stored version under the same name replaces it.
      for (const auto& [name, version] : stored.items()) infos[name] = descriptionOfValue(version);
    }
    std::string out;
    // The map sorts by name and each entry ends in a space: Abc 3 and Xyz 1.2 give "[Abc,3]
    // [Xyz,1.2] ".
    for (const auto& [name, version] : infos) out += "[" + name + "," + version + "] ";
    return out;
  } catch (...) {
    return std::string();
  }
}

std::map<std::string, std::string> WFUtility::userKVEntriesFromExceptionExtraInfo(
    const WFValue& extraInfo) {
  std::map<std::string, std::string> out;
  if (!extraInfo.is_object() || extraInfo.empty()) return out;
  try {
    const size_t prefixLength = std::strlen(WFUserKeyValuePrefix);
    for (const auto& [givenKey, value] : extraInfo.items()) {
      std::string key = givenKey;
      // Strips one prefix if present and puts it back when storing, so a key given with or without
      // it ends up under the same name. The length limit applies to the key without the prefix.
      if (key.compare(0, prefixLength, WFUserKeyValuePrefix) == 0) key.erase(0, prefixLength);
      if (key.empty() || utf16Length(key) > kUserKVMaxKeyLength) continue;
      std::string text = descriptionOfValue(value);
      // Null has an empty description and is dropped here, while false becomes "0" and is kept.
      if (text.empty() || utf16Length(text) > kUserKVMaxValueLength) continue;
      out[WFUserKeyValuePrefix + key] = std::move(text);
    }
  } catch (...) {
    // A failure midway returns nothing rather than part of the entries.
    out.clear();
  }
  return out;
}

std::map<std::string, std::string> WFUtility::userMapStringsFromExtraInfo(
    const WFValue& extraInfo) {
  std::map<std::string, std::string> out;
  if (!extraInfo.is_object() || extraInfo.empty()) return out;
  try {
    for (const auto& [key, value] : extraInfo.items()) {
      std::string text = descriptionOfValue(value);
      // Unlike the user key-values above, keys stay as given and no length limit applies; empty
      // keys and empty texts are dropped.
      if (key.empty() || text.empty()) continue;
      out[key] = std::move(text);
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

std::string WFUtility::descriptionOfValue(const WFValue& value) {
  try {
    switch (value.type()) {
      case WFValue::value_t::string:
        return value.get<std::string>();
      case WFValue::value_t::boolean:
        return value.get<bool>() ? "1" : "0";
      case WFValue::value_t::number_integer:
        return std::to_string(value.get<int64_t>());
      case WFValue::value_t::number_unsigned:
        return std::to_string(value.get<uint64_t>());
      case WFValue::value_t::number_float: {
        double d = value.get<double>();
        // Handled before dump, because JSON has no form for NaN or the infinities.
        if (std::isnan(d)) return "nan";
        if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
        // Integral values print without a fraction while every digit is
        // still exact; beyond that the exponent form is the honest one.
        if (std::trunc(d) == d && std::fabs(d) < 1e17) {
          // 3.0 prints as "3", while 1.5 goes on to dump and keeps its fraction.
          return std::to_string(static_cast<int64_t>(d));
        }
        return value.dump();
      }
      case WFValue::value_t::null:
      case WFValue::value_t::discarded:
        return std::string();
      default:
        // Invalid UTF-8 inside must not make the description throw.
        return value.dump(-1, ' ', false, WFValue::error_handler_t::replace);
    }
  } catch (...) {
    return std::string();
  }
}

// Counts from lead bytes alone: a four-byte emoji adds 2 for its first byte and nothing for the
// other three. It expects valid UTF-8 and does not check for it.
size_t WFUtility::utf16Length(const std::string& text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
  }
  return units;
}

void WFUtility::resetCachedValuesForTesting() {
  CachedAnswers& answers = cachedAnswers();
  {
    std::lock_guard<std::mutex> lock(answers.debuggerLock);
    // Clearing the known flag is enough, since the next isDebugger call overwrites the old answer.
    answers.debuggerKnown = false;
  }
  std::lock_guard<std::mutex> lock(answers.companionLock);
  answers.companionKnown = false;
  answers.companionVersion.reset();
}

std::string WFUtility::joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Separators go between lines: "a" and "b" give "a\nb", with no newline at the end, and an
    // empty list gives an empty text.
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}
