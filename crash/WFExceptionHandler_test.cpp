#include "crash/WFExceptionHandler.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "crash/WFCrashCPPHandler.h"
#include "crash/WFCrashHandlerCallback.h"
#include "crash/WFCrashNSExceptionHandler.h"
#include "crash/WFCrashReporter.h"
#include "crash/WFCrashSignalHandler.h"
#include "foundation/WFSDKConfig.h"
#include "platform/exception.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// The holder is allocated once and never deleted, so the config source stays usable while the
// process exits.
std::shared_ptr<WFSDKConfig>& config() {
  static auto* c = new std::shared_ptr<WFSDKConfig>;
  return *c;
}
std::shared_ptr<WFSDKConfig> currentConfig() { return config(); }

// These bodies are empty because the tests compare only their addresses.
void engineHandler(int, siginfo_t*, void*) {}
void otherEngineHandler(int, siginfo_t*, void*) {}
void engineUncaught(const platform::Exception&) {}
void foreignUncaught(const platform::Exception&) {}

struct sigaction actionOf(int signo) {
  struct sigaction a;
  std::memset(&a, 0, sizeof a);
  // A null new action makes the call a pure query.
  sigaction(signo, nullptr, &a);
  return a;
}

void setAction(int signo, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction a;
  std::memset(&a, 0, sizeof a);
  a.sa_sigaction = handler;
  sigemptyset(&a.sa_mask);
  a.sa_flags = SA_SIGINFO;
  sigaction(signo, &a, nullptr);
}

void setDefaultAction(int signo) {
  struct sigaction a;
  std::memset(&a, 0, sizeof a);
  a.sa_handler = SIG_DFL;
  sigaction(signo, &a, nullptr);
}

// Every test starts and ends with nothing of ours installed and the six
// signals at their default action.
class ExceptionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh config for each test keeps a setting such as the ignored sigaltstack failure from
    // reaching the next one.
    config() = std::make_shared<WFSDKConfig>();
    WFCrashHandlerSetConfigSource(&currentConfig);
    reset();
  }
  void TearDown() override {
    reset();
    WFCrashHandlerSetConfigSource(nullptr);
  }
  static void reset() {
    // Uninstalling can put back a handler that a test planted before ours, so the defaults are
    // written afterwards to clear those too.
    WFExceptionHandler::uninstallHandlerWithType(WFExceptionHandlerTypeAll);
    for (int signo : g_WFSignals) setDefaultAction(signo);
    platform::setUncaughtExceptionHandler(nullptr);
  }

  platform::testing::TempDataDir dir_;
};

TEST_F(ExceptionHandlerTest, InstallReturnsTheKindsThatInstalled) {
  struct Case {
    uint64_t mask;
    uint64_t installed;
  } cases[] = {
      {0x20, 0},   // Mach: never
      {0x4, 0x4},  // user-reported: nothing to install
      {0x1, 0x1},
      {0x2, 0x2},
      {0x10, 0x10},
      {WFExceptionHandlerTypeReporter, WFExceptionHandlerTypeReporter},
      {WFExceptionHandlerTypeAll, WFExceptionHandlerTypeReporter},
  };
  // The four single bits that install add up to the reporter mask: 1 + 2 + 4 + 16 = 23. Asking for
  // all kinds therefore still returns 23, since 0x20 does not install.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(WFExceptionHandler::installHandlerWithType(c.mask), c.installed);
    // Installing what is installed changes nothing and says so.
    EXPECT_EQ(WFExceptionHandler::installHandlerWithType(c.mask), c.installed);
    WFExceptionHandler::uninstallHandlerWithType(WFExceptionHandlerTypeAll);
  }
}

// Covers three outcomes of one uninstall: SIGSEGV returns to the handler it had before, SIGBUS
// keeps the one set over ours, and SIGABRT goes back to the default it started with.
TEST_F(ExceptionHandlerTest, SignalUninstallPutsBackWhatWasThere) {
  setAction(SIGSEGV, &engineHandler);
  ASSERT_TRUE(WFCrashSignalHandler::sharedHandler().installHandler());
  for (int signo : g_WFSignals) EXPECT_TRUE(WFSignalActionIsOurs(actionOf(signo))) << signo;
  // Something installed over ours since stays where it is.
  setAction(SIGBUS, &otherEngineHandler);

  WFExceptionHandler::uninstallHandlerWithType(WFExceptionHandlerTypeSignal);
  EXPECT_EQ(g_WFSignalHandlerHasInstalled.load(), 0);
  EXPECT_EQ(actionOf(SIGSEGV).sa_sigaction, &engineHandler);
  EXPECT_EQ(actionOf(SIGBUS).sa_sigaction, &otherEngineHandler);
  EXPECT_EQ(actionOf(SIGABRT).sa_handler, SIG_DFL);
}

TEST_F(ExceptionHandlerTest, CrashEndUninstallLeavesTheDefaultAction) {
  setAction(SIGSEGV, &engineHandler);
  ASSERT_TRUE(WFCrashSignalHandler::sharedHandler().installHandler());
  // If engineHandler were put back here, as a Normal uninstall does, the re-raised signal would
  // enter it instead of ending the process.
  WFExceptionHandler::uninstallHandlerWithType(WFExceptionHandlerTypeAll, WFUninstallMode::CrashEnd);
  for (int signo : g_WFSignals) EXPECT_EQ(actionOf(signo).sa_handler, SIG_DFL) << signo;
  // The previous handler is still the forward target.
  struct sigaction previous;
  // The saved action has to outlive the removal, or crash handling could no longer pass the event
  // on.
  ASSERT_TRUE(WFGetPreviousSignalHandler(SIGSEGV, &previous));
  EXPECT_EQ(previous.sa_sigaction, &engineHandler);
}

TEST_F(ExceptionHandlerTest, RecheckPutsOursBackOverAForeignHandler) {
  struct Case {
    int foreignSignal;
  } cases[] = {{SIGABRT}, {SIGSEGV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.foreignSignal);
    // SIGILL has a handler from before the install and is not overwritten later, so its saved
    // entry shows whether the re-check leaves untouched signals alone.
    setAction(SIGILL, &engineHandler);
    ASSERT_TRUE(WFCrashSignalHandler::sharedHandler().installHandler());
    setAction(c.foreignSignal, &otherEngineHandler);

    WFExceptionHandler::checkInstalledHandlers();
    EXPECT_EQ(g_WFSignalHandlerHasInstalled.load(), 1);
    // One foreign signal is enough to trigger the repair, and afterwards all the signals must be
    // ours again.
    for (int signo : g_WFSignals) EXPECT_TRUE(WFSignalActionIsOurs(actionOf(signo))) << signo;
    struct sigaction previous;
    ASSERT_TRUE(WFGetPreviousSignalHandler(c.foreignSignal, &previous));
    EXPECT_EQ(previous.sa_sigaction, &otherEngineHandler);
    // The signals that were ours keep the handler that was there before us,
    // not ourselves.
    ASSERT_TRUE(WFGetPreviousSignalHandler(SIGILL, &previous));
    // Had the re-check saved our own action here, forwarding a SIGILL would lead straight back
    // into our handler.
    EXPECT_EQ(previous.sa_sigaction, &engineHandler);
    // Clears the planted and saved handlers, so that the second case does not start from the first
    // one's state.
    reset();
  }
}

TEST_F(ExceptionHandlerTest, RecheckWithOurHandlersChangesNothing) {
  ASSERT_TRUE(WFCrashSignalHandler::sharedHandler().installHandler());
  WFExceptionHandler::checkInstalledHandlers();
  EXPECT_EQ(g_WFSignalHandlerHasInstalled.load(), 1);
  struct sigaction previous;
  ASSERT_TRUE(WFGetPreviousSignalHandler(SIGABRT, &previous));
  // The saved action must still be the one from before the install; saving ours over it would make
  // us our own forward target.
  EXPECT_FALSE(WFSignalActionIsOurs(previous));
}

// Fails as the real call does when memory runs out, with -1 and errno set. It ignores its
// arguments, so a mere query fails too.
int failingSigaltstack(const stack_t*, stack_t*) {
  errno = ENOMEM;
  return -1;
}

// Without an alternate stack a handler cannot run after a stack overflow, so install refuses by
// default. With the config flag set it goes on regardless.
TEST_F(ExceptionHandlerTest, FailedAlternateStackInstallsNothingUnlessIgnored) {
  bool startsWithOne = false;
  // The probe runs on a new thread because the installs below do too. A clear SS_DISABLE flag
  // means that the thread already has an alternate stack.
  std::thread([&] {
    stack_t current;
    sigaltstack(nullptr, &current);
    startsWithOne = (current.ss_flags & SS_DISABLE) == 0;
  }).join();
  if (startsWithOne) GTEST_SKIP() << "threads start with an alternate stack here (a sanitizer's), which is kept";
  const stack_t saved = g_WFsssp;
  struct Case {
    bool ignore;
    bool installed;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignore);
    config()->setIgnoreCallSigaltstackFunctionFailed(c.ignore);
    // Emptied so that an area recorded by an earlier install cannot be mistaken for this one's.
    g_WFsssp = stack_t{};
    WFCrashSignalHandlerSetSigaltstackForTesting(&failingSigaltstack);
    bool result = true;
    // A fresh thread has no alternate stack of its own to keep.
    std::thread([&] { result = WFCrashSignalHandler::sharedHandler().installHandler(); }).join();
    // The real call is back from here on, which lets the retry below succeed although the failure
    // is still not ignored.
    WFCrashSignalHandlerSetSigaltstackForTesting(nullptr);
    EXPECT_EQ(result, c.installed);
    EXPECT_EQ(g_WFSignalHandlerHasInstalled.load() != 0, c.installed);
    EXPECT_EQ(WFSignalActionIsOurs(actionOf(SIGSEGV)), c.installed);
    if (!c.installed) {
      EXPECT_EQ(g_WFsssp.ss_size, 0u);
      // Nothing claims to be installed, so the next install really installs.
      std::thread([&] { result = WFCrashSignalHandler::sharedHandler().installHandler(); }).join();
      EXPECT_TRUE(result);
      EXPECT_EQ(g_WFsssp.ss_size, kWFSignalStackSize);
      EXPECT_TRUE(WFSignalActionIsOurs(actionOf(SIGSEGV)));
    }
    reset();
    // The next case starts from no area; this one's may still be some
    // thread's alternate stack, so it stays allocated (and reachable).
    static std::vector<void*>* kept = new std::vector<void*>;
    // The area saved at the start is put back after the loop, so it needs no entry here.
    if (g_WFsssp.ss_sp != saved.ss_sp) kept->push_back(g_WFsssp.ss_sp);
  }
  // Later tests then find the area that was recorded before this one began.
  g_WFsssp = saved;
}

TEST_F(ExceptionHandlerTest, UncaughtExceptionHandlerChainsToTheOneItReplaced) {
  platform::setUncaughtExceptionHandler(&engineUncaught);
  ASSERT_TRUE(WFCrashNSExceptionHandler::sharedHandler().installHandler());
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), &WFUncaughtExceptionHandlerCallback);
  EXPECT_EQ(WFCrashNSExceptionHandler::previousHandler(), &engineUncaught);

  // A second install keeps the first saved handler.
  platform::setUncaughtExceptionHandler(&WFUncaughtExceptionHandlerCallback);
  // Ours is already current at this point. Saving it as the previous handler would make forwarding
  // call itself without end.
  ASSERT_TRUE(WFCrashNSExceptionHandler::sharedHandler().installHandler());
  EXPECT_EQ(WFCrashNSExceptionHandler::previousHandler(), &engineUncaught);

  // A foreign handler over ours is found by the re-check and becomes the one
  // to forward to.
  platform::setUncaughtExceptionHandler(&foreignUncaught);
  WFExceptionHandler::checkInstalledHandlers();
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), &WFUncaughtExceptionHandlerCallback);
  // The record holds one handler, so foreignUncaught replaces engineUncaught in it, and the
  // uninstall below restores the foreign one.
  EXPECT_EQ(WFCrashNSExceptionHandler::previousHandler(), &foreignUncaught);

  WFExceptionHandler::uninstallHandlerWithType(WFExceptionHandlerTypeNSException);
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), &foreignUncaught);
}

// A terminate handler must not return, hence the abort.
void engineTerminate() { std::abort(); }

// Follows the reporter through its three hooks: enabling installs, the running check repairs a
// replaced handler, and disabling uninstalls in the normal mode.
TEST_F(ExceptionHandlerTest, CrashReporterInstallsAndRemovesThroughItsHooks) {
  // The platform puts its own terminate handler in place once, with its
  // first uncaught-exception handler: done before the engine's here.
  platform::setUncaughtExceptionHandler(&engineUncaught);
  std::terminate_handler before = std::set_terminate(&engineTerminate);
  // The hooks must be set before the reporter is enabled, since it reaches the handlers through
  // them.
  WFExceptionHandler::registerWithCrashReporter();
  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  reporter.enableCrashReporter(nullptr);
  EXPECT_TRUE(WFSignalActionIsOurs(actionOf(SIGSEGV)));
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), &WFUncaughtExceptionHandlerCallback);
  EXPECT_EQ(std::get_terminate(), &WFCPPExceptionTerminate);

  setAction(SIGABRT, &otherEngineHandler);
  reporter.detectiveCrashReporterRunning();
  EXPECT_TRUE(WFSignalActionIsOurs(actionOf(SIGABRT)));

  reporter.disableCrashReporter(nullptr);
  EXPECT_EQ(actionOf(SIGSEGV).sa_handler, SIG_DFL);
  // The re-check saved otherEngineHandler when it took SIGABRT back, so disabling restores that
  // handler, while SIGSEGV returns to its default.
  EXPECT_EQ(actionOf(SIGABRT).sa_sigaction, &otherEngineHandler);
  EXPECT_EQ(std::get_terminate(), &engineTerminate);
  // The fixture's reset does not write a terminate handler of its own, so the test puts back the
  // one it found.
  std::set_terminate(before);
}

}  // namespace
