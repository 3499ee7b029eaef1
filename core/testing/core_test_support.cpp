/*
 * Gives the test program its data folder during static initialization, and puts the process-wide
 * singletons back to a start state on request. The manager is reset before the settings it works
 * with are cleared.
 */
#include "core/testing/core_test_support.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/WFStartGuard.h"
#include "core/WFWrenfallManager.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFStorager.h"
#include "platform/testing/program_data_dir.h"
#include "platform/user_defaults.h"

namespace {

const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kKeep);

}  // namespace

namespace wf_core_test {

void clearPersistentState() {
  WFWrenfallManager::resetForTesting();
  WFStorager& store = WFStorager::sharedInstance();
  store.clearKeyValueCache();
  store.clearKeyValueStorage();
  store.waitUntilSettingsArePersisted();
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  // The loop deduces one element type from the braced list, so the last key is cast to const char*
  // to match the others.
  for (const char* key : {WFSDKStartMarkerKey, WFSDKVersionKey, WFAvoidUseTcpKey,
                          static_cast<const char*>(WFPersistentExitedOnStartUpLimitKey)}) {
    defaults.removeObjectForKey(key);
  }
  defaults.synchronize();
  WFGlobalVar::sharedManager().clearCacheUserKV();
  WFConstants::enableDebugLog(false);
}

}  // namespace wf_core_test
