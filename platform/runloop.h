// The main run loop and its observers.
//
// On the platform the SDK was designed for, the main queue is drained by the
// application's main run loop. Here a host (the game, the demo, a test) drives
// it from its main thread:
//
//   platform::MainRunLoop::shared().run();          // until stop()
//   platform::MainRunLoop::shared().runOnce(0.016); // one turn per frame
//
// Until a host has driven it, a stand-in thread ("wf-main") drives it, so that
// main-queue work always runs. When a host calls run() or runOnce() the
// stand-in finishes its turn and leaves, and the host's thread is the main
// thread from then on, also between its turns. A host thread that ends (other
// than the process's first thread), or calls relinquish(), hands the loop back
// to a new stand-in thread.
//
// Observers are told of each activity change on the main thread, in the order
// entry, before timers, before sources, (blocks), before waiting, after
// waiting, (blocks), ..., exit; that is what stall monitors watch. A turn that
// finds work does not wait, so it reports no before/after waiting.
//
// stop() ends the run() in progress after its current pass; made while no
// run() is in progress, it ends the next run() or runOnce() after one pass.
// run() and runOnce() may be nested inside a block on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/dispatch.h"
#include "wrenfall/platform/runloop.h"

namespace platform {

enum RunLoopActivity : uint32_t {
  kRunLoopEntry = 1u << 0,
  kRunLoopBeforeTimers = 1u << 1,
  kRunLoopBeforeSources = 1u << 2,
  kRunLoopBeforeWaiting = 1u << 5,
  kRunLoopAfterWaiting = 1u << 6,
  kRunLoopExit = 1u << 7,
  kRunLoopAllActivities = 0x0FFFFFFFu,
};

using RunLoopObserver = std::function<void(RunLoopActivity)>;

class MainRunLoop {
 public:
  static MainRunLoop& shared();

  // Drives the loop on the calling thread until stop(); the calling thread
  // becomes the main thread from then on (the stand-in thread steps down).
  virtual void run() = 0;
  // One turn: runs what is due, waiting at most `maxWaitSeconds` for work.
  // Returns the number of blocks run.
  virtual int runOnce(double maxWaitSeconds) = 0;
  virtual void stop() = 0;

  // Queues a block on the main thread (what DispatchQueue::main() does).
  virtual void perform(DispatchBlock block) = 0;

  // Called by the host's main thread when it stops driving the loop for good:
  // a stand-in thread drives it again (after the current turn). Does nothing
  // on any other thread.
  virtual void relinquish() = 0;

  // Observer tokens; observers are called on the main thread, with no lock of
  // the loop held. Once removeObserver returns the observer is not called
  // again: a call of it that is running on the main thread is waited for
  // (unless removeObserver is called from inside that very call), so an
  // observer must not wait for a thread that removes it.
  virtual uint64_t addObserver(uint32_t activities, RunLoopObserver observer) = 0;
  virtual void removeObserver(uint64_t token) = 0;

  // True on the thread that currently drives the loop.
  virtual bool isMainThread() const = 0;
  virtual std::thread::id mainThreadId() const = 0;
  // The system thread id (gettid) of the driving thread.
  virtual int mainThreadTid() const = 0;

 protected:
  virtual ~MainRunLoop() = default;
};

inline bool isMainThread() { return MainRunLoop::shared().isMainThread(); }

}  // namespace platform

// A host that loads the plug-in at run time cannot reach the class above, so
// it drives the main run loop through platform_mainRunLoopRunOnce, one turn as
// MainRunLoop::runOnce (wrenfall/platform/runloop.h).
