/*
 * Plays the services that are looked up by class name and writes what they are asked into one
 * shared FakeServiceState. A static initializer registers the fakes with the object runtime, whose
 * make function then hands out one lasting instance per fake. The instances hold no results of
 * their own, so replacing the record is enough to forget an earlier test.
 */
#include "core/testing/fake_services.h"

#include <memory>

#include "foundation/WFCommonModule.h"
#include "platform/object_runtime.h"

namespace wf_core_test {

// Created on first use, so it is ready even when another static initializer asks for it, and never
// freed, so it outlives static destruction.
FakeServiceState& fakeServices() {
  static auto* state = new FakeServiceState;
  return *state;
}

}  // namespace wf_core_test

namespace {

using wf_core_test::fakeServices;

// A module that mirrors its state into one flag of the record.
template <bool wf_core_test::FakeServiceState::*Flag>
class FakeMonitor : public WFCommonModule {
 public:
  // The member pointer fixes the flag at compile time: enabling FakeMemoryMonitor sets
  // memoryMonitorEnabled and no other flag. The call reports success without setEnable() or
  // setFinished(), so its effect shows in the record alone.
  bool enableModule() override {
    fakeServices().*Flag = true;
    return true;
  }
  bool disableModule() override {
    fakeServices().*Flag = false;
    return true;
  }
};

// Adds only an instance and a class name to FakeMonitor. The name matches the one used in
// registerFakeServices().
class FakeMetricManager : public FakeMonitor<&wf_core_test::FakeServiceState::metricEnabled> {
 public:
  static FakeMetricManager& shared() {
    static auto* m = new FakeMetricManager;
    return *m;
  }
  std::string className() const override { return "WFMetricManager"; }
};

// The second base brings the trace setting. Its record field is optional, so a test can tell
// "never set" (empty) from "set to false".
class FakeAllocLoggerManager : public FakeMonitor<&wf_core_test::FakeServiceState::allocLoggerEnabled>,
                               public WFVMTraceSetting {
 public:
  static FakeAllocLoggerManager& shared() {
    static auto* m = new FakeAllocLoggerManager;
    return *m;
  }
  std::string className() const override { return "WFAllocLoggerManager"; }
  void setVMTraceEnabled(bool enabled) override { fakeServices().vmTraceEnabled = enabled; }
};

// Both settings are stored as passed and a later call replaces the earlier value, so a test sees
// the last one.
class FakeMemoryMonitor : public FakeMonitor<&wf_core_test::FakeServiceState::memoryMonitorEnabled>,
                          public WFMemoryDumpSettings {
 public:
  static FakeMemoryMonitor& shared() {
    static auto* m = new FakeMemoryMonitor;
    return *m;
  }
  std::string className() const override { return "WFMemoryVirtualMonitorManager"; }
  void setDumpMemoryInterval(double ms) override { fakeServices().dumpMemoryInterval = ms; }
  void setMaxDoumMemoryCount(int64_t count) override { fakeServices().maxDumpMemoryCount = count; }
};

class FakeSystemLogManager : public FakeMonitor<&wf_core_test::FakeServiceState::systemLogEnabled> {
 public:
  static FakeSystemLogManager& shared() {
    static auto* m = new FakeSystemLogManager;
    return *m;
  }
  std::string className() const override { return "WFSystemLogManager"; }
};

// Calls are counted rather than flagged: two enable() calls leave 2, which lets a test notice a
// repeated start.
class FakeUnexpectedExitDetector : public platform::objc::Object, public WFUnexpectedExitDetection {
 public:
  void enable() override { ++fakeServices().unexpectedExitEnables; }
  void saveCrashEvent() override { ++fakeServices().crashEventsSaved; }
};

class FakeScreenshotManager : public platform::objc::Object, public WFPresentHook {
 public:
  void hookPresentMethod() override { ++fakeServices().presentHooks; }
};

class FakeTextBacktraceManager : public platform::objc::Object, public WFTextBacktraceService {
 public:
  // The count covers all calls since the last reset, while the parse flag is that of the latest
  // call.
  void enable(bool localParse) override {
    ++fakeServices().textBacktraceEnables;
    fakeServices().textBacktraceLocalParse = localParse;
  }
  void setMallocBlockBaseInfo(const WFMallocBlockBaseInfo& info) override { fakeServices().mallocBlockBaseInfo = info; }
  // Opens no file. It counts the request and answers true, so the caller goes on as after a
  // success.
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
  // The aliasing constructor pairs an empty owner with the raw pointer: get() returns the object,
  // use_count() is 0, and dropping the last copy deletes nothing. A weak_ptr made from it would
  // count as expired.
  return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(), object);
}

// Registered under the names the manager looks up.
template <class T>
void registerModuleAs(const char* name, const char* getter) {
  platform::objc::ClassInfo info;
  info.name = name;
  info.make = [] {
    return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(), &T::shared());
  };
  // The lambdas below outlive this call, so they capture a string copy instead of the caller's
  // pointer.
  const std::string selector = getter;
  // Lookup takes two steps: constructSelector answers with the getter's name, for example
  // "sharedInstance" for WFMetricManager, and a class method of that name must exist too.
  info.classMethods["constructSelector"] = [selector](const WFValue&) { return WFValue(selector); };
  // The getter yields an empty value; the instance itself comes from make.
  info.classMethods[selector] = [](const WFValue&) { return WFValue(); };
  platform::objc::registerClass(std::move(info));
}

template <class T>
void registerObjectAs(const char* name) {
  platform::objc::ClassInfo info;
  info.name = name;
  info.make = &singleton<T>;
  platform::objc::registerClass(std::move(info));
}

// The strings are lookup keys, so their spelling has to stay as it is, even where it differs from
// the fake's C++ name.
void registerFakeServices() {
  registerModuleAs<FakeMetricManager>("WFMetricManager", "sharedInstance");
  registerModuleAs<FakeAllocLoggerManager>("WFAllocLoggerManager", "sharedManager");
  registerModuleAs<FakeMemoryMonitor>("WFMemoryVirtualMonitorManager", "sharedManager");
  registerModuleAs<FakeSystemLogManager>("WFSystemLogManager", "sharedManager");
  registerObjectAs<FakeUnexpectedExitDetector>("WFUnknowExitManagerNew");
  registerObjectAs<FakeScreenshotManager>("WFScreenshotManager");
  registerObjectAs<FakeTextBacktraceManager>("WFNoneMallocBacktraceManager");
}

// The real classes of the libraries linked here register under the same names
// from their own static initializers, in an order the linker chooses: a reset
// registers the fakes again, so that they win whatever ran last.
const bool g_registered = (registerFakeServices(), true);

}  // namespace

namespace wf_core_test {

// Assigns into the existing record, so references obtained from fakeServices() earlier stay valid
// and see zero counters and empty optionals.
void resetFakeServices() {
  fakeServices() = FakeServiceState();
  registerFakeServices();
}

}  // namespace wf_core_test
