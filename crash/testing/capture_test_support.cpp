#include "crash/testing/capture_test_support.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/threads.h"

// Each level does work after its call, so that the call is no tail call and
// the return address lies inside the caller.
extern "C" {

void wf_capture_test_level3(wf_testing::SpinControl* c) {
  c->depth.store(3);
  while (!c->stop.load(std::memory_order_relaxed)) c->counter.fetch_add(1, std::memory_order_relaxed);
  asm volatile("" ::: "memory");
}

void wf_capture_test_level2(wf_testing::SpinControl* c) {
  c->depth.store(2);
  wf_capture_test_level3(c);
  c->depth.fetch_sub(1);
  asm volatile("" ::: "memory");
}

void wf_capture_test_level1(wf_testing::SpinControl* c) {
  c->depth.store(1);
  wf_capture_test_level2(c);
  c->depth.fetch_sub(1);
  asm volatile("" ::: "memory");
}

void wf_capture_test_wait(wf_testing::SleepingWorker* w) {
  std::unique_lock<std::mutex> lock(w->mutex_);
  w->tid_.store(platform::currentThreadId());
  w->cv_.wait(lock, [w] { return w->stop_; });
  asm volatile("" ::: "memory");
}

}  // extern "C"

namespace wf_testing {

ChainWorker::ChainWorker(const std::string& name) {
  thread_ = std::thread([this, name] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    tid_.store(platform::currentThreadId());
    wf_capture_test_level1(&control_);
  });
  while (control_.depth.load() != 3) std::this_thread::yield();
}

ChainWorker::~ChainWorker() {
  control_.stop.store(true);
  thread_.join();
}

bool ChainWorker::advances(std::chrono::milliseconds patience) const {
  uint64_t before = count();
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (count() != before) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

SleepingWorker::SleepingWorker(const std::string& name) {
  thread_ = std::thread([this, name] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    wf_capture_test_wait(this);
  });
  // Once the id is set the worker holds the mutex until it waits; taking the
  // mutex here makes sure it has let it go. It may still be on its way into
  // the wait (waking this thread from inside the unlock), where a sample
  // would find it elsewhere than every later one: it is waited for until
  // the kernel says it sleeps.
  while (tid_.load() == 0) std::this_thread::yield();
  { std::lock_guard<std::mutex> lock(mutex_); }
  const std::string stat = "/proc/self/task/" + std::to_string(tid_.load()) + "/stat";
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (; std::chrono::steady_clock::now() < giveUp; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');  // the name may hold anything
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') break;
  }
}

SleepingWorker::~SleepingWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

SignalBlocker::SignalBlocker(const std::string& name) {
  thread_ = std::thread([this, name] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, platform::threadSuspendSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    tid_.store(platform::currentThreadId());
    while (!release_.load()) usleep(1000);
  });
  while (tid_.load() == 0) std::this_thread::yield();
}

SignalBlocker::~SignalBlocker() { end(); }

void SignalBlocker::end() {
  release_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace wf_testing
