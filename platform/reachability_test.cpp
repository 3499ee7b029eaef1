/*
 * Exercises host parsing, proxy variables and tunnel names with tables of inputs, and loopback
 * flags against the machine's real interfaces. Change announcements and the active tunnel list go
 * through FakeReachability instead, so they do not depend on the network of the machine running
 * the tests. The proxy test changes the process environment and puts it back at the end.
 */
#include "platform/reachability.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/fake_reachability.h"

namespace {

TEST(Reachability, HostOfURL) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://collector.example/pb/sync", "collector.example"},
      {"https://user:pw@collector.example:8443/x?y#z", "collector.example"},
      {"http://[::1]:8080/", "::1"},
      {"collector.example:443", "collector.example"},
      {"  http://127.0.0.1  ", "127.0.0.1"},
      {"socks5://proxy", "proxy"},
      {"", ""},
      {"https:///path", ""},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(platform::hostOfURL(c.url), c.host);
  }
}

TEST(Reachability, LoopbackNames_AreLocalAndDirect) {
  const uint32_t local = platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsIsLocalAddress |
                         platform::kReachabilityFlagsIsDirect;
  bool loopbackUp = false;
  for (const auto& i : platform::networkInterfaces()) loopbackUp |= i.loopback && i.up && i.running;
  // With no loopback interface up, computeFlags() answers 0 for these hosts, so the expectation
  // would not hold.
  if (!loopbackUp) GTEST_SKIP() << "no loopback interface";
  for (const char* host : {"localhost", "LOCALHOST.", "app.localhost", "127.0.0.1", "127.8.9.10", "::1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(platform::reachabilityFlagsForHost(host), local);
  }
  EXPECT_EQ(platform::reachabilityFlagsForHost(""), 0u);
}

TEST(Reachability, EmptyName_GivesNoTarget) {
  EXPECT_EQ(platform::NetworkReachability::createWithName(""), nullptr);
  auto t = platform::NetworkReachability::createWithName("collector.example");
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->setDispatchQueue(platform::DispatchQueue::create("reach.test")))
      << "a queue without a callback must be refused";
  EXPECT_FALSE(t->getFlags(nullptr));
}

// Collects the flags a scheduled target announces.
class Announcements {
 public:
  // Called from the target's queue while the test body reads through seen(), so both take the
  // mutex.
  void add(uint32_t f) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(f);
  }
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<uint32_t> seen_;
};

TEST(Reachability, Changes_AreAnnouncedOnTheTargetsQueue) {
  platform::testing::FakeReachability net(platform::kReachabilityFlagsReachable);
  auto queue = platform::DispatchQueue::create("reach.test");
  auto target = platform::NetworkReachability::createWithName("collector.example");
  Announcements seen;
  bool onQueue = true;
  // Captures the test's locals by reference, so they must outlive every queued call; the sync()
  // calls below wait for those calls.
  target->setCallback([&, q = queue.get()](uint32_t f) {
    onQueue &= q->isCurrent();
    seen.add(f);
  });
  // Takes the fake's current flags, reachable, as the baseline. Of the four settings that follow,
  // the first equals it and the third repeats the second, which leaves two announcements: 0, then
  // 6 (2 | 4).
  ASSERT_TRUE(target->setDispatchQueue(queue));

  net.setFlags(platform::kReachabilityFlagsReachable);  // unchanged: nothing
  net.setFlags(0);
  net.setFlags(0);
  net.setFlags(platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsConnectionRequired);
  // An empty block run synchronously returns after the callbacks queued before it, so the list is
  // complete when compared.
  queue->sync([] {});
  EXPECT_EQ(seen.seen(), (std::vector<uint32_t>{0, platform::kReachabilityFlagsReachable |
                                                      platform::kReachabilityFlagsConnectionRequired}));
  EXPECT_TRUE(onQueue);

  // Unscheduled and released targets hear nothing more.
  target->setDispatchQueue(nullptr);
  net.setFlags(0);
  target.reset();
  net.setFlags(platform::kReachabilityFlagsReachable);
  queue->sync([] {});
  // Still the two from before: the null queue silenced the first change, and the second came after
  // the target was released.
  EXPECT_EQ(seen.seen().size(), 2u);
}

TEST(Reachability, ProxySettings_FromEnvironment) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                         "FTP_PROXY",  "all_proxy",  "ALL_PROXY",   "socks_proxy", "SOCKS_PROXY"};
  // nullopt marks a variable that was unset, as distinct from one set to "", so that each can be
  // restored exactly.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    platform::ProxySettings expected;
  } cases[] = {
      {"none", {}, {}},
      {"http with credentials", {{"http_proxy", "http://u:p@proxy.lan:3128/"}}, {"proxy.lan", "", "", ""}},
      {"upper case", {{"HTTPS_PROXY", "proxy2:8080"}, {"FTP_PROXY", "ftp://f"}}, {"", "proxy2", "f", ""}},
      {"lower case wins", {{"http_proxy", "a"}, {"HTTP_PROXY", "b"}}, {"a", "", "", ""}},
      {"socks from all_proxy", {{"all_proxy", "socks5h://s.lan:1080"}}, {"", "", "", "s.lan"}},
      {"all_proxy of another scheme", {{"all_proxy", "http://x"}}, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with all the names unset; otherwise the machine's own settings or the
    // previous case would show through.
    for (const char* n : names) unsetenv(n);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    auto p = platform::systemProxySettings();
    EXPECT_EQ(p.httpHost, c.expected.httpHost);
    EXPECT_EQ(p.httpsHost, c.expected.httpsHost);
    EXPECT_EQ(p.ftpHost, c.expected.ftpHost);
    EXPECT_EQ(p.socksHost, c.expected.socksHost);
  }
  // Reached even when a check above fails, because EXPECT_EQ does not leave the test.
  for (const auto& [n, v] : saved) {
    if (v) setenv(n.c_str(), v->c_str(), 1); else unsetenv(n.c_str());
  }
}

TEST(Reachability, TunnelInterfaceNames) {
  for (const char* yes : {"tun0", "tap3", "wg0", "ppp0", "ipsec1", "utun4", "tailscale0"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(platform::isTunnelInterfaceName(yes));
  }
  // "br-1" and the others begin with none of the known prefixes.
  for (const char* no : {"eth0", "lo", "wlan0", "enp3s0", "docker0", "br-1"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(platform::isTunnelInterfaceName(no));
  }
  platform::testing::FakeReachability net;
  // The list comes from the fake, so no wg0 has to exist on the machine.
  net.setTunnelInterfaces({"wg0"});
  EXPECT_EQ(platform::activeTunnelInterfaces(), std::vector<std::string>{"wg0"});
}

}  // namespace
