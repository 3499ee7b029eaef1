/*
 * Drives the crash module inside the test process: handler installation and re-checking, the crash
 * announcement, the sending of what earlier runs left, and the mapping of a crash model to an
 * upload message. The base fixture pairs a local collection server with an emptied store and a new
 * module, and the mapping fixture adds a filled crash model that is passed straight to
 * generateExceptionPackage, so no real crash is needed. Signal handlers, global switches, the
 * store and the operation queues belong to the whole process, so set-up and tear-down must put
 * them back and drain the queues before the server stops. Only the watchdog test ends processes,
 * and it does so in death-test children.
 */
#include "core/crash_module/WFExcptionhManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/WFStrategyHandler.h"
#include "core/WFWrenfallManager.h"
#include "crash/WFCrashNSExceptionHandler.h"
#include "crash/WFCrashSignalHandler.h"
#include "crash/WFCrashWatchdog.h"
#include "crash/WFTextBacktraceWriter.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFModule.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/WFValueParser.h"
#include "platform/application.h"
#include "platform/operation_queue.h"
#include "platform/paths.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "report/WFNetworkAPI.h"
#include "report/WFNoneMallocBacktraceManager.h"
#include "report/WFOperationManager.h"
#include "report/WFReprotQueueManager.h"
#include "report/WFUserErrorPersistentOperation.h"
#include "tests/support/collection_server.h"
#include "wrenfall/WrenfallConstants.h"
#include "report/testing/fresh_store.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::waitUntil;

// The store, the crash-record folder and the operation manager are
// process-wide: one data folder for the program, emptied by each test.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

// A null new action makes sigaction a pure query, so asking does not disturb the handler in place.
// The answer comes from the system and not from the module's own flags.
bool segvHandlerIsOurs() {
  struct sigaction current;
  std::memset(&current, 0, sizeof current);
  sigaction(SIGSEGV, nullptr, &current);
  return WFSignalActionIsOurs(current);
}

// Only its address matters: it plays the handler that another library put over ours.
void foreignHandler(int, siginfo_t*, void*) {}

void installForeignSegvHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &foreignHandler;
  sigemptyset(&action.sa_mask);
  // SA_SIGINFO selects the three-argument sa_sigaction member set above; without it the system
  // would treat the handler as a one-argument one.
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, nullptr);
}

class WFExcptionhManagerTest : public ::testing::Test {
 protected:
  // The server must be running before the store is set to send to it, and the configuration and
  // reachability must be in place before a module is made, because its constructor reads the
  // manager's configuration.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    wf_report_test::freshStoreSendingTo(server_, "app-crash-module-test");
    config_ = std::make_shared<WFSDKConfig>();
    WFWrenfallManager::sharedManager().setConfig(config_);
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(2);
    freshModule();
  }
  // An empty record store and a module that has not yet done its next-launch
  // work, as at a launch.
  void freshModule() {
    // Type 2 is the one the stored crash package is written under in the next-launch test. The
    // error code keeps a folder that does not exist yet from throwing.
    for (int type : {2, 10}) {
      std::error_code ec;
      fs::remove_all(store().folderPathForPersistenceType(type), ec);
    }
    std::error_code ec;
    // A crash-record file left here by an earlier round would be uploaded raw by the next module
    // and spoil the request counts.
    for (const auto& e : fs::directory_iterator(WFTesselLiteUtlity::rootDir(), ec)) fs::remove(e.path(), ec);
    // The old module gives up the process-wide handlers before its successor exists. A new
    // instance is needed because the once-only flags for the next-launch work and the crash-record
    // files live in the module.
    if (module_) module_->disableModule();
    module_ = std::make_shared<WFExcptionhManager>();
    // Shortens the wait before stored crash reports are sent from 3 s to 10 ms.
    module_->setPendingReportDelay(0.01);
  }
  // The order matters: with the module off, the queues are drained while the server can still
  // answer, and the file queue is emptied last because finished operations may have left file work
  // behind.
  void TearDown() override {
    module_->disableModule();
    WFOperationManager::sharedManager().recordQueue()->waitUntilAllOperationsAreFinished();
    WFOperationManager::sharedManager().queue()->waitUntilAllOperationsAreFinished();
    server_.stop();
    store().waitUntilFileQueueAllOperationsAreFinished();
    WFWrenfallManager::sharedManager().setConfig(nullptr);
  }
  static WFStorager& store() { return WFStorager::sharedInstance(); }

  // Lets the operations of the requests the server saw end.
  static void drainQueues() {
    // The record queue first: a stored user error is handed to the report queue.
    WFOperationManager::sharedManager().recordQueue()->waitUntilAllOperationsAreFinished();
    WFOperationManager::sharedManager().queue()->waitUntilAllOperationsAreFinished();
    WFReprotQueueManager::sharedInstance().queue().waitUntilAllOperationsAreFinished();
  }

  std::vector<wftest::ReceivedRequest> requestsWithCmd(int32_t cmd) const {
    std::vector<wftest::ReceivedRequest> out;
    for (const auto& r : server_.requests()) {
      if (r.cmd == cmd) out.push_back(r);
    }
    return out;
  }

  wftest::CollectionServer server_;
  std::shared_ptr<WFSDKConfig> config_;
  // Held by shared_ptr because the module derives from enable_shared_from_this and serves as the
  // reporter's delegate and the record sink while it is installed.
  std::shared_ptr<WFExcptionhManager> module_;
};

TEST_F(WFExcptionhManagerTest, RegisteredByClassName_ManagerFindsTheSharedModule) {
  WFModule descriptor;
  descriptor.setClassName(platform::objc::classNamed("WFExcptionhManager"));
  std::shared_ptr<WFCommonModule> found = descriptor.moduleInstance();
  ASSERT_NE(found, nullptr);
  // The module has several base classes, and each base part can sit at a different address. Both
  // sides are therefore cast to the same base before the pointers are compared.
  EXPECT_EQ(found.get(), static_cast<WFCommonModule*>(WFExcptionhManager::sharedManager().get()));
  EXPECT_EQ(WFServiceNamed<WFCrashModuleControl>("WFExcptionhManager").get(),
            static_cast<WFCrashModuleControl*>(WFExcptionhManager::sharedManager().get()));
}

// A module that says it is installed has its handlers in place, also after
// a disable: the once-per-process guard covers the next-launch work only.
TEST_F(WFExcptionhManagerTest, EnableDisableEnable_InstallsTheHandlersEachTime) {
  struct Step {
    const char* what;
    bool enable;
    bool installed;
  };
  // The repeated steps reach the branches where there is nothing to do, and the last one shows
  // that a stop does not use up the installation.
  const std::vector<Step> steps = {{"enable", true, true},  {"enable again", true, true},
                                   {"disable", false, false}, {"disable again", false, false},
                                   {"re-enable", true, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Both calls report true even when the module is already in the wanted state, so the result
    // says nothing about whether work was done.
    EXPECT_TRUE(step.enable ? module_->enableModule() : module_->disableModule());
    EXPECT_EQ(module_->isEnabled(), step.enable);
    EXPECT_EQ(module_->isInstalled(), step.installed);
    EXPECT_EQ(module_->isObserverRegistered(), step.installed);
    EXPECT_EQ(segvHandlerIsOurs(), step.installed);
    EXPECT_EQ(WFNSExceptionHandlerHasInstalled.load(), step.installed);
    if (step.installed) {
      // Earlier tests used other module instances, so this also shows that the shared reporter now
      // points at the current one.
      EXPECT_EQ(WFCrashReporter::sharedReporter().delegate().get(),
                static_cast<WFCrashReporterDelegate*>(module_.get()));
      // Errors the game reports reach the record operations through it.
      EXPECT_EQ(WFCrashUserExceptionHandler::recordSink().get(),
                static_cast<WFUserExceptionRecordSink*>(module_.get()));
    }
  }
  EXPECT_TRUE(module_->isFinished());
}

TEST_F(WFExcptionhManagerTest, ProtectTimer_OnlyForAPositiveIntervalAndOnce) {
  // Neither value may leave a timer behind, since an existing timer would turn the valid start
  // below into a no-op.
  for (double seconds : {0.0, -1.0}) {
    module_->startProtectTimer(seconds);
    EXPECT_FALSE(module_->protectTimerRunning()) << seconds;
  }
  module_->enableModule();
  // Placed after enabling, which has just installed our handler, and before the timer starts, so
  // that only a timer tick can bring ours back.
  installForeignSegvHandler();
  module_->startProtectTimer(0.01);
  EXPECT_TRUE(module_->protectTimerRunning());
  // The timer's re-check puts the signal handler back over the foreign one.
  EXPECT_TRUE(waitUntil([] { return segvHandlerIsOurs(); }));
  // With a timer already present this call changes nothing, and the running flag stays set.
  module_->startProtectTimer(0.01);
  EXPECT_TRUE(module_->protectTimerRunning());
}

TEST_F(WFExcptionhManagerTest, LifecycleEvents_RecheckOnlyInBackgroundAndForeground) {
  ASSERT_TRUE(WFRuntimeEnvironmentInfo::sharedInfo().enableModule());
  module_->enableModule();
  struct Case {
    platform::ApplicationEvent event;
    bool protectHandlerOn;
    bool rechecked;
  };
  using E = platform::ApplicationEvent;
  // Only the two window key events count as background and foreground. The three application
  // events leave the foreign handler alone, and with the switch off even the key events do.
  const std::vector<Case> cases = {{E::WindowDidResignKey, true, true},  {E::WindowDidBecomeKey, true, true},
                                   {E::DidFinishLaunching, true, false}, {E::DidBecomeActive, true, false},
                                   {E::WillResignActive, true, false},   {E::WindowDidResignKey, false, false},
                                   {E::WindowDidBecomeKey, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platform::Application::notificationName(c.event)) + " protect " +
                 (c.protectHandlerOn ? "on" : "off"));
    WFGlobalVar::sharedManager().setEnableProtectHandler(c.protectHandlerOn);
    // Renewed for each case, because a re-check in the case before has put our handler back.
    // Without it, the DidFinishLaunching case would find ours still in place and fail.
    installForeignSegvHandler();
    platform::Application::shared().post(c.event);
    // Read straight after the post with no waiting, so the re-check has to run inside the post
    // call.
    EXPECT_EQ(segvHandlerIsOurs(), c.rechecked);
  }
  // The switch is process-wide, so it is turned on again after the last two cases.
  WFGlobalVar::sharedManager().setEnableProtectHandler(true);
  // Disabled, or after a crash was announced, nothing is re-checked.
  module_->disableModule();
  // Disabling took our handlers away, so a foreign one is set to make a wrongly performed
  // re-installation visible.
  installForeignSegvHandler();
  module_->protectHandler();
  EXPECT_FALSE(segvHandlerIsOurs());
  WFRuntimeEnvironmentInfo::sharedInfo().disableModule();
}

TEST_F(WFExcptionhManagerTest, CrashAnnouncement_OnceWithTheCrashedFlagsSaved) {
  std::atomic<int> posted{0};
  auto& center = platform::NotificationCenter::defaultCenter();
  // The observer captures a local counter by reference, so it has to be removed before this test
  // returns.
  uint64_t token = center.addObserver(WrenfallCrashedNotification, nullptr,
                                      [&](const platform::Notification&) { posted++; });
  module_->enableModule();
  // The delegate method is called directly, as the reporter would at crash time, and no signal is
  // raised. The second call stands for a second crash and must not post again.
  module_->didCrashHappened();
  module_->didCrashHappened();
  center.removeObserver(token);
  EXPECT_EQ(posted.load(), 1);
  EXPECT_TRUE(module_->didCrashed());
  for (const char* key : {WFPersistentApplicationCrashedLastSession, WFPersistentApplicationCrashedLastSessionForInterface}) {
    SCOPED_TRACE(key);
    // The fallback is false, so a stored value that cannot be read as a boolean fails the check
    // instead of passing it.
    EXPECT_TRUE(WFValueParserSafeBool(store().fetchValueForKey(key).value(), false));
  }
  // Written to disk behind the announcement (the crash report waits for it
  // before it goes out; the crash tests relaunch and read it).
  store().waitUntilSettingsArePersisted();
  std::string settings;
  // The raw file is searched rather than the store asked, so a value held only in memory cannot
  // satisfy the test.
  ASSERT_TRUE(platform::readFile(store().folderPathForPersistenceType(3) + store().fileNameForPersitenceType(3), &settings));
  EXPECT_NE(settings.find(WFPersistentApplicationCrashedLastSessionForInterface), std::string::npos);
  // After a crash the handlers are left as they are.
  installForeignSegvHandler();
  // The module is still enabled at this point, so it is the crashed flag alone that holds the
  // re-check back.
  module_->protectHandler();
  EXPECT_FALSE(segvHandlerIsOurs());
}

using WFExcptionhManagerDeathTest = WFExcptionhManagerTest;

// Crash time under an armed watchdog whose deadline lies far beyond the
// test's, so that only its stall guard can end the process: the flags'
// write waits behind an operation that holds the file queue or the
// key-value queue for `heldSeconds`.
enum class Held { kFileQueue, kKeyValueQueue };

// Exit status 0 means that both crash-time calls returned, 2 that the watchdog did not start and 3
// that the holding operation never ran. _exit leaves at once, without waiting for the held queue
// or running static destructors.
[[noreturn]] void sendCrashReportUnderTheWatchdog(WFExcptionhManager& module, Held held, unsigned heldSeconds) {
  if (!WFCrashWatchdogStart()) _exit(2);
  platform::testing::TestLatch running;
  auto hold = [&running, heldSeconds] {
    running.countDown();
    sleep(heldSeconds);
  };
  WFStorager& store = WFStorager::sharedInstance();
  if (held == Held::kFileQueue) {
    store.fileQueue()->addOperation(platform::BlockOperation::create(hold));
  } else {
    // A barrier block has the queue to itself, so every later access to it waits until the sleep
    // is over.
    store.keyValueQueue()->barrierAsync(hold);
  }
  // The crash calls may start only once the hold is running. Otherwise the flags' write could slip
  // in ahead of it and nothing would be held up.
  if (!running.wait()) _exit(3);
  // SIGABRT is the signal the watchdog is armed with, and the expectations below look for that
  // same signal when the guard ends the process.
  WFCrashWatchdogArm(SIGABRT, 60);
  module.didCrashHappened();
  module.willSendCrashReport();
  _exit(0);
}

// The crash report waits for the crashed-last-session flags on disk. A
// file write that a busy machine makes slow still advances the crash
// handling and the report goes out; one that never ends, or a key-value
// queue held by a stopped thread, is ended by the stall guard.
TEST_F(WFExcptionhManagerDeathTest, CrashReport_SlowSettingsWriteGoesOn_StuckOneIsEnded) {
  // This process has queue threads, and a plain fork would carry over only the calling one. The
  // threadsafe style runs the test binary anew for each child, which therefore goes through SetUp
  // and enableModule itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  module_->enableModule();
  // The three cases differ in the queue and the length of the hold: 4 s of slow file work still
  // ends in a normal exit, while 600 s on either queue must end in the guard's message and signal.
  EXPECT_EXIT(sendCrashReportUnderTheWatchdog(*module_, Held::kFileQueue, 4), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(sendCrashReportUnderTheWatchdog(*module_, Held::kFileQueue, 600), ::testing::KilledBySignal(SIGABRT),
              "did not finish in time");
  EXPECT_EXIT(sendCrashReportUnderTheWatchdog(*module_, Held::kKeyValueQueue, 600),
              ::testing::KilledBySignal(SIGABRT), "did not finish in time");
}

// What an earlier run left goes out at the first enabling: the stored crash
// package, each crash-record file raw under 651 (removed once the server took
// it) and the stored user errors.
TEST_F(WFExcptionhManagerTest, NextLaunch_SendsWhatEarlierRunsLeft) {
  for (bool serverAccepts : {true, false}) {
    SCOPED_TRACE(serverAccepts ? "server accepts" : "server fails");
    // Both rounds run in one test, so the second needs its own empty folders and a module whose
    // once-only work is still to be done.
    freshModule();
    server_.setHttpFault(serverAccepts ? wftest::HttpFault::kNone : wftest::HttpFault::kStatus500);
    server_.clearRequests();

    auto package = std::make_shared<WFPBExceptionUploadPackage>();
    for (int i = 1; i <= 2; ++i) {
      WFPBExceptionUpload* r = package->add_list();
      r->set_type("100");
      r->set_crashtime(1000 + i);
      r->set_expuid("EARLIER-" + std::to_string(i));
    }
    store().persistObj(WFStoreObject(package), 2, false, [](const std::optional<std::string>& name, bool ok) {
      // The package is found at the next launch through the file name under this key, so the key
      // is written only after the file was stored successfully.
      if (ok && name) WFStorager::sharedInstance().persistValue(*name, WFPersistentExceptionUploadFileName);
    });
    const std::string recordFile = WFTesselLiteUtlity::rootDir() + "/Crash-2026-01-02-03-04-05-006.tessel";
    // The two control bytes make the content more than plain text, so an exact match at the server
    // shows that the file was passed on unaltered.
    const std::string recordBytes = "crash record bytes \x01\x02";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the module looks for it.
    std::ofstream(recordFile, std::ios::binary) << recordBytes;

    // A user error stored while the network was down.
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(1);
    auto error = std::make_shared<WFPBExceptionUpload>();
    error->set_type("104");
    error->set_expuid("USER-ERROR-1");
    auto op = std::make_shared<WFUserErrorPersistentOperation>(error);
    WFOperationManager::sharedManager().addLogic(op);
    ASSERT_TRUE(waitUntil([&] { return op->isFinished(); }));
    // The operation being finished does not mean that its file work is, so the queue is emptied
    // before the network is declared reachable again.
    store().waitUntilFileQueueAllOperationsAreFinished();
    WFRuntimeEnvironmentInfo::sharedInfo().setReachabilityState(2);

    module_->enableModule();
    // Three requests are due: the crash package, the raw record file and the user error.
    ASSERT_TRUE(server_.waitForRequests(3, std::chrono::seconds(10)));
    // The server sees a request before the client has handled the answer. The record file is
    // removed only in that later step, so checking for it without draining would be a race.
    drainQueues();

    std::vector<wftest::ReceivedRequest> crashes;
    for (const auto& r : requestsWithCmd(631)) {
      // The path is checked as well as the command number, so that only requests to the crash
      // endpoint are compared with the stored package.
      if (r.path == "/crash") crashes.push_back(r);
    }
    ASSERT_FALSE(crashes.empty());
    ASSERT_TRUE(crashes[0].exceptionPackage);
    // Both stored records travel in one request and keep their order, so index 1 is "EARLIER-2".
    ASSERT_EQ(crashes[0].exceptionPackage->list_size(), 2);
    EXPECT_EQ(crashes[0].exceptionPackage->list(1).expuid(), "EARLIER-2");

    auto raw = requestsWithCmd(651);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].inner, recordBytes);
    // A refused upload has to leave the file on disk, or the record would be lost to later
    // launches.
    EXPECT_EQ(fs::exists(recordFile), !serverAccepts);

    bool userErrorSent = false;
    for (const auto& r : server_.requests()) userErrorSent |= r.path == "/error";
    EXPECT_TRUE(userErrorSent);

    module_->disableModule();
  }
}

// ---- the crash model as a message --------------------------------------------------

std::shared_ptr<WFThreadInfo> makeThread(uint8_t index, const std::string& name, uint64_t tid,
                                         const std::vector<std::string>& symbols) {
  auto t = std::make_shared<WFThreadInfo>();
  t->setIndex(index);
  t->setName(name);
  t->setThreadId(tid);
  std::vector<WFStackFrame> frames;
  // Frame addresses start at 0x1000 and rise by 0x10, so a thread with two symbols gets 0x1000 and
  // 0x1010.
  uint64_t address = 0x1000;
  for (const std::string& s : symbols) {
    WFStackFrame f;
    f.setModule(std::string("libgame.so"));
    f.setLoadAddress(address);
    f.setBaseAddress(0x1000);
    f.setSymbol(s);
    frames.push_back(f);
    address += 0x10;
  }
  t->setStackFrames(frames);
  // These are 0x1000 and 0x1010 in decimal, matching the frames of a two-symbol thread. The list
  // is the same however many symbols are given, so the one-symbol worker has two addresses as
  // well.
  t->setBacktraceAddress(std::vector<uint64_t>{4096, 4112});
  return t;
}

class WFExcptionhManagerMappingTest : public WFExcptionhManagerTest {
 protected:
  void SetUp() override {
    WFExcptionhManagerTest::SetUp();
    model_ = std::make_unique<WFCrashReportModel>();
    model_->setCrashCategory(std::string("100"));
    // The fraction is there to show the conversion: 1700000000123.9 must arrive as 1700000000123,
    // cut off and not rounded up.
    model_->setCrashedTime(1700000000123.9);
    model_->setCrashName(std::string("SIGSEGV"));
    model_->setCrashReason(std::string("SEGV_MAPERR"));
    model_->setFaultAddress(std::string("0x0000000000000000"));
    model_->setCrashType(2);
    crashed_ = makeThread(0, "main", 4242, {"crash_here", "main"});
    crashed_->setStackData(std::string("\x01\x02\x03", 3));
    crashed_->setStackBeginAddress(0x7ffd0000);
    crashed_->setHighLightThread(true);
    // Thread id 0 selects the short title, "1 worker" instead of a form with an id in brackets.
    worker_ = makeThread(1, "worker", 0, {"wait"});
    model_->setThreads({crashed_, worker_});
    model_->setCrashedThread(crashed_);
    WFBinImage game;
    game.setName("libgame.so");
    game.setArch("x86_64");
    game.setUuid("ABCD");
    game.setBaseAddress(0x1000);
    game.setEndAddress(0x2fff);
    // A copy of the game image, so the two differ only in name and system flag, and the "system"
    // values can be traced to that flag.
    WFBinImage libc = game;
    libc.setName("libc.so.6");
    libc.setSystemLib(true);
    model_->setImages({game, libc});
    model_->setLuaBacktrace(std::string("lua stack"));
    // These switches are process-wide and decide which parts the message gets, so each test starts
    // with all three off.
    g_wf_lua_stack_enable.store(false);
    g_wf_malloc_block_mmap_dump_enable.store(false);
    WFGlobalVar::sharedManager().setDumpTextEnable(false);
  }
  void TearDown() override {
    g_wf_lua_stack_enable.store(false);
    g_wf_malloc_block_mmap_dump_enable.store(false);
    // Null gives the id lookup back to the backtrace file itself, so a stub set by one test does
    // not answer for the next.
    WFExcptionhManager::setTextBacktraceIdSource(nullptr);
    WFExcptionhManagerTest::TearDown();
  }

  std::unique_ptr<WFCrashReportModel> model_;
  std::shared_ptr<WFThreadInfo> crashed_;
  std::shared_ptr<WFThreadInfo> worker_;
};

TEST_F(WFExcptionhManagerMappingTest, FixedFields) {
  auto r = module_->generateExceptionPackage(*model_);
  EXPECT_EQ(r->type(), "100");
  EXPECT_EQ(r->crashtime(), 1700000000123);
  EXPECT_EQ(r->expname(), "SIGSEGV");
  EXPECT_EQ(r->expmessage(), "SEGV_MAPERR");
  EXPECT_EQ(r->expaddr(), "0x0000000000000000");
  EXPECT_EQ(r->crashthread(), "0 main(4242)");
  EXPECT_EQ(r->expuid(), model_->identifier());
  EXPECT_EQ(r->valuemap().at(WFPropertyTHREAD_STATES), model_->threadState());
  EXPECT_EQ(r->valuemap().count("corresponding_expuid"), 0u);
  // The model does carry a Lua backtrace; the entry is missing because the switch is off, not
  // because there was no data.
  EXPECT_EQ(r->valuemap().count(WFPropertyAttachData), 0u);
  // Both threads, the one without a thread id titled without it.
  ASSERT_EQ(r->allstacks_size(), 2);
  EXPECT_EQ(r->allstacks().count("0 main(4242)"), 1u);
  EXPECT_EQ(r->allstacks().count("1 worker"), 1u);
  ASSERT_EQ(r->libinfos_size(), 2);
  EXPECT_EQ(r->libinfos(0).name(), "libgame.so");
  EXPECT_EQ(r->libinfos(0).uuid(), "ABCD");
  // Addresses are written as 0x and 16 zero-padded hex digits, so 0x1000 becomes
  // 0x0000000000001000.
  EXPECT_EQ(r->libinfos(0).baseaddr(), "0x0000000000001000");
  EXPECT_EQ(r->libinfos(0).valuemap().at("A39"), "0x0000000000002fff");
  EXPECT_EQ(r->libinfos(0).valuemap().at("system"), "0");
  EXPECT_EQ(r->libinfos(1).valuemap().at("system"), "1");
  // Off by default: no stack bytes, no code windows.
  EXPECT_TRUE(r->stackdata().empty());
  EXPECT_EQ(r->textcodefragments_size(), 0);
}

TEST_F(WFExcptionhManagerMappingTest, StackLinesBySymbolicationAndCrashType) {
  struct Case {
    const char* name;
    bool serverSymbolicate;
    bool inApp;
    int64_t crashType;
    std::vector<std::string> exceptionStack;
    std::string allStacksMain;  // expected value, "" to skip
    std::string callStackHas;
  };
  // Server symbolication wins over in-app symbols for the all-threads text, which then holds plain
  // decimal addresses, while the crashed thread's own stack keeps its symbols. With both off it
  // shows raw frames. An exception (type 1) uses its own stack if it has one, and otherwise falls
  // back to the thread's frames without symbols, even with in-app symbolication on.
  const std::vector<Case> cases = {
      {"signal, in-app symbols", false, true, 2, {}, "", "crash_here"},
      {"signal, server symbolicates", true, true, 2, {}, "4096\n4112", "crash_here"},
      {"signal, raw frames", false, false, 2, {}, "", "0x0000000000001000"},
      {"exception with its stack", false, true, 1, {"objc_throw", "caller"}, "", "objc_throw"},
      // The thread's own fallback: its frames, unsymbolicated.
      {"exception without a stack", false, true, 1, {}, "", "0x0000000000001010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_->setServerSymbolicate(c.serverSymbolicate);
    module_->setEnableSymbolicationInApp(c.inApp);
    model_->setCrashType(c.crashType);
    std::vector<WFStackFrame> frames;
    for (const std::string& s : c.exceptionStack) {
      WFStackFrame f;
      f.setModule(std::string("libgame.so"));
      f.setLoadAddress(0x1800);
      f.setBaseAddress(0x1000);
      f.setSymbol(s);
      frames.push_back(f);
    }
    // Set even when the list is empty, because the thread is shared by all cases and would
    // otherwise keep the exception stack of the case before.
    crashed_->setExceptionCallStack(frames);
    auto r = module_->generateExceptionPackage(*model_);
    EXPECT_EQ(r->serversymbolize(), c.serverSymbolicate);
    if (!c.allStacksMain.empty()) {
      EXPECT_EQ(r->allstacks().at("0 main(4242)"), c.allStacksMain);
    }
    // The crashed thread's stack never holds bare addresses.
    EXPECT_NE(r->callstack().find(c.callStackHas), std::string::npos) << r->callstack();
    // One line break means exactly two lines with none trailing. It also shows that an exception's
    // stack replaces the thread's two frames, since joining them would give four lines and three
    // breaks.
    EXPECT_EQ(std::count(r->callstack().begin(), r->callstack().end(), '\n'), 1) << r->callstack();
  }
}

std::optional<std::string> dumpId() { return std::string("DUMP-ID"); }
std::optional<std::string> noDumpId() { return std::nullopt; }

TEST_F(WFExcptionhManagerMappingTest, ReportIdsOfFirstAndSecondaryCrash) {
  const std::string first = model_->identifier();
  struct Case {
    const char* name;
    bool secondary;
    bool dumpOn;
    WFExcptionhManager::TextBacktraceIdSource source;
    std::string expuid;        // "fresh" for a new id
    std::string corresponding;  // "" for none
  };
  // An id from the source is used only when the dump switch is on and the source returns one. A
  // secondary crash otherwise gets a new id and names the first report's; with a dump id, both
  // fields carry that same id.
  const std::vector<Case> cases = {
      {"first crash", false, false, nullptr, first, ""},
      {"first crash, dump id but dump off", false, false, &dumpId, first, ""},
      {"first crash, dump on", false, true, &dumpId, "DUMP-ID", ""},
      {"first crash, dump on without id", false, true, &noDumpId, first, ""},
      {"secondary crash", true, false, nullptr, "fresh", first},
      {"secondary crash, dump on", true, true, &dumpId, "DUMP-ID", "DUMP-ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->setCrashedDuringCrashHandling(c.secondary);
    g_wf_malloc_block_mmap_dump_enable.store(c.dumpOn);
    WFExcptionhManager::setTextBacktraceIdSource(c.source);
    auto r = module_->generateExceptionPackage(*model_);
    if (c.expuid == "fresh") {
      EXPECT_NE(r->expuid(), first);
      // 36 characters is the length of a UUID in its usual text form with hyphens.
      EXPECT_EQ(r->expuid().size(), 36u);
    } else {
      EXPECT_EQ(r->expuid(), c.expuid);
    }
    if (c.corresponding.empty()) {
      EXPECT_EQ(r->valuemap().count("corresponding_expuid"), 0u);
    } else {
      EXPECT_EQ(r->valuemap().at("corresponding_expuid"), c.corresponding);
    }
  }
}

// A stored strategy switches the dump on before the server has answered.
// The id that installation gives the file kept for a stopped handling is
// not the report's: until the server's dump switch sets its own id, a first
// crash keeps the model's id and a secondary one a fresh id naming the
// first; from then on both take the switch's id.
TEST_F(WFExcptionhManagerMappingTest, ReportIdsBeforeAndAfterTheServersDumpSwitch) {
  const std::string first = model_->identifier();
  g_wf_malloc_block_mmap_dump_enable.store(true);
  module_->enableModule();
  const std::string installTimeId = wf_mallocBlockExpuid();
  ASSERT_FALSE(installTimeId.empty());
  struct Case {
    const char* name;
    bool secondary;
    bool afterServerSwitch;
  };
  // The order of the cases matters: once the server's switch has set its id, nothing in the loop
  // takes it back, so both "before" cases must come first.
  const Case cases[] = {
      {"first crash before the server's switch", false, false},
      {"secondary crash before the server's switch", true, false},
      {"first crash after the server's switch", false, true},
      {"secondary crash after the server's switch", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // True only for the first case after the switch. The next one finds an id that differs from
    // the installation's and keeps it, so both are checked against a single switch.
    if (c.afterServerSwitch && wf_mallocBlockExpuid() == installTimeId) {
      // What the strategy handler does once the server switches the dump on.
      WFNoneMallocBacktraceManager::sharedManager().setMallocBlockBaseInfo(WFStrategyHandler::textBacktraceBaseInfo());
    }
    const std::string serverId = wf_mallocBlockExpuid();
    model_->setCrashedDuringCrashHandling(c.secondary);
    auto r = module_->generateExceptionPackage(*model_);
    const std::string corresponding =
        r->valuemap().count("corresponding_expuid") ? r->valuemap().at("corresponding_expuid") : "";
    if (c.afterServerSwitch) {
      EXPECT_NE(serverId, installTimeId);
      EXPECT_EQ(r->expuid(), serverId);
      EXPECT_EQ(corresponding, c.secondary ? serverId : "");
    } else if (c.secondary) {
      // A secondary crash here may use neither the installation's id nor the model's, and it still
      // has to name the first report so that the two can be linked.
      EXPECT_NE(r->expuid(), installTimeId);
      EXPECT_NE(r->expuid(), first);
      EXPECT_EQ(r->expuid().size(), 36u);
      EXPECT_EQ(corresponding, first);
    } else {
      EXPECT_EQ(r->expuid(), first);
      EXPECT_EQ(corresponding, "");
    }
  }
}

TEST_F(WFExcptionhManagerMappingTest, OptionalParts_OnlyWhenSwitchedOn) {
  WFMemoryData window;
  window.setBeginAddress(0x1000);
  window.setData(std::string("code"));
  // The second window is empty but still counts: two fragments are expected below, so an empty one
  // is passed on rather than dropped.
  model_->setTextCodeDataArray(std::vector<WFMemoryData>{window, WFMemoryData()});
  // Each optional part has its own switch in its own place: the configuration for the stack bytes,
  // the global settings for the code windows and an atomic flag for the Lua stack.
  config_->setDumpExceptionThreadStack(true);
  WFGlobalVar::sharedManager().setDumpTextEnable(true);
  g_wf_lua_stack_enable.store(true);
  auto r = module_->generateExceptionPackage(*model_);
  EXPECT_EQ(r->stackdata(), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(r->stackbeginaddress(), 0x7ffd0000u);
  ASSERT_EQ(r->textcodefragments_size(), 2);
  EXPECT_EQ(r->textcodefragments(0).beginaddress(), 0x1000u);
  EXPECT_EQ(r->textcodefragments(0).data(), "code");
  EXPECT_EQ(r->valuemap().at(WFPropertyAttachData), "lua stack");

  // A model with nothing in it leaves the fields unset.
  WFCrashReportModel empty;
  // The switches are still on, so this takes the optional paths with no crashed thread, threads or
  // images to read from.
  auto bare = module_->generateExceptionPackage(empty);
  EXPECT_TRUE(bare->crashthread().empty());
  EXPECT_TRUE(bare->callstack().empty());
  EXPECT_EQ(bare->allstacks_size(), 0);
  EXPECT_EQ(bare->libinfos_size(), 0);
  EXPECT_TRUE(bare->expaddr().empty());
  // With the Lua switch on, the entry is present but empty when the model has no backtrace; with
  // the switch off there is no entry at all.
  EXPECT_EQ(bare->valuemap().at(WFPropertyAttachData), "");
  EXPECT_EQ(bare->valuemap().count(WFPropertyTHREAD_STATES), 1u);
}

}  // namespace
