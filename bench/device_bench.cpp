// Cost of describing the device and the application, on the calling thread.
//
// Cached after the first read (a lock and a copy):
//   BM_Cached_*            WFDevice identifier/model/sysVerCode/arch/fullSysVer,
//                          WFBundle fullVersion/identifier/UUID.
// Read afresh on every call (kernel files, syscalls):
//   BM_Fresh_*             cpuBrand, memory and disk figures, footprint,
//                          process memory text, largest free gap, fingerprint,
//                          boot time, VPN test, signing channel, the
//                          out-of-memory sample record, reachability state.
// One-time:
//   BM_DeviceCreate        a new WFDevice (runs the hardware profiler).
#include <benchmark/benchmark.h>

#include <memory>

#include "foundation/WFBundle.h"
#include "foundation/WFDevice.h"
#include "foundation/WFReachability.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "platform/console.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// The identifier chain writes to the data folder and the keychain: keep both
// in a folder of the benchmark's own.
platform::testing::TempDataDir& dataDir() {
  static auto* dir = new platform::testing::TempDataDir;
  return *dir;
}

WFDevice& device() {
  dataDir();
  platform::setConsoleEchoEnabled(false);
  WFDevice& d = WFDevice::sharedInstance();
  d.identifier();
  return d;
}

#define WF_BENCH_VALUE(NAME, EXPR)            \
  void NAME(benchmark::State& state) {        \
    WFDevice& d = device();                   \
    (void)d;                                  \
    for (auto _ : state) {                    \
      auto v = (EXPR);                        \
      benchmark::DoNotOptimize(v);            \
    }                                         \
  }                                           \
  BENCHMARK(NAME)

WF_BENCH_VALUE(BM_Cached_Identifier, d.identifier());
WF_BENCH_VALUE(BM_Cached_Model, d.model());
WF_BENCH_VALUE(BM_Cached_SysVerCode, d.sysVerCode());
WF_BENCH_VALUE(BM_Cached_Arch, d.arch());
WF_BENCH_VALUE(BM_Cached_FullSysVer, d.fullSysVer());
WF_BENCH_VALUE(BM_Cached_BundleFullVersion, WFBundle::sharedInstance().fullVersion());
WF_BENCH_VALUE(BM_Cached_BundleIdentifier, WFBundle::sharedInstance().identifier());
WF_BENCH_VALUE(BM_Cached_BundleUUID, WFBundle::sharedInstance().UUID());

WF_BENCH_VALUE(BM_Fresh_CpuBrand, d.cpuBrand());
WF_BENCH_VALUE(BM_Fresh_FreeMemory, WFDevice::freeMemeory());
WF_BENCH_VALUE(BM_Fresh_TotalMemory, WFDevice::totalMemeory());
WF_BENCH_VALUE(BM_Fresh_FreeDiskSpace, WFDevice::freeDiskSpace());
WF_BENCH_VALUE(BM_Fresh_Footprint, WFDevice::footprintMemory());
WF_BENCH_VALUE(BM_Fresh_ProcessMemoryInfo, d.processMemoryInfo());
WF_BENCH_VALUE(BM_Fresh_MaxVMInterspace, d.maxVMInterspace());
WF_BENCH_VALUE(BM_Fresh_FingerPrint, WFDevice::fingerPrint());
WF_BENCH_VALUE(BM_Fresh_SysBootTime, WFDevice::sysBootTime());
WF_BENCH_VALUE(BM_Fresh_IsVPNConnected, WFRuntimeEnvironmentInfo::isVPNConnected());
WF_BENCH_VALUE(BM_Fresh_CheckedChannel, WFBundle::sharedInstance().checkedChannel());
WF_BENCH_VALUE(BM_Fresh_OOMRecord, d.getProcessMemoryInfoForOOMTimer(1, 2));

void BM_Fresh_GetMemory(benchmark::State& state) {
  WFDevice& d = device();
  uint64_t footprint = 0, resident = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.getMemory(&footprint, &resident));
  }
}
BENCHMARK(BM_Fresh_GetMemory);

void BM_Fresh_ReachabilityState(benchmark::State& state) {
  auto r = WFReachability::initWithURL("https://collector.example");
  for (auto _ : state) {
    benchmark::DoNotOptimize(r->currentState());
  }
}
BENCHMARK(BM_Fresh_ReachabilityState);

void BM_DeviceCreate(benchmark::State& state) {
  dataDir();
  for (auto _ : state) {
    auto d = std::make_unique<WFDevice>();
    benchmark::DoNotOptimize(d.get());
  }
}
BENCHMARK(BM_DeviceCreate);

}  // namespace
