#include "crash/WFForceCrash.h"

#include "foundation/WFConstants.h"
#include "platform/console.h"

extern "C" void wf_unityForceCrash(void) {
  if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] force unity Crash in iOS");
    platform::NSLog("[Wrenfall][Debug] throw exception!");
  }
  throw static_cast<const char*>("null point");
}
