/*
 * Checks that the guard stops exceptions, reports them once and falls back to the given result,
 * yet lets a thread's cancellation through. Failures go to a list shared by the whole process,
 * because the report is a plain function pointer and cannot capture a test's local state. The
 * fixture empties that list before each of its tests. The cancellation runs in a child process,
 * since a swallowed unwind would abort the test program itself.
 */
#include "foundation/WFGuarded.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Failure {
  // Owned copies, because the text from what() is gone once the exception is destroyed.
  std::string operation;
  // Keeps a null detail apart from an empty one, as both are stored as "".
  bool hasDetail;
  std::string detail;
};

std::vector<Failure>& failures() {
  static std::vector<Failure> f;
  return f;
}

void recordFailure(const char* operation, const char* detail) {
  failures().push_back({operation, detail != nullptr, detail != nullptr ? detail : ""});
}

class WFGuardedTest : public ::testing::Test {
 protected:
  void SetUp() override { failures().clear(); }
};

TEST_F(WFGuardedTest, Body_ThrowsOrNot_ReportsWhatWasThrown) {
  struct Case {
    const char* name;
    void (*body)();
    bool reported;
    bool hasDetail;
    const char* detail;
  };
  const Case cases[] = {
      {"returns", [] {}, false, false, ""},
      {"std::exception", [] { throw std::runtime_error("disk full"); }, true, true, "disk full"},
      {"not a std::exception", [] { throw 42; }, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failures().clear();
    wfGuarded("setUserValue", recordFailure, c.body);
    ASSERT_EQ(failures().size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(failures()[0].operation, "setUserValue");
    EXPECT_EQ(failures()[0].hasDetail, c.hasDetail);
    EXPECT_EQ(failures()[0].detail, c.detail);

    failures().clear();
    // With no report function the exception must still be stopped, just without a record.
    EXPECT_NO_THROW(wfGuarded("setUserValue", nullptr, c.body));
    EXPECT_TRUE(failures().empty());
  }
}

TEST_F(WFGuardedTest, GuardedOr_ResultOrFallback) {
  EXPECT_EQ(wfGuardedOr("getCrashThreadId", recordFailure, int64_t{-1}, [] { return int64_t{7}; }), 7);
  EXPECT_TRUE(failures().empty());
  // The explicit return type is needed: a body that only throws would otherwise be deduced as void
  // and could not be assigned to the result.
  EXPECT_EQ(wfGuardedOr("getCrashThreadId", recordFailure, int64_t{-1},
                        []() -> int64_t { throw std::runtime_error("gone"); }),
            -1);
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0].operation, "getCrashThreadId");
  EXPECT_EQ(failures()[0].detail, "gone");
}

// A cancelled thread unwinds through the guard: swallowing the unwind makes the
// runtime abort the whole process ("exception not rethrown").
void* cancelledInsideGuard(void* withResult) {
  // Only marks the cancellation as pending. Under the default deferred mode the unwind starts at
  // pthread_testcancel, which places it inside the guard.
  pthread_cancel(pthread_self());
  if (withResult != nullptr) {
    (void)wfGuardedOr("isLastSessionCrash", nullptr, false, [] {
      pthread_testcancel();
      return true;
    });
  } else {
    wfGuarded("setUserValue", nullptr, [] { pthread_testcancel(); });
  }
  return nullptr;
}

TEST(WFGuardedDeathTest, CancelledThread_UnwindPassesThrough) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool withResult : {false, true}) {
    SCOPED_TRACE(withResult ? "wfGuardedOr" : "wfGuarded");
    // The child exits with 0 only if the join reports PTHREAD_CANCELED; an abort would end it by a
    // signal and fail the check. The address of thread serves merely as a non-null flag that
    // selects wfGuardedOr.
    EXPECT_EXIT(
        {
          pthread_t thread;
          pthread_create(&thread, nullptr, cancelledInsideGuard, withResult ? &thread : nullptr);
          void* result = nullptr;
          pthread_join(thread, &result);
          _exit(result == PTHREAD_CANCELED ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
