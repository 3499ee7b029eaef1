#include "crash/WFCrashWatchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace {

void pauseMillis(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

// Each run arms a deadline far beyond the test's: only the stall guard can
// end the process within the 5 s it lives.
void armedThen(void (*handling)()) {
  if (!WFCrashWatchdogStart()) _exit(2);
  WFCrashWatchdogArm(SIGABRT, 60);
  handling();
  _exit(0);
}

void stalls() { pauseMillis(5000); }

void advancesSlowly() {
  for (int step = 0; step < 25; ++step) {
    WFCrashWatchdogProgress();
    pauseMillis(200);
  }
}

void waitsForTheSend() {
  WFCrashWatchdogProgress();
  WFCrashWatchdogStallGuardEnd();
  pauseMillis(5000);
}

// What the crash leaves when its handling did not finish.
void lastWords() { (void)!write(STDERR_FILENO, "last words\n", 11); }

void stallsWithALastWrite() {
  WFCrashWatchdogSetLastWrite(&lastWords);
  stalls();
}

// A last write on a disk that never answers.
void hangs() {
  for (;;) pauseMillis(1000);
}

void stallsWithAHungLastWrite() {
  WFCrashWatchdogSetLastWrite(&hangs);
  stalls();
}

// A handling stuck on a lock the crash left held ends once it stops
// advancing, long before the deadline; one that advances slowly, or whose
// send has begun its own bounded wait, is left alone.
TEST(CrashWatchdogDeathTest, StallGuardEndsOnlyAHandlingThatStoppedAdvancing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(armedThen(&stalls), ::testing::KilledBySignal(SIGABRT), "did not finish in time");
  EXPECT_EXIT(armedThen(&advancesSlowly), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(armedThen(&waitsForTheSend), ::testing::ExitedWithCode(0), "");
  // The last write comes before the end.
  EXPECT_EXIT(armedThen(&stallsWithALastWrite), ::testing::KilledBySignal(SIGABRT), "last words");
  // A last write that hangs does not hold the end (it hung for good before).
  EXPECT_EXIT(armedThen(&stallsWithAHungLastWrite), ::testing::KilledBySignal(SIGABRT), "did not finish in time");
}

}  // namespace
