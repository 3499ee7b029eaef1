// wf_sdk_crash_child: a game that starts the whole SDK through the public
// start call and then either crashes by one trigger of the crash catalogue
// or, playing the next launch, stays up until the SDK has had its chance to
// send what the previous run left. The data folder comes from the
// environment (XDG_DATA_HOME), so a relaunch with the same environment finds
// what the crashed run stored.
//
//   wf_sdk_crash_child url=http://127.0.0.1:PORT crash=segv-null-write
//   wf_sdk_crash_child url=http://127.0.0.1:PORT linger=4
//
// Options (key=value):
//   url=U          the collection server (required)
//   crash=NAME     crash by that trigger once started
//   linger=S       no crash: stay at least S seconds, then until the report
//                  queue is idle (at most 20 s more), then exit 0
//   wait-key=K     first wait (at most 15 s) until the strategy's value map
//                  holds K, i.e. the server's strategy has been applied
//   callback-crash=1  the game's attachment callback writes through null: a
//                  crash during the handling of the first crash
//   timeout=N      the configuration's crash-process time-out (s)
//   handlers=closed    the game closes crash reporting after the start
//   handlers=reopened  the game closes it and registers the handlers again
//   threads=N      N idle threads besides the main one
//   stamp=FILE     before firing, wait for a line on stdin, then write the
//                  CLOCK_MONOTONIC time (ns) into FILE and fire at once
//   attach=PATH    the game's attachment file for crash reports; the result
//                  of its upload is printed ("attachment result <type> <code>")
//   evidence=1     no crash: log a line through NSLog and one through the
//                  game's log, make allocations of
//                  256 KiB, wait (at most 20 s) until the memory timer kept
//                  the evidence of an unexpected exit (memory samples, the
//                  SDK log, the captured line, the allocation log), say
//                  "evidence-kept", then stay in the foreground until killed
//   background=1   no crash: the application resigns active, says "in
//                  background" and stays until killed
//   stage-one-kill=1  the crash path's first stage runs for a SIGSEGV (its
//                  records too while "B29" is on), then the process is
//                  killed before any later stage
//   debug=1        the configuration's debug logging on
//   stderr=full    right before the crash, standard error becomes a full
//                  pipe that nobody reads
//
// Output (stdout, one line each): "isLastSessionCrash=<0|1>",
// "crashLogFolder=<path>", "ready", and "lingered" before a normal exit.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crash/signal_safe/WFCrashStageOne.h"
#include "foundation/WFConstants.h"
#include "foundation/WFServices.h"
#include "foundation/WFStorager.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "monitors/WFMemonyInfoStorage.h"
#include "platform/application.h"
#include "platform/console.h"
#include "platform/testing/full_stderr.h"
#include "report/WFOperationManager.h"
#include "tests/support/child_program.h"
#include "tests/support/crash_triggers.h"
#include "wrenfall/Wrenfall.h"
#include "wrenfall/WrenfallAdapter.h"
#include "wrenfall/WrenfallConfig.h"
#include "wrenfall/WrenfallDelegate.h"
#include "wrenfall/WrenfallLog.h"

namespace {

using wftest::sleepMillis;
void line(const std::string& text) { wftest::printLine(text); }

// A game callback that itself crashes while the SDK builds the crash report.
class CrashingCallback : public WrenfallDelegate {
 public:
  bool respondsToAttachmentForException() const override { return true; }
  // The null write is the point: the undefined-behaviour sanitizer must not
  // stop it before the crash handlers see it.
  __attribute__((no_sanitize("undefined"))) std::optional<std::string> attachmentForException(
      const platform::Exception*, int64_t) override {
    volatile int* nowhere = nullptr;
    asm volatile("" : "+r"(nowhere));
    *nowhere = 1;
    return std::nullopt;
  }
};

// A game that attaches a file to its crash reports and hears the upload's
// result, during the crash.
class AttachmentResultPrinter : public WrenfallDelegate {
 public:
  bool respondsToAttachmentLogUploadResultForExceptionType() const override { return true; }
  void attachmentLogUploadResultForExceptionType(int64_t exceptionType, int32_t result) override {
    wftest::printLine("attachment result " + std::to_string(exceptionType) + " " + std::to_string(result));
  }
};

bool strategyHas(const std::string& key) {
  const WFValue map = Wrenfall::ccConifg();
  return map.is_object() && map.contains(key);
}

// Threads that exist for the crash capture to walk: parked until the end.
void startIdleThreads(int count) {
  for (int i = 0; i < count; ++i) {
    std::thread([] {
      pthread_setname_np(pthread_self(), "wf-idle");
      for (;;) pause();
    }).detach();
  }
}

// The next launch's work happens 3 s after the start and goes through the
// ordinary report queue: wait past that, then until the queue has drained.
void linger(int seconds) {
  const auto begin = std::chrono::steady_clock::now();
  sleepMillis(seconds * 1000L);
  const auto limit = begin + std::chrono::seconds(seconds + 20);
  int idleRounds = 0;
  while (std::chrono::steady_clock::now() < limit && idleRounds < 5) {
    WFOperationManager& manager = WFOperationManager::sharedManager();
    const bool idle = manager.queue()->operationCount() == 0 && manager.recordQueue()->operationCount() == 0;
    idleRounds = idle ? idleRounds + 1 : 0;
    sleepMillis(50);
  }
  // Record writes first (their completions save settings), then the settings.
  WFStorager::sharedInstance().waitUntilFileQueueAllOperationsAreFinished();
  WFStorager::sharedInstance().waitUntilSettingsArePersisted();
}

constexpr char kEvidenceMarker[] = "unexpected-exit marker line";

std::string storedText(const WFStoreObject& object) { return object.value().is_string() ? object.value().get<std::string>() : ""; }

// The allocation log holds at least one record.
bool allocationLogged() {
  const std::optional<std::string> path = WFAllocLoggerFilePath();
  FILE* f = path ? std::fopen(path->c_str(), "rb") : nullptr;
  if (f == nullptr) return false;
  tessellite::MemoryFileHeader h{};
  const bool read = std::fread(&h, sizeof h, 1, f) == 1;
  std::fclose(f);
  return read && h.magic == tessellite::kMemoryFileMagic && h.reserve1 > 0;
}

bool memorySampled() {
  FILE* f = std::fopen(WFMemonyInfoStorage::oomMemonyTimerSamplePath().c_str(), "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size > static_cast<long>(sizeof(tessellite::MemoryFileHeader) + sizeof(WFMemonyInfoCommon));
}

// What the memory timer keeps for the next launch, each in its own file.
std::string missingEvidence() {
  WFStorager& store = WFStorager::sharedInstance();
  std::string missing;
  if (!memorySampled()) missing += " memory-samples";
  if (storedText(store.fetchValueInLoggerDataMmapForKey(WFPersistentLoggerDataMmapKey)).empty()) missing += " sdk-log";
  if (storedText(store.fetchValueInSystemLogMmapForKey(WFPersistentSystemLogMmapKey)).find(kEvidenceMarker) ==
      std::string::npos) {
    missing += " system-log";
  }
  if (!allocationLogged()) missing += " allocation-log";
  return missing;
}

[[noreturn]] void stayUntilKilled() {
  for (;;) pause();
}

[[noreturn]] void keepEvidenceAndStay() {
  platform::NSLog(kEvidenceMarker);
  WrenfallLog::levelLog(1, "game line before the kill");
  // Large enough for the allocation logger's size threshold; kept, so that
  // the compiler cannot drop them.
  static std::vector<void*> blocks;
  std::string missing;
  for (int i = 0; i < 200 && !(missing = missingEvidence()).empty(); ++i) {
    // Both through this program's allocator slot and the C++ runtime's.
    for (void* block : {std::malloc(256 * 1024), static_cast<void*>(new char[256 * 1024])}) {
      if (block != nullptr) std::memset(block, 1, 4096);
      blocks.push_back(block);
    }
    sleepMillis(100);
  }
  // The mapped stores reach their files through their queues.
  WFStorager& store = WFStorager::sharedInstance();
  store.flushPendingMmapKVStoragesIfNeeded();
  for (WFMMAPKVStorage* s : {store.memorySampleMMAPKVStorage(), store.loggerDataMMAPKVStorage(),
                             store.systemLogMMAPKVStorage()}) {
    if (s != nullptr) s->waitUntilIdle();
  }
  line(missing.empty() ? "evidence-kept" : "evidence-missing:" + missing);
  stayUntilKilled();
}

// From here on standard error is a pipe that is full and that nobody reads,
// as a launcher's undrained log pipe is: a blocking write to it never
// returns.
void fillStderrForGood() {
  int ends[2];
  if (!platform::testing::makeFullPipe(ends)) return;
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options = wftest::childOptions(argc, argv);
  auto on = [&](const char* key) { return options.count(key) != 0 && options[key] != "0"; };
  if (!options.count("url")) {
    std::fprintf(stderr, "usage: %s url=U [crash=NAME | linger=S] [key=value ...]\n", argv[0]);
    return 2;
  }
  const wf_testing::CrashTrigger* trigger = nullptr;
  if (options.count("crash")) {
    trigger = wf_testing::findCrashTrigger(options["crash"]);
    if (trigger == nullptr) {
      std::fprintf(stderr, "unknown trigger %s\n", options["crash"].c_str());
      return 2;
    }
  }

  // A child that dies by a signal writes no core file.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  // As an engine reports a script exception: with every thread's stack.
  wf_testing::setErrorReporter([] {
    wf_reportExceptionAdapter(4, "NullReferenceException", "Object reference not set to an instance of an object",
                              "Player.Update () (at Assets/Scripts/Player.cs:112)", nullptr, nullptr, false, 0,
                              nullptr);
  });
  if (options.count("threads")) startIdleThreads(std::atoi(options["threads"].c_str()));
  if (trigger != nullptr && trigger->prepare != nullptr) trigger->prepare();

  static auto* callback = new CrashingCallback;
  static auto* attachmentResults = new AttachmentResultPrinter;
  WrenfallConfig config;
  config.setCrashServerUrl(options["url"]);
  config.setCrashProcessTimeout(options.count("timeout") ? std::atoi(options["timeout"].c_str()) : 5);
  if (options.count("attach")) {
    config.setUploadUserAttchmentFilePath(options["attach"]);
    config.setDelegate(attachmentResults);
  }
  if (on("callback-crash")) config.setDelegate(callback);
  if (on("debug")) config.setDebugMode(true);
  Wrenfall::startWithAppId(std::string("1234567890"), &config);

  if (options.count("handlers")) {
    Wrenfall::closeCrashReport();
    if (options["handlers"] == "reopened") Wrenfall::reregisterCrashHandler();
  }

  line(std::string("isLastSessionCrash=") + (Wrenfall::isLastSessionCrash() ? "1" : "0"));
  line("crashLogFolder=" + WFStorager::sharedInstance().crashLogDirectoryPath());

  if (options.count("wait-key")) {
    const std::string key = options["wait-key"];
    for (int i = 0; i < 1500 && !strategyHas(key); ++i) sleepMillis(10);
    line(std::string("strategy ") + key + (strategyHas(key) ? " applied" : " missing"));
    // What the strategy stored must be on disk before this run ends.
    WFStorager::sharedInstance().waitUntilSettingsArePersisted();
  }
  line("ready");

  if (on("evidence")) keepEvidenceAndStay();
  if (on("background")) {
    platform::Application::shared().post(platform::ApplicationEvent::WillResignActive);
    WFStorager::sharedInstance().waitUntilSettingsArePersisted();
    line("in background");
    stayUntilKilled();
  }
  if (on("stage-one-kill")) {
    // As the signal handler runs it, records included ("B29" on).
    WFCrashStageOneTicket ticket = WFCrashStageOneEnter(SIGSEGV, nullptr, nullptr);
    char entry[64];
    WFCrashSignalEntryLine(SIGSEGV, entry, sizeof entry);
    WFCrashStageOneWriteRecords(&ticket, entry);
    raise(SIGKILL);
  }

  if (trigger == nullptr) {
    linger(options.count("linger") ? std::atoi(options["linger"].c_str()) : 0);
    line("lingered");
    return 0;
  }

  if (options.count("stamp")) {
    char go[8];
    if (std::fgets(go, sizeof go, stdin) == nullptr) return 3;
    // The file is made before the clock is read: only the one write lies
    // between the stamp and the crash.
    FILE* f = std::fopen(options["stamp"].c_str(), "w");
    if (f == nullptr) return 3;
    std::setvbuf(f, nullptr, _IONBF, 0);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(f, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fclose(f);
  }
  if (options["stderr"] == "full") fillStderrForGood();
  trigger->fire();
  line("survived");
  return 0;
}
