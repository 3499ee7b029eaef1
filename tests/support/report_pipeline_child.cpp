// wf_report_pipeline_child: a game that starts the whole SDK through the
// public start call and reports errors of its own, for the tests that check
// that no stored report is lost when the server hangs, the disk fills or the
// process is killed (report/WFReportPipeline_e2e_test.cpp). The data folder
// comes from the environment (XDG_DATA_HOME), so a relaunch with the same
// environment finds what an earlier run stored.
//
//   wf_report_pipeline_child url=http://127.0.0.1:PORT errors=100 tag=run1
//   wf_report_pipeline_child url=http://127.0.0.1:PORT linger=4
//
// Options (key=value):
//   url=U              the collection server (required)
//   errors=N           report N errors, each with the reason "<tag>-<i>"
//   tag=T              the reasons' prefix (default "error")
//   interval=MS        pause between two reports (default 0)
//   timeout=S          the configuration's crash-process time-out (default 5)
//   request-timeout=S  the transport's request time-out (default: its own)
//   linger=S           stay at least S seconds, then until the operation queue
//                      and the report queue are idle (at most 60 s more)
//   stay=S             exit S seconds after the start, whatever is still
//                      queued, as a game that quits does
//   debug=1            the SDK's debug lines on
//   fill=disk          after the start, fill the data folder's file system
//                      (a small one the test mounted) until it refuses more
//   fill=readonly      after the start, make the record folder read-only,
//                      for machines where the test cannot mount (and so, as
//                      a rule, does not run as root)
//
// Output (stdout): "ready" after the start, "reported <i> <t>" after each
// report call has returned (t: CLOCK_MONOTONIC in microseconds, the clock a
// test on the same machine reads too), "lingered" or "stayed" before a normal
// exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "foundation/WFStorager.h"
#include "report/WFNetworkAPI.h"
#include "report/WFOperationManager.h"
#include "report/WFReprotQueueManager.h"
#include "tests/support/child_program.h"
#include "wrenfall/Wrenfall.h"
#include "wrenfall/WrenfallConfig.h"

namespace {

using wftest::sleepMillis;
void line(const std::string& text) { wftest::printLine(text); }

bool queuesIdle() {
  WFOperationManager& manager = WFOperationManager::sharedManager();
  const bool ordinaryIdle = manager.queue()->operationCount() == 0 && manager.recordQueue()->operationCount() == 0;
  return ordinaryIdle && WFReprotQueueManager::sharedInstance().queue().operationCount() == 0;
}

// The stored records of a previous run are queued when the crash module is
// enabled: wait past that, then until both queues have drained.
void linger(int seconds) {
  const auto begin = std::chrono::steady_clock::now();
  sleepMillis(seconds * 1000L);
  const auto limit = begin + std::chrono::seconds(seconds + 60);
  int idleRounds = 0;
  while (std::chrono::steady_clock::now() < limit && idleRounds < 10) {
    idleRounds = queuesIdle() ? idleRounds + 1 : 0;
    sleepMillis(50);
  }
  // Record writes first (their completions save settings), then the settings.
  WFStorager::sharedInstance().waitUntilFileQueueAllOperationsAreFinished();
  WFStorager::sharedInstance().waitUntilSettingsArePersisted();
}

// Fills the data folder's file system, its blocks and then its inodes, once
// the start's reports have gone out: after that nothing of the SDK deletes a
// file, so no write of it can find room again.
void fillDataFileSystem() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data == nullptr) return;
  for (int idleRounds = 0, i = 0; idleRounds < 10 && i < 2000; ++i) {
    idleRounds = queuesIdle() ? idleRounds + 1 : 0;
    sleepMillis(10);
  }
  WFStorager::sharedInstance().waitUntilFileQueueAllOperationsAreFinished();
  WFStorager::sharedInstance().waitUntilSettingsArePersisted();
  const std::string ballast = std::string(data) + "/ballast";
  const int fd = open(ballast.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static char block[4096];
  while (write(fd, block, sizeof block) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  close(fd);
  for (int i = 0;; ++i) {
    const int empty = open((ballast + "-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (empty < 0) break;
    close(empty);
  }
  line("disk full");
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options = wftest::childOptions(argc, argv);
  auto number = [&](const char* key, double fallback) {
    return options.count(key) ? std::atof(options[key].c_str()) : fallback;
  };
  if (!options.count("url")) {
    std::fprintf(stderr, "usage: %s url=U [errors=N] [linger=S] [key=value ...]\n", argv[0]);
    return 2;
  }
  if (options.count("request-timeout")) WFNetworkAPI::setRequestTimeout(number("request-timeout", 30));

  const auto started = std::chrono::steady_clock::now();
  WrenfallConfig config;
  config.setCrashServerUrl(options["url"]);
  config.setCrashProcessTimeout(static_cast<int32_t>(number("timeout", 5)));
  config.setDebugMode(options.count("debug") && options["debug"] != "0");
  Wrenfall::startWithAppId(std::string("1234567890"), &config);
  line("ready");
  if (options["fill"] == "disk") {
    fillDataFileSystem();
  } else if (options["fill"] == "readonly") {
    chmod(WFStorager::sharedInstance().folderPathForPersistenceType(10).c_str(), 0500);
  }

  const std::string tag = options.count("tag") ? options["tag"] : "error";
  const int errors = static_cast<int>(number("errors", 0));
  const long interval = static_cast<long>(number("interval", 0));
  for (int i = 0; i < errors; ++i) {
    // Category 4 (C#): a custom type the game reports, one reason each, so
    // that no report merges into another.
    Wrenfall::reportExceptionWithCategory(4, std::string("PipelineError"), tag + "-" + std::to_string(i),
                                          std::vector<std::string>{"at Game.Update () [0x0000" + std::to_string(i) + "]"},
                                          std::nullopt, false, 0, std::nullopt);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    line("reported " + std::to_string(i) + " " +
         std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000));
    if (interval > 0) sleepMillis(interval);
  }

  if (options.count("stay")) {
    const auto end = started + std::chrono::milliseconds(static_cast<long>(number("stay", 0) * 1000));
    while (std::chrono::steady_clock::now() < end) sleepMillis(10);
    line("stayed");
    return 0;
  }
  linger(static_cast<int>(number("linger", 0)));
  line("lingered");
  return 0;
}
