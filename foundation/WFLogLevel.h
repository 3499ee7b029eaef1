// The log levels of the SDK's log hub: bit values compared as numbers, a
// message passes when its value is at most the current level (see
// WFLogger::isLoggable). A level setting of 0 means logging off; the SDK's own
// messages (WFLogLevelSDK) pass whatever the setting.
//
//   if (WFLogger::isLoggable(WFLogLevelInfo)) ...
#pragma once

#include <cstdint>

enum WFLogLevel : uint64_t {
  WFLogLevelError = 1,
  WFLogLevelWarning = 2,
  WFLogLevelInfo = 4,
  WFLogLevelDebug = 8,
  WFLogLevelVerbose = 16,
  WFLogLevelSDK = 32,
};
