// Takes over the reachability flags (and tunnel interfaces) of every host
// while the object lives; changing them announces the change to scheduled
// targets as a routing change would.
//
//   platform::testing::FakeReachability net(platform::kReachabilityFlagsReachable);
//   net.setFlags(0);   // targets scheduled on a queue get their callback
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/reachability.h"

namespace platform::testing {

class FakeReachability {
 public:
  explicit FakeReachability(uint32_t flags = kReachabilityFlagsReachable)
      : state_(std::make_shared<State>()) {
    state_->flags.store(flags);
    auto state = state_;
    oldFlags_ = setReachabilityFlagsProviderForTesting(
        [state](const std::string&) { return state->flags.load(); });
    oldTunnels_ = setTunnelInterfacesProviderForTesting([state] {
      std::lock_guard<std::mutex> lock(state->mutex);
      return state->tunnels;
    });
  }
  ~FakeReachability() {
    setReachabilityFlagsProviderForTesting(std::move(oldFlags_));
    setTunnelInterfacesProviderForTesting(std::move(oldTunnels_));
  }
  FakeReachability(const FakeReachability&) = delete;
  FakeReachability& operator=(const FakeReachability&) = delete;

  void setFlags(uint32_t flags) {
    state_->flags.store(flags);
    NetworkReachability::networkChanged();
  }
  void setTunnelInterfaces(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tunnels = std::move(names);
  }

 private:
  struct State {
    std::atomic<uint32_t> flags{0};
    std::mutex mutex;
    std::vector<std::string> tunnels;
  };
  std::shared_ptr<State> state_;
  ReachabilityFlagsProvider oldFlags_;
  TunnelInterfacesProvider oldTunnels_;
};

}  // namespace platform::testing
