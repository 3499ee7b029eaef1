/*
 * Checks what an exception records, what `raise` throws, the fallback text of `Error`, and which
 * paths end in the uncaught-exception handler followed by an abort. The plain tests run inside the
 * test process and put the handler back when they change it. The parameterised death tests run
 * each trigger in a child process, since a trigger ends by killing its process; the parent then
 * compares the child's signal and its stderr text. Handlers therefore report by printing or by
 * their exit status, not through variables.
 */
#include "platform/exception.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace platform {
namespace {

// Return addresses within these functions show where a stack was recorded.
__attribute__((noinline)) Exception makeException() {
  // The constructor takes its own return address as the start of the stack, so entry 0 must point
  // into this function. Inlining it would move that address into the test body.
  Exception e("NSRangeException", "made");
  asm volatile("");  // keeps the call from being a tail call
  return e;
}

__attribute__((noinline)) void raiseException() {
  // Two stacks are captured here: one by the constructor and one by `raise`, which replaces the
  // first. Both start in this function.
  raise(Exception("NSInvalidArgumentException", "raised", {{"k", "v"}}));
}

// A return address lies behind the call instruction, so it is strictly greater than the function's
// start. The function's size is not known here, so 1024 bytes serve as the limit: for a start of
// 0x1000, 0x1001 to 0x13ff pass.
bool returnsInto(uintptr_t address, void (*fn)()) {
  auto start = reinterpret_cast<uintptr_t>(fn);
  return address > start && address < start + 1024;
}

TEST(ExceptionTest, Constructor_RecordsCallerStack) {
  Exception e = makeException();
  ASSERT_FALSE(e.callStackReturnAddresses().empty());
  // The cast only gives the helper a common pointer type; the function is not called through it.
  EXPECT_TRUE(returnsInto(e.callStackReturnAddresses()[0], reinterpret_cast<void (*)()>(&makeException)));
}

TEST(ExceptionTest, Raise_ThrowsWithRaisingStack) {
  try {
    raiseException();
    FAIL() << "raise returned";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_EQ(e.reason(), "raised");
    EXPECT_STREQ(e.what(), "raised");
    EXPECT_EQ(e.userInfo(), (WFValue{{"k", "v"}}));
    ASSERT_FALSE(e.callStackReturnAddresses().empty());
    EXPECT_TRUE(returnsInto(e.callStackReturnAddresses()[0], &raiseException));
  }
}

TEST(ExceptionTest, LocalizedDescription) {
  struct Case {
    const char* label;
    WFValue userInfo;
    std::string expected;
  };
  const std::string fallback = "The operation couldn\u2019t be completed. (com.example error -3.)";
  // The first row passes every check. The others fail one each: the value 5 is not a string, the
  // key is absent, or the user info is not an object, as with null and the array.
  const Case cases[] = {
      {"description text", {{"NSLocalizedDescription", "Disk full"}}, "Disk full"},
      {"description not a text", {{"NSLocalizedDescription", 5}}, fallback},
      {"no description", {{"other", "x"}}, fallback},
      {"null user info", WFValue(), fallback},
      {"user info not a dictionary", WFValue::array({"NSLocalizedDescription"}), fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Error error{"com.example", -3, c.userInfo};
    EXPECT_EQ(error.localizedDescription(), c.expected);
  }
}

void noopHandler(const Exception&) {}

TEST(ExceptionTest, Handler_GetReturnsWhatWasSet) {
  UncaughtExceptionHandler before = getUncaughtExceptionHandler();
  setUncaughtExceptionHandler(&noopHandler);
  EXPECT_EQ(getUncaughtExceptionHandler(), &noopHandler);
  // The handler is process-wide, so it is put back for later tests. The terminate handler
  // installed by the first non-null set stays; with a null handler it just chains to the previous
  // one.
  setUncaughtExceptionHandler(before);
  EXPECT_EQ(getUncaughtExceptionHandler(), before);
}

TEST(ExceptionTest, RunGuarded_LeavesOtherExceptionsToTheCaller) {
  bool ran = false;
  runGuarded([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_THROW(runGuarded([] { throw std::runtime_error("not a platform exception"); }),
               std::runtime_error);
  // A null body becomes an empty `std::function`, which `runGuarded` returns from at once; calling
  // it would throw `std::bad_function_call`.
  runGuarded(nullptr);
}

// The handler prints what it saw, so that the death test can check it ran
// before the abort.
void printingHandler(const Exception& e) {
  fprintf(stderr, "handler saw %s: %s\n", e.name().c_str(), e.reason().c_str());
}

// The throw is swallowed in `callHandler`, so the process must still abort.
void throwingHandler(const Exception& e) {
  fprintf(stderr, "throwing handler ran\n");
  throw std::runtime_error("from the handler");
}

// Exits with a status of its own: a death test expecting an abort then
// proves that the handler was not called.
void exitingHandler(const Exception&) { _exit(7); }

__attribute__((noinline)) void throwPlatformException() {
  throw Exception("NoexceptException", "through noexcept");
}
// An exception that reaches the noexcept boundary calls `std::terminate`, so the handler is
// reached without `runGuarded`.
void throwThroughNoexcept() noexcept { throwPlatformException(); }

// `expectedOutput` is a regular expression searched for in the child's stderr, and an empty one
// matches anything. `trigger` is a plain function pointer, so its lambdas cannot capture.
struct DeathCase {
  const char* name;
  UncaughtExceptionHandler handler;
  void (*trigger)();
  const char* expectedOutput;
};

class ExceptionDeathTest : public ::testing::TestWithParam<DeathCase> {
 protected:
  // This style starts the test binary afresh for the child instead of only forking, which matters
  // because some triggers start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ExceptionDeathTest, HandlerRunsThenProcessAborts) {
  const DeathCase& c = GetParam();
  // The handler is set inside the statement, so only the child has it. A child that exits
  // normally, even with a status of its own, fails the signal check.
  EXPECT_EXIT(
      {
        setUncaughtExceptionHandler(c.handler);
        c.trigger();
      },
      ::testing::KilledBySignal(SIGABRT), c.expectedOutput);
}

// The last row needs a non-null handler to get the terminate handler installed. Its
// `std::runtime_error` is no platform exception, so the handler is skipped, and "plain" comes from
// the previous terminate handler.
const DeathCase kDeathCases[] = {
    {"RunGuarded", &printingHandler,
     [] { runGuarded([] { raise(Exception("GuardedException", "in body")); }); },
     "handler saw GuardedException: in body"},
    {"ReportUncaught", &printingHandler,
     [] { reportUncaught(Exception("ReportedException", "direct")); },
     "handler saw ReportedException: direct"},
    {"ThreadTerminate", &printingHandler,
     [] {
       std::thread([] { raise(Exception("ThreadException", "escaped thread")); }).join();
     },
     "handler saw ThreadException: escaped thread"},
    {"NoexceptTerminate", &printingHandler, [] { throwThroughNoexcept(); },
     "handler saw NoexceptException: through noexcept"},
    {"ThrowingHandler", &throwingHandler,
     [] { runGuarded([] { raise(Exception("E", "r")); }); }, "throwing handler ran"},
    {"NoHandler", nullptr, [] { runGuarded([] { raise(Exception("E", "r")); }); }, ""},
    {"TerminateWithOtherException", &exitingHandler,
     [] { std::thread([] { throw std::runtime_error("plain"); }).join(); }, "plain"},
};

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Paths, ExceptionDeathTest, ::testing::ValuesIn(kDeathCases),
                         [](const ::testing::TestParamInfo<DeathCase>& info) { return info.param.name; });

}  // namespace
}  // namespace platform
