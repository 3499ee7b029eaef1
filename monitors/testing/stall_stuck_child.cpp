// wf_monitors_stall_stuck_child: a game that starts the whole SDK through the
// public start call against a collection server, drives the main run loop
// from its main thread as a frame loop does, and either stalls that loop or
// asks the stuck monitor to watch two of its threads. The end-to-end tests of
// the run-loop and stuck monitors (monitors/*_e2e_test.cpp) read what the
// server received. The data folder comes from the environment
// (XDG_DATA_HOME), so a relaunch finds what the earlier run stored.
//
//   wf_monitors_stall_stuck_child url=U mode=strategy
//   wf_monitors_stall_stuck_child url=U mode=stall blocks=300,600
//   wf_monitors_stall_stuck_child url=U mode=stall linger=6
//   wf_monitors_stall_stuck_child url=U mode=stuck registers=1
//
// Options (key=value):
//   url=U          the collection server (required); its strategy must turn
//                  on what the mode needs ("B1" for stall, the register
//                  switch for registers=1)
//   mode=strategy  waits until the server's strategy is applied (and, with
//                  the linger, stored for the next launch)
//   mode=stall     waits until the run-loop monitor is enabled and its first
//                  send of stored stalls has gone (4 s), then runs one
//                  main-queue block per entry of `blocks` (milliseconds, each
//                  waiting in the kernel), on turns of their own
//   mode=stuck     names a thread blocked in a wait as the engine's main
//                  thread and asks for it to be watched (-1), and asks for a
//                  thread that works on to be watched; each 4 checks 50 ms
//                  apart, with the extra information {"level":"3"}
//   registers=0|1  stuck mode: wait until the strategy's register switch
//                  has this value before asking
//   linger=S       stay at least S seconds, then until the operation queue
//                  and the report queue are idle
//   debug=1        the SDK's debug lines on
//
// Output (stdout): "strategy" once the server's strategy is applied, "monitoring" once the mode's monitor is ready, "stalled
// <ms>" after each block, "watched" after both watches ended, "lingered"
// before a normal exit; "timeout <what>" and exit status 3 when a wait
// runs out.
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/WFWrenfallManager.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "monitors/WFMainRunloopMonitorManager.h"
#include "monitors/WFThreadStuckMonitor.h"
#include "platform/dispatch.h"
#include "platform/runloop.h"
#include "platform/threads.h"
#include "report/WFOperationManager.h"
#include "report/WFReprotQueueManager.h"
#include "tests/support/child_program.h"
#include "wrenfall/Wrenfall.h"
#include "wrenfall/WrenfallConfig.h"

#define WF_CHILD_EXPORT extern "C" __attribute__((visibility("default"), noinline))

namespace {

std::mutex g_waitMutex;
std::condition_variable g_waitCv;
bool g_release = false;
std::atomic<uint32_t> g_waitingTid{0};

}  // namespace

// A main-queue block that waits in the kernel for `ms` milliseconds.
WF_CHILD_EXPORT void wf_stall_child_block(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
  asm volatile("" ::: "memory");
}

// The thread that hangs: it names itself the engine's main thread, then
// waits for a release that comes only at the end of the run.
WF_CHILD_EXPORT void wf_stuck_child_wait() {
  Wrenfall::setEngineMainThread();
  g_waitingTid.store(platform::currentThreadId());
  std::unique_lock<std::mutex> lock(g_waitMutex);
  g_waitCv.wait(lock, [] { return g_release; });
  asm volatile("" ::: "memory");
}

// Work whose depth changes from step to step.
WF_CHILD_EXPORT uint64_t wf_stuck_child_work(int depth, volatile uint64_t* sink) {
  if (depth > 0) {
    uint64_t r = wf_stuck_child_work(depth - 1, sink);
    asm volatile("" : "+r"(r) : : "memory");
    return r + 1;
  }
  for (int i = 0; i < 2000; ++i) *sink = *sink + static_cast<uint64_t>(i);
  return *sink;
}

namespace {

using Clock = std::chrono::steady_clock;
void line(const std::string& text) { wftest::printLine(text); }

// Turns the main run loop until `done` or the limit; false when it ran out.
bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    platform::MainRunLoop::shared().runOnce(0.01);
  }
  return true;
}

void turnFor(std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  turnUntil([&] { return Clock::now() >= end; }, span + std::chrono::seconds(1));
}

bool queuesIdle() {
  WFOperationManager& manager = WFOperationManager::sharedManager();
  const bool ordinaryIdle = manager.queue()->operationCount() == 0 && manager.recordQueue()->operationCount() == 0;
  return ordinaryIdle && WFReprotQueueManager::sharedInstance().queue().operationCount() == 0;
}

void linger(double seconds) {
  turnFor(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  int idleRounds = 0;
  turnUntil(
      [&] {
        idleRounds = queuesIdle() ? idleRounds + 1 : 0;
        return idleRounds >= 20;
      },
      std::chrono::seconds(60));
  WFStorager::sharedInstance().waitUntilSettingsArePersisted();
}

int fail(const std::string& what) {
  line("timeout " + what);
  return 3;
}

int runStall(const std::map<std::string, std::string>& options) {
  WFMainRunloopMonitorManager& monitor = WFMainRunloopMonitorManager::sharedManager();
  if (!turnUntil([&] { return monitor.isEnabled(); }, std::chrono::seconds(30))) return fail("monitor");
  line("monitoring");
  // The enabling's own send of stored stalls comes 4 s later: the stalls of
  // this run are stored after it, for the next enabling.
  turnFor(std::chrono::milliseconds(4500));
  std::stringstream blocks(options.count("blocks") ? options.at("blocks") : "");
  std::string item;
  while (std::getline(blocks, item, ',')) {
    if (item.empty()) continue;
    const long ms = std::atol(item.c_str());
    std::atomic<bool> ran{false};
    platform::DispatchQueue::main()->async([ms, &ran] {
      wf_stall_child_block(ms);
      ran.store(true);
    });
    if (!turnUntil([&] { return ran.load(); }, std::chrono::seconds(30))) return fail("block");
    // Room for the capture, and turns that end the stall.
    turnFor(std::chrono::milliseconds(500));
    line("stalled " + item);
  }
  return 0;
}

// A server strategy, once applied, is kept for the next launch; the run-loop
// monitor is switched on by the strategy a launch starts with.
int runStrategy() {
  auto fromServer = [] {
    const auto strategy = WFWrenfallManager::sharedManager().strategy();
    return strategy && strategy->strategylastupdatetime() != 0;
  };
  if (!turnUntil(fromServer, std::chrono::seconds(30))) return fail("strategy");
  line("strategy");
  return 0;
}

int runStuck(const std::map<std::string, std::string>& options) {
  const bool registers = options.count("registers") && options.at("registers") == "1";
  auto registersAsWanted = [&] {
    const std::shared_ptr<WFSDKConfig> config = WFWrenfallManager::sharedManager().config();
    return config && config->stuckReportRegisterEnable() == registers;
  };
  if (!turnUntil(registersAsWanted, std::chrono::seconds(30))) return fail("strategy");

  std::thread waiting([] { wf_stuck_child_wait(); });
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> workingTid{0};
  std::thread working([&] {
    workingTid.store(platform::currentThreadId());
    volatile uint64_t sink = 0;
    for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) wf_stuck_child_work(static_cast<int>(n % 16), &sink);
  });
  if (!turnUntil([&] { return g_waitingTid.load() != 0 && workingTid.load() != 0; }, std::chrono::seconds(10))) {
    return fail("threads");
  }
  line("monitoring");

  const WFValue extra = {{"level", "3"}};
  Wrenfall::reportStuckWithThreadIndex(-1, 4, 0.05, std::string("StuckWait"), std::string("blocked in a wait"), extra,
                                       0, std::nullopt);
  Wrenfall::reportStuckWithThreadIndex(static_cast<int32_t>(workingTid.load()), 4, 0.05, std::string("StuckWork"),
                                       std::string("working on"), extra, 0, std::nullopt);
  WFThreadStuckMonitor& monitor = WFThreadStuckMonitor::sharedInstance();
  const bool ended = turnUntil(
      [&] {
        return !monitor.isMonitoring(static_cast<int32_t>(g_waitingTid.load())) &&
               !monitor.isMonitoring(static_cast<int32_t>(workingTid.load()));
      },
      std::chrono::seconds(30));
  stop.store(true);
  {
    std::lock_guard<std::mutex> lock(g_waitMutex);
    g_release = true;
  }
  g_waitCv.notify_all();
  waiting.join();
  working.join();
  if (!ended) return fail("watches");
  line("watched");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options = wftest::childOptions(argc, argv);
  if (!options.count("url") || !options.count("mode")) {
    std::fprintf(stderr, "usage: %s url=U mode=stall|stuck [key=value ...]\n", argv[0]);
    return 2;
  }
  // The main run loop belongs to this thread from here on.
  platform::MainRunLoop::shared().runOnce(0);

  WrenfallConfig config;
  config.setCrashServerUrl(options["url"]);
  config.setCrashProcessTimeout(5);
  config.setDebugMode(options.count("debug") && options["debug"] != "0");
  config.setBlockMonitorEnable(true);
  // 400 ms, the monitor's own default (the public configuration's is 3 s).
  config.setBlockMonitorTimeout(0.4);
  Wrenfall::startWithAppId(std::string("1234567890"), &config);
  line("ready");

  const std::string mode = options["mode"];
  const int status = mode == "stuck" ? runStuck(options) : mode == "strategy" ? runStrategy() : runStall(options);
  if (status != 0) return status;
  linger(options.count("linger") ? std::atof(options["linger"].c_str()) : 0);
  line("lingered");
  return 0;
}
