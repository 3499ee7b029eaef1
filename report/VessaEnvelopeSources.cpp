/*
 * Hands out the envelope values through a replaceable provider held in one mutex-guarded slot. A
 * read copies the shared pointer under the lock and then runs the provider, or the built-in
 * reading of the process records, with the lock released. Installing a provider swaps the pointer,
 * so a call already under way finishes with the one it copied. A std::exception from either source
 * is logged and answered with a default-filled record.
 */
#include "report/VessaEnvelopeSources.h"

#include <exception>
#include <memory>
#include <mutex>

#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"

namespace {

struct ProviderSlot {
  std::mutex mutex;
  // Null stands for the built-in provider.
  std::shared_ptr<const VessaEnvelopeSourcesProvider> provider;
};

// Created on first use and not deleted, so a request made during static destruction at exit still
// finds a live mutex.
ProviderSlot& slot() {
  static ProviderSlot* s = new ProviderSlot;
  return *s;
}

// The bundle, device and run-time environment records of this process.
VessaEnvelopeSources builtInSources() {
  WFBundle& bundle = WFBundle::sharedInstance();
  WFDevice& device = WFDevice::sharedInstance();
  const WFRuntimeEnvironmentInfo& environment = WFRuntimeEnvironmentInfo::sharedInfo();
  VessaEnvelopeSources s;
  s.bundleIdentifier = bundle.identifier();
  s.fullVersion = bundle.fullVersion();
  s.customdChannel = bundle.customdChannel();
  s.build = bundle.build();
  s.appName = bundle.appName();
  s.checkedChannel = bundle.checkedChannel();
  s.model = device.model();
  s.fullSysVer = device.fullSysVer();
  s.cpuBrand = device.cpuBrand();
  s.deviceIdentifier = device.identifier();
  if (std::string vfdi = WFDevice::vfdi(); !vfdi.empty()) s.vfdi = std::move(vfdi);
  s.fingerPrint = WFDevice::fingerPrint();
  s.isDevDevice = device.isDevDevice();
  s.networkAPN = environment.networkAPN();
  s.networkTypeName = environment.networkTypeName();
  return s;
}

}  // namespace

VessaEnvelopeSources VessaCurrentEnvelopeSources() {
  std::shared_ptr<const VessaEnvelopeSourcesProvider> provider;
  {
    // The lock covers just the pointer copy: a provider that itself installs another one would
    // deadlock if it ran under this mutex.
    std::lock_guard<std::mutex> lock(slot().mutex);
    provider = slot().provider;
  }
  try {
    if (provider && *provider) return (*provider)();
    return builtInSources();
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" envelope values unavailable: ") + e.what());
    return VessaEnvelopeSources{};
  }
}

void VessaSetEnvelopeSourcesProvider(VessaEnvelopeSourcesProvider provider) {
  // An empty function becomes a null pointer here, which the reader takes as the built-in
  // provider.
  auto p = provider ? std::make_shared<const VessaEnvelopeSourcesProvider>(std::move(provider)) : nullptr;
  std::lock_guard<std::mutex> lock(slot().mutex);
  slot().provider = std::move(p);
}
