/*
 * Checks the class registry from both sides: a class registered by the macro before main, and
 * classes that tests register, replace and remove by hand. The registry is shared by the whole
 * process, so tests use distinct names and unregister what they added. One test runs lookups
 * against registrations on another thread.
 */
#include "platform/object_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// An interface with an optional method, as a delegate protocol would be.
class DummyDelegate {
 public:
  virtual ~DummyDelegate() = default;
  virtual std::string attachment() = 0;
};

// The two bases are unrelated: the runtime hands out the Object side, and callers reach the
// delegate side by a dynamic cast.
class DummyPlugin : public platform::objc::Object, public DummyDelegate {
 public:
  // Overrides the base answer, which is false for any selector; PlainObject keeps that default.
  bool respondsToSelector(const std::string& selector) const override {
    return selector == "attachmentForException:callbackType:";
  }
  std::string attachment() override { return "dummy"; }
};

class PlainObject : public platform::objc::Object {};

}  // namespace

// Registration at static-initialisation time, as the plug-in's classes do it.
WF_REGISTER_CLASS(DummyPlugin, [] { return std::make_shared<DummyPlugin>(); });

namespace platform::objc {
namespace {

TEST(ObjectRuntimeTest, StaticRegistration_GivesWorkingClass) {
  auto cls = classNamed("DummyPlugin");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->name, "DummyPlugin");
  ASSERT_TRUE(cls->make);
  std::shared_ptr<Object> obj = cls->make();
  // A cast across to the sibling base. It works because Object is polymorphic, and it gives null
  // for a class that lacks the interface.
  auto delegate = std::dynamic_pointer_cast<DummyDelegate>(obj);
  ASSERT_NE(delegate, nullptr);
  EXPECT_EQ(delegate->attachment(), "dummy");
  EXPECT_TRUE(obj->respondsToSelector("attachmentForException:callbackType:"));
  EXPECT_FALSE(obj->respondsToSelector("somethingElse"));
  EXPECT_FALSE(PlainObject().respondsToSelector("attachmentForException:callbackType:"));
}

TEST(ObjectRuntimeTest, RegisterReplaceUnregister) {
  // Relies on no other code in this binary having registered the name.
  EXPECT_EQ(classNamed("KORVToolsObjcApi"), nullptr);

  ClassInfo first;
  first.name = "KORVToolsObjcApi";
  first.classMethods["getSDKVersion"] = [](const WFValue&) { return WFValue("1.0"); };
  registerClass(first);
  // Keeps the first descriptor alive past the replacement below, so both versions can be called
  // side by side.
  auto old = classNamed("KORVToolsObjcApi");
  ASSERT_NE(old, nullptr);
  EXPECT_TRUE(old->respondsToClassSelector("getSDKVersion"));
  EXPECT_FALSE(old->respondsToClassSelector("other"));

  ClassInfo second;
  second.name = "KORVToolsObjcApi";
  second.classMethods["getSDKVersion"] = [](const WFValue&) { return WFValue("2.0"); };
  registerClass(second);
  // Compares an optional with a plain value, so an empty result would fail too.
  EXPECT_EQ(performClassSelector("KORVToolsObjcApi", "getSDKVersion"), WFValue("2.0"));
  // A descriptor already handed out keeps working after replacement.
  EXPECT_EQ(old->classMethods.at("getSDKVersion")(WFValue()), WFValue("1.0"));

  unregisterClass("KORVToolsObjcApi");
  EXPECT_EQ(classNamed("KORVToolsObjcApi"), nullptr);
  unregisterClass("KORVToolsObjcApi");  // twice is harmless

  ClassInfo nameless;
  registerClass(nameless);
  // A nameless class is dropped at registration, so the empty key never enters the map.
  EXPECT_EQ(classNamed(""), nullptr);
}

TEST(ObjectRuntimeTest, PerformClassSelector_AnswersOnlyWhatExists) {
  ClassInfo info;
  info.name = "Echo";
  info.classMethods["echo:"] = [](const WFValue& args) { return args; };
  // The name is present but has no function behind it. performClassSelector reports that as
  // nullopt, the same as a missing selector, rather than calling an empty function.
  info.classMethods["empty"] = nullptr;
  registerClass(info);

  struct Case {
    const char* cls;
    const char* selector;
    std::optional<WFValue> expected;
  };
  const Case cases[] = {
      {"Echo", "echo:", WFValue::array({1, "two"})},
      {"Echo", "missing", std::nullopt},
      {"Echo", "empty", std::nullopt},
      {"NoSuchClass", "echo:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + " " + c.selector);
    EXPECT_EQ(performClassSelector(c.cls, c.selector, WFValue::array({1, "two"})), c.expected);
  }
  unregisterClass("Echo");
}

TEST(ObjectRuntimeTest, ConcurrentRegistrationAndLookup) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // Null is a normal result, as the class comes and goes. A descriptor that is found must be
      // complete, and it stays valid after the writer replaces or removes it.
      if (auto cls = classNamed("Churn")) {
        EXPECT_EQ(cls->name, "Churn");
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ClassInfo info;
    info.name = "Churn";
    registerClass(std::move(info));
    // Even rounds leave the class registered, so the next odd round replaces it and then removes
    // it: round 0 adds, round 1 replaces and removes, round 2 adds again. The reader thus meets
    // both replacement and removal.
    if (i % 2) unregisterClass("Churn");
  }
  stop = true;
  reader.join();
  unregisterClass("Churn");
}

}  // namespace
}  // namespace platform::objc
