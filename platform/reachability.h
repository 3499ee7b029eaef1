// Network reachability of a host, the machine's interfaces and default routes,
// change announcements, and the proxy settings and tunnel interfaces a VPN
// test looks at.
//
//   auto target = platform::NetworkReachability::createWithName("collector.example");
//   uint32_t flags = 0;
//   target->getFlags(&flags);          // kReachabilityFlagsReachable when routable
//   target->setCallback([](uint32_t f) { ... });
//   target->setDispatchQueue(queue);   // changes are announced on `queue`
//
// A name is reachable when the machine has a usable route for it: an up and
// running non-loopback interface carrying a default route (or, for an address
// literal, a route that covers it); loopback names are reachable through the
// loopback interface. No name is resolved (that would block on the network).
// Changes are noticed through a routing netlink socket, with a re-check every
// 30 s in case a message was lost or the socket could not be opened; a
// scheduled target's callback runs on its queue whenever its flags differ from
// the last ones it announced. A route through a cellular modem (an interface
// named "wwan..." or whose device type is "wwan") adds kReachabilityFlagsIsWWAN.
// Tests replace the flags computation (platform/testing/fake_reachability.h). Thread-safe; not async-signal-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace platform {

// The platform's reachability flag bits.
enum ReachabilityFlags : uint32_t {
  kReachabilityFlagsTransientConnection = 1u << 0,
  kReachabilityFlagsReachable = 1u << 1,
  kReachabilityFlagsConnectionRequired = 1u << 2,
  kReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kReachabilityFlagsInterventionRequired = 1u << 4,
  kReachabilityFlagsConnectionOnDemand = 1u << 5,
  kReachabilityFlagsIsLocalAddress = 1u << 16,
  kReachabilityFlagsIsDirect = 1u << 17,
  // The route goes through a cellular modem (a mobile network, not Wi-Fi or
  // a wired link).
  kReachabilityFlagsIsWWAN = 1u << 18,
};

class NetworkReachability : public std::enable_shared_from_this<NetworkReachability> {
 public:
  using Callback = std::function<void(uint32_t flags)>;

  // A target for a host name or address literal; null for an empty name.
  static std::shared_ptr<NetworkReachability> createWithName(const std::string& host);
  ~NetworkReachability();

  const std::string& host() const { return host_; }
  // The current flags. Returns false when they cannot be determined.
  bool getFlags(uint32_t* flags) const;
  // Replaces the callback (empty clears it). Always succeeds.
  bool setCallback(Callback callback);
  // Schedules change announcements on `queue` (null unschedules). Returns
  // false when no callback is set.
  bool setDispatchQueue(DispatchQueuePtr queue);

  // Re-checks every scheduled target now (the watcher does this on each
  // routing change; hosts and tests may too).
  static void networkChanged();

 private:
  explicit NetworkReachability(std::string host) : host_(std::move(host)) {}
  void recheck();

  const std::string host_;
  mutable std::mutex mutex_;
  Callback callback_;
  DispatchQueuePtr queue_;
  uint32_t lastFlags_ = 0;
};

// The flags for a host from the interfaces and routes (or the test provider).
uint32_t reachabilityFlagsForHost(const std::string& host);
using ReachabilityFlagsProvider = std::function<uint32_t(const std::string& host)>;
// Replaces the computation; an empty function restores it. Returns the old one.
ReachabilityFlagsProvider setReachabilityFlagsProviderForTesting(ReachabilityFlagsProvider provider);

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool pointToPoint = false;
  std::vector<std::string> addresses;  // numeric IPv4 and IPv6 addresses
};
std::vector<NetworkInterface> networkInterfaces();

// True for the names tunnel and VPN interfaces get ("tun0", "tap1", "wg0",
// "ppp0", "ipsec0", "utun2", "vpn0", "gpd0", "tailscale0", "zt...").
bool isTunnelInterfaceName(const std::string& name);
// The up and running tunnel interfaces, with the test override if any.
std::vector<std::string> activeTunnelInterfaces();
using TunnelInterfacesProvider = std::function<std::vector<std::string>()>;
TunnelInterfacesProvider setTunnelInterfacesProviderForTesting(TunnelInterfacesProvider provider);

// Proxy settings from the usual environment variables (http_proxy,
// https_proxy, ftp_proxy, all_proxy/socks_proxy, either case, lower case
// first): the host of each, "" when unset.
struct ProxySettings {
  std::string httpHost;
  std::string httpsHost;
  std::string ftpHost;
  std::string socksHost;
};
ProxySettings systemProxySettings();

// The host of a URL or "host:port" text ("https://u:p@[::1]:443/x" gives
// "::1"); "" when there is none.
std::string hostOfURL(const std::string& url);

}  // namespace platform
