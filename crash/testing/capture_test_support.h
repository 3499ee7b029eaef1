// Threads for capture tests and benchmarks: a worker that spins inside a
// chain of three exported, non-inlined functions (so that a walk of it can
// be checked by name), a worker that waits on a condition, and a thread
// that blocks the suspension signal (it can never be held).
//
//   wf_testing::ChainWorker w("chain");
//   ... capture w.tid() ...
//   EXPECT_TRUE(w.advances());   // it goes on afterwards
//
// The program must export its symbols (-rdynamic) for the loader to name
// the three functions.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#define WF_TEST_EXPORT __attribute__((visibility("default"), noinline))

namespace wf_testing {

struct SpinControl {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> counter{0};
  std::atomic<int> depth{0};  // 3 once inside the innermost function
};

}  // namespace wf_testing

namespace wf_testing {
class SleepingWorker;
}

extern "C" {
WF_TEST_EXPORT void wf_capture_test_level1(wf_testing::SpinControl* c);
// Waits inside the C library (pthread_cond_wait) until the worker ends.
WF_TEST_EXPORT void wf_capture_test_wait(wf_testing::SleepingWorker* w);
WF_TEST_EXPORT void wf_capture_test_level2(wf_testing::SpinControl* c);
WF_TEST_EXPORT void wf_capture_test_level3(wf_testing::SpinControl* c);
}

namespace wf_testing {

// Spins in wf_capture_test_level3 (called from level2, called from level1)
// until destroyed.
class ChainWorker {
 public:
  explicit ChainWorker(const std::string& name = "wf-chain");
  ~ChainWorker();
  ChainWorker(const ChainWorker&) = delete;
  ChainWorker& operator=(const ChainWorker&) = delete;

  uint32_t tid() const { return tid_.load(); }
  uint64_t count() const { return control_.counter.load(); }
  // True when the counter moves within `patience` (the thread runs). A busy
  // machine may keep a runnable thread off the processor for a while.
  bool advances(std::chrono::milliseconds patience = std::chrono::seconds(5)) const;

 private:
  SpinControl control_;
  std::atomic<uint32_t> tid_{0};
  std::thread thread_;
};

// Waits on a condition variable, in wf_capture_test_wait, until destroyed
// (a thread blocked in the C library, as most threads of a game are).
class SleepingWorker {
 public:
  friend void ::wf_capture_test_wait(SleepingWorker* w);
  explicit SleepingWorker(const std::string& name = "wf-sleeper");
  ~SleepingWorker();
  SleepingWorker(const SleepingWorker&) = delete;
  SleepingWorker& operator=(const SleepingWorker&) = delete;
  uint32_t tid() const { return tid_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<uint32_t> tid_{0};
  std::thread thread_;
};

// Blocks the suspension signal and idles until destroyed: no capturer can
// hold it.
class SignalBlocker {
 public:
  explicit SignalBlocker(const std::string& name = "wf-blocker");
  ~SignalBlocker();
  SignalBlocker(const SignalBlocker&) = delete;
  SignalBlocker& operator=(const SignalBlocker&) = delete;

  uint32_t tid() const { return tid_.load(); }
  // Lets the thread end now (the destructor does it otherwise).
  void end();

 private:
  std::atomic<bool> release_{false};
  std::atomic<uint32_t> tid_{0};
  std::thread thread_;
};

// Under the thread sanitizer a signal reaches a thread only when it passes
// through the sanitizer's runtime (a busy thread may not be held within the
// wait, and the runtime's own thread blocks every signal), and a thread held
// inside that runtime (built without frame pointers) walks no further than
// the instrumented function that called it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kEveryThreadHeldInTime = false;
inline constexpr bool kHeldThreadsWalkWhole = false;
#else
inline constexpr bool kEveryThreadHeldInTime = true;
inline constexpr bool kHeldThreadsWalkWhole = true;
#endif

// Whether a walk that missed the worker's own functions (symbol names, as
// `names`) ended inside the sanitizer's runtime, as a held thread's walk may
// under the thread sanitizer; never otherwise.
inline bool walkEndedInSanitizerRuntime(const std::set<std::string>& names) {
  return !kHeldThreadsWalkWhole && std::any_of(names.begin(), names.end(), [](const std::string& s) {
           return s.find("__tsan") != std::string::npos || s.find("__sanitizer") != std::string::npos;
         });
}

}  // namespace wf_testing
