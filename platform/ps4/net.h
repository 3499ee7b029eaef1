// Stand-ins for the console's network memory pool and network information
// calls. A pool is only an id with its name and size here (libcurl manages
// its own memory); the network information answers from a cached value, since
// the game's threads ask for it on every report: the device of the default
// route (wireless when /sys/class/net/<if>/wireless exists), worked out at the
// first question and again at every pool creation.
//
//   int pool = sceNetPoolCreate("upload", 16384, 0);   // negative: failed
//   SceNetCtlInfo info;
//   if (sceNetCtlGetInfo(SCE_NET_CTL_INFO_DEVICE, &info) >= 0 && info.device == SCE_NET_CTL_DEVICE_WIRELESS) ...
//
// Thread-safe; not async-signal-safe. Tests steer the answer through
// platform::ps4::testing::setNetworkDevice().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ps4/ps4_types.h"

namespace platform::ps4 {

inline constexpr int SCE_NET_CTL_INFO_DEVICE = 1;
inline constexpr uint32_t SCE_NET_CTL_DEVICE_WIRED = 0;
inline constexpr uint32_t SCE_NET_CTL_DEVICE_WIRELESS = 1;

struct SceNetCtlInfo {
  uint32_t device;
};

int32_t sceNetPoolCreate(const char* name, int size, int flags);
int32_t sceNetPoolDestroy(int32_t poolId);
// True while `poolId` names a pool that was created and not destroyed.
bool netPoolIsLive(int32_t poolId);

// Only SCE_NET_CTL_INFO_DEVICE is answered; negative when there is no network
// (no default route) or the code is unknown.
int32_t sceNetCtlGetInfo(int code, SceNetCtlInfo* info);

namespace testing {
enum class NetworkDevice { kSystem, kWired, kWireless, kNone };
// kSystem returns to the machine's own answer.
void setNetworkDevice(NetworkDevice device);
// Pools created and not yet destroyed.
size_t livePoolCount();
}  // namespace testing

}  // namespace platform::ps4
