// WFStrategyHandler: what a strategy does to the SDK. The collection server
// switches features remotely with a strategy, a `MvtStrategy` message whose
// `enable` flag and text value map decide which features run and with which
// limits. Applying one rewrites fields of the configuration, the process-wide
// switches (WFGlobalVar, the crash-time switches, the user-error settings,
// the allocation logger's values), the "avoidUseTcp" user default and the
// state of the run-time monitors; a few steps run once per process only.
//
//   WFPBMvtStrategy s = WFStrategyHandler::defaultStrategy();
//   WFStrategyHandler::applyStrategy(s, /*local=*/true, config);   // config may be null
//   platform::NSLog(WFStrategyHandler::redactedDescription(s));
//
// The manager applies the stored (or built-in) strategy inside its start and
// each server strategy on the thread that received it, without a lock: a
// reader may see a mix of an older and a newer strategy's values while one
// is applied. Every value is parsed tolerantly; nothing is rejected and
// nothing throws. Not for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/WFSDKConfig.h"
#include "foundation/WFServices.h"
#include "report/schema/WFPBVessaPkg.h"

class WFStrategyValues;

// Read by the allocation logger: the smallest allocation it records (bytes)
// and the number of slots of its ring file.
extern std::atomic<uint64_t> wf_allocLoggerSizeThresholdValue;
extern std::atomic<int64_t> wf_allocLoggerElementCount;

class WFStrategyHandler {
 public:
  WFStrategyHandler() = delete;

  // The built-in strategy (a new message each call): everything on, the
  // default report address in all four address fields, an empty value map,
  // event interval 60 s, and the security keys of this build.
  static WFPBMvtStrategy defaultStrategy();

  // Applies the strategy: the value-map table, the once-per-process steps and
  // the monitor switches. `local` marks a strategy loaded at start (the
  // stored or built-in one) rather than received from the server.
  static void applyStrategy(const WFPBMvtStrategy& strategy, bool local, const std::shared_ptr<WFSDKConfig>& config);

  // The memory monitor's settings from a strategy: the sampling interval in
  // ms ("IOS_KEY_DUMP_MEMPORY_INTERVAL_MS", values below 401 give 1000) and
  // the number of samples kept ("IOS_KEY_DUMP_MEMORY_INFO_MAX_COUNT", 0 gives
  // 30).
  static int64_t memoryDumpInterval(const WFStrategyValues& values);
  static int64_t memoryDumpMaxCount(const WFStrategyValues& values);
  // Hands the memory monitor those settings and enables it, or disables it
  // (settings untouched).
  static void switchMemoryMonitor(const WFPBMvtStrategy& strategy, bool enable);

  // The header values of this run's plain-text backtrace file, with a new
  // exception id.
  static WFMallocBlockBaseInfo textBacktraceBaseInfo();

  // The strategy as one line for logs, with the security keys masked.
  static std::string redactedDescription(const WFPBMvtStrategy& strategy);

  // A server strategy with its addresses checked: an `url` or `expUrl` that
  // does not begin with "http", or an `httpsUrl` or `httpsExpUrl` that does
  // not begin with "https", is replaced by the current strategy's value of
  // that field ("" without a current strategy).
  static WFPBMvtStrategy strategyKeepingValidURLs(const WFPBMvtStrategy& incoming, const WFPBMvtStrategy* current);

  // Forgets the once-per-process steps (tests, benchmarks).
  static void resetForTesting();
};
