// wf_emergency_send_child: a process in the state of a crash report at crash
// time. It runs the operation manager's emergency send with a report that
// finishes after a given time (or never), on the main thread, on a
// background thread, or on a background thread while the main thread is
// blocked, and prints what happened; the abort watchdog may end it.
//
//   wf_emergency_send_child --timeout 2 --finish-after-ms 300 --thread background
//
// Output, one line each: "released <seconds>" when the send returned (seconds
// since it began), "flag <0|1>" (g_wf_block_other_thread_crash after the
// send), "finished <0|1>" (the report's state), then "lingered" when the
// process outlived the watchdog's deadline and exits with 0.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/WFWrenfallManager.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "platform/dispatch.h"
#include "report/WFAbstractOperation.h"
#include "report/WFOperationManager.h"

namespace {

class TimedReport : public WFAbstractOperation {
 public:
  explicit TimedReport(int64_t finishAfterMs) : finishAfterMs_(finishAfterMs) {}

  void main() override {
    setLogicExecuting(true);
    if (finishAfterMs_ < 0) return;
    std::shared_ptr<platform::Operation> self = shared_from_this();
    std::thread([self, ms = finishAfterMs_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      self->finish();
    }).detach();
  }

 private:
  int64_t finishAfterMs_;
};

double secondsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

int usage() {
  std::fprintf(stderr,
               "usage: wf_emergency_send_child --timeout T --finish-after-ms N|-1 "
               "--thread main|background|background-main-blocked\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t timeout = 0;
  int64_t finishAfterMs = -1;
  std::string thread;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--timeout") == 0) {
      timeout = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--finish-after-ms") == 0) {
      finishAfterMs = std::atoll(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--thread") == 0) {
      thread = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (thread != "main" && thread != "background" && thread != "background-main-blocked") return usage();

  WFConstants::enableDebugLog(true);
  auto config = std::make_shared<WFSDKConfig>();
  config->setCrashProcessTimeout(timeout);
  WFWrenfallManager::sharedManager().setConfig(config);
  // As crash capture leaves it while the first crash is handled.
  g_wf_block_other_thread_crash = true;

  auto report = std::make_shared<TimedReport>(finishAfterMs);
  auto& manager = WFOperationManager::sharedManager();
  // The parent times the watchdog from this line, not from the spawn: a
  // loaded machine or a sanitizer build can take seconds to start a process.
  std::printf("begin\n");
  std::fflush(stdout);
  const auto begin = std::chrono::steady_clock::now();
  double released = 0;
  auto send = [&] {
    manager.executeImporentLogic(report);
    released = secondsSince(begin);
  };

  if (thread == "main") {
    platform::DispatchSemaphore done(0);
    platform::DispatchQueue::main()->async([&] {
      send();
      done.signal();
    });
    done.wait();
  } else {
    if (thread == "background-main-blocked") {
      platform::DispatchSemaphore blocked(0);
      platform::DispatchQueue::main()->async([&blocked] {
        blocked.signal();
        for (;;) pause();
      });
      blocked.wait();
    }
    std::thread crashing(send);
    crashing.join();
  }

  std::printf("released %.3f\n", released);
  std::printf("flag %d\n", g_wf_block_other_thread_crash.load() ? 1 : 0);
  std::printf("finished %d\n", report->isFinished() ? 1 : 0);
  std::fflush(stdout);

  // Outlive the watchdog's deadline: a watchdog that was not disarmed ends
  // the process before this line.
  const double deadline = WFOperationManager::crashWaitSeconds() + WFOperationManager::kAbortGraceSeconds + 0.7;
  const double left = deadline - secondsSince(begin);
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
  std::printf("lingered\n");
  std::fflush(stdout);
  return 0;
}
