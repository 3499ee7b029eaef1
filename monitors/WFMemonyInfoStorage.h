// WFMemonyInfoStorage: the memory-info ring file
// "OOMMemonyTimerSampleV2.tessel". The memory timer rewrites one record of the
// session's unchanging facts and appends one sample per tick into a
// memory-mapped ring of 30 slots, so the samples survive when the process is
// killed; the next launch reads the previous session's file back (before the
// timer's first recording tick deletes it) as evidence for the unexpected-exit
// and metric reports.
//
//   WFMemonyInfoStorage& s = WFMemonyInfoStorage::sharedInstance();
//   s.loadLastSessionMemonyInfos();                  // next launch, once
//   auto samples = s.lastSessionMemonyInfos();       // "M00".."M36" per slot
//   s.setupWriter();                                 // this session, once
//   s.saveMemonyInfoCommon(&common); s.saveMemonyInfo(&item);
//
// File (little-endian): the 40-byte mapped-file header (version 2001,
// reserve0 = 2120, reserve1 = samples written, reserve2 = 30 << 16 | 2392),
// one WFMemonyInfoCommon, then 30 WFMemonyInfoItem slots; sample n (from 1)
// lies in slot (n - 1) mod 30.
//
// Loads are serialised by a lock (which also guards the writer's creation);
// saves come only from the memory timer and take no lock. A corrupt or foreign
// file is logged and skipped, never trusted. Not for signal handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/tessellite/TesselLiteCyclicArraryWriter.h"

#pragma pack(push, 1)
struct WFMemonyInfoCommon {
  uint32_t size;
  uint32_t version;
  char fullVersion[128];
  char deviceId[128];
  char vendorId[128];
  char model[128];
  char fullSysVer[128];
  char sdkVersion[128];
  char sessionUUID[128];
  char traceUUID[128];
  char sessionId[128];
  char arch[128];
  uint64_t launchTime;
  uint64_t physicalMemory;
  char reservedText[6][128];
  uint64_t reservedNumber[6];
};

struct WFMemonyInfoItem {
  char userId[128];
  char sceneTag[128];
  char matchId[128];
  char matchUUID[128];
  char stateTrail[1024];
  uint64_t footprint;
  uint64_t resident;
  uint64_t freeMemory;
  uint64_t appProcessFreeMemory;
  uint64_t timestamp;
  char reservedText[6][128];
  uint64_t reservedNumber[6];
};
#pragma pack(pop)

static_assert(sizeof(WFMemonyInfoCommon) == 2120, "the common record is 2120 bytes on disk");
static_assert(offsetof(WFMemonyInfoCommon, launchTime) == 1288);
static_assert(sizeof(WFMemonyInfoItem) == 2392, "a sample is 2392 bytes on disk");
static_assert(offsetof(WFMemonyInfoItem, footprint) == 1536);
static_assert(offsetof(WFMemonyInfoItem, timestamp) == 1568);

// Zero-filled records; the common one with size 2120 and version 1.
WFMemonyInfoCommon WFMemonyInfoCommonMake();
WFMemonyInfoItem WFMemonyInfoItemMake();

// Copies the text's bytes into a field of `width` bytes: zero-filled after a
// shorter text; a text of the width or longer fills the field without a
// terminating zero.
void WFMemonyInfoCopyText(char* field, size_t width, const std::string& text);
// A field's text: up to its first zero byte or its end.
std::string WFMemonyInfoFieldText(const char* field, size_t width);

using WFMemonyInfoSample = std::map<std::string, std::string>;

class WFMemonyInfoStorage {
 public:
  static constexpr uint32_t kFileVersion = 2001;
  static constexpr uint32_t kCapacity = 30;

  static WFMemonyInfoStorage& sharedInstance();
  // The Application Support path of the file, computed once per process
  // (its folder created).
  static std::string oomMemonyTimerSamplePath();

  // An instance over another path (tests); nullopt behaves as a nil path.
  explicit WFMemonyInfoStorage(std::optional<std::string> path);
  WFMemonyInfoStorage(const WFMemonyInfoStorage&) = delete;
  WFMemonyInfoStorage& operator=(const WFMemonyInfoStorage&) = delete;

  const std::optional<std::string>& path() const { return path_; }

  // This session's writer, once: deletes the previous file first.
  void setupWriter();
  bool hasWriter() const { return writer_.load() != nullptr; }
  // Do nothing without an open writer or for null.
  void saveMemonyInfoCommon(const WFMemonyInfoCommon* common);
  void saveMemonyInfo(const WFMemonyInfoItem* item);

  // Reads the previous session's file, at most once and only before this
  // session's writer exists.
  void loadLastSessionMemonyInfos();
  bool lastSessionMemonyInfosHadLoad() const { return hadLoad_.load(); }
  // Nullopt until a load succeeded; slot order.
  std::shared_ptr<const std::vector<WFMemonyInfoSample>> lastSessionMemonyInfos() const;

  // The loader's checks and the parser over a whole file's bytes: the samples,
  // or nullopt (with the loader's message logged, `where` naming the file).
  static std::optional<std::vector<WFMemonyInfoSample>> parseFile(const uint8_t* data, size_t length,
                                                                   const std::string& where);
  // The parser of a version-2001 file whose header the loader has checked.
  static std::optional<std::vector<WFMemonyInfoSample>> parseVersion2001(const uint8_t* data, size_t length);

 private:
  std::optional<std::string> path_;
  std::mutex loadLock_;
  std::atomic<bool> hadLoad_{false};
  std::once_flag writerOnce_;
  std::atomic<tessellite::TesselLiteCyclicArraryWriter*> writer_{nullptr};
  std::atomic<std::shared_ptr<const std::vector<WFMemonyInfoSample>>> samples_;
};
