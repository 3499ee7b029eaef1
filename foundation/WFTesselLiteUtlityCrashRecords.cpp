// The crash-time records of the crash-record file: the base information, the
// crashed thread, every captured thread, every image of the report and the
// register dump. They run on the crashing thread inside the crash-time
// routine, after the allocation-free records of the handlers, and read the
// store, the device and the bundle, so they are not signal-safe.
#include <cinttypes>
#include <cstdio>

#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFLogger.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFStorager.h"
#include "foundation/WFTerminalLog.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"

namespace {

using tessellite::TesselLiteWriter;

// The system's Foundation versions up to this one kept the system log in a
// store the SDK had to copy itself.
constexpr double kLastFoundationVersionWithOwnSystemLog = 1299;

TesselLiteWriter* crashRecordWriter() {
  TesselLiteWriter* w = WFTesselLiteUtlity::shareTesselLiteWriter();
  return w != nullptr && *w ? w : nullptr;
}

void writeText(TesselLiteWriter& w, int32_t key, const std::optional<std::string>& text) {
  if (text) {
    w.write(key, *text);
  } else {
    w.write(key, static_cast<const char*>(nullptr));
  }
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string formatAddress(uint64_t address) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%#018" PRIx64, address);
  return buffer;
}

// A settings value that must be a text: anything else reads as absent.
std::optional<std::string> storedText(WFStorager& store, const char* key) {
  WFStoreObject value = store.fetchValueForKey(key);
  if (!value.isString()) return std::nullopt;
  return value.stringValue();
}

// A settings value of any kind as its description; nullopt when absent.
std::optional<std::string> storedDescription(WFStorager& store, const char* key) {
  WFStoreObject value = store.fetchValueForKey(key);
  if (value.isNil()) return std::nullopt;
  if (value.isString()) return value.stringValue();
  if (value.kind() == WFStoreObject::Kind::Value) return WFUtility::descriptionOfValue(value.value());
  return value.description();
}

int8_t flag(bool on) { return on ? int8_t{1} : int8_t{0}; }

}  // namespace

void WFTesselLiteUtlity::writeCrashBaseInfo(const std::optional<std::string>& crashUuid) {
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  TesselLiteWriter& w = *writer;
  // Every source below is a library of its own; one that throws must not
  // cost the records already written or the ones still to come.
  auto record = [](auto&& body) {
    try {
      body();
    } catch (...) {
    }
  };
  WFStorager& store = WFStorager::sharedInstance();
  WFDevice& device = WFDevice::sharedInstance();
  WFBundle& bundle = WFBundle::sharedInstance();
  WFRuntimeEnvironmentInfo& environment = WFRuntimeEnvironmentInfo::sharedInfo();
  const WFDeviceReportSources sources = WFDevice::reportSources();

  record([&] {
    std::optional<std::string> userId = storedText(store, WFTemporaryValueUserId);
    w.write(WFTesselLiteKeyUserId, userId && !userId->empty() ? *userId : std::string("Unknown"));
  });
  record([&] { w.write(WFTesselLiteKeyDeviceId, device.identifier()); });
  record([&] { w.write(WFTesselLiteKeyGatewayIP, storedText(store, WFPersistentGatewayIP).value_or("")); });
  record([&] { w.write(WFTesselLiteKeySystemArch, device.arch()); });
  record([&] { w.write(WFTesselLiteKeyFreeMemory, WFDevice::freeMemeory()); });
  record([&] { w.write(WFTesselLiteKeyTotalMemory, WFDevice::totalMemeory()); });
  record([&] { w.write(WFTesselLiteKeyFreeDisk, WFDevice::freeDiskSpace()); });
  record([&] { w.write(WFTesselLiteKeyTotalDisk, WFDevice::totalDiskSpace()); });
  record([&] { w.write(WFTesselLiteKeyAvailableDisk, WFDevice::availableDiskSpace()); });
  record([&] { w.write(WFTesselLiteKeyModifiedSystem, flag(WFDevice::isJailBreak())); });
  record([&] { w.write(WFTesselLiteKeyStoreBuild, flag(WFUtility::isAppStore())); });
  record([&] { w.write(WFTesselLiteKeyAppFullVersion, bundle.fullVersion()); });
  record([&] {
    int64_t last = environment.lastEvent();
    bool resigned = last == WFRuntimeEnvironmentInfo::kEventWindowDidResignKey ||
                    last == WFRuntimeEnvironmentInfo::kEventWillResignActive;
    w.write(WFTesselLiteKeyResignedActive, flag(resigned));
  });
  record([&] {
    if (auto start = storedDescription(store, WFTemporaryValueSDKStartTime)) w.write(WFTesselLiteKeySDKStartTime, *start);
  });
  record([&] { w.write(WFTesselLiteKeyCountryCode, WFDevice::countryCode()); });
  record([&] { w.write(WFTesselLiteKeyNetworkLabel, environment.networkAPN()); });
  record([&] { w.write(WFTesselLiteKeyOtherSDKs, WFUtility::otherSDKInfos()); });
  record([&] { w.write(WFTesselLiteKeyBuildId, bundle.ciUUID()); });
  record([&] {
    if (auto tag = storedDescription(store, WFTemporaryValueUserSceneTag)) w.write(WFTesselLiteKeyUserSceneTag, *tag);
  });
  record([&] { w.write(WFTesselLiteKeySessionId, storedText(store, WFTemporaryValueSessionID).value_or("")); });
  record([&] { w.write(WFTesselLiteKeyExecutableArch, bundle.arch()); });
  record([&] { w.write(WFTesselLiteKeyExecutableBase, bundle.baseAddress()); });
  record([&] { w.write(WFTesselLiteKeyProcessName, bundle.name()); });
  record([&] { w.write(WFTesselLiteKeyExecutableUUID, bundle.UUID()); });
  record([&] {
    if (!sources.appStateLog) return;
    std::string trail = sources.appStateLog();
    if (!trail.empty()) w.write(WFTesselLiteKeyAppStateTrail, trail);
  });
  record([&] {
    if (auto logs = WFLogger::logs(); logs && !logs->empty()) w.write(WFTesselLiteKeySDKLog, *logs);
  });
  record([&] {
    if (platform::foundationVersionNumber() > kLastFoundationVersionWithOwnSystemLog || !consoleLogEnabled()) return;
    std::string logs = WFTerminalLog::logs();
    if (!logs.empty()) w.write(WFTesselLiteKeySystemLog, logs);
  });
  record([&] {
    if (auto memory = device.processMemoryInfo(); memory && !memory->empty()) {
      w.write(WFTesselLiteKeyProcessMemory, *memory);
    }
  });
  record([&] { writeText(w, WFTesselLiteKeyCrashUuid, crashUuid); });
  record([&] { w.write(WFTesselLiteKeyFormatVersion, int32_t{2}); });
  record([&] { w.write(WFTesselLiteKeyAppId, storedText(store, WFTemporaryValueAppId).value_or("")); });
  record([&] { w.write(WFTesselLiteKeyBundleId, bundle.identifier()); });
  record([&] { w.write(WFTesselLiteKeyBundleFullVersion, bundle.fullVersion()); });
  record([&] { w.write(WFTesselLiteKeyChannel, bundle.customdChannel()); });
  record([&] {
    w.write(WFTesselLiteKeySDKVersion, sources.sdkVersion ? sources.sdkVersion()
                                                       : std::string(reinterpret_cast<const char*>(WrenfallVersionString)));
  });
  record([&] { w.write(WFTesselLiteKeyModel, device.model()); });
  record([&] { w.write(WFTesselLiteKeySystemVersion, device.fullSysVer()); });
  record([&] { w.write(WFTesselLiteKeyVendorId, WFDevice::vfdi()); });
  w.sync();
}

void WFTesselLiteUtlity::writeCrashThread(const std::optional<WFCrashRecordThread>& crashedThread, int64_t crashType) {
  if (!crashedThread) return;
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  try {
    TesselLiteWriter& w = *writer;
    const WFCrashRecordThread& t = *crashedThread;
    w.write(WFTesselLiteKeyCrashedThread, std::to_string(t.index) + " " + t.name);
    if (crashType == 1) {
      std::string text = join(t.exceptionCallStackSymbols);
      w.write(WFTesselLiteKeyCrashedStack, text);
      if (!text.empty()) {
        w.sync();
        return;
      }
    }
    // After an empty exception text the file holds two records 109, the
    // empty one first: the reader takes the last.
    w.write(WFTesselLiteKeyCrashedStack, join(symbolicateInProcessEnabled() ? t.callStackSymbols : t.callStack));
    w.sync();
  } catch (...) {
  }
}

void WFTesselLiteUtlity::writeStack(const WFCrashRecordThread& thread) {
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  try {
    TesselLiteWriter& w = *writer;
    w.write(WFTesselLiteKeyThreadName, thread.name);
    w.write(WFTesselLiteKeyThreadIndex, static_cast<uint8_t>(thread.index));
    w.write(WFTesselLiteKeyThreadStack,
            join(symbolicateInProcessEnabled() ? thread.callStackSymbols : thread.callStack));
    w.sync();
  } catch (...) {
  }
}

void WFTesselLiteUtlity::writeLibInfo(const WFCrashRecordImage& image) {
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  try {
    TesselLiteWriter& w = *writer;
    w.write(WFTesselLiteKeyImageStart, formatAddress(image.baseAddress));
    w.write(WFTesselLiteKeyImageEnd, formatAddress(image.endAddress));
    w.write(WFTesselLiteKeyImageName, image.name);
    w.write(WFTesselLiteKeyImageArch, image.arch);
    w.write(WFTesselLiteKeyImageUUID, image.uuid);
    w.write(WFTesselLiteKeyImagePath, image.path);
  } catch (...) {
  }
}

void WFTesselLiteUtlity::writeComponentThreadState(const std::optional<std::string>& threadState) {
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  writeText(*writer, WFTesselLiteKeyThreadState, threadState);
  writer->sync();
}
