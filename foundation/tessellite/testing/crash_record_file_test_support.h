// Test helpers for the crash-record file (WFTesselLiteUtlity): a process-wide
// configuration that tests switch, and the records written so far.
//
//   WFTesselLiteUtlity::setConfigSource(&tessellite::testing::currentCrashRecordConfig);
//   tessellite::testing::crashRecordConfig()->setMmapEnabled(true);
//   ...write...
//   auto records = tessellite::testing::writtenCrashRecords();   // closes the file
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/WFSDKConfig.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/tessellite/TesselLiteReader.h"

namespace tessellite::testing {

inline std::shared_ptr<WFSDKConfig>& crashRecordConfig() {
  static auto* c = new std::shared_ptr<WFSDKConfig>;
  return *c;
}
inline std::shared_ptr<WFSDKConfig> currentCrashRecordConfig() { return crashRecordConfig(); }

// The records written so far (the file is closed to read it).
inline std::vector<TesselLiteRecord> writtenCrashRecords() {
  WFTesselLiteUtlity::close();
  auto path = WFTesselLiteUtlity::mmapFileLeatestOpenPath();
  if (!path) return {};
  auto file = TesselLiteReader::readRecordFile(*path);
  return file ? file->records : std::vector<TesselLiteRecord>{};
}

inline std::vector<int32_t> recordKeys(const std::vector<TesselLiteRecord>& records) {
  std::vector<int32_t> out;
  for (const auto& r : records) out.push_back(r.key);
  return out;
}

// The first record of the key, or null.
inline const TesselLiteRecord* findRecord(const std::vector<TesselLiteRecord>& records, int32_t key) {
  for (const auto& r : records) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

}  // namespace tessellite::testing
