// What the two processes of the store's two-process test agree on: the
// application name (so both use one data folder), and the records, settings
// and flag that the writer leaves and the reader expects.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"

namespace wf_store_test {

inline constexpr const char kApplicationName[] = "wf-store-two-process";
inline constexpr const char kMemoryKey[] = "test.memory.setting";
inline constexpr const char kDefaultsKey[] = "WFUnknowExitManagerNew_crasheddFlag";

inline google::protobuf::Timestamp timestamp(int64_t seconds) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(123);
  return t;
}

struct Record {
  const char* key;  // where the writer keeps the file name
  WFPersistenceType type;
  WFStoreObject object;
};

inline std::vector<Record> records() {
  return {
      {WFPersistentExceptionUploadFileName, 2, WFStoreObject(timestamp(1700000000))},
      {"test.record.dictionary", 0, WFStoreObject(WFValue{{"count", 3}, {"ratio", 0.1}, {"name", "dict"}})},
      {"test.record.request", 10, WFStoreObject::data(std::string("\x0a\x03req\x00\xff", 7))},
  };
}

inline std::vector<std::pair<std::string, WFStoreObject>> settings() {
  return {
      {WFPersistentTimeDelta, WFStoreObject(int64_t{-2500})},
      {"WFCrashManager", WFStoreObject(7.31234567891234e8)},
      {WFCrashRequestURL, WFStoreObject("https://collect.example/report")},
      {WFPersistentStrategy, WFStoreObject(timestamp(42))},
      {"test.setting.dictionary", WFStoreObject(WFValue{{"F02", 1}, {"C06", "scene"}})},
      {"test.setting.bytes", WFStoreObject::data(std::string("\x00\x01", 2))},
  };
}

}  // namespace wf_store_test
