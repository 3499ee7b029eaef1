/*
 * Exercises filtering, delivery order, changes made from inside an observer, tokens, exceptions
 * and concurrent use of the notification center. Most tests register labelled observers on a
 * private center, post, and compare the recorded labels with the expected call order. The last
 * test uses the process-wide center instead and so has to clean up after itself.
 */
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The framework builds a new fixture for each test, so each starts with no observers and an empty
// calls_.
class NotificationCenterTest : public ::testing::Test {
 protected:
  NotificationCenter center_;
  std::vector<std::string> calls_;

  // The label is copied into the observer, so calls_ shows both who ran and in what order. The
  // returned token lets a test remove the observer.
  uint64_t record(const std::string& label, const std::string& name = "n", const void* object = nullptr) {
    return center_.addObserver(name, object, [this, label](const Notification&) { calls_.push_back(label); });
  }
};

TEST_F(NotificationCenterTest, Filters_MatchNameAndSender) {
  int senderA = 0, senderB = 0;
  struct Case {
    const char* label;
    std::string observedName;
    const void* observedObject;
    std::string postedName;
    const void* postedObject;
    bool delivered;
  };
  const Case cases[] = {
      {"same name, any sender", "n", nullptr, "n", &senderA, true},
      {"same name, no sender", "n", nullptr, "n", nullptr, true},
      {"other name", "n", nullptr, "m", nullptr, false},
      {"every name", "", nullptr, "anything", &senderB, true},
      {"same sender", "n", &senderA, "n", &senderA, true},
      {"other sender", "n", &senderA, "n", &senderB, false},
      {"sender filter, no sender posted", "n", &senderA, "n", nullptr, false},
      {"every name, same sender", "", &senderA, "x", &senderA, true},
      {"every name, other sender", "", &senderA, "x", &senderB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int delivered = 0;
    uint64_t token = center_.addObserver(c.observedName, c.observedObject, [&](const Notification&) { ++delivered; });
    center_.post(c.postedName, c.postedObject);
    EXPECT_EQ(delivered, c.delivered ? 1 : 0);
    // The center is shared by all the cases and the observer refers to this iteration's counter,
    // so it must be gone before the next case posts.
    center_.removeObserver(token);
  }
}

TEST_F(NotificationCenterTest, Post_DeliversContentsInRegistrationOrder) {
  int sender = 0;
  std::vector<Notification> seen;
  // Stores copies, because the notification passed in is only a reference to the one being posted.
  center_.addObserver("n", nullptr, [&](const Notification& n) { seen.push_back(n); });
  record("second");
  record("third");
  center_.post("n", &sender, {{"local", true}});
  center_.post("n");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "n");
  EXPECT_EQ(seen[0].object, &sender);
  EXPECT_EQ(seen[0].userInfo, (WFValue{{"local", true}}));
  EXPECT_EQ(seen[1].object, nullptr);
  EXPECT_TRUE(seen[1].userInfo.is_null());
  // Two posts with two recording observers each: the second post starts only after the first has
  // reached everyone.
  EXPECT_EQ(calls_, (std::vector<std::string>{"second", "third", "second", "third"}));
}

TEST_F(NotificationCenterTest, ObserverRemovingItself_IsCalledOnce) {
  // Captured by reference, since the token is known only after addObserver returns; it is filled
  // in before the first post.
  uint64_t self = 0;
  int calls = 0;
  self = center_.addObserver("n", nullptr, [&](const Notification&) {
    ++calls;
    center_.removeObserver(self);
  });
  record("after");
  center_.post("n");
  center_.post("n");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(calls_, (std::vector<std::string>{"after", "after"}));
}

TEST_F(NotificationCenterTest, ObserverRemovingALaterOne_SkipsIt) {
  uint64_t later = 0;
  // Must be registered before the observer it removes, as delivery follows registration order.
  // Both are already in the list copied for this post, so only the removed flag keeps the later
  // one from running.
  center_.addObserver("n", nullptr, [&](const Notification&) {
    calls_.push_back("remover");
    center_.removeObserver(later);
  });
  later = record("later");
  center_.post("n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"remover"}));
}

TEST_F(NotificationCenterTest, ObserverPostingAndAdding_DoesNotDeadlock) {
  center_.addObserver("outer", nullptr, [&](const Notification&) {
    calls_.push_back("outer");
    center_.post("inner");
    // Added during delivery: heard from the next post on.
    record("added", "outer");
  });
  record("inner", "inner");
  center_.post("outer");
  // The nested post finishes before the outer observer goes on, hence "outer" then "inner".
  // "added" is registered after the outer post copied its list, so it is not called yet.
  EXPECT_EQ(calls_, (std::vector<std::string>{"outer", "inner"}));
  calls_.clear();
  center_.post("outer");
  // This post adds yet another "added" observer, but only the one from the first post is in its
  // list, so the label appears once.
  EXPECT_EQ(calls_, (std::vector<std::string>{"outer", "inner", "added"}));
}

TEST_F(NotificationCenterTest, Tokens_UnknownAndEmptyAreHarmless) {
  EXPECT_EQ(center_.addObserver("n", nullptr, nullptr), 0u);
  uint64_t a = record("a");
  uint64_t b = record("b");
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  center_.removeObserver(0);
  // An empty observer takes no token, so a is 1 and b is 2 here, and 102 was never issued.
  center_.removeObserver(b + 100);
  center_.removeObserver(a);
  center_.removeObserver(a);
  center_.post("n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"b"}));
}

TEST_F(NotificationCenterTest, ThrowingObserver_ReachesPosterAndLeavesCenterUsable) {
  uint64_t thrower = center_.addObserver("n", nullptr, [](const Notification&) { throw std::runtime_error("observer"); });
  // The exception leaves post after its lock has been released, so the removal that follows can
  // take the lock.
  EXPECT_THROW(center_.post("n"), std::runtime_error);
  center_.removeObserver(thrower);
  record("ok");
  center_.post("n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"ok"}));
}

TEST_F(NotificationCenterTest, ConcurrentPostsAndChurn_DeliverEveryPost) {
  constexpr int kPosters = 4;
  constexpr int kPosts = 1000;
  std::atomic<int> delivered{0};
  // Added before any thread starts and never removed, so it is in the list copied by each post.
  center_.addObserver("n", nullptr, [&](const Notification&) { delivered.fetch_add(1); });
  std::atomic<bool> stop{false};
  // Adds and removes observers of the same name while the posts run, so the list changes between
  // their copies. These observers do nothing and leave the count alone.
  std::thread churn([&] {
    while (!stop.load()) center_.removeObserver(center_.addObserver("n", nullptr, [](const Notification&) {}));
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) center_.post("n");
    });
  }
  for (auto& p : posters) p.join();
  // Set only after the posters are joined, so the churn does not stop before the last post.
  stop = true;
  churn.join();
  // 4 posters times 1000 posts gives 4000 calls; a lost or doubled delivery would change the sum.
  EXPECT_EQ(delivered.load(), kPosters * kPosts);
}

TEST(NotificationCenterDefaultTest, DefaultCenter_IsOneSharedCenter) {
  NotificationCenter& a = NotificationCenter::defaultCenter();
  EXPECT_EQ(&a, &NotificationCenter::defaultCenter());
  int heard = 0;
  uint64_t token = a.addObserver("wf.test.default", nullptr, [&](const Notification&) { ++heard; });
  NotificationCenter::defaultCenter().post("wf.test.default");
  // The observer refers to a local counter and the default center outlives this test, so it must
  // not stay registered.
  a.removeObserver(token);
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace platform
