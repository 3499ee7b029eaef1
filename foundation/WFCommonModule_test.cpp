#include "foundation/WFCommonModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "foundation/WFStorager.h"
#include "platform/testing/program_data_dir.h"

namespace {

// The shared store keeps the folder of its first use for the whole process:
// give this test program one data folder of its own before any test runs.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

// Counts the saves made under one key.
class SaveCounter : public WFStoragerKVOProtocol {
 public:
  void dataManagerNotifyValue(const WFStoreObject&, const std::string&) override { ++count; }
  std::atomic<int> count{0};
};

class ProbeModule : public WFCommonModule {
 public:
  static ProbeModule& sharedProbe() {
    static ProbeModule* p = new ProbeModule;
    return *p;
  }
  static std::string constructSelector() { return "sharedProbe"; }
  std::string className() const override { return "ProbeModule"; }

  bool enableModule() override {
    if (isEnabled()) return true;
    setFinished(false);
    guardDuringWork = WFStorager::sharedInstance().fetchValueForKey(className());
    setEnable(true);
    setFinished(true);
    return true;
  }
  WFStoreObject guardDuringWork;
};

}  // namespace

WF_REGISTER_MODULE_CLASS(ProbeModule, sharedProbe);

namespace {

// Saves notify from the key-value queue: wait for the saves made so far (a
// fetch runs after them), then for the notifications they queued.
void drainSubscriptions() {
  auto& store = WFStorager::sharedInstance();
  store.fetchValueForKey("ProbeModule");
  store.keyValueSubscriptionQueue()->barrierSync([] {});
}

TEST(WFCommonModule, Enable_LeavesGuardDuringWorkAndClearsItAfter) {
  ProbeModule module;
  double before = WFCommonModule::timeIntervalSinceReferenceDate();
  ASSERT_TRUE(module.enableModule());
  double after = WFCommonModule::timeIntervalSinceReferenceDate();

  ASSERT_TRUE(module.guardDuringWork.value().is_number());
  double guard = module.guardDuringWork.value().get<double>();
  EXPECT_GE(guard, before);
  EXPECT_LE(guard, after);
  // Seconds since 2001, not since 1970.
  EXPECT_LT(guard, 2.0e9);
  EXPECT_TRUE(WFStorager::sharedInstance().fetchValueForKey("ProbeModule").isNil());
  EXPECT_TRUE(module.isEnabled());
  EXPECT_TRUE(module.isFinished());
}

TEST(WFCommonModule, SetFinished_WritesOnlyOnChange) {
  auto counter = std::make_shared<SaveCounter>();
  auto& store = WFStorager::sharedInstance();
  ASSERT_TRUE(store.addSubscriber(counter, "ProbeModule"));
  drainSubscriptions();
  ProbeModule module;

  module.setFinished(true);  // already finished: nothing
  drainSubscriptions();
  EXPECT_EQ(counter->count.load(), 0);

  module.setFinished(false);
  WFStoreObject first = store.fetchValueForKey("ProbeModule");
  module.setFinished(false);  // the guard of the first call stays
  EXPECT_EQ(store.fetchValueForKey("ProbeModule"), first);
  drainSubscriptions();
  EXPECT_EQ(counter->count.load(), 1);

  module.setFinished(true);
  drainSubscriptions();
  EXPECT_EQ(counter->count.load(), 2);
  EXPECT_TRUE(store.fetchValueForKey("ProbeModule").isNil());
  store.removeSubscriber(counter, std::nullopt);
}

TEST(WFCommonModule, BaseAnswers) {
  WFCommonModule base;
  EXPECT_FALSE(base.isEnabled());
  EXPECT_TRUE(base.isFinished());
  EXPECT_FALSE(base.enableModule());
  EXPECT_FALSE(base.disableModule());
  EXPECT_TRUE(base.shouldEnable());
  EXPECT_EQ(WFCommonModule::constructSelector(), "new");
  EXPECT_TRUE(base.respondsToSelector("enableModule"));
  EXPECT_FALSE(base.respondsToSelector("fly"));
  base.setEnable(true);
  EXPECT_TRUE(base.isEnabled());
}

TEST(WFCommonModule, Registration_HandsOutTheSingleton) {
  auto cls = platform::objc::classNamed("ProbeModule");
  ASSERT_NE(cls, nullptr);
  ASSERT_TRUE(cls->respondsToClassSelector("constructSelector"));
  EXPECT_EQ(cls->classMethods.at("constructSelector")(WFValue()), "sharedProbe");
  EXPECT_TRUE(cls->respondsToClassSelector("sharedProbe"));
  EXPECT_EQ(cls->make().get(), &ProbeModule::sharedProbe());
  EXPECT_EQ(cls->make().get(), cls->make().get());
}

}  // namespace
