/*
 * Checks the mapping from flags to states and the delivery of readings to listeners, with a fake
 * network in place of the system's. Tests that make an object create the fake first, because
 * monitoring starts at once and takes its first reading from it. Listener records its calls and
 * can be waited on through a latch, while drain waits for the queue. A notification is queued by a
 * block that is itself queued, so one drain may return before it has run and the tests drain
 * twice.
 */
#include "foundation/WFReachability.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/fake_reachability.h"
#include "platform/testing/test_latch.h"

namespace {

using platform::testing::TestLatch;

constexpr uint32_t kReachable = platform::kReachabilityFlagsReachable;

// Records what it is told; `expect(n)` arms a latch for the next n calls.
class Listener : public WFReachabilitySubscription {
 public:
  // The order vector may be shared by several listeners, each with its own mutex, so it relies on
  // notifications running one at a time.
  explicit Listener(std::vector<std::string>* order = nullptr, std::string name = "")
      : order_(order), name_(std::move(name)) {}
  void reachability(WFReachability&, uint64_t state, const std::string& type) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.emplace_back(state, type);
    if (order_) order_->push_back(name_);
    // Counted down last, so a finished wait means the call is already recorded.
    if (latch_) latch_->countDown();
  }
  void expect(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    latch_ = std::make_shared<TestLatch>(n);
  }
  bool wait() {
    std::shared_ptr<TestLatch> l;
    {
      // The latch is copied out and the lock released before waiting, since reachability() needs
      // the same mutex to count down. Without an earlier expect() the wait fails at once.
      std::lock_guard<std::mutex> lock(mu_);
      l = latch_;
    }
    return l && l->wait();
  }
  std::vector<std::pair<uint64_t, std::string>> snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::string>> calls;
  std::shared_ptr<TestLatch> latch_;
  std::vector<std::string>* order_;
  std::string name_;
};

// Waits for every block queued on the reachability's queue so far (a barrier
// runs after all of them).
void drain(WFReachability& r) { r.synchronizationQueue()->barrierSync([] {}); }

TEST(WFReachability, StateForFlags) {
  using platform::ReachabilityFlags;
  // For 0x2 | 0x4 | 0x20 | 0x10 the on-demand bit alone would give 2, but the intervention bit
  // turns it into 1. For 0x4 | 0x8 the missing reachable bit decides before the others are looked
  // at.
  struct Case {
    uint32_t flags;
    uint64_t state;
  } cases[] = {
      {0, 1},
      {0x2, 2},
      {0x2 | 0x4, 1},
      {0x2 | 0x4 | 0x8, 2},
      {0x2 | 0x4 | 0x20, 2},
      {0x2 | 0x4 | 0x20 | 0x10, 1},
      {0x4 | 0x8, 1},
      // a cellular route
      {0x2 | platform::kReachabilityFlagsIsWWAN, 3},
      {0x2 | 0x4 | 0x8 | platform::kReachabilityFlagsIsWWAN, 3},
      {platform::kReachabilityFlagsIsWWAN, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(WFReachability::_reachabilityStateForFlags(c.flags), c.state);
  }
  EXPECT_EQ(WFReachability::_networkTypeNameForFlags(0x2), "WIFI");
  EXPECT_EQ(WFReachability::_networkTypeNameForFlags(0x2 | platform::kReachabilityFlagsIsWWAN), "WWAN");
}

TEST(WFReachability, WithoutAHost_StaysUnknownAndTellsNobody) {
  platform::testing::FakeReachability net(kReachable);
  for (const char* url : {"", "https:///nohost"}) {
    SCOPED_TRACE(url);
    auto r = WFReachability::initWithURL(url);
    auto l = std::make_shared<Listener>();
    r->addSubscriber(l);
    // With no target, the start block returned before setting a callback, so these changes have no
    // way into the object.
    net.setFlags(0);
    net.setFlags(kReachable);
    drain(*r);
    drain(*r);
    EXPECT_EQ(r->currentState(), 0u);
    EXPECT_EQ(r->currnetNetworkTypeName(), "Unknown");
    EXPECT_FALSE(r->didInited());
    EXPECT_TRUE(l->snapshot().empty());
  }
}

TEST(WFReachability, FirstReadingAndChanges_ReachListenersInOrder) {
  platform::testing::FakeReachability net(kReachable);
  auto r = WFReachability::initWithURL("https://collector.example:8443/pb");
  // No wait is needed: the read queues behind the start block.
  EXPECT_EQ(r->currentState(), 2u);
  EXPECT_EQ(r->currnetNetworkTypeName(), "WIFI");
  EXPECT_TRUE(r->didInited());

  std::vector<std::string> order;
  auto first = std::make_shared<Listener>(&order, "first");
  auto second = std::make_shared<Listener>(&order, "second");
  r->addSubscriber(first);
  r->addSubscriber(second);
  drain(*r);
  drain(*r);
  // Drops whatever the start delivered, so that order holds just the changes made below.
  order.clear();

  for (auto [flags, state] : {std::pair<uint32_t, uint64_t>{0, 1}, {kReachable, 2}}) {
    SCOPED_TRACE(flags);
    size_t before = first->snapshot().size();
    // Armed before the change, or the call could arrive while there is no latch to count down.
    first->expect(1);
    second->expect(1);
    net.setFlags(flags);
    ASSERT_TRUE(first->wait());
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(r->currentState(), state);
    ASSERT_EQ(first->snapshot().size(), before + 1);
    // The name stays WIFI even in state 1, because it depends on the mobile flag alone.
    EXPECT_EQ(first->snapshot().back(), (std::pair<uint64_t, std::string>{state, "WIFI"}));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second"}));
}

TEST(WFReachability, GoneAndRemovedListeners_AreNotCalled) {
  platform::testing::FakeReachability net(kReachable);
  auto r = WFReachability::initWithURL("https://collector.example");
  auto kept = std::make_shared<Listener>();
  auto removed = std::make_shared<Listener>();
  auto gone = std::make_shared<Listener>();
  r->addSubscriber(gone);
  r->addSubscriber(removed);
  // Added last on purpose: listeners are called in order, so once this one's latch fires, a wrong
  // call to the removed one would already be recorded.
  r->addSubscriber(kept);
  drain(*r);
  drain(*r);
  gone.reset();
  // Queued ahead of the change below, so the removal takes effect before that reading is
  // announced.
  r->removeSubscriber(removed);
  size_t removedBefore = removed->snapshot().size();

  kept->expect(1);
  net.setFlags(0);
  ASSERT_TRUE(kept->wait());
  drain(*r);
  EXPECT_EQ(removed->snapshot().size(), removedBefore);
}

TEST(WFReachability, EnableAndDisable_OnlyFlipTheFlag) {
  platform::testing::FakeReachability net(kReachable);
  auto r = WFReachability::initWithURL("https://collector.example");
  EXPECT_TRUE(r->enableModule());
  EXPECT_TRUE(r->isEnabled());
  EXPECT_TRUE(r->isFinished());
  EXPECT_TRUE(r->disableModule());
  EXPECT_FALSE(r->isEnabled());
  // Monitoring goes on while disabled.
  auto l = std::make_shared<Listener>();
  r->addSubscriber(l);
  drain(*r);
  // Armed after the drains of the start reading, so the latch counts the change made while
  // disabled.
  l->expect(1);
  net.setFlags(0);
  EXPECT_TRUE(l->wait());
  EXPECT_EQ(WFReachability::constructSelector(), "sharedReachability");
}

}  // namespace
