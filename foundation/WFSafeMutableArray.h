// WFSafeMutableArray: an ordered array whose every operation runs under the
// instance's recursive lock, so any thread may use it. `lock()`/`unlock()`
// expose that lock so a caller can make several operations one step (the
// class is BasicLockable, so std::lock_guard works too).
//
//   WFSafeMutableArray<std::string> lines(200);
//   lines.addObject("first");
//   {
//     std::lock_guard guard(lines);          // count and remove as one step
//     if (lines.count() > 10) lines.removeFirstObject();
//   }
//   std::optional<std::string> s = lines.objectAtIndex(7);   // nullopt: out of range
//
// For pointer-like element types (raw pointers, shared_ptr, optional) a null
// element counts as "nil": adding, inserting or replacing with it is ignored,
// looking it up finds nothing, and an out-of-range read returns a null T. For
// value types an out-of-range read returns std::nullopt instead.
//
// Out-of-range indexes are ignored, never fatal. Not async-signal-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace wf_detail {

template <typename T>
struct WFIsNullable : std::is_pointer<T> {};
template <typename T>
struct WFIsNullable<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct WFIsNullable<std::optional<T>> : std::true_type {};

}  // namespace wf_detail

template <typename T>
class WFSafeMutableArray {
 public:
  static constexpr bool kNullable = wf_detail::WFIsNullable<T>::value;
  // What a read returns: the element type itself when it has a null, else an
  // optional of it.
  using Result = std::conditional_t<kNullable, T, std::optional<T>>;
  // `indexOfObject` when nothing matches.
  static constexpr uint64_t kNotFound = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

  WFSafeMutableArray() = default;
  // The capacity is only a size hint (a deque has no reserve).
  explicit WFSafeMutableArray(uint64_t capacity) { (void)capacity; }

  WFSafeMutableArray(const WFSafeMutableArray&) = delete;
  WFSafeMutableArray& operator=(const WFSafeMutableArray&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  uint64_t count() const {
    std::lock_guard g(mutex_);
    return items_.size();
  }

  Result objectAtIndex(uint64_t index) const {
    std::lock_guard g(mutex_);
    if (index >= items_.size()) return Result{};
    return items_[index];
  }

  Result firstObject() const {
    std::lock_guard g(mutex_);
    if (items_.empty()) return Result{};
    return items_.front();
  }

  Result lastObject() const {
    std::lock_guard g(mutex_);
    if (items_.empty()) return Result{};
    return items_.back();
  }

  void addObject(T object) {
    if (isNil(object)) return;
    std::lock_guard g(mutex_);
    items_.push_back(std::move(object));
  }

  // An index beyond the count appends.
  void insertObject(T object, uint64_t index) {
    if (isNil(object)) return;
    std::lock_guard g(mutex_);
    if (index >= items_.size()) {
      items_.push_back(std::move(object));
    } else {
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(object));
    }
  }

  void removeLastObject() {
    std::lock_guard g(mutex_);
    if (!items_.empty()) items_.pop_back();
  }

  void removeFirstObject() {
    std::lock_guard g(mutex_);
    if (!items_.empty()) items_.pop_front();
  }

  void removeObjectAtIndex(uint64_t index) {
    std::lock_guard g(mutex_);
    if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void replaceObjectAtIndex(uint64_t index, T object) {
    if (isNil(object)) return;
    std::lock_guard g(mutex_);
    if (index < items_.size()) items_[index] = std::move(object);
  }

  void removeAllObjects() {
    std::lock_guard g(mutex_);
    items_.clear();
  }

  // Removes [location, location + length), clipped to the end; nothing when
  // the length is 0 or the location is not below the count.
  void removeObjectsInRange(uint64_t location, uint64_t length) {
    std::lock_guard g(mutex_);
    const uint64_t n = items_.size();
    if (length == 0 || location >= n) return;
    // location < n, so n - location cannot wrap; comparing against it avoids
    // overflowing location + length.
    const uint64_t end = (length > n - location) ? n : location + length;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(location),
                 items_.begin() + static_cast<std::ptrdiff_t>(end));
  }

  uint64_t indexOfObject(const T& object) const {
    if (isNil(object)) return kNotFound;
    std::lock_guard g(mutex_);
    for (uint64_t i = 0; i < items_.size(); ++i) {
      if (items_[i] == object) return i;
    }
    return kNotFound;
  }

  // A copy of the elements, taken in one step.
  std::vector<T> allObjects() const {
    std::lock_guard g(mutex_);
    return std::vector<T>(items_.begin(), items_.end());
  }

 private:
  static bool isNil(const T& object) {
    if constexpr (kNullable) {
      return !object;
    } else {
      (void)object;
      return false;
    }
  }

  mutable std::recursive_mutex mutex_;
  std::deque<T> items_;
};
