#include "report/VessaEnvelopeSources.h"

#include <exception>
#include <memory>
#include <mutex>

#include "foundation/WFConstants.h"
#include "platform/console.h"
#include "platform/system_info.h"

namespace {

struct ProviderSlot {
  std::mutex mutex;
  std::shared_ptr<const VessaEnvelopeSourcesProvider> provider;
};

ProviderSlot& slot() {
  static ProviderSlot* s = new ProviderSlot;
  return *s;
}

VessaEnvelopeSources builtInSources() {
  VessaEnvelopeSources s;
  s.bundleIdentifier = platform::processName();
  s.customdChannel = "Unknown";
  s.model = platform::sysctlString("hw.machine").value_or("");
  s.fullSysVer = platform::operatingSystemName() + " (" + platform::sysctlString("kern.osversion").value_or("") + ")";
  s.cpuBrand = platform::sysctlString("machdep.cpu.brand_string");
  return s;
}

}  // namespace

VessaEnvelopeSources VessaCurrentEnvelopeSources() {
  std::shared_ptr<const VessaEnvelopeSourcesProvider> provider;
  {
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
  auto p = provider ? std::make_shared<const VessaEnvelopeSourcesProvider>(std::move(provider)) : nullptr;
  std::lock_guard<std::mutex> lock(slot().mutex);
  slot().provider = std::move(p);
}
