/*
 * Runs a WFRuntimeEnvironmentInfo against a fake application and a fake reachability and checks
 * what it stores and announces. Application events become numeric codes, and reachability flags
 * become a state, a label and a type name. The fixture creates the record disabled, so a test must
 * call enableModule before triggers or flag changes reach it. Life-cycle announcements are read as
 * soon as trigger returns, while flag changes are awaited through a latch that has to be armed
 * first. The last test leaves the fixture aside and works on the process environment, which it
 * saves and restores.
 */
#include "foundation/WFRuntimeEnvironmentInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/WFConstants.h"
#include "platform/notification_center.h"
#include "platform/testing/fake_application.h"
#include "platform/testing/fake_reachability.h"
#include "platform/testing/test_latch.h"

namespace {

using platform::ApplicationEvent;
using platform::testing::TestLatch;

constexpr uint32_t kNetworkReachable = platform::kReachabilityFlagsReachable;

// What observers of the life-cycle notification saw: the sender and the
// record's lastEvent at the time.
class LifecycleRecorder {
 public:
  // The callback captures this, so the recorder must stay at one address and outlive its
  // registration. Both vectors are already constructed when the constructor body registers the
  // callback, so a notification arriving at once has somewhere to go.
  explicit LifecycleRecorder(WFRuntimeEnvironmentInfo* info) {
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        WrenfallApplicationLifecycleChangedNotification, nullptr, [this, info](const platform::Notification& n) {
          senders.push_back(n.object);
          // Reading lastEvent inside the callback, not after the trigger, is what proves that the
          // record stores the code before it posts.
          events.push_back(info->lastEvent());
        });
  }
  // Removal runs before the vectors are destroyed, so no later notification can reach them through
  // the captured this.
  ~LifecycleRecorder() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  std::vector<const void*> senders;
  std::vector<int64_t> events;

 private:
  uint64_t token_;
};

// Tells when the reachability has called its listeners once more; subscribed
// after the record, so the record has been told by then.
class After : public WFReachabilitySubscription {
 public:
  // Calls that arrive before the first arm find no latch and are ignored. The mutex is needed
  // because the call may come from another thread than the one arming.
  void reachability(WFReachability&, uint64_t, const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    if (latch) latch->countDown();
  }
  // Call this before changing the flags: a call that comes before the new latch is in place would
  // count down the old one, and the wait would miss it. Each arm gives a fresh latch that opens
  // after one call.
  std::shared_ptr<TestLatch> arm() {
    std::lock_guard<std::mutex> lock(mu);
    latch = std::make_shared<TestLatch>(1);
    return latch;
  }
  std::mutex mu;
  std::shared_ptr<TestLatch> latch;
};

class WFRuntimeEnvironmentInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reach_ = WFReachability::initWithURL("https://collector.example");
    info_ = WFRuntimeEnvironmentInfo::create(reach_);
  }
  // Also runs after tests that have already disabled the module, which works because a repeated
  // disableModule succeeds.
  void TearDown() override { info_->disableModule(); }

  platform::testing::FakeApplication app_;
  platform::testing::FakeReachability net_{kNetworkReachable};
  std::shared_ptr<WFReachability> reach_;
  std::shared_ptr<WFRuntimeEnvironmentInfo> info_;
};

// Codes run from 1 to 6, which leaves 0 to mean that no event has come yet.
TEST_F(WFRuntimeEnvironmentInfoTest, EachApplicationEvent_SetsItsCodeThenAnnouncesIt) {
  ASSERT_TRUE(info_->enableModule());
  EXPECT_EQ(info_->lastEvent(), 0);
  struct Case {
    ApplicationEvent event;
    int64_t code;
  } cases[] = {
      {ApplicationEvent::WindowDidResignKey, 1}, {ApplicationEvent::WindowDidBecomeKey, 2},
      {ApplicationEvent::DidFinishLaunching, 3}, {ApplicationEvent::DidBecomeActive, 4},
      {ApplicationEvent::WillResignActive, 5},   {ApplicationEvent::WillTerminate, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new recorder for each case starts empty, so the size check below counts the posts of this
    // one trigger. It is an ASSERT because the next lines index the vectors.
    LifecycleRecorder seen(info_.get());
    app_.trigger(c.event);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0], c.code);
    EXPECT_EQ(seen.senders[0], info_.get());
  }
}

TEST_F(WFRuntimeEnvironmentInfoTest, Disabled_IgnoresEventsAndReEnablingObservesOnce) {
  ASSERT_TRUE(info_->enableModule());
  EXPECT_TRUE(info_->enableModule());  // already enabled: no second set of observers
  app_.trigger(ApplicationEvent::DidBecomeActive);
  ASSERT_TRUE(info_->disableModule());
  EXPECT_TRUE(info_->disableModule());
  {
    // The inner scope ends this recorder before the next one starts. With the module disabled,
    // WillResignActive would have stored 5, but lastEvent keeps the 4 from DidBecomeActive.
    LifecycleRecorder seen(info_.get());
    app_.trigger(ApplicationEvent::WillResignActive);
    EXPECT_TRUE(seen.events.empty());
    EXPECT_EQ(info_->lastEvent(), 4);
  }
  LifecycleRecorder seen(info_.get());
  ASSERT_TRUE(info_->enableModule());
  EXPECT_TRUE(seen.events.empty()) << "enabling posts nothing by itself";
  app_.trigger(ApplicationEvent::WindowDidResignKey);
  // Exactly one entry shows that disabling and enabling again left a single set of observers; a
  // leftover set would have added a second 1.
  EXPECT_EQ(seen.events, std::vector<int64_t>{1});
}

// Walks through three flag sets: reachable gives state 2 and "wifi", no flags give 1 and
// "notreach", reachable with WWAN gives 3 and "XG". Before enabling, the type name is absent, not
// a name for an unknown network.
TEST_F(WFRuntimeEnvironmentInfoTest, NetworkState_FollowsTheReachability) {
  EXPECT_EQ(info_->networkAPN(), "unknown");
  EXPECT_FALSE(info_->networkTypeName().has_value());
  ASSERT_TRUE(info_->enableModule());
  EXPECT_EQ(info_->reachabilityState(), 2u);
  EXPECT_EQ(info_->networkAPN(), "wifi");
  EXPECT_EQ(info_->networkTypeName(), "WIFI");

  auto after = std::make_shared<After>();
  reach_->addSubscriber(after);
  auto told = after->arm();
  net_.setFlags(0);
  ASSERT_TRUE(told->wait());
  EXPECT_EQ(info_->reachabilityState(), 1u);
  EXPECT_EQ(info_->networkAPN(), "notreach");
  EXPECT_FALSE(info_->isNetworkReachable());

  // A mobile network: reachable, but not labelled "wifi".
  told = after->arm();
  net_.setFlags(kNetworkReachable | platform::kReachabilityFlagsIsWWAN);
  ASSERT_TRUE(told->wait());
  EXPECT_EQ(info_->reachabilityState(), 3u);
  EXPECT_EQ(info_->networkAPN(), "XG");
  EXPECT_EQ(info_->networkTypeName(), "WWAN");
  EXPECT_TRUE(info_->isNetworkReachable());

  // Disabled, it no longer follows.
  info_->disableModule();
  told = after->arm();
  net_.setFlags(kNetworkReachable);
  ASSERT_TRUE(told->wait());
  // The new flags would give state 2 if the record still listened. The latch proves that the
  // reachability did announce them, so the old 3 is not just a late update.
  EXPECT_EQ(info_->reachabilityState(), 3u);
}

// The steps share one record, so their order matters. Storing 2 again leaves "kept" alone because
// the state is unchanged. Going from 1 to 0 is a change, yet the label stays "notreach": state 0
// brings no label of its own.
TEST_F(WFRuntimeEnvironmentInfoTest, StoringAState_SetsTheLabelOnlyOnChange) {
  struct Step {
    uint64_t state;
    const char* presetLabel;  // written before the step
    const char* label;
  } steps[] = {
      {2, nullptr, "wifi"}, {2, "kept", "kept"},      {1, nullptr, "notreach"},
      {0, nullptr, "notreach"}, {3, nullptr, "XG"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state);
    if (s.presetLabel) info_->setNetworkAPN(s.presetLabel);
    info_->setReachabilityState(s.state);
    EXPECT_EQ(info_->networkAPN(), s.label);
  }
}

// Observers hear of every event and every label change, after the record
// holds the new value, and of nothing else.
TEST_F(WFRuntimeEnvironmentInfoTest, ChangeObservers_SeeEachEventAndLabelChange) {
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> seen;
  // Registered before enableModule so that the first label change, from "unknown" to "wifi", is
  // seen as well. That is the {0, "wifi"} entry expected below, with no event yet.
  info_->addChangeObserver([&] {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(info_->lastEvent(), info_->networkAPN());
  });
  // Returns a copy made under the lock, so the comparisons don't read the vector while the
  // observer may be appending.
  auto seenNow = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  };
  using Seen = std::vector<std::pair<int64_t, std::string>>;

  ASSERT_TRUE(info_->enableModule());
  EXPECT_EQ(seenNow(), (Seen{{0, "wifi"}}));
  app_.trigger(ApplicationEvent::WindowDidResignKey);
  EXPECT_EQ(seenNow(), (Seen{{0, "wifi"}, {1, "wifi"}}));

  auto after = std::make_shared<After>();
  reach_->addSubscriber(after);
  auto told = after->arm();
  net_.setFlags(0);
  ASSERT_TRUE(told->wait());
  EXPECT_EQ(seenNow(), (Seen{{0, "wifi"}, {1, "wifi"}, {1, "notreach"}}));

  // No change, no call.
  info_->setReachabilityState(1);
  info_->setNetworkAPN("notreach");
  EXPECT_EQ(seenNow().size(), 3u);
}

// State 0 still counts as reachable; of the states tested here only 1 does not. The type name is
// now "Unknown", whereas a record that was never enabled has none.
TEST(WFRuntimeEnvironmentInfo, UnknownReachability_CountsAsReachable) {
  platform::testing::FakeApplication app;
  auto info = WFRuntimeEnvironmentInfo::create(WFReachability::initWithURL(""));
  ASSERT_TRUE(info->enableModule());
  EXPECT_EQ(info->reachabilityState(), 0u);
  EXPECT_EQ(info->networkAPN(), "unknown");
  EXPECT_EQ(info->networkTypeName(), "Unknown");
  EXPECT_TRUE(info->isNetworkReachable());
  info->disableModule();
}

TEST(WFRuntimeEnvironmentInfo, VPN_FromProxiesOrTunnels) {
  const char* proxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                             "FTP_PROXY",  "all_proxy",  "ALL_PROXY",   "socks_proxy", "SOCKS_PROXY"};
  // Values are copied into strings because later setenv and unsetenv calls may invalidate the
  // pointer from getenv. An absent optional marks a variable that was unset, so it is not restored
  // as an empty one.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : proxyVars) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  platform::testing::FakeReachability net;
  struct Case {
    const char* name;
    const char* var;
    const char* value;
    std::vector<std::string> tunnels;
    bool vpn;
  } cases[] = {
      {"nothing", nullptr, nullptr, {}, false},
      {"http proxy", "http_proxy", "http://proxy.lan:3128", {}, true},
      {"socks proxy", "socks_proxy", "socks5://s:1080", {}, true},
      {"proxy variable without host", "https_proxy", "http://", {}, false},
      {"tunnel interface", nullptr, nullptr, {"wg0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing every variable first keeps one case from leaking into the next: a remaining
    // http_proxy would turn the case without a host into true.
    for (const char* n : proxyVars) unsetenv(n);
    if (c.var) setenv(c.var, c.value, 1);
    net.setTunnelInterfaces(c.tunnels);
    // An EXPECT lets the loop go on after a mismatch, so the restoring loop below is still
    // reached.
    EXPECT_EQ(WFRuntimeEnvironmentInfo::isVPNConnected(), c.vpn);
  }
  for (const auto& [n, v] : saved) {
    if (v) setenv(n.c_str(), v->c_str(), 1); else unsetenv(n.c_str());
  }
}

}  // namespace
