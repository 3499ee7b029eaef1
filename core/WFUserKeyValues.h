// WFUserKeyValues: the game's own key-values that every report carries. They
// live in WFGlobalVar's cache under "C03_" + the game's key, within limits
// (key 100, value 1000 UTF-16 units; at most 10000 entries; keys and values
// together at most 131072 units), and, while the unexpected-exit detector
// allows it, are mirrored into the mapped user key-value store so that the
// next launch still finds them after an abrupt end.
//
//   std::lock_guard<std::recursive_mutex> lock(manager.monitor());
//   WFUserKeyValueResult r = WFUserKeyValues::setUserValue(std::string("3"), std::string("level"));
//   // cache now holds "C03_level" = "3"
//
// The size total and the cache change together only when callers serialise
// (the manager holds its monitor). Rejections leave both unchanged and are
// reported in debug lines. Never throws; not for signal handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class WFUserKeyValueResult {
  Stored,
  // A missing or empty key or value.
  Ignored,
  // Key longer than 100 or value longer than 1000 UTF-16 units.
  TooLong,
  // The cache already held more than 10000 entries.
  CountLimit,
  // The total would pass 131072 units.
  SizeLimit,
};

class WFUserKeyValues {
 public:
  WFUserKeyValues() = delete;

  static constexpr size_t kMaxKeyLength = 100;
  static constexpr size_t kMaxValueLength = 1000;
  static constexpr uint64_t kMaxCount = 10000;
  static constexpr int64_t kMaxTotalSize = 128 * 1024;
  static constexpr const char kMatchIdKey[] = "K#AppMatchId";

  // Stores the pair (see above). The key "K#AppMatchId" also sets the match
  // id, even when the limits then refuse the pair.
  static WFUserKeyValueResult setUserValue(const std::optional<std::string>& value,
                                           const std::optional<std::string>& key);

  // UTF-16 units of accepted keys (without prefix) and values. It only grows,
  // except by a shorter replacement value.
  static int64_t sizeTotal();

  // Sets the total back to 0 (tests, benchmarks; the cache is WFGlobalVar's).
  static void resetForTesting();
};
