// An object-valued field that one thread may replace while others read it:
// a reader gets either the old or the new value whole, never a half-replaced
// one. Values are immutable once stored; replacing swaps a shared pointer
// under a small lock that is held only for the swap or the pointer copy.
//
//   WFAtomicObject<std::string> path;
//   path.set(std::string("/tmp/a"));
//   std::optional<std::string> p = path.get();   // a copy, safe to keep
//
// Not for signal handlers (it takes a lock).
//
// A mutex rather than std::atomic<std::shared_ptr>: the latter's lock bit in
// this toolchain's library is invisible to the thread sanitizer, and a lock
// held for one pointer copy costs the same.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

template <class T>
class WFAtomicObject {
 public:
  WFAtomicObject() = default;
  WFAtomicObject(const WFAtomicObject&) = delete;
  WFAtomicObject& operator=(const WFAtomicObject&) = delete;

  // The stored value itself (null when unset); cheap, shares the value.
  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> v) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.swap(v);
    }
    // The old value (now in v) is released here, outside the lock.
  }

  // A copy of the value, nullopt when unset.
  std::optional<T> get() const {
    std::shared_ptr<const T> p = load();
    if (!p) return std::nullopt;
    return *p;
  }
  void set(const std::optional<T>& v) {
    store(v ? std::make_shared<const T>(*v) : std::shared_ptr<const T>());
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};
