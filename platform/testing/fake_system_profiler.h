// Replaces the system profiler's hardware report while the object lives.
//
//   platform::testing::FakeSystemProfiler fake(
//       "      Hardware UUID: 11111111-2222-3333-4444-555555555555\n");
//   WFDevice device;   // sees that UUID
#pragma once

#include <string>

#include "platform/system_profiler.h"

namespace platform::testing {

class FakeSystemProfiler {
 public:
  explicit FakeSystemProfiler(std::string report)
      : previous_(SystemProfiler::setProviderForTesting([report] { return report; })) {}
  ~FakeSystemProfiler() { SystemProfiler::setProviderForTesting(std::move(previous_)); }
  FakeSystemProfiler(const FakeSystemProfiler&) = delete;
  FakeSystemProfiler& operator=(const FakeSystemProfiler&) = delete;

 private:
  SystemProfiler::Provider previous_;
};

}  // namespace platform::testing
