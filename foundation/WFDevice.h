// WFDevice: the machine and the process, as every report describes them: the
// device identifier, hardware model, OS version and build, processor, memory
// and disk figures, a device fingerprint, and the memory-sample record of the
// out-of-memory timer.
//
//   WFDevice& d = WFDevice::sharedInstance();
//   std::string id = d.identifier();              // hardware UUID, stored or new id
//   std::string os = d.fullSysVer();              // "6.1.0 (6.1.0-18-amd64)"
//   std::string free = WFDevice::freeMemeory();   // decimal bytes
//   auto record = d.getProcessMemoryInfoForOOMTimer(footprint, resident);   // "M00".."M36"
//
// Sources on this system: the system profiler stand-in (hardware model and
// UUID from the machine's DMI data), uname and /proc (platform/system_info.h),
// the settings store and the user's keychain (device identifier), the loaded
// images. Cached values (identifier, model, OS build code, architecture,
// system version, vendor id) cost a lock after their first read; everything
// else is read afresh on each call (bench/device_bench.cpp measures both).
//
// Values of later subsystems that the memory-sample record carries (user id,
// scene tag, match/session/trace UUIDs, the application-state trail, the SDK
// version) and the configuration switch of the free-gap walk come through
// WFDeviceReportSources, which those subsystems fill in when they start;
// until then they read as empty (the switch as off).
//
// Thread-safe; never throws. Not for signal handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class WFStorager;

// Hooks to values owned by subsystems above foundation.
struct WFDeviceReportSources {
  std::function<std::optional<std::string>()> userIdentifier;  // the public interface's user id
  std::function<std::optional<std::string>()> userSceneTag;    // its current scene tag
  std::function<std::optional<std::string>()> matchUUID;       // run-time interface values
  std::function<std::optional<std::string>()> sessionUUID;
  std::function<std::optional<std::string>()> traceUUID;
  std::function<std::string()> appStateLog;                    // the app-state trail's monitorLog
  std::function<std::string()> sdkVersion;                     // the manager's SDK version text
  std::function<bool()> vmMaxIntersapceEnable;                 // the manager's configuration
};

class WFDevice {
 public:
  // The process-wide instance, made once (running the hardware profiler);
  // never destroyed.
  static WFDevice& sharedInstance();
  // A fresh instance whose identifier chain uses `store` (the shared store when
  // null): tests play launches with it.
  explicit WFDevice(WFStorager* store = nullptr);
  WFDevice(const WFDevice&) = delete;
  WFDevice& operator=(const WFDevice&) = delete;

  static void setReportSources(WFDeviceReportSources sources);
  static WFDeviceReportSources reportSources();

  // ---- class functions ----
  // A fresh identifier: an upper-case random UUID.
  static std::string generateDeviceID();
  // The keychain copy of the identifier (account "mvt.openuuid", service
  // "mvt.service"), or nullopt.
  static std::optional<std::string> deviceIDFromKeychain();
  static std::string sysVer();
  static std::string freeDiskSpace();
  static std::string availableDiskSpace();
  static std::string totalDiskSpace();
  static std::string freeMemeory();
  static uint64_t freeMemeory2();
  static uint64_t appProcessFreeMemory() { return UINT64_MAX; }
  static std::string appProcessFreeMemoryString();
  static uint64_t footprintMemory();
  static std::string footprintMemoryString();
  static std::string totalMemeory();
  static bool isJailBreak();
  static bool simulatorBuild() { return false; }
  static std::string vfdi() { return ""; }
  static int64_t sysBootTime();
  static std::string languageList();
  static std::string countryCode();
  static std::string fingerPrint();

  // ---- instance ----
  std::string identifier();
  void setIdentifier(const std::optional<std::string>& identifier);
  std::optional<std::string> deviceName();
  std::optional<std::string> name() { return deviceName(); }
  std::string sysVerCode();
  std::string model();
  void setModel(const std::optional<std::string>& model);
  std::string arch();
  void setArch(const std::optional<std::string>& arch);
  std::string systemVersion();
  std::string fullSysVer();
  std::string systemName() const { return "MacOS"; }
  bool isIOSSystem() const { return false; }
  bool isMacOSSystem() const { return true; }
  bool iOSVersionLT(double) const { return false; }
  bool iOSVersionGET(double) const { return false; }
  bool macOSVersionLT(double version);
  bool macOSVersionGET(double version);
  std::optional<std::string> cpuBrand();
  // 0 not yet checked, 1 modified system, 2 not modified.
  uint64_t jailbrokenStatus();
  bool isJailbroken();
  bool isDevDevice();
  void setDevDevice(bool devDevice);

  uint64_t getFootPrint();
  // Each out-argument written only when given; false when both are null or
  // the figures cannot be read.
  bool getMemory(uint64_t* footprint, uint64_t* resident);
  // Largest free gap of the address space; all ones when the bounds cannot be
  // read, 0 after 4,194,304 regions without reaching the end.
  uint64_t maxVMInterspace();
  // The multi-line memory text; nullopt when the task figures cannot be read.
  std::optional<std::string> processMemoryInfo();
  std::map<std::string, std::string> getProcessMemoryInfoForOOMTimer(uint64_t footprint, uint64_t resident);

  // Splits a profiler report into the three values (first label of a line
  // wins; the value is the rest of the line).
  struct HardwareProfile {
    std::optional<std::string> modelName;
    std::optional<std::string> modelIdentifier;
    std::optional<std::string> hardwareUUID;
  };
  static HardwareProfile parseHardwareReport(const std::string& report);

  // Waits until keychain writes of generated identifiers have run (tests).
  static void waitForKeychainWritesForTesting();

 private:
  WFStorager& store();

  WFStorager* store_;
  std::recursive_mutex mutex_;
  std::optional<std::string> identifier_;
  std::optional<std::string> deviceName_;
  std::optional<std::string> sysVerCode_;
  std::optional<std::string> model_;
  std::optional<std::string> arch_;
  uint64_t jailbrokenStatus_ = 0;
  bool devDevice_ = false;
};
