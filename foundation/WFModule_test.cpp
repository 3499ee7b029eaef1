/*
 * Checks the module descriptor against classes looked up by name in the object runtime: when its
 * name becomes fixed, how identity and hash relate, and when an instance can be reached.
 * Registered module classes cover the working path, and a class made up inside one test covers a
 * refusal.
 */
#include "foundation/WFModule.h"

#include <gtest/gtest.h>

#include "foundation/WFCommonModule.h"
#include "foundation/WFReachability.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"

namespace {

TEST(WFModule, NameAndDescription) {
  WFModule m;
  m.setClassName(platform::objc::classNamed("WFRuntimeEnvironmentInfo"));
  EXPECT_EQ(m.moduleName(), "WFRuntimeEnvironmentInfo");
  EXPECT_EQ(m.description(), "WFRuntimeEnvironmentInfo WFRuntimeEnvironmentInfo");

  WFModule none;
  EXPECT_EQ(none.moduleName(), "");
  // The name is computed once: a class set later does not change it.
  none.setClassName(platform::objc::classNamed("WFReachability"));
  EXPECT_EQ(none.moduleName(), "");
  // The leading space is the cached empty name; the class part is read afresh on each call.
  EXPECT_EQ(none.description(), " WFReachability");

  WFModule named;
  named.setModuleName("custom");
  EXPECT_EQ(named.description(), "custom (null)");
}

TEST(WFModule, DescriptorsOfOneClass_AreEqualOnlyToThemselves) {
  WFModule a, b;
  a.setClassName(platform::objc::classNamed("WFReachability"));
  b.setClassName(platform::objc::classNamed("WFReachability"));
  EXPECT_TRUE(a.isEqual(&a));
  EXPECT_FALSE(a.isEqual(&b));
  // Both names derive from the same class, so equal hashes do not mean equal descriptors.
  EXPECT_EQ(a.hash(), b.hash());
}

TEST(WFModule, Instance_ThroughTheConstructSelector) {
  struct Case {
    const char* className;
    const char* selector;
  } cases[] = {{"WFReachability", "sharedReachability"}, {"WFRuntimeEnvironmentInfo", "sharedInfo"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.className);
    auto cls = platform::objc::classNamed(c.className);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->classMethods.at("constructSelector")(WFValue()), c.selector);
    WFModule m;
    m.setClassName(cls);
    auto instance = m.moduleInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->className(), c.className);
  }
  EXPECT_EQ(WFModule().moduleInstance(), nullptr);

  // A class that does not answer the selector it names gives no instance.
  platform::objc::ClassInfo broken;
  broken.name = "BrokenModule";
  // The factory works, so the null result must come from the selector check.
  broken.make = [] { return std::make_shared<WFCommonModule>(); };
  // Names a selector for which no class method is added.
  broken.classMethods["constructSelector"] = [](const WFValue&) { return WFValue("sharedBroken"); };
  platform::objc::registerClass(broken);
  WFModule b;
  b.setClassName(platform::objc::classNamed("BrokenModule"));
  EXPECT_EQ(b.moduleInstance(), nullptr);
  // Removed so that later lookups do not find the temporary class.
  platform::objc::unregisterClass("BrokenModule");
}

}  // namespace
