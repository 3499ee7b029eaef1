/*
 * Tests the shared bundle through its public methods, with a FakeMainBundle in each test to set
 * the starting state. Info files and resources are real files written to a temporary folder.
 */
#include "platform/main_bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/testing/fake_main_bundle.h"
#include "platform/testing/temp_data_dir.h"

namespace {

TEST(MainBundle, HostValuesAndRemoval) {
  platform::testing::FakeMainBundle fake(WFValue{{"CFBundleIdentifier", "com.example.game"}});
  auto& b = platform::MainBundle::shared();
  EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleIdentifier"), "com.example.game");
  EXPECT_TRUE(b.objectForInfoDictionaryKey("CFBundleVersion").is_null());
  b.setInfoValue("CFBundleVersion", "345");
  EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleVersion"), "345");
  b.setInfoValue("CFBundleVersion", WFValue());
  EXPECT_TRUE(b.objectForInfoDictionaryKey("CFBundleVersion").is_null());
  // An array is not an object, so the old keys must go and an empty object, not the array, take
  // their place.
  b.replaceInfoDictionary(WFValue::array({1, 2}));
  EXPECT_TRUE(b.infoDictionary().is_object());
  EXPECT_TRUE(b.infoDictionary().empty());
}

TEST(MainBundle, LoadInfoFile_AcceptsOnlyAJSONObject) {
  platform::testing::TempDataDir dir;
  platform::testing::FakeMainBundle fake(WFValue{{"kept", true}});
  auto& b = platform::MainBundle::shared();
  struct Case {
    const char* name;
    const char* content;
    bool loads;
  } cases[] = {
      {"not json", "CFBundleIdentifier = x", false},
      {"array", "[\"a\"]", false},
      {"truncated", "{\"a\": ", false},
      {"object", "{\"CFBundleShortVersionString\": \"1.2\", \"n\": 3}", true},
  };
  // The order matters: the rejected contents come first, so kept must survive them, and the
  // accepted object comes last and replaces the whole dictionary, kept included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/Info.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before loadInfoFile reads it.
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(b.loadInfoFile(path), c.loads);
    if (!c.loads) {
      EXPECT_EQ(b.objectForInfoDictionaryKey("kept"), true);
    }
  }
  EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleShortVersionString"), "1.2");
  EXPECT_TRUE(b.objectForInfoDictionaryKey("kept").is_null());
  EXPECT_FALSE(b.loadInfoFile(dir.path() + "/missing.json"));
}

TEST(MainBundle, Resources_AreLookedUpInTheResourceFolder) {
  platform::testing::TempDataDir dir;
  platform::testing::FakeMainBundle fake;
  auto& b = platform::MainBundle::shared();
  fake.setResourceDirectory(dir.path());
  std::ofstream(dir.path() + "/embedded.mobileprovision") << "x";
  EXPECT_EQ(b.pathForResource("embedded", "mobileprovision"), dir.path() + "/embedded.mobileprovision");
  EXPECT_FALSE(b.pathForResource("missing", "mobileprovision").has_value());
  // This name is refused for its slash before the file system is asked.
  EXPECT_FALSE(b.pathForResource("../embedded", "mobileprovision").has_value());
  EXPECT_FALSE(b.appStoreReceiptURL().has_value());
  fake.setAppStoreReceiptURL("file:///r/sandboxReceipt");
  EXPECT_EQ(b.appStoreReceiptURL(), "file:///r/sandboxReceipt");
}

}  // namespace
