/*
 * Hands out pool ids from a LiveIds set and answers the device question from a cached integer
 * worked out from the routing table. Creating a pool refreshes that cache, and a query fills it if
 * nothing has done so yet. The test override is looked at before the cache and leaves it
 * untouched.
 */
#include "platform/ps4/net.h"

#include "platform/ps4/live_ids.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::ps4 {
namespace {

using testing::NetworkDevice;

// -1 none, 0 wired, 1 wireless.
int systemDevice() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the column titles
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    if (!(fields >> iface >> destination)) continue;
    if (destination != "00000000") continue;
    struct stat st {};
    const std::string wireless = "/sys/class/net/" + iface + "/wireless";
    return stat(wireless.c_str(), &st) == 0 ? 1 : 0;
  }
  return -1;
}

// Allocated once and never freed, so the ids stay usable while static destructors run at exit.
LiveIds& pools() {
  static LiveIds* ids = new LiveIds;
  return *ids;
}

// Kept apart from -1, so that "no network" is itself a cached answer and is not worked out again
// on each query.
std::atomic<int> g_cachedDevice{-2};  // -2: not worked out yet
std::atomic<NetworkDevice> g_override{NetworkDevice::kSystem};

void refreshDevice() { g_cachedDevice.store(systemDevice(), std::memory_order_relaxed); }

}  // namespace

int32_t sceNetPoolCreate(const char* name, int size, int flags) {
  if (!name || size <= 0 || flags != 0) return kErrorInvalidValue;
  refreshDevice();
  return pools().add();
}

int32_t sceNetPoolDestroy(int32_t poolId) { return pools().remove(poolId) ? 0 : kErrorInvalidId; }

bool netPoolIsLive(int32_t poolId) { return pools().contains(poolId); }

int32_t sceNetCtlGetInfo(int code, SceNetCtlInfo* info) {
  if (!info || code != SCE_NET_CTL_INFO_DEVICE) return kErrorInvalidValue;
  int device;
  switch (g_override.load(std::memory_order_relaxed)) {
    case NetworkDevice::kWired: device = 0; break;
    case NetworkDevice::kWireless: device = 1; break;
    case NetworkDevice::kNone: device = -1; break;
    case NetworkDevice::kSystem:
    default:
      device = g_cachedDevice.load(std::memory_order_relaxed);
      // Several threads may get here together; each stores a complete answer, so no lock is
      // needed.
      if (device == -2) {
        refreshDevice();
        device = g_cachedDevice.load(std::memory_order_relaxed);
      }
  }
  if (device < 0) return kErrorUnavailable;
  info->device = device == 1 ? SCE_NET_CTL_DEVICE_WIRELESS : SCE_NET_CTL_DEVICE_WIRED;
  return 0;
}

namespace testing {
void setNetworkDevice(NetworkDevice device) { g_override.store(device, std::memory_order_relaxed); }
size_t livePoolCount() { return pools().size(); }
}  // namespace testing

}  // namespace platform::ps4
