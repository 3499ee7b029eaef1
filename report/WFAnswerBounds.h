// WFAnswerBounds: the largest collection-server answer values the SDK keeps.
// Whatever an answer carries may end up in the settings file (read whole at
// every start), in the crash-time records (a fixed area), in the header of
// every later request or in the object-storage requests. A value above its
// bound is refused with one error line and the previous value stays; the
// bounds sit far above anything a real server sends, so a normal answer is
// taken in unchanged.
//
//   if (WFAnswerBounds::textFits("gatewayIp", answer.gatewayip(), WFAnswerBounds::kGatewayIp)) store(...);
//   if (WFAnswerBounds::credentialsFit(answer.valuemap())) config->setZmoConfig(...);
//   if (!WFAnswerBounds::strategyFits(strategy)) return;  // the stored strategy stays
//
// Thread-safe; nothing throws; not async-signal-safe (it logs).
#pragma once

#include <cstddef>
#include <string>

#include <google/protobuf/map.h>

#include "report/schema/WFPBVessaPkg.h"

class WFAnswerBounds {
 public:
  WFAnswerBounds() = delete;

  // A host name or address in text.
  static constexpr size_t kGatewayIp = 256;
  static constexpr size_t kStatus = 4 * 1024;

  // Object-storage credentials: the session token is the long one (a few KiB
  // at most); ids, keys, bucket, region and domain are short.
  static constexpr size_t kCredentialEntries = 64;
  static constexpr size_t kCredentialKey = 256;
  static constexpr size_t kSessionToken = 8 * 1024;
  static constexpr size_t kCredentialValue = 1024;

  // Strategy: each of the four URLs, each security key, each value-map key
  // and value, all value-map text together (sent back with every request)
  // and the whole message as stored (unknown fields included).
  static constexpr size_t kStrategyURL = 2 * 1024;
  static constexpr size_t kStrategySecurityKey = 8 * 1024;
  static constexpr size_t kStrategyMapKey = 256;
  static constexpr size_t kStrategyMapValue = 8 * 1024;
  static constexpr size_t kStrategyMapText = 32 * 1024;
  static constexpr size_t kStrategyMessage = 64 * 1024;

  // True when `text` is at most `bound` bytes; otherwise logs
  // " answer <what> of <n> bytes is over its bound of <bound>, the previous value is kept".
  [[nodiscard]] static bool textFits(const char* what, const std::string& text, size_t bound);

  // A credential map (the answer's value map holding "tmpSecretId") within
  // the bounds above; otherwise one line and false.
  [[nodiscard]] static bool credentialsFit(const google::protobuf::Map<std::string, std::string>& map);

  // A received strategy within the bounds above; otherwise one line naming
  // the first field over its bound, and false.
  [[nodiscard]] static bool strategyFits(const WFPBMvtStrategy& strategy);
};
