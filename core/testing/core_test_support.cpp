#include "core/testing/core_test_support.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/WFStartGuard.h"
#include "core/WFWrenfallManager.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFStorager.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/user_defaults.h"

namespace {

class DataFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { dir_ = std::make_unique<platform::testing::TempDataDir>(); }
  // The folder stays: the shared store and the defaults are never destroyed
  // and may still write into it while the program ends.

 private:
  std::unique_ptr<platform::testing::TempDataDir> dir_;
};
const auto* const kDataFolder = ::testing::AddGlobalTestEnvironment(new DataFolderEnvironment);

}  // namespace

namespace wf_core_test {

void clearPersistentState() {
  WFWrenfallManager::resetForTesting();
  WFStorager& store = WFStorager::sharedInstance();
  store.clearKeyValueCache();
  store.clearKeyValueStorage();
  store.waitUntilSettingsArePersisted();
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  for (const char* key : {WFSDKStartMarkerKey, WFSDKVersionKey, WFAvoidUseTcpKey,
                          static_cast<const char*>(WFPersistentExitedOnStartUpLimitKey)}) {
    defaults.removeObjectForKey(key);
  }
  defaults.synchronize();
  WFGlobalVar::sharedManager().clearCacheUserKV();
  WFConstants::enableDebugLog(false);
}

}  // namespace wf_core_test
