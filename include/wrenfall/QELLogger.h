// QEL::WFLogger: the logger of the engine-facing layers (the wrapper, the
// plug-in object, the engine bridge). A line reads "<level> <tag> <message>",
// e.g. "[DEBUG] [WrenfallPlugin-Native] force unity Crash in iOS", and is
// printed only from the logger level up: nothing until debug mode is
// switched on (QEL::QELCrash::ConfigDebugModeBeforeInit(true) sets level 0).
//
//   QEL::WFLogger::log(QEL::WFLoggerLevelDebug, QEL::kQELLogTag, "ConfigCallbackType: %d", type);
//
// Thread-safe; never throws; not for signal handlers (it formats and
// allocates).
#pragma once

#include <cstdarg>

#include "wrenfall/WrenfallExport.h"

namespace QEL {

enum WFLoggerLevel : int {
  WFLoggerLevelDebug = 0,
  WFLoggerLevelInfo = 1,
  WFLoggerLevelWarn = 2,
  WFLoggerLevelError = 3,
};

// The tag of every line of the wrapper layer, the plug-in object and the
// engine bridge.
inline constexpr const char* kQELLogTag = "[WrenfallPlugin-Native]";

class WF_EXPORT WFLogger {
 public:
  static void setLoggerLevel(WFLoggerLevel level);
  static int loggerLevel();
  // Prints "<level> <tag> <message>" when level <= 3 and level >= the
  // logger level.
  static void log(WFLoggerLevel level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void logv(WFLoggerLevel level, const char* tag, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
};

}  // namespace QEL
