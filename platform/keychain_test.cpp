/*
 * Exercises the keychain calls against real item files in a temporary data folder owned by the
 * fixture. Each test gets a new fixture and relies on finding no item at its start. Most tests add
 * an item, disturb or query it, and read it back through `copyData`, so both the status codes and
 * the stored bytes are checked. The file-level tests reach behind the API through `itemPath` and
 * `directory`.
 */
#include "platform/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/testing/temp_data_dir.h"

namespace kc = platform::keychain;

namespace {

class Keychain : public ::testing::Test {
 protected:
  // Account, service, label and accessibility are fixed, so two results differ only in their data
  // and adding both is a duplicate.
  static kc::GenericPassword item(const std::string& data) {
    kc::GenericPassword it;
    it.account = "mvt.openuuid";
    it.service = "mvt.service";
    it.label = "mvt.service";
    it.accessible = kc::kAccessibleAlways;
    it.data = data;
    return it;
  }
  platform::testing::TempDataDir dir_;
};

TEST_F(Keychain, AddThenCopy_RoundTripsInAPrivateFile) {
  ASSERT_EQ(kc::add(item("ABC-123")), kc::errSecSuccess);
  std::optional<std::string> data;
  ASSERT_EQ(kc::copyData("mvt.openuuid", "mvt.service", &data), kc::errSecSuccess);
  // An empty optional never equals a text, so this also proves that data is present.
  EXPECT_EQ(data, "ABC-123");

  kc::GenericPassword got;
  ASSERT_EQ(kc::copyItem("mvt.openuuid", "mvt.service", &got), kc::errSecSuccess);
  EXPECT_EQ(got.label, "mvt.service");
  EXPECT_EQ(got.accessible, kc::kAccessibleAlways);

  struct stat st;
  ASSERT_EQ(stat(kc::itemPath("mvt.openuuid", "mvt.service").c_str(), &st), 0);
  // The mask drops the file-type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(kc::directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // `rfind` with position 0 can match only at the very start, so this is a prefix test: the item
  // folder must lie under the temporary one.
  EXPECT_EQ(kc::directory().rfind(dir_.path(), 0), 0u);
}

TEST_F(Keychain, MissingAndDuplicateItems) {
  std::optional<std::string> data;
  EXPECT_EQ(kc::copyData("mvt.openuuid", "mvt.service", &data), kc::errSecItemNotFound);
  // The two trailing `{}` leave label and accessibility unset, so only the missing item can cause
  // the status.
  EXPECT_EQ(kc::update({"mvt.openuuid", "mvt.service", {}, {}}, "x"), kc::errSecItemNotFound);
  EXPECT_EQ(kc::remove("mvt.openuuid", "mvt.service"), kc::errSecItemNotFound);
  ASSERT_EQ(kc::add(item("one")), kc::errSecSuccess);
  EXPECT_EQ(kc::add(item("two")), kc::errSecDuplicateItem);
  ASSERT_EQ(kc::copyData("mvt.openuuid", "mvt.service", &data), kc::errSecSuccess);
  // The refused add must leave the first value in place.
  EXPECT_EQ(data, "one");
  // Another account of the same service is another item.
  EXPECT_EQ(kc::copyData("other", "mvt.service", &data), kc::errSecItemNotFound);
}

TEST_F(Keychain, Update_MatchesGivenAttributesOnly) {
  ASSERT_EQ(kc::add(item("old")), kc::errSecSuccess);
  struct Case {
    const char* name;
    kc::Query query;
    int32_t status;
  } cases[] = {
      {"wrong label", {"mvt.openuuid", "mvt.service", std::string("other"), {}}, kc::errSecItemNotFound},
      {"wrong accessibility", {"mvt.openuuid", "mvt.service", {}, std::string(kc::kAccessibleWhenUnlocked)},
       kc::errSecItemNotFound},
      {"all match", {"mvt.openuuid", "mvt.service", std::string("mvt.service"), std::string(kc::kAccessibleAlways)},
       kc::errSecSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the new data, so the read after the loop expects the text of the
    // one row that succeeds.
    EXPECT_EQ(kc::update(c.query, c.name), c.status);
  }
  std::optional<std::string> data;
  ASSERT_EQ(kc::copyData("mvt.openuuid", "mvt.service", &data), kc::errSecSuccess);
  EXPECT_EQ(data, "all match");
}

TEST_F(Keychain, DamagedFile_IsTreatedAsMissingAndReplacedByAdd) {
  ASSERT_EQ(kc::add(item("good")), kc::errSecSuccess);
  // The three texts fail at different stages: the first does not parse, the second has no account
  // field to read, and the third names the right item but its data "zz" is not hex.
  for (const char* damage : {"{not json", "[1,2]", "{\"account\":\"mvt.openuuid\",\"service\":\"mvt.service\",\"data\":\"zz\"}"}) {
    SCOPED_TRACE(damage);
    // The temporary stream is closed at the end of this statement, so the damage is on disk before
    // the next read.
    std::ofstream(kc::itemPath("mvt.openuuid", "mvt.service"), std::ios::trunc) << damage;
    std::optional<std::string> data;
    EXPECT_EQ(kc::copyData("mvt.openuuid", "mvt.service", &data), kc::errSecItemNotFound);
    // Success instead of `errSecDuplicateItem` shows that a damaged file does not block an add. It
    // also leaves a good file for the next round to damage.
    ASSERT_EQ(kc::add(item("fresh")), kc::errSecSuccess);
    ASSERT_EQ(kc::copyData("mvt.openuuid", "mvt.service", &data), kc::errSecSuccess);
    EXPECT_EQ(data, "fresh");
  }
}

TEST_F(Keychain, BinaryValuesAndLongNames) {
  std::string bytes;
  // Covers every byte value, including NUL and bytes that are not valid UTF-8, which only survive
  // the JSON file as hex.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  kc::GenericPassword a = item(bytes);
  // The account has 305 bytes and the service 11, so the spelled-out name would have 636
  // characters and the hashed form is used. The two accounts differ only in their last byte, so
  // the hash must cover the whole text.
  a.account = std::string(300, 'a') + "/../x";
  kc::GenericPassword b = item("b");
  b.account = std::string(300, 'a') + "/../y";
  ASSERT_EQ(kc::add(a), kc::errSecSuccess);
  ASSERT_EQ(kc::add(b), kc::errSecSuccess);
  std::optional<std::string> data;
  ASSERT_EQ(kc::copyData(a.account, a.service, &data), kc::errSecSuccess);
  EXPECT_EQ(data, bytes);
  ASSERT_EQ(kc::copyData(b.account, b.service, &data), kc::errSecSuccess);
  EXPECT_EQ(data, "b");
  EXPECT_EQ(kc::remove(a.account, a.service), kc::errSecSuccess);
  EXPECT_EQ(kc::copyData(a.account, a.service, &data), kc::errSecItemNotFound);
  // The other long-named item must survive the removal, which shows that the two have separate
  // files.
  EXPECT_EQ(kc::copyData(b.account, b.service, &data), kc::errSecSuccess);
}

TEST_F(Keychain, ItemWithoutData) {
  kc::GenericPassword it = item("");
  // `item("")` has data that is present but empty; the reset makes it absent.
  it.data.reset();
  ASSERT_EQ(kc::add(it), kc::errSecSuccess);
  // Starting from a value shows that `copyData` clears the optional rather than leaving it alone.
  std::optional<std::string> data = "stale";
  ASSERT_EQ(kc::copyData(it.account, it.service, &data), kc::errSecSuccess);
  EXPECT_FALSE(data.has_value());
}

}  // namespace
