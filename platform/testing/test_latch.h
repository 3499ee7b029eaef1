// Waiting helpers for tests of concurrent code: a count-down latch whose wait
// is bounded (a broken test fails instead of hanging) and a bounded poll.
//
//   platform::testing::TestLatch done(2);
//   q->async([&] { done.countDown(); });
//   q->async([&] { done.countDown(); });
//   ASSERT_TRUE(done.wait());
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::testing {

// Long enough for a loaded machine under the thread sanitizer; only reached
// when a test is about to fail.
inline constexpr std::chrono::seconds kTestTimeout{20};

class TestLatch {
 public:
  explicit TestLatch(int count = 1) : count_(count) {}

  void countDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_ == 0;
  }
  // False when the time ran out first.
  bool wait(std::chrono::milliseconds timeout = kTestTimeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

// Polls `condition` every millisecond; false when it did not become true in
// time.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kTestTimeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace platform::testing
