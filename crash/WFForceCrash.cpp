#include "crash/WFForceCrash.h"

#include <cstdlib>

#include "wrenfall/QELLogger.h"

extern "C" void wf_unityForceCrash(void) {
  QEL::WFLogger::log(QEL::WFLoggerLevelDebug, QEL::kQELLogTag, "force unity Crash in iOS");
  QEL::WFLogger::log(QEL::WFLoggerLevelDebug, QEL::kQELLogTag, "throw exception!");
  // The throw site the throw hook records is the return address of the call
  // that throws. As this function's last instruction that call would leave
  // it pointing past the function's end, where the next function's name
  // would be given to it. A handler for a type nothing throws keeps code
  // after the call and catches nothing.
  struct NeverThrown {};
  try {
    throw static_cast<const char*>("null point");
  } catch (const NeverThrown&) {
  }
  std::abort();
}
