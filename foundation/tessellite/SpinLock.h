// The lock word of the mapped-file writers. Writers are called from the
// crashing thread, from the allocator's hook and from timers, where a mutex
// could allocate, deadlock or be held by the interrupted thread; a spin lock
// on one atomic word does none of that.
//
//   tessellite::SpinLock lock;
//   if (tessellite::SpinLockGuard g(lock); g.owns()) { ... }
//
// The wait is bounded: a crash that interrupts a writer while it holds the
// lock reaches the crash handler on the same thread, which would otherwise
// spin for ever on a word nobody can release. After a short busy spin the
// waiter yields the processor and gives up after about a second's worth of
// tries; the caller then drops its record. A lock holder only copies a few
// bytes, so a healthy wait is far shorter.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

namespace tessellite {

class SpinLock {
 public:
  // Signal-safe. True when the lock was taken.
  bool lock() noexcept {
    for (uint32_t i = 0; i < kBusySpins; ++i) {
      if (tryLock()) return true;
      pause();
    }
    for (uint32_t i = 0; i < kYieldingSpins; ++i) {
      if (tryLock()) return true;
      ::sched_yield();
    }
    return false;
  }
  // Signal-safe.
  bool tryLock() noexcept {
    return !word_.load(std::memory_order_relaxed) && !word_.exchange(true, std::memory_order_acquire);
  }
  // Signal-safe.
  void unlock() noexcept { word_.store(false, std::memory_order_release); }

 private:
  static constexpr uint32_t kBusySpins = 1000;
  static constexpr uint32_t kYieldingSpins = 200000;

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<bool> word_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "a lock word must be lock-free");
};

// Takes the lock when `enabled`, releases it on scope exit.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock, bool enabled = true) noexcept
      : lock_(enabled ? &lock : nullptr), owns_(!enabled || lock.lock()) {}
  ~SpinLockGuard() {
    if (lock_ != nullptr && owns_) lock_->unlock();
  }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;
  // False when the lock could not be had within the bound.
  bool owns() const noexcept { return owns_; }

 private:
  SpinLock* lock_;
  bool owns_;
};

}  // namespace tessellite
