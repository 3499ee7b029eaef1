/*
 * Checks the device record: the parsing of the profiler's text, the identifier's fallbacks
 * (hardware UUID, then a copy saved earlier, then a generated one), the out-of-memory record and
 * the figures. The launch tests open a new store and device per scope, so an id can reach the next
 * scope only through the data folder or the keychain. Later tests share the process-wide
 * instances, and those that set report sources put empty ones back at the end. Keychain writes
 * finish in the background, so the tests wait for them before reading or removing the entry.
 */
#include "foundation/WFDevice.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "foundation/WFCKUtility.h"
#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "platform/keychain.h"
#include "platform/loaded_images.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "platform/testing/fake_system_profiler.h"
#include "platform/testing/temp_data_dir.h"

namespace {

using platform::testing::FakeSystemProfiler;

// Accepts the 8-4-4-4-12 layout: 36 characters with dashes at 8, 13, 18 and 23, and digits or A-F
// elsewhere. Lowercase hex fails; the version and variant digits are not checked.
bool isUpperUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isdigit is undefined for a negative char.
    if (dash ? s[i] != '-' : !(std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'A' && s[i] <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Uses the same account and service as the removal in UnusableValues_DoNotStopTheChain. The error
// is dropped, so callers learn only whether a value came back.
std::optional<std::string> keychainID() {
  std::optional<WFError> error;
  return WFCKUtility::passwordForUsername("mvt.openuuid", "mvt.service", &error);
}

TEST(WFDevice, HardwareReport_FirstLabelOfALineWins) {
  auto p = WFDevice::parseHardwareReport(
      "Hardware:\n\n"
      "      Model Name: Box Pro\n"
      "      Model Identifier: Box1,2\n"
      "      Model Name: Hardware UUID: odd line\n"
      "      Serial Number: 123\n"
      "      Hardware UUID: 11111111-2222-3333-4444-555555555555");
  // The second Model Name line replaces "Box Pro", so a later line beats an earlier one. Within a
  // line the first label decides, and the rest, here with "Hardware UUID:" in it, stays part of
  // the value.
  EXPECT_EQ(p.modelName, "Hardware UUID: odd line");
  EXPECT_EQ(p.modelIdentifier, "Box1,2");
  EXPECT_EQ(p.hardwareUUID, "11111111-2222-3333-4444-555555555555");
  // Labels that never appear leave their fields unset.
  auto none = WFDevice::parseHardwareReport("no labels here\n");
  EXPECT_FALSE(none.modelName || none.modelIdentifier || none.hardwareUUID);
}

// Each test plays launches in a data folder of its own, each launch with a
// store of its own over that folder.
class WFDeviceLaunches : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so no pending keychain write outlives the test's folder.
  void TearDown() override { WFDevice::waitForKeychainWritesForTesting(); }
  platform::testing::TempDataDir dir_;
};

TEST_F(WFDeviceLaunches, HardwareUUID_IsTheIdentifierAndTouchesNothing) {
  FakeSystemProfiler profiler(
      "      Model Name: Box Pro\n      Model Identifier: Box1,2\n"
      "      Hardware UUID: 11111111-2222-3333-4444-555555555555\n");
  WFStorager store;
  WFDevice device(&store);
  EXPECT_EQ(device.identifier(), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(device.deviceName(), "Box Pro");
  EXPECT_EQ(device.model(), "Box1,2");
  // Without this wait a late write could land after the checks below and go unnoticed.
  WFDevice::waitForKeychainWritesForTesting();
  EXPECT_TRUE(store.fetchValueForKey(WFPersistentDeviceId).isNil());
  EXPECT_TRUE(store.fetchValueForKey(WFTemporaryValueIsFirstTimeInstallation).isNil());
  EXPECT_FALSE(keychainID().has_value());
}

TEST_F(WFDeviceLaunches, WithoutHardwareUUID_TheGeneratedIdIsFoundAgain) {
  // With no Hardware UUID line in the profile, the identifier has to come from somewhere else.
  FakeSystemProfiler profiler("      Model Name: Box Pro\n");
  std::string first;
  {
    WFStorager store;
    WFDevice device(&store);
    first = device.identifier();
    EXPECT_TRUE(isUpperUUID(first)) << first;
    // A second call must repeat the first answer, not generate another id.
    EXPECT_EQ(device.identifier(), first);
    EXPECT_EQ(store.fetchStringForKey(WFPersistentDeviceId), first);
    // The flag marks the launch that generated the id. The later launches find it nil although
    // they use the same folder, so it does not carry over.
    EXPECT_EQ(store.fetchValueForKey(WFTemporaryValueIsFirstTimeInstallation).value(), true);
    // The store already has the id at this point, but the keychain copy is written in the
    // background.
    WFDevice::waitForKeychainWritesForTesting();
    EXPECT_EQ(keychainID(), first);
    // No model from the profile: the machine's name stands in.
    EXPECT_EQ(device.model(), platform::sysctlString("hw.machine").value_or(""));
  }
  {
    SCOPED_TRACE("next launch: from the store");
    WFStorager store;
    WFDevice device(&store);
    EXPECT_EQ(device.identifier(), first);
    EXPECT_TRUE(store.fetchValueForKey(WFTemporaryValueIsFirstTimeInstallation).isNil());
  }
  {
    SCOPED_TRACE("application data wiped: from the keychain");
    // Deletes the store's data but leaves the keychain entry, which is then the only place the old
    // id can come from.
    std::filesystem::remove_all(platform::applicationSupportDirectory());
    WFStorager store;
    WFDevice device(&store);
    EXPECT_EQ(device.identifier(), first);
    EXPECT_TRUE(store.fetchValueForKey(WFTemporaryValueIsFirstTimeInstallation).isNil());
    // What the keychain gave is not copied into the store.
    EXPECT_TRUE(store.fetchValueForKey(WFPersistentDeviceId).isNil());
  }
}

// A value of the wrong type or an empty one must be passed over, and the device must still end
// with a well-formed id.
TEST_F(WFDeviceLaunches, UnusableValues_DoNotStopTheChain) {
  struct Case {
    const char* name;
    const char* report;
    // Nil means that the case saves nothing beforehand.
    WFStoreObject stored;
  } cases[] = {
      {"empty hardware uuid", "      Hardware UUID: \n", WFStoreObject()},
      {"stored number", "", WFStoreObject(int64_t{12345})},
      {"stored empty text", "", WFStoreObject("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemProfiler profiler(c.report);
    WFStorager store;
    // The cases share one data folder, so the second and third save their bad value over the id
    // the case before left under this key.
    if (!c.stored.isNil()) store.saveValue(c.stored, WFPersistentDeviceId);
    WFDevice device(&store);
    EXPECT_TRUE(isUpperUUID(device.identifier())) << device.identifier();
    // The wait has to come before the removal, or a late write would put the entry back. Without
    // the removal the next case could find this id in the keychain and pass without generating
    // one.
    WFDevice::waitForKeychainWritesForTesting();
    platform::keychain::remove("mvt.openuuid", "mvt.service");
  }
}

TEST(WFDevice, OutOfMemoryRecord) {
  WFDeviceReportSources sources;
  sources.userIdentifier = [] { return std::optional<std::string>("user-7"); };
  sources.appStateLog = [] { return std::string("launch\nactive"); };
  sources.sdkVersion = [] { return std::string("1.0.0"); };
  // Throws on purpose: the record must still be complete, with M10 empty.
  sources.matchUUID = []() -> std::optional<std::string> { throw std::runtime_error("not ready"); };
  WFDevice::setReportSources(sources);
  auto& store = WFStorager::sharedInstance();
  store.saveValue(int64_t{1700000000123}, WrenfallLaunchTimeArchiveKey);

  WFDevice& d = WFDevice::sharedInstance();
  auto r = d.getProcessMemoryInfoForOOMTimer(123, 456);
  std::set<std::string> keys;
  // The keys are gathered before the lookups below, because operator[] on a standard map inserts a
  // key it does not find and would hide a missing one.
  for (const auto& [k, v] : r) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"M00", "M01", "M02", "M03", "M04", "M05", "M06", "M07", "M08",
                                         "M09", "M10", "M11", "M12", "M19", "M25", "M26", "M27", "M31",
                                         "M32", "M33", "M34", "M35", "M36"}));
  EXPECT_EQ(r["M01"], d.identifier());
  EXPECT_EQ(r["M03"], d.fullSysVer());
  // Checked first so that the equality on the next line cannot hold merely because both are empty.
  EXPECT_FALSE(r["M04"].empty());
  EXPECT_EQ(r["M04"], r["M05"]);
  EXPECT_EQ(r["M06"], "user-7");
  EXPECT_EQ(r["M07"], "");
  EXPECT_EQ(r["M08"], "1700000000123");
  EXPECT_EQ(r["M10"], "") << "a failing source reads as empty";
  EXPECT_EQ(r["M19"], "launch\nactive");
  EXPECT_EQ(r["M25"], "1.0.0");
  EXPECT_EQ(r["M31"], WFDevice::totalMemeory());
  EXPECT_EQ(r["M32"], "123");
  EXPECT_EQ(r["M33"], "456");
  EXPECT_EQ(r["M35"], "");
  EXPECT_EQ(r["M36"], "not support");
  // stoll throws on text that does not start with a number. The bound also fixes the unit: a
  // current time in seconds is about 1.7 billion and would fail.
  int64_t now = std::stoll(r["M09"]);
  EXPECT_GT(now, int64_t{1700000000000});

  // Saving a nil object stands for a launch time that was never recorded. M08 then reads "(null)",
  // unlike the empty text of a failed source.
  store.saveValue(WFStoreObject(), WrenfallLaunchTimeArchiveKey);
  EXPECT_EQ(d.getProcessMemoryInfoForOOMTimer(0, 0)["M08"], "(null)");
  WFDevice::setReportSources({});
}

TEST(WFDevice, ProcessMemoryText_WalksGapsOnlyWhenSwitchedOn) {
  WFDevice& d = WFDevice::sharedInstance();
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    WFDeviceReportSources sources;
    sources.vmMaxIntersapceEnable = [on] { return on; };
    WFDevice::setReportSources(sources);
    auto text = d.processMemoryInfo();
    // Must stop the test on failure, since the text is dereferenced below.
    ASSERT_TRUE(text.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(text->rfind("\n                    timestamp : ", 0), 0u);
    const std::string label = "virtual memory max avariable block size : ";
    size_t at = text->find(label);
    ASSERT_NE(at, std::string::npos);
    // Takes the text from the end of the label to the end of its line. With the 42-character label
    // at 100 and the newline at 150, that is 150 - 100 - 42 = 8 characters from position 142.
    std::string value = text->substr(at + label.size(), text->find('\n', at) - at - label.size());
    // 18446744073709551615 is 2^64 - 1, the largest uint64_t. It is what the line shows when the
    // switch is off, so with the switch on a real size must take its place.
    if (on) {
      EXPECT_NE(value, "18446744073709551615");
      EXPECT_GT(std::stoull(value), 0u);
    } else {
      EXPECT_EQ(value, "18446744073709551615");
    }
  }
  WFDevice::setReportSources({});
}

TEST(WFDevice, Figures) {
  WFDevice& d = WFDevice::sharedInstance();
  uint64_t total = std::stoull(WFDevice::totalDiskSpace());
  uint64_t free = std::stoull(WFDevice::freeDiskSpace());
  uint64_t avail = std::stoull(WFDevice::availableDiskSpace());
  EXPECT_GT(total, 0u);
  // Available space may be smaller than free space but not larger, and neither may exceed the
  // total.
  EXPECT_LE(avail, free);
  EXPECT_LE(free, total);
  EXPECT_GT(std::stoull(WFDevice::totalMemeory()), 0u);
  EXPECT_GT(WFDevice::freeMemeory2(), 0u);
  EXPECT_EQ(WFDevice::appProcessFreeMemoryString(), "not support");
  EXPECT_FALSE(WFDevice::simulatorBuild());

  uint64_t footprint = 0, resident = 0;
  // Either output may be null, but asking for neither counts as failure.
  EXPECT_FALSE(d.getMemory(nullptr, nullptr));
  EXPECT_TRUE(d.getMemory(&footprint, nullptr));
  EXPECT_TRUE(d.getMemory(nullptr, &resident));
  EXPECT_GT(footprint, 0u);
  EXPECT_GT(resident, 0u);

  uint64_t gap = d.maxVMInterspace();
  EXPECT_GT(gap, 0u);
  // 2^57 bytes is 128 PiB. The limit also rules out the all-ones value that the memory text shows
  // when the walk is off.
  EXPECT_LT(gap, uint64_t{1} << 57);

  EXPECT_EQ(d.arch(), platform::archNameForMachine(platform::currentMachine()));
  EXPECT_EQ(d.fullSysVer(), WFDevice::sysVer() + " (" + d.sysVerCode() + ")");
  EXPECT_EQ(d.systemName(), "MacOS");
  EXPECT_FALSE(d.isJailbroken());
  EXPECT_EQ(d.jailbrokenStatus(), 2u);
}

TEST(WFDevice, VersionComparisons_ReadTheVersionAsADecimalNumber) {
  WFDevice& d = WFDevice::sharedInstance();
  // strtod stops at a second dot, so "14.2.1" is read as 14.2, and "14.10" as 14.1, which is below
  // 14.2.
  double v = std::strtod(d.systemVersion().c_str(), nullptr);
  // strtod gives 0 when there is no number to read, which would make the comparisons below
  // meaningless.
  ASSERT_GT(v, 0);
  EXPECT_TRUE(d.macOSVersionGET(v));
  EXPECT_FALSE(d.macOSVersionLT(v));
  EXPECT_TRUE(d.macOSVersionLT(v + 0.001));
  // Any real version is below 1000 and at least 0, so two false answers show that the iOS
  // comparisons do not apply here, whatever number is passed.
  EXPECT_FALSE(d.iOSVersionLT(1000));
  EXPECT_FALSE(d.iOSVersionGET(0));
}

TEST(WFDevice, Fingerprint_IsStableAndFollowsTheLocale) {
  std::string a = WFDevice::fingerPrint();
  // 43 is the three characters of "v1_" plus 40 uppercase hex digits.
  ASSERT_EQ(a.size(), 43u);
  EXPECT_EQ(a.substr(0, 3), "v1_");
  for (char c : a.substr(3)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
  EXPECT_EQ(WFDevice::fingerPrint(), a);

  const char* old = std::getenv("LC_ALL");
  // The text is copied because setenv may invalidate the pointer from getenv. Afterwards old only
  // tells whether the variable was set, so an empty value is restored as empty and an unset one is
  // unset again.
  std::string saved = old ? old : "";
  // LC_ALL overrides the other locale variables, so this one change is enough to switch the
  // country to SE.
  setenv("LC_ALL", "sv_SE.UTF-8", 1);
  EXPECT_NE(WFDevice::fingerPrint(), a);
  EXPECT_EQ(WFDevice::countryCode(), "SE");
  if (old) setenv("LC_ALL", saved.c_str(), 1); else unsetenv("LC_ALL");
}

}  // namespace
