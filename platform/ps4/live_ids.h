// The ids of live objects of one kind (network pools, SSL contexts): handed
// out from 1 upwards, never reused, forgotten when the object is released.
//
//   static LiveIds pools;
//   int32_t id = pools.add();
//   if (pools.contains(id)) ...
//   pools.remove(id);
//
// Thread-safe; not async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace platform::ps4 {

class LiveIds {
 public:
  int32_t add() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t id = next_++;
    ids_.insert(id);
    return id;
  }
  bool remove(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.erase(id) != 0;
  }
  bool contains(int32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.count(id) != 0;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<int32_t> ids_;
  int32_t next_ = 1;
};

}  // namespace platform::ps4
