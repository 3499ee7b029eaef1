/*
 * Decides whether texts, credentials and strategies from an answer are small enough to be taken
 * over. The checks go through withinBound(), which logs an oversized item, and they stop at the
 * first failure, so a refused answer logs one line.
 */
#include "report/WFAnswerBounds.h"

#include "foundation/WFConstants.h"

namespace {

// The bound itself is still allowed. The log line gives the name and the size, not the value.
bool withinBound(const std::string& what, size_t size, size_t bound, const char* unit = "bytes") {
  if (size <= bound) return true;
  WFConstants::logError(" answer " + what + " of " + std::to_string(size) + " " + unit + " is over its bound of " +
                        std::to_string(bound) + ", the previous value is kept");
  return false;
}

}  // namespace

bool WFAnswerBounds::textFits(const char* what, const std::string& text, size_t bound) {
  return withinBound(what, text.size(), bound);
}

bool WFAnswerBounds::credentialsFit(const google::protobuf::Map<std::string, std::string>& map) {
  if (!withinBound("credential map", map.size(), kCredentialEntries, "entries")) return false;
  for (const auto& [key, value] : map) {
    // Checked before the value, whose log line quotes the key: an overlong key is thus refused
    // before it could be logged.
    if (!withinBound("credential key", key.size(), kCredentialKey)) return false;
    const size_t bound = key == "sessionToken" ? kSessionToken : kCredentialValue;
    if (!withinBound("credential \"" + key + "\"", value.size(), bound)) return false;
  }
  return true;
}

bool WFAnswerBounds::strategyFits(const WFPBMvtStrategy& strategy) {
  if (!withinBound("strategy", strategy.ByteSizeLong(), kStrategyMessage)) return false;
  const std::pair<const char*, const std::string*> urls[] = {
      {"strategy URL", &strategy.url()},
      {"strategy HTTPSURL", &strategy.httpsurl()},
      {"strategy expURL", &strategy.expurl()},
      {"strategy HTTPSExpURL", &strategy.httpsexpurl()},
  };
  for (const auto& [what, url] : urls) {
    if (!withinBound(what, url->size(), kStrategyURL)) return false;
  }
  if (!withinBound("strategy encKey", strategy.security().enckey().size(), kStrategySecurityKey) ||
      !withinBound("strategy encPubKey", strategy.security().encpubkey().size(), kStrategySecurityKey)) {
    return false;
  }
  // Entries that each fit can still add up to too much, so key and value lengths are summed: a
  // 10-byte key with a 20-byte value adds 30. An empty map totals 0 and passes.
  size_t mapText = 0;
  for (const auto& [key, value] : strategy.valuemap()) {
    if (!withinBound("strategy value-map key", key.size(), kStrategyMapKey)) return false;
    if (!withinBound("strategy \"" + key + "\"", value.size(), kStrategyMapValue)) return false;
    mapText += key.size() + value.size();
  }
  return withinBound("strategy value map", mapText, kStrategyMapText);
}
