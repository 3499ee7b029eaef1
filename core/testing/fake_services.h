// Stand-ins for the services the manager switches by class name (run-time
// monitors, unexpected-exit detector, screenshot hook, plain-text backtrace
// file), with C++ names of their own, registered in the core's test programs
// under the class names the manager looks up (the real monitors are not
// linked there).
// Each records what the manager asked of it. Session reporting and the crash
// module are not faked: the tests see them as absent.
//
//   wf_core_test::resetFakeServices();
//   WFStrategyHandler::applyStrategy(s, true, config);
//   EXPECT_TRUE(wf_core_test::fakeServices().memoryMonitorEnabled);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/WFServices.h"

namespace wf_core_test {

struct FakeServiceState {
  bool metricEnabled = false;
  bool allocLoggerEnabled = false;
  bool memoryMonitorEnabled = false;
  bool systemLogEnabled = false;
  std::optional<bool> vmTraceEnabled;
  std::optional<double> dumpMemoryInterval;
  std::optional<int64_t> maxDumpMemoryCount;
  int unexpectedExitEnables = 0;
  int crashEventsSaved = 0;
  int presentHooks = 0;
  int textBacktraceEnables = 0;
  std::optional<bool> textBacktraceLocalParse;
  std::optional<WFMallocBlockBaseInfo> mallocBlockBaseInfo;
  int backtraceFilesOpened = 0;
  std::optional<std::string> mallocBlockUserId;
};

FakeServiceState& fakeServices();
void resetFakeServices();

}  // namespace wf_core_test
