/*
 * Runs the keychain utility against the platform keychain and checks both the returned values and
 * the error left behind. Some tests prepare items directly through the platform calls, to reach
 * states that the utility's own store does not create. The tests share one account and service
 * name, so they depend on starting without an item from another test.
 */
#include "foundation/WFCKUtility.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/WFConstants.h"
#include "platform/keychain.h"
#include "platform/testing/temp_data_dir.h"

namespace {

class WFCKUtilityTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the folder and the error start afresh every time.
  platform::testing::TempDataDir dir_;
  std::optional<WFError> error_;
};

TEST_F(WFCKUtilityTest, MissingArguments_GiveCode104) {
  struct Case {
    std::optional<std::string> user, password, service;
  } cases[] = {
      {std::nullopt, "p", "s"},
      {"u", std::nullopt, "s"},
      {"u", "p", std::nullopt},
  };
  for (const auto& c : cases) {
    // Without the reset, an error from the previous case could satisfy the assertions below.
    error_.reset();
    EXPECT_FALSE(WFCKUtility::storeUsername(c.user, c.password, c.service, true, &error_));
    ASSERT_TRUE(error_.has_value());
    EXPECT_EQ(error_->domain, WrenfallErrorDomain);
    EXPECT_EQ(error_->code, WrenfallErrorKeychainUtils);
    // The read takes no password, so the case that lacks only the password would be a valid read
    // and is left out.
    if (c.password) {
      error_.reset();
      EXPECT_FALSE(WFCKUtility::passwordForUsername(c.user, c.service, &error_).has_value());
      ASSERT_TRUE(error_.has_value());
      EXPECT_EQ(error_->code, WrenfallErrorKeychainUtils);
    }
  }
}

TEST_F(WFCKUtilityTest, MissingItem_IsNoError) {
  // A leftover error shows that the read clears it, rather than merely not setting one.
  error_ = WFError{"stale", 1, "stale"};
  EXPECT_FALSE(WFCKUtility::passwordForUsername("mvt.openuuid", "mvt.service", &error_).has_value());
  EXPECT_FALSE(error_.has_value());
}

TEST_F(WFCKUtilityTest, Store_AddsUpdatesOrLeavesAlone) {
  // The steps build on each other: every one starts from the value the previous one left, so their
  // order matters. The third passes "B" without update and must still find "A"; the fourth passes
  // "B" with update and replaces it.
  struct Step {
    const char* name;
    const char* value;
    bool update;
    const char* stored;
  } steps[] = {
      {"first store adds", "A", false, "A"},
      {"same value", "A", true, "A"},
      {"different value without update", "B", false, "A"},
      {"different value with update", "B", true, "B"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(WFCKUtility::storeUsername("mvt.openuuid", s.value, "mvt.service", s.update, &error_));
    EXPECT_FALSE(error_.has_value());
    EXPECT_EQ(WFCKUtility::passwordForUsername("mvt.openuuid", "mvt.service", &error_), s.stored);
  }
  platform::keychain::GenericPassword item;
  ASSERT_EQ(platform::keychain::copyItem("mvt.openuuid", "mvt.service", &item), 0);
  // The store sets the label to the service name, and the overload without an accessibility
  // argument picks "always".
  EXPECT_EQ(item.label, "mvt.service");
  EXPECT_EQ(item.accessible, platform::keychain::kAccessibleAlways);
}

// The item is added with its data unset, so the attributes query finds it and the read fails only
// at the value.
TEST_F(WFCKUtilityTest, ItemWithoutData_GivesCode104) {
  platform::keychain::GenericPassword item;
  item.account = "mvt.openuuid";
  item.service = "mvt.service";
  ASSERT_EQ(platform::keychain::add(item), 0);
  EXPECT_FALSE(WFCKUtility::passwordForUsername("mvt.openuuid", "mvt.service", &error_).has_value());
  ASSERT_TRUE(error_.has_value());
  EXPECT_EQ(error_->code, WrenfallErrorKeychainUtils);
  // A store cannot read the current value, so it changes nothing.
  EXPECT_FALSE(WFCKUtility::storeUsername("mvt.openuuid", "X", "mvt.service", true, &error_));
}

TEST_F(WFCKUtilityTest, UpdateOfAnItemWithOtherAttributes_ReportsTheStatus) {
  platform::keychain::GenericPassword item;
  item.account = "mvt.openuuid";
  item.service = "mvt.service";
  // Differs from the service name, which the store passes as label when it updates.
  item.label = "another label";
  item.data = "old";
  ASSERT_EQ(platform::keychain::add(item), 0);
  // Reading "old" succeeds and it differs from "new", so the call gets as far as the update, whose
  // status comes back unchanged.
  EXPECT_FALSE(WFCKUtility::storeUsername("mvt.openuuid", "new", "mvt.service", true, &error_));
  ASSERT_TRUE(error_.has_value());
  EXPECT_EQ(error_->code, platform::keychain::errSecItemNotFound);
}

}  // namespace
