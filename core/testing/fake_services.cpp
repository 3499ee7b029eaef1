#include "core/testing/fake_services.h"

#include <memory>

#include "foundation/WFCommonModule.h"
#include "platform/object_runtime.h"

namespace wf_core_test {

FakeServiceState& fakeServices() {
  static auto* state = new FakeServiceState;
  return *state;
}

void resetFakeServices() { fakeServices() = FakeServiceState(); }

}  // namespace wf_core_test

namespace {

using wf_core_test::fakeServices;

// A module that mirrors its state into one flag of the record.
template <bool wf_core_test::FakeServiceState::*Flag>
class FakeMonitor : public WFCommonModule {
 public:
  bool enableModule() override {
    fakeServices().*Flag = true;
    return true;
  }
  bool disableModule() override {
    fakeServices().*Flag = false;
    return true;
  }
};

class WFMetricManager : public FakeMonitor<&wf_core_test::FakeServiceState::metricEnabled> {
 public:
  static WFMetricManager& sharedInstance() {
    static auto* m = new WFMetricManager;
    return *m;
  }
  static std::string constructSelector() { return "sharedInstance"; }
  std::string className() const override { return "WFMetricManager"; }
};

class WFAllocLoggerManager : public FakeMonitor<&wf_core_test::FakeServiceState::allocLoggerEnabled>,
                             public WFVMTraceSetting {
 public:
  static WFAllocLoggerManager& sharedManager() {
    static auto* m = new WFAllocLoggerManager;
    return *m;
  }
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFAllocLoggerManager"; }
  void setVMTraceEnabled(bool enabled) override { fakeServices().vmTraceEnabled = enabled; }
};

class WFMemoryVirtualMonitorManager : public FakeMonitor<&wf_core_test::FakeServiceState::memoryMonitorEnabled>,
                                      public WFMemoryDumpSettings {
 public:
  static WFMemoryVirtualMonitorManager& sharedManager() {
    static auto* m = new WFMemoryVirtualMonitorManager;
    return *m;
  }
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFMemoryVirtualMonitorManager"; }
  void setDumpMemoryInterval(double ms) override { fakeServices().dumpMemoryInterval = ms; }
  void setMaxDoumMemoryCount(int64_t count) override { fakeServices().maxDumpMemoryCount = count; }
};

class WFSystemLogManager : public FakeMonitor<&wf_core_test::FakeServiceState::systemLogEnabled> {
 public:
  static WFSystemLogManager& sharedManager() {
    static auto* m = new WFSystemLogManager;
    return *m;
  }
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFSystemLogManager"; }
};

class WFUnknowExitManagerNew : public platform::objc::Object, public WFUnexpectedExitDetection {
 public:
  void enable() override { ++fakeServices().unexpectedExitEnables; }
};

class WFScreenshotManager : public platform::objc::Object, public WFPresentHook {
 public:
  void hookPresentMethod() override { ++fakeServices().presentHooks; }
};

class WFNoneMallocBacktraceManager : public platform::objc::Object, public WFTextBacktraceService {
 public:
  void enable(bool localParse) override {
    ++fakeServices().textBacktraceEnables;
    fakeServices().textBacktraceLocalParse = localParse;
  }
  void setMallocBlockBaseInfo(const WFMallocBlockBaseInfo& info) override { fakeServices().mallocBlockBaseInfo = info; }
  bool createCrashBacktraceMmap() override {
    ++fakeServices().backtraceFilesOpened;
    return true;
  }
  void setMallocBlockUserId(const std::string& userId) override { fakeServices().mallocBlockUserId = userId; }
};

// Shared, never destroyed, handed out without ownership.
template <class T>
std::shared_ptr<platform::objc::Object> singleton() {
  static auto* object = new T;
  return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(), object);
}

}  // namespace

WF_REGISTER_MODULE_CLASS(WFMetricManager, sharedInstance);
WF_REGISTER_MODULE_CLASS(WFAllocLoggerManager, sharedManager);
WF_REGISTER_MODULE_CLASS(WFMemoryVirtualMonitorManager, sharedManager);
WF_REGISTER_MODULE_CLASS(WFSystemLogManager, sharedManager);
WF_REGISTER_CLASS(WFUnknowExitManagerNew, singleton<WFUnknowExitManagerNew>);
WF_REGISTER_CLASS(WFScreenshotManager, singleton<WFScreenshotManager>);
WF_REGISTER_CLASS(WFNoneMallocBacktraceManager, singleton<WFNoneMallocBacktraceManager>);
