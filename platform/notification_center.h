// The default notification center: named notifications, delivered
// synchronously on the poster's thread to every observer whose name and
// object filters match, in the order the observers were added.
//
//   auto& nc = platform::NotificationCenter::defaultCenter();
//   uint64_t token = nc.addObserver("com.example.changed", nullptr,
//       [](const platform::Notification& n) { ... n.userInfo["local"] ... });
//   nc.post("com.example.changed", this, {{"local", true}});
//   nc.removeObserver(token);
//
// Observers run outside the center's lock: during delivery an observer may
// add or remove observers (itself included) and post further notifications.
// An observer removed before its turn in a delivery already under way is
// skipped. A call already running on another thread is not waited for.
// Not for signal handlers (it locks and allocates).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wrenfall/platform/value.h"

namespace platform {

struct Notification {
  std::string name;
  // The sender, compared by address only; null when there is none.
  const void* object = nullptr;
  // null when the poster gave none.
  WFValue userInfo;
};

using NotificationObserver = std::function<void(const Notification&)>;

class NotificationCenter {
 public:
  static NotificationCenter& defaultCenter();

  // A private center (tests); the process shares defaultCenter().
  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // `name` empty: every name. `object` null: every sender; otherwise only
  // notifications posted with that sender. Returns a token for
  // removeObserver (never 0). An empty `observer` is not added and gives 0.
  uint64_t addObserver(const std::string& name, const void* object, NotificationObserver observer);
  // Unknown or already removed tokens are ignored.
  void removeObserver(uint64_t token);

  // Calls each matching observer on this thread before returning. What an
  // observer throws reaches the poster and ends this delivery.
  void post(const std::string& name, const void* object = nullptr, const WFValue& userInfo = WFValue());
  void post(const Notification& notification);

 private:
  struct Entry;
  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
  uint64_t nextToken_ = 1;
};

}  // namespace platform
