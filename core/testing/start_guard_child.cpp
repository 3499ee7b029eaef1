// Starts the manager as a game does, then writes what the start did as one
// JSON line to the file named by --out and exits at once (a launch that ends
// within the launch counter's 5 s). Session reporting is a dummy module here:
// with --hang its enabling stops half-way (its guard value written, the start
// marker set) and reports "ENABLING" to the file, so that a test can kill the
// process with SIGKILL at that point.
//
//   start_guard_child --out F [--hang] [--age-marker SECONDS] [--age-module NAME SECONDS]
//
// --age-marker moves the start marker SECONDS into the past, --age-module
// does the same to a module's guard value, both before the start, to play a
// launch that comes that much later.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/WFStartGuard.h"
#include "core/WFWrenfallManager.h"
#include "foundation/WFCommonModule.h"
#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/user_defaults.h"
#include "wrenfall/platform/value.h"

namespace {

std::string gOut;
bool gHang = false;

void writeOut(const std::string& text) {
  FILE* f = std::fopen(gOut.c_str(), "a");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fflush(f);
  fsync(fileno(f));
  std::fclose(f);
}

class WFConnectNetManager : public WFCommonModule {
 public:
  static WFConnectNetManager& sharedManager() {
    static WFConnectNetManager* m = new WFConnectNetManager;
    return *m;
  }
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFConnectNetManager"; }

  bool enableModule() override {
    if (isEnabled()) return true;
    setFinished(false);
    // The guard value is what the next launch must find: wait until it is
    // on disk before playing the process's death.
    WFStorager::sharedInstance().waitUntilSettingsArePersisted();
    if (gHang) {
      writeOut("ENABLING\n");
      for (;;) pause();
    }
    setEnable(true);
    setFinished(true);
    return true;
  }
  bool disableModule() override {
    setEnable(false);
    return true;
  }
};

}  // namespace

WF_REGISTER_MODULE_CLASS(WFConnectNetManager, sharedManager);

int main(int argc, char** argv) {
  std::string agedModule;
  double moduleAge = 0;
  double markerAge = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      gOut = argv[++i];
    } else if (a == "--hang") {
      gHang = true;
    } else if (a == "--age-marker" && i + 1 < argc) {
      markerAge = std::atof(argv[++i]);
    } else if (a == "--age-module" && i + 2 < argc) {
      agedModule = argv[++i];
      moduleAge = std::atof(argv[++i]);
    }
  }
  if (gOut.empty()) return 2;

  const double now = WFCommonModule::timeIntervalSinceReferenceDate();
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  if (markerAge >= 0 && !defaults.objectForKey(WFSDKStartMarkerKey).is_null()) {
    defaults.setObject(now - markerAge, WFSDKStartMarkerKey);
    defaults.synchronize();
  }
  if (!agedModule.empty()) {
    WFStorager& store = WFStorager::sharedInstance();
    if (!store.fetchValueForKey(agedModule).isNil()) store.persistValue(now - moduleAge, agedModule);
    store.waitUntilSettingsArePersisted();
  }

  auto config = std::make_shared<WFSDKConfig>();
  config->setCrashServerUrl(std::string("https://127.0.0.1:9/pb/sync"));
  WFWrenfallManager& manager = WFWrenfallManager::sharedManager();
  manager.startWithAppId(std::string("1234567890"), false, config);
  WFStorager::sharedInstance().waitUntilSettingsArePersisted();

  WFValue result = WFValue::object();
  result["started"] = manager.isStarted();
  result["crashedOverFlow"] = manager.isAppCrashedOnStartUpExceedTheLimit();
  result["debugger"] = WFUtility::isDebugger();
  result["modules"] = WFValue::array();
  for (const auto& m : manager.modules()) result["modules"].push_back(m->moduleName());
  result["enabled"] = WFValue::array();
  for (const auto& m : manager.enabledModules()) result["enabled"].push_back(m->moduleName());
  result["lastCrashUuid"] = manager.lastCrashUuid() ? WFValue(*manager.lastCrashUuid()) : WFValue();
  result["crashUuid"] = WFStorager::sharedInstance().fetchStringForKey(WFPersistentCrashUuid);
  result["markerSet"] = !defaults.objectForKey(WFSDKStartMarkerKey).is_null();
  writeOut(result.dump() + "\n");
  // Ends like a game that dies early: no teardown, the counter reset never ran.
  _exit(0);
}
