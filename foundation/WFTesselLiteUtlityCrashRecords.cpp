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

// Turns every unusable state into one null: the shared writer may be missing, or present but false
// when tested as a bool. Callers test only for null and then return, which is how the record
// methods below do nothing while the file is switched off.
TesselLiteWriter* crashRecordWriter() {
  TesselLiteWriter* w = WFTesselLiteUtlity::shareTesselLiteWriter();
  return w != nullptr && *w ? w : nullptr;
}

// An absent text still produces a record under its key, as the null pointer is written as a text
// of length 0. The cast gives the null a character-pointer type, so that the text form of write is
// chosen.
void writeText(TesselLiteWriter& w, int32_t key, const std::optional<std::string>& text) {
  if (text) {
    w.write(key, *text);
  } else {
    w.write(key, static_cast<const char*>(nullptr));
  }
}

// Puts the line break between lines and none after the last, so {"a", "b"} gives "a\nb". An empty
// list gives an empty text, which writeCrashThread relies on to detect an exception without a
// stack.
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
  // The width 18 includes the "0x" prefix, leaving 16 zero-padded digits: 0x7f0000400000 prints as
  // 0x00007f0000400000. Zero gets no prefix and prints as 18 zeros. The longest result with its
  // terminator takes 19 of the 32 bytes.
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
  // A text is returned as it is; a plain value goes through the utility's formatting, so a stored
  // integer 1714568875042 becomes those same digits; other kinds use their own description.
  if (value.isString()) return value.stringValue();
  if (value.kind() == WFStoreObject::Kind::Value) return WFUtility::descriptionOfValue(value.value());
  return value.description();
}

int8_t flag(bool on) { return on ? int8_t{1} : int8_t{0}; }

}  // namespace

// Collects the first part of the base information in memory without touching the writer. The order
// of the steps is the order of the records in the file, so moving a step changes the file. A step
// that throws before adding its field leaves only that field out.
std::vector<WFCrashRecordField> WFTesselLiteUtlity::crashBaseInfoHead() {
  std::vector<WFCrashRecordField> fields;
  auto text = [&fields](int32_t key, const std::string& value) {
    fields.push_back({key, tessellite::TesselLiteTypeString, value});
  };
  auto flagField = [&fields](int32_t key, bool on) {
    // The count-and-character constructor makes a text of exactly one byte, so an off flag is a
    // single zero byte and not an empty text.
    fields.push_back({key, tessellite::TesselLiteTypeInt8, std::string(1, static_cast<char>(flag(on)))});
  };
  // Every source below is a library of its own; one that throws must not
  // cost the records before or after it.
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

  record([&] {
    // An absent, non-text or empty user ID all become "Unknown", so a reader does not find an
    // empty text under this key.
    std::optional<std::string> userId = storedText(store, WFTemporaryValueUserId);
    text(WFTesselLiteKeyUserId, userId && !userId->empty() ? *userId : std::string("Unknown"));
  });
  record([&] { text(WFTesselLiteKeyDeviceId, device.identifier()); });
  // A missing gateway address still gives a record, with an empty text, unlike the start time and
  // scene tag below, which are left out when absent.
  record([&] { text(WFTesselLiteKeyGatewayIP, storedText(store, WFPersistentGatewayIP).value_or("")); });
  record([&] { text(WFTesselLiteKeySystemArch, device.arch()); });
  record([&] { text(WFTesselLiteKeyFreeMemory, WFDevice::freeMemeory()); });
  record([&] { text(WFTesselLiteKeyTotalMemory, WFDevice::totalMemeory()); });
  record([&] { text(WFTesselLiteKeyFreeDisk, WFDevice::freeDiskSpace()); });
  record([&] { text(WFTesselLiteKeyTotalDisk, WFDevice::totalDiskSpace()); });
  record([&] { text(WFTesselLiteKeyAvailableDisk, WFDevice::availableDiskSpace()); });
  record([&] { flagField(WFTesselLiteKeyModifiedSystem, WFDevice::isJailBreak()); });
  record([&] { flagField(WFTesselLiteKeyStoreBuild, WFUtility::isAppStore()); });
  record([&] { text(WFTesselLiteKeyAppFullVersion, bundle.fullVersion()); });
  record([&] {
    // The event is read once so that both comparisons judge the same value. The flag is 1 if the
    // last event was the window losing key status or the app about to resign active, and 0 after
    // other events.
    int64_t last = environment.lastEvent();
    flagField(WFTesselLiteKeyResignedActive, last == WFRuntimeEnvironmentInfo::kEventWindowDidResignKey ||
                                                 last == WFRuntimeEnvironmentInfo::kEventWillResignActive);
  });
  record([&] {
    if (auto start = storedDescription(store, WFTemporaryValueSDKStartTime)) text(WFTesselLiteKeySDKStartTime, *start);
  });
  record([&] { text(WFTesselLiteKeyCountryCode, WFDevice::countryCode()); });
  record([&] { text(WFTesselLiteKeyNetworkLabel, environment.networkAPN()); });
  record([&] { text(WFTesselLiteKeyOtherSDKs, WFUtility::otherSDKInfos()); });
  record([&] { text(WFTesselLiteKeyBuildId, bundle.ciUUID()); });
  record([&] {
    if (auto tag = storedDescription(store, WFTemporaryValueUserSceneTag)) text(WFTesselLiteKeyUserSceneTag, *tag);
  });
  record([&] { text(WFTesselLiteKeySessionId, storedText(store, WFTemporaryValueSessionID).value_or("")); });
  record([&] { text(WFTesselLiteKeyExecutableArch, bundle.arch()); });
  record([&] { text(WFTesselLiteKeyExecutableBase, bundle.baseAddress()); });
  record([&] { text(WFTesselLiteKeyProcessName, bundle.name()); });
  record([&] { text(WFTesselLiteKeyExecutableUUID, bundle.UUID()); });
  return fields;
}

// The writer is checked before the head is collected, so nothing is queried from the store, device
// or bundle when there is nowhere to write.
void WFTesselLiteUtlity::writeCrashBaseInfo(const std::optional<std::string>& crashUuid) {
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  try {
    for (const WFCrashRecordField& f : crashBaseInfoHead()) {
      // The size is passed explicitly because the data may be a flag's zero byte, which a
      // terminated string would lose.
      writer->write(f.key, f.type, static_cast<uint32_t>(f.data.size()), f.data.data());
    }
  } catch (...) {
  }
  // Stands outside the try block so that the tail is still written after the head was cut short by
  // an exception.
  writeCrashBaseInfoTail(crashUuid);
}

// Writes straight to the writer, where the head is collected first. It fetches the writer itself
// and so does not depend on the head having run. Each step catches its own exceptions, and one
// sync follows the last step.
void WFTesselLiteUtlity::writeCrashBaseInfoTail(const std::optional<std::string>& crashUuid) {
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  TesselLiteWriter& w = *writer;
  auto record = [](auto&& body) {
    try {
      body();
    } catch (...) {
    }
  };
  WFStorager& store = WFStorager::sharedInstance();
  WFDevice& device = WFDevice::sharedInstance();
  WFBundle& bundle = WFBundle::sharedInstance();
  const WFDeviceReportSources sources = WFDevice::reportSources();
  record([&] {
    // Both an unset source and an empty trail leave the record out; calling an unset source would
    // throw.
    if (!sources.appStateLog) return;
    std::string trail = sources.appStateLog();
    if (!trail.empty()) w.write(WFTesselLiteKeyAppStateTrail, trail);
  });
  record([&] {
    if (auto logs = WFLogger::logs(); logs && !logs->empty()) w.write(WFTesselLiteKeySDKLog, *logs);
  });
  record([&] {
    // The comparison is strict, so version 1299 itself still has its log copied. Above it, or with
    // console logging off, the log is not even fetched.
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
  // The explicit 32-bit type decides the record type in the file, which readers check along with
  // the value 2.
  record([&] { w.write(WFTesselLiteKeyFormatVersion, int32_t{2}); });
  record([&] { w.write(WFTesselLiteKeyAppId, storedText(store, WFTemporaryValueAppId).value_or("")); });
  record([&] { w.write(WFTesselLiteKeyBundleId, bundle.identifier()); });
  // The same full version is also in the head under WFTesselLiteKeyAppFullVersion; a change to one
  // should consider the other.
  record([&] { w.write(WFTesselLiteKeyBundleFullVersion, bundle.fullVersion()); });
  record([&] { w.write(WFTesselLiteKeyChannel, bundle.customdChannel()); });
  record([&] {
    // Without a version source the built-in version constant is used. The cast lets it be read as
    // a zero-terminated text.
    w.write(WFTesselLiteKeySDKVersion, sources.sdkVersion ? sources.sdkVersion()
                                                       : std::string(reinterpret_cast<const char*>(WrenfallVersionString)));
  });
  record([&] { w.write(WFTesselLiteKeyModel, device.model()); });
  record([&] { w.write(WFTesselLiteKeySystemVersion, device.fullSysVer()); });
  record([&] { w.write(WFTesselLiteKeyVendorId, WFDevice::vfdi()); });
  w.sync();
}

// Writes the thread's label, then its stack. Crash type 1 prefers the stack lines carried by the
// exception; other types use the thread's captured stack and ignore those lines. Without a thread
// it returns before asking for the writer, so the call alone opens no file.
void WFTesselLiteUtlity::writeCrashThread(const std::optional<WFCrashRecordThread>& crashedThread, int64_t crashType) {
  if (!crashedThread) return;
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  try {
    TesselLiteWriter& w = *writer;
    const WFCrashRecordThread& t = *crashedThread;
    // Index and name share one text with a space between, so thread 3 named "render" is stored as
    // "3 render".
    w.write(WFTesselLiteKeyCrashedThread, std::to_string(t.index) + " " + t.name);
    if (crashType == 1) {
      std::string text = join(t.exceptionCallStackSymbols);
      w.write(WFTesselLiteKeyCrashedStack, text);
      if (!text.empty()) {
        // This early return skips the sync at the end of the method, so it needs its own.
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

// Writes name, index and stack in this order for one thread. No separate record marks where a
// thread begins, so the repeated name record is what divides one thread from the next.
void WFTesselLiteUtlity::writeStack(const WFCrashRecordThread& thread) {
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  try {
    TesselLiteWriter& w = *writer;
    w.write(WFTesselLiteKeyThreadName, thread.name);
    // The cast selects the one-byte record type: index 3 is stored as the single byte 3, and the
    // record can hold 0 to 255.
    w.write(WFTesselLiteKeyThreadIndex, static_cast<uint8_t>(thread.index));
    w.write(WFTesselLiteKeyThreadStack,
            join(symbolicateInProcessEnabled() ? thread.callStackSymbols : thread.callStack));
    w.sync();
  } catch (...) {
  }
}

// Adds the same six records for each image, even when its fields are empty, so the start address
// marks a new image. It does not sync, unlike the thread methods; the records rely on a later sync
// such as the one in writeComponentThreadState.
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

// A missing register dump is still recorded, as an empty text, before the sync.
void WFTesselLiteUtlity::writeComponentThreadState(const std::optional<std::string>& threadState) {
  TesselLiteWriter* writer = crashRecordWriter();
  if (writer == nullptr) return;
  writeText(*writer, WFTesselLiteKeyThreadState, threadState);
  writer->sync();
}
