/*
 * Checks WFBundle against the real test executable and against a fake main bundle whose keys,
 * resource folder and receipt each test sets. The UUID test takes its expected value from readelf,
 * a source independent of the code under test. Found values stay in an instance, so most tests
 * build their own WFBundle, and the version table builds one per row. The launch test goes further
 * and makes a new store and bundle for each simulated run, leaving only persisted data to link
 * them.
 */
#include "foundation/WFBundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "platform/console.h"
#include "platform/loaded_images.h"
#include "platform/testing/fake_main_bundle.h"
#include "platform/testing/temp_data_dir.h"

namespace {

using platform::testing::FakeMainBundle;

// The build-id of this test program as readelf prints it, "" when none or
// when readelf is missing.
std::optional<std::string> readelfBuildId() {
  char self[PATH_MAX];
  // `readlink` adds no terminating null, so the path is built from the returned length `n`.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return std::nullopt;
  FILE* p = popen(("readelf -n '" + std::string(self, static_cast<size_t>(n)) + "' 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  // No output at all means readelf could not be used, and nullopt makes the test skip. Output
  // without the label gives the empty text instead, for which the test expects an empty UUID.
  if (out.empty()) return std::nullopt;
  const std::string label = "Build ID: ";
  size_t pos = out.find(label);
  if (pos == std::string::npos) return std::string();
  // If the digits run to the end of the output, `end` is npos and the count below is huge;
  // `substr` cuts it to what is left.
  size_t end = out.find_first_not_of("0123456789abcdef", pos + label.size());
  return out.substr(pos + label.size(), end - pos - label.size());
}

TEST(WFBundle, ExecutableUUID_IsTheBuildIdInUpperCase) {
  auto buildId = readelfBuildId();
  if (!buildId) GTEST_SKIP() << "readelf not available";
  WFBundle bundle;
  if (buildId->empty()) {
    EXPECT_EQ(bundle.UUID(), "");
    return;
  }
  // Two hex digits per byte: a 20-byte build-id prints as 40 digits, of which the first 32 are
  // kept. An 8-byte one has 16 digits and gains 16 zeros at the end.
  std::string expected = buildId->substr(0, 32);
  expected.resize(32, '0');
  // `toupper` is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(bundle.UUID(), expected);
  EXPECT_EQ(bundle.UUID().find('-'), std::string::npos);
}

TEST(WFBundle, BaseAddressAndArch_OfTheMainExecutable) {
  WFBundle bundle;
  auto exe = platform::mainExecutableImage();
  ASSERT_TRUE(exe.has_value());
  char expected[32];
  snprintf(expected, sizeof(expected), "%#018llx", static_cast<unsigned long long>(exe->base));
  EXPECT_EQ(bundle.baseAddress(), expected);
  // "0x" plus 16 digits; this expects a 64-bit test program, as does the format above.
  EXPECT_EQ(bundle.baseAddress().size(), 18u);
  EXPECT_EQ(bundle.arch(), platform::archNameForMachine(platform::currentMachine()));
}

TEST(WFBundle, FullVersion) {
  struct Case {
    const char* name;
    WFValue info;
    std::optional<std::string> custom;
    const char* expected;
  } cases[] = {
      {"version and build", {{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "345"}}, {}, "1.2.345"},
      {"build only", {{"CFBundleShortVersionString", ""}, {"CFBundleVersion", "345"}}, {}, "345"},
      {"version only", {{"CFBundleShortVersionString", "1.2"}}, {}, "1.2"},
      {"neither", WFValue::object(), {}, "unknown"},
      {"both empty", {{"CFBundleShortVersionString", ""}, {"CFBundleVersion", ""}}, {}, "unknown"},
      {"numbers in a hand-written file", {{"CFBundleShortVersionString", 2}, {"CFBundleVersion", 7}}, {}, "2.7"},
      {"custom wins", {{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "345"}}, "9.9", "9.9"},
      {"empty custom is none", {{"CFBundleShortVersionString", "1.2"}}, "", "1.2"},
  };
  // The fake bundle and the WFBundle are made anew for each row, because a version found for one
  // row would otherwise be kept for the next. The custom version is set in every row, with nullopt
  // where the row has none, so the last row shows that "" falls back to "1.2".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMainBundle info(c.info);
    WFBundle bundle;
    bundle.setCustomVersion(c.custom);
    EXPECT_EQ(bundle.fullVersion(), c.expected);
  }
}

TEST(WFBundle, InformationKeys) {
  FakeMainBundle info;
  WFBundle bundle;
  EXPECT_EQ(bundle.identifier(), "unknown");
  EXPECT_EQ(bundle.appName(), "");
  EXPECT_EQ(bundle.ciUUID(), "");
  EXPECT_EQ(bundle.customdChannel(), "Unknown");
  EXPECT_EQ(bundle.name(), platform::processName());

  // The same instance is used throughout: an empty identifier must not be kept, or the real one
  // set next would never be seen.
  info.set("CFBundleIdentifier", "");
  EXPECT_EQ(bundle.identifier(), "unknown");
  info.set("CFBundleIdentifier", "com.example.game");
  info.set("CFBundleDisplayName", "Game");
  info.set("com.wrenfall.velm.uuid", "ci-1");
  EXPECT_EQ(bundle.identifier(), "com.example.game");
  EXPECT_EQ(bundle.appName(), "Game");
  EXPECT_EQ(bundle.ciUUID(), "ci-1") << "a missing build identifier is read again";

  // Found values are kept.
  info.set("CFBundleIdentifier", "com.example.other");
  info.set("com.wrenfall.velm.uuid", "ci-2");
  EXPECT_EQ(bundle.identifier(), "com.example.game");
  EXPECT_EQ(bundle.ciUUID(), "ci-1");

  bundle.setCustomdChannel("beta");
  EXPECT_EQ(bundle.customdChannel(), "beta");
}

// Each pass plays one launch. The first "1.0" counts as changed because nothing is stored yet, the
// second finds "1.0" and does not, and "1.1" repeats the pattern.
TEST(WFBundle, VersionChange_AcrossLaunches) {
  platform::testing::TempDataDir dir;
  FakeMainBundle info(WFValue{{"CFBundleShortVersionString", "1.0"}});
  struct Launch {
    const char* version;
    bool changed;
  } launches[] = {{"1.0", true}, {"1.0", false}, {"1.1", true}, {"1.1", false}};
  for (const auto& l : launches) {
    SCOPED_TRACE(l.version);
    WFStorager store;
    WFBundle bundle(&store);
    // Setting the key after the bundle is constructed still works, since the version is first read
    // inside `isVerChanged`.
    info.set("CFBundleShortVersionString", l.version);
    EXPECT_EQ(bundle.isVerChanged(), l.changed);
    // Fixed for the rest of the run, and the current version is stored.
    EXPECT_EQ(bundle.isVerChanged(), l.changed);
    EXPECT_EQ(store.fetchStringForKey(WFPersistentAppVersion), l.version);
  }
}

// Counts over the whole log of the process, which may hold lines from earlier tests, so callers
// should compare a count before with a count after.
size_t logLinesContaining(const std::string& text) {
  size_t n = 0;
  for (const auto& e : platform::SystemLogStore::entriesForCurrentProcess()) {
    if (e.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(WFBundle, CheckedChannel_FromSigningFiles) {
  platform::testing::TempDataDir dir;
  FakeMainBundle info;
  info.setResourceDirectory(dir.path());
  std::string provision = dir.path() + "/embedded.mobileprovision";
  struct Case {
    const char* name;
    std::optional<std::string> provisionBytes;
    std::optional<std::string> receipt;
    const char* channel;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, "App Store"},
      {"other receipt", std::nullopt, "file:///app/receipt", "App Store"},
      {"sandbox receipt", std::nullopt, "file:///app/sandboxReceipt", "TestFlight"},
      {"enterprise", std::string("<plist>ProvisionsAllDevices<true/></plist>"), std::nullopt,
       "Enterprise Developer Signing"},
      {"marker at the very end", std::string("<plist>ProvisionsAllDevices"), std::nullopt,
       "Enterprise Developer Signing"},
      {"marker alone", std::string("ProvisionsAllDevices"), std::nullopt, "Enterprise Developer Signing"},
      {"personal", std::string("<plist>ProvisionedDevices</plist>"), std::nullopt, "Personal Developer Signing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous row, so that a row without provisioning bytes really has
    // none. The result is ignored because there may be nothing to remove.
    unlink(provision.c_str());
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the channel is checked.
    if (c.provisionBytes) std::ofstream(provision, std::ios::binary) << *c.provisionBytes;
    info.setAppStoreReceiptURL(c.receipt);
    EXPECT_EQ(WFBundle::sharedInstance().checkedChannel(), c.channel);
  }

  // The last row left a regular file here, and `mkdir` would fail while it exists.
  unlink(provision.c_str());
  ASSERT_EQ(mkdir(provision.c_str(), 0700), 0);  // exists, cannot be read as a file
  size_t before = logLinesContaining("embedded.mobileprovision can't read!");
  // The path is found but reading it fails, which must give the undecided answer and exactly one
  // more log line.
  EXPECT_EQ(WFBundle::sharedInstance().checkedChannel(), "App Store Or TestFlight");
  EXPECT_EQ(logLinesContaining("embedded.mobileprovision can't read!"), before + 1);
}

}  // namespace
