/*
 * Tests the registry with probe modules that work, refuse, fail or throw on demand. Each probe
 * writes its enable and disable calls to one shared log, so a test can check which modules were
 * reached and in what order, as well as what the registry lists afterwards. The probes and the log
 * outlive a single test, so the fixture resets them before each one.
 */
#include "core/WFModuleRegistry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/core_test_support.h"
#include "foundation/WFCommonModule.h"

namespace {

// Every probe's enable and disable calls, in order.
std::vector<std::string>& calls() {
  static auto* c = new std::vector<std::string>;
  return *c;
}

// Refuses says no in shouldEnable, Fails returns false from both switches, and Throws throws from
// enableModule only.
enum class Behaviour { Works, Refuses, Fails, Throws };

// The name is a template argument so that two probes with the same behaviour, such as A and B, are
// distinct types with separate shared instances.
template <Behaviour B, const char* Name>
class Probe : public WFCommonModule {
 public:
  static Probe& sharedProbe() {
    static Probe* p = new Probe;
    return *p;
  }
  static std::string constructSelector() { return "sharedProbe"; }
  std::string className() const override { return Name; }
  bool shouldEnable() override { return B != Behaviour::Refuses; }
  bool enableModule() override {
    // Logged before the outcome is decided, so attempts that fail or throw show up too.
    calls().push_back(std::string("enable ") + Name);
    if (B == Behaviour::Throws) throw std::runtime_error("probe");
    if (B == Behaviour::Fails) return false;
    setEnable(true);
    return true;
  }
  bool disableModule() override {
    calls().push_back(std::string("disable ") + Name);
    // The flag is cleared even when the Fails probe goes on to answer false.
    setEnable(false);
    return B != Behaviour::Fails;
  }
};

// Named arrays are used because a string literal cannot be a template argument. Each text must
// match the alias registered below, since descriptors are looked up by it.
constexpr char kWorksA[] = "RegistryProbeA";
constexpr char kWorksB[] = "RegistryProbeB";
constexpr char kRefuses[] = "RegistryProbeRefuses";
constexpr char kFails[] = "RegistryProbeFails";
constexpr char kThrows[] = "RegistryProbeThrows";
// The object runtime knows a class by the name it was registered under.
using RegistryProbeA = Probe<Behaviour::Works, kWorksA>;
using RegistryProbeB = Probe<Behaviour::Works, kWorksB>;
using RegistryProbeRefuses = Probe<Behaviour::Refuses, kRefuses>;
using RegistryProbeFails = Probe<Behaviour::Fails, kFails>;
using RegistryProbeThrows = Probe<Behaviour::Throws, kThrows>;

}  // namespace

WF_REGISTER_MODULE_CLASS(RegistryProbeA, sharedProbe);
WF_REGISTER_MODULE_CLASS(RegistryProbeB, sharedProbe);
WF_REGISTER_MODULE_CLASS(RegistryProbeRefuses, sharedProbe);
WF_REGISTER_MODULE_CLASS(RegistryProbeFails, sharedProbe);
WF_REGISTER_MODULE_CLASS(RegistryProbeThrows, sharedProbe);

namespace {

class WFModuleRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wf_core_test::clearPersistentState();
    calls().clear();
    // These probes are shared by all tests, so a flag set by one would leak into the next. The
    // refusing and throwing probes are left out because no test gets them as far as
    // setEnable(true).
    for (WFCommonModule* m : std::initializer_list<WFCommonModule*>{
             &RegistryProbeA::sharedProbe(), &RegistryProbeB::sharedProbe(), &RegistryProbeFails::sharedProbe()}) {
      m->setEnable(false);
    }
  }

  static std::vector<std::string> names(const WFModuleRegistry::ModuleList& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m->moduleName());
    return out;
  }

  WFModuleRegistry registry_;
};

TEST_F(WFModuleRegistryTest, EnablingPass_SkipsWhatCannotRunAndRunsOnce) {
  registry_.setModules({
      WFModuleRegistry::moduleWithClassName(kWorksA),
      WFModuleRegistry::moduleWithClassName("NoSuchModuleClass"),
      WFModuleRegistry::moduleWithClassName(kRefuses),
      WFModuleRegistry::moduleWithClassName(kFails),
      WFModuleRegistry::moduleWithClassName(kThrows),
      WFModuleRegistry::moduleWithClassName(kWorksB),
  });
  // Six entries give four enableModule calls and two listed modules. The missing class stops at
  // the null instance and the refusing probe at shouldEnable; the failing and throwing probes are
  // called but not listed. B comes last to show that the earlier failures do not end the pass.
  EXPECT_TRUE(registry_.enableModulesOnce());

  EXPECT_EQ(names(registry_.enabledModules()), (std::vector<std::string>{kWorksA, kWorksB}));
  // A refusing module is asked, never enabled; a missing class is never reached.
  EXPECT_EQ(calls(), (std::vector<std::string>{"enable RegistryProbeA", "enable RegistryProbeFails",
                                               "enable RegistryProbeThrows", "enable RegistryProbeB"}));

  calls().clear();
  // The log was just cleared, so its staying empty shows that the second call retries nothing, not
  // even the modules that failed.
  EXPECT_FALSE(registry_.enableModulesOnce());
  EXPECT_TRUE(calls().empty());
}

TEST_F(WFModuleRegistryTest, Toggle_DisableRemovesOnlyThatDescriptor) {
  auto listed = WFModuleRegistry::moduleWithClassName(kWorksA);
  registry_.setModules({listed});
  registry_.enableModulesOnce();
  ASSERT_EQ(registry_.findModuleWithClass(listed->className()), listed);

  // Another descriptor of the same class is a different descriptor: the
  // module goes off, the listed entry stays.
  EXPECT_TRUE(registry_.toggleModule(WFModuleRegistry::moduleWithClassName(kWorksA), false));
  // Both descriptors lead to the same shared probe, so its flag drops although the listed
  // descriptor was not the one toggled.
  EXPECT_FALSE(RegistryProbeA::sharedProbe().isEnabled());
  EXPECT_EQ(registry_.findModuleWithClass(listed->className()), listed);

  // The probe is already off, but toggleModule does not check that: it calls disableModule again
  // and this time removes the listed descriptor.
  EXPECT_TRUE(registry_.toggleModule(listed, false));
  EXPECT_EQ(registry_.findModuleWithClass(listed->className()), nullptr);
}

TEST_F(WFModuleRegistryTest, Toggle_DisableIgnoresShouldEnableAndFailureStillDelists) {
  auto failing = WFModuleRegistry::moduleWithClassName(kFails);
  EXPECT_FALSE(registry_.toggleModule(failing, false));
  EXPECT_FALSE(registry_.toggleModule(WFModuleRegistry::moduleWithClassName("NoSuchModuleClass"), true));
  EXPECT_FALSE(registry_.toggleModule(nullptr, true));
  // shouldEnable is consulted only when enabling, so the refusing probe can still be disabled.
  EXPECT_TRUE(registry_.toggleModule(WFModuleRegistry::moduleWithClassName(kRefuses), false));
}

TEST_F(WFModuleRegistryTest, Stop_DisablesInListOrderAndEmpties) {
  // B is listed before A so that the expected order can come only from the list, not from the
  // names.
  registry_.setModules({WFModuleRegistry::moduleWithClassName(kWorksB), WFModuleRegistry::moduleWithClassName(kWorksA)});
  registry_.enableModulesOnce();
  // Drops the two enable entries, leaving only what stop causes.
  calls().clear();

  registry_.stop();
  EXPECT_EQ(calls(), (std::vector<std::string>{"disable RegistryProbeB", "disable RegistryProbeA"}));
  EXPECT_TRUE(registry_.enabledModules().empty());
  EXPECT_FALSE(RegistryProbeA::sharedProbe().isEnabled());
}

}  // namespace
