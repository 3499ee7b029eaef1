// Stand-in for the console's system-service status: whether the game runs in
// the background. Answers a cached flag that the host (or a test) sets when
// the game leaves or returns to the foreground; nothing on Linux sets it.
//
//   SceSystemServiceStatus status;
//   if (sceSystemServiceGetStatus(&status) >= 0 && status.isInBackgroundExecution) ...
//
// Thread-safe and lock-free; not async-signal-safe.
#pragma once

#include <cstdint>

#include "platform/ps4/ps4_types.h"

namespace platform::ps4 {

struct SceSystemServiceStatus {
  int32_t eventNum;
  bool isSystemUiOverlaid;
  bool isInBackgroundExecution;
  bool isCpuMode7CpuNormal;
  bool isGameLiveStreamingOnAir;
  bool isOutOfVrPlayArea;
};

int32_t sceSystemServiceGetStatus(SceSystemServiceStatus* status);

// The host's word on where the game runs.
void setInBackgroundExecution(bool inBackground);

namespace testing {
// Makes sceSystemServiceGetStatus() fail while set.
void setStatusFailure(bool fail);
}  // namespace testing

}  // namespace platform::ps4
