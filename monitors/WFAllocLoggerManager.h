// WFAllocLoggerManager: the allocation logger. Records every heap allocation
// at or above wf_allocLoggerSizeThresholdValue, with the stack that made it,
// into the memory-mapped ring "AllocLoggerv2.tessel", so that a crash or
// unexpected-exit report can show which code allocated the most memory
// shortly before the end. The memory timer starts and stops recording by
// footprint; a crash announcement closes the file for good.
//
//   auto& logger = WFAllocLoggerManager::sharedManager();
//   logger.enableModule();   // by the strategy: recreates the file
//   logger.start();          // by the memory timer: hook installed once
//
// The allocator hook itself lives in WFAllocLoggerHook (async-signal-safe,
// lock-free). Enabling, starting and stopping come from the strategy thread
// and the memory timer. Not for signal handlers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "foundation/WFCommonModule.h"
#include "foundation/WFServices.h"

namespace tessellite {
class TesselLiteCyclicArraryWriter;
}

class WFAllocLoggerManager : public WFCommonModule, public WFVMTraceSetting, public WFAllocLogFile {
 public:
  static constexpr uint32_t kFileVersion = 1003;
  static constexpr uint32_t kElementSize = 272;
  static constexpr uint32_t kAdditionDataReserve = 0x30000;

  static WFAllocLoggerManager& sharedManager();
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFAllocLoggerManager"; }

  bool enableModule() override;
  bool disableModule() override;
  bool shouldEnable() override { return true; }

  // Idempotent; start does nothing after a crash or without an open file.
  void start();
  void stop();
  bool isStarted() const;
  void appDidCrashed();
  bool crashed() const { return crashed_.load(); }

  void setVMTraceEnabled(bool enabled) override { vmTrace_.store(enabled); }

  // The file's Application Support path, computed once per process.
  static std::string allocLogerPathOfShared();
  std::string allocLogerPath() override;

  // Points the file elsewhere (tests: before enabling).
  void setPathForTesting(std::string path);
  // Back to a process that never enabled the logger, its file and the crash
  // closed (tests); the installed hook stays.
  void resetForTesting();

 private:
  WFAllocLoggerManager() = default;
  void writeAdditionData(tessellite::TesselLiteCyclicArraryWriter& writer);

  std::mutex lock_;
  std::atomic<bool> crashed_{false};
  std::atomic<bool> vmTrace_{false};
  std::atomic<bool> observing_{false};
  bool additionWritten_ = false;
  std::string pathOverride_;
};
