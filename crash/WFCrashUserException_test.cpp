/*
 * Builds a WFCrashUserException from a platform error, from a platform exception and from a bare
 * category, one test per factory, and reads the fields back. The tests also pin what a field holds
 * when its source has nothing to give: empty text, null or no value.
 */
#include "crash/WFCrashUserException.h"

#include <gtest/gtest.h>

#include "foundation/WFUtility.h"

namespace {

TEST(WFCrashUserException, FromError_NameReasonAndUserInfo) {
  platform::Error error;
  error.domain = "GameNet";
  error.code = -1009;
  error.userInfo = WFValue{{"NSLocalizedDescription", "offline"}};
  const auto e = WFCrashUserException::exceptionWithError(error);
  EXPECT_EQ(e->category(), 3u);
  // The name is put together from domain and code, while the reason comes from the description
  // inside the user info.
  EXPECT_EQ(e->name(), "NSError(GameNet:-1009)");
  EXPECT_EQ(e->reason(), "offline");
  ASSERT_TRUE(e->userError());
  EXPECT_EQ(e->userError()->code, -1009);
  EXPECT_EQ(e->extraInfo()["NSErrorUserInfo"], WFUtility::descriptionOfValue(error.userInfo));
  // An error carries no stack, so the text is empty.
  EXPECT_EQ(e->callStack(), "");

  // No domain: nothing between the parenthesis and the colon; no user info:
  // no extra info.
  platform::Error bare;
  bare.userInfo = WFValue();
  const auto b = WFCrashUserException::exceptionWithError(bare);
  EXPECT_EQ(b->name(), "NSError(:0)");
  EXPECT_TRUE(b->extraInfo().is_null());
}

TEST(WFCrashUserException, FromException_StackLinesFromItsAddresses) {
  platform::Exception exception("NSInvalidArgumentException", "bad index", WFValue{{"index", 7}});
  // The addresses of two functions serve as return addresses. The test relies on getting one line
  // per address, not on the symbol text.
  exception.setCallStackReturnAddresses(
      {reinterpret_cast<uintptr_t>(&WFUtility::generateUUID), reinterpret_cast<uintptr_t>(&WFUtility::currentTs)});
  const auto e = WFCrashUserException::exceptionWithException(exception);
  EXPECT_EQ(e->category(), 3u);
  EXPECT_EQ(e->name(), "NSInvalidArgumentException");
  EXPECT_EQ(e->reason(), "bad index");
  ASSERT_TRUE(e->userException());
  EXPECT_EQ(e->userException()->reason(), "bad index");
  ASSERT_TRUE(e->userCallStack());
  ASSERT_EQ(e->userCallStack()->size(), 2u);
  // The lines are joined by a newline, with none after the last.
  EXPECT_EQ(e->callStack(), (*e->userCallStack())[0] + "\n" + (*e->userCallStack())[1]);
  EXPECT_EQ(e->extraInfo()["NSExceptionUserInfo"], "{\"index\":7}");
}

TEST(WFCrashUserException, FromCategory_OnlyCategoryNameAndTime) {
  const int64_t before = WFUtility::currentTs();
  // The largest 64-bit value shows that the category is neither narrowed nor checked against a
  // range.
  const auto e = WFCrashUserException::exceptionWithCategory(UINT64_MAX, std::nullopt);
  EXPECT_EQ(e->category(), UINT64_MAX);
  EXPECT_EQ(e->name(), std::nullopt);
  EXPECT_EQ(e->reason(), std::nullopt);
  EXPECT_EQ(e->expuid(), std::nullopt);
  EXPECT_FALSE(e->userCallStack());
  EXPECT_FALSE(e->libInfosArray());
  // The exact time cannot be known, so it is bracketed by two clock readings.
  EXPECT_GE(e->occurTime(), static_cast<double>(before));
  EXPECT_LE(e->occurTime(), static_cast<double>(WFUtility::currentTs()));
  // A list that is set but empty also gives empty text.
  e->setUserCallStack(std::vector<std::string>{});
  EXPECT_EQ(e->callStack(), "");
}

}  // namespace
