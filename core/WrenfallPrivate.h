// What the public interface keeps beside its class functions: the
// process-wide start flag, and the entries of monitors that live beside the
// core (the stuck report and the memory near-limit callback), which the
// monitors install once they offer them.
//
//   if (g_SdkManagerInitilized.load() == 0) return;      // before the start
//   WFSetPublicMonitorHooks(hooks);                       // by the monitors' wiring
//
// Thread-safe; not for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/value.h"

// 0 until the first public start call returns (whether the manager accepted
// the start or not), then 1 for the life of the process.
extern std::atomic<int> g_SdkManagerInitilized;

struct WFPublicMonitorHooks {
  // The stuck monitor's report of a thread (-1: the engine's main thread).
  std::function<void(int32_t threadId, int32_t maxChecks, double checkInterval,
                     const std::optional<std::string>& name, const std::optional<std::string>& message,
                     const WFValue& extraInfo, int32_t dumpNativeType, const std::optional<std::string>& attachPath)>
      reportStuck;
  // The memory monitor's near-limit callback.
  std::function<void(std::function<void(uint64_t, uint64_t)> callback, uint64_t thresholdBytes, int64_t limitBytes,
                     double intervalSeconds)>
      setMemoryNearLimitCallback;
};
void WFSetPublicMonitorHooks(WFPublicMonitorHooks hooks);

// Back to a process that never started the SDK (tests).
void WFResetPublicInterfaceForTesting();
