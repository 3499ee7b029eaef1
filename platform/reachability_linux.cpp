/*
 * Works out reachability by matching a host against the machine's interfaces and the kernel's
 * route tables under /proc/net. Scheduling a target records its queue and its current flags, lists
 * it weakly in the registry and starts one watcher for the process. A netlink message or the
 * periodic recheck then leads to networkChanged(), which recomputes the flags of each live target
 * and queues its callback when they differ. Test providers stand in front of the flags and tunnel
 * computations. The overrides, the registry and each target have their own mutex, and no two of
 * these are held together.
 */
#include "platform/reachability.h"

#include "platform/dispatch_internal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace platform {
namespace {

struct Overrides {
  std::mutex mutex;
  ReachabilityFlagsProvider flags;
  TunnelInterfacesProvider tunnels;
};

// Allocated once and never destroyed, so that background threads can still lock it while static
// objects are torn down at exit. registry() does the same.
Overrides& overrides() {
  static Overrides* o = new Overrides;
  return *o;
}

// Being listed does not keep a target alive. An unscheduled target stays listed until it is
// destroyed; recheck() passes over it because its queue is null.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<NetworkReachability>> targets;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool usable(const NetworkInterface& i) { return i.up && i.running; }

const NetworkInterface* findInterface(const std::vector<NetworkInterface>& ifs, const std::string& name) {
  for (const auto& i : ifs) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// A route whose interface is missing from the snapshot `ifs` counts as unusable.
bool usableNonLoopback(const std::vector<NetworkInterface>& ifs, const std::string& name) {
  const NetworkInterface* i = findInterface(ifs, name);
  return i && usable(*i) && !i->loopback;
}

// Compares text, so `numeric` has to be in the form inet_ntop() writes, which is how
// networkInterfaces() stores addresses.
bool isOwnAddress(const std::vector<NetworkInterface>& ifs, const std::string& numeric) {
  for (const auto& i : ifs) {
    if (!usable(i)) continue;
    for (const auto& a : i.addresses) {
      if (a == numeric) return true;
    }
  }
  return false;
}

struct RouteMatch {
  bool found = false;
  bool direct = false;
  std::string iface;
};

// A cellular modem: the kernel's "wwan" device type, or the name its drivers
// give such interfaces.
bool isCellularInterface(const std::string& name) {
  if (name.rfind("wwan", 0) == 0) return true;
  // The name becomes one component of a path below, so names that would lead out of /sys/class/net
  // are refused.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  std::ifstream in("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line == "DEVTYPE=wwan") return true;
  }
  return false;
}

uint32_t routeFlags(const RouteMatch& r) {
  uint32_t f = kReachabilityFlagsReachable;
  if (r.direct) f |= kReachabilityFlagsIsDirect;
  if (isCellularInterface(r.iface)) f |= kReachabilityFlagsIsWWAN;
  return f;
}

// IPv4 routes of /proc/net/route: addresses are the raw in_addr values in hex.
// An empty `target` looks for a default route.
RouteMatch ipv4Route(const std::vector<NetworkInterface>& ifs, const in_addr* target) {
  RouteMatch best;
  // Below every real prefix length, so that a default route of length 0 can still be taken. The
  // longest prefix wins; on a tie the row read first stays.
  int bestLen = -1;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(ls >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    uint32_t d = static_cast<uint32_t>(std::strtoul(dest.c_str(), nullptr, 16));
    uint32_t g = static_cast<uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
    uint32_t f = static_cast<uint32_t>(std::strtoul(flags.c_str(), nullptr, 16));
    uint32_t m = static_cast<uint32_t>(std::strtoul(mask.c_str(), nullptr, 16));
    if (!(f & RTF_UP) || (f & RTF_REJECT) || !usableNonLoopback(ifs, iface)) continue;
    int len = __builtin_popcount(m);
    if (target == nullptr) {
      if (m != 0) continue;
    } else if ((target->s_addr & m) != d) {
      continue;
    }
    if (len > bestLen) {
      bestLen = len;
      best.found = true;
      // No gateway means the destination is on the interface's own link.
      best.direct = g == 0;
      best.iface = iface;
    }
  }
  return best;
}

bool parseHex16(const std::string& hex, uint8_t out[16]) {
  if (hex.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    // Two digits make one byte, in network order like s6_addr: "fe80..." gives 0xfe, then 0x80.
    out[i] = static_cast<uint8_t>(std::strtoul(hex.substr(static_cast<size_t>(i) * 2, 2).c_str(), nullptr, 16));
  }
  return true;
}

// Compares the first `bits` bits, the highest bit of each byte first: for 10 bits, all of byte 0
// and the top two bits of byte 1. Zero bits match everything. `bits` must not exceed 128, or the
// 16-byte arrays are overrun.
bool prefixMatches(const uint8_t* a, const uint8_t* b, int bits) {
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - (i % 8);
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// IPv6 routes of /proc/net/ipv6_route; a null `target` looks for a default
// route. Reject routes (the kernel's unreachable default on "lo") do not count.
RouteMatch ipv6Route(const std::vector<NetworkInterface>& ifs, const in6_addr* target) {
  RouteMatch best;
  int bestLen = -1;
  std::ifstream in("/proc/net/ipv6_route");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string dest, plen, src, slen, nexthop, metric, refcnt, use, flags, iface;
    if (!(ls >> dest >> plen >> src >> slen >> nexthop >> metric >> refcnt >> use >> flags >> iface)) continue;
    uint32_t f = static_cast<uint32_t>(std::strtoul(flags.c_str(), nullptr, 16));
    // The prefix length is in hex too: "40" is 64. Lengths above 128 are dropped on the next line,
    // before prefixMatches() could read past the address.
    int len = static_cast<int>(std::strtoul(plen.c_str(), nullptr, 16));
    if (!(f & RTF_UP) || (f & RTF_REJECT) || !usableNonLoopback(ifs, iface) || len > 128) continue;
    uint8_t d[16], nh[16];
    if (!parseHex16(dest, d) || !parseHex16(nexthop, nh)) continue;
    if (target == nullptr) {
      if (len != 0) continue;
    } else if (!prefixMatches(target->s6_addr, d, len)) {
      continue;
    }
    if (len > bestLen) {
      bestLen = len;
      best.found = true;
      static const uint8_t zero[16] = {};
      best.direct = std::memcmp(nh, zero, 16) == 0;
      best.iface = iface;
    }
  }
  return best;
}

constexpr uint32_t kLocalFlags =
    kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect;

// Tries the host as an IPv4 literal, then as an IPv6 literal, then as a loopback name; whatever is
// left is an ordinary name and is judged by the default route alone. 0 means unreachable.
uint32_t computeFlags(const std::string& rawHost) {
  std::string host = lower(rawHost);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return 0;
  std::vector<NetworkInterface> ifs = networkInterfaces();
  auto loopbackUp = [&] {
    return std::any_of(ifs.begin(), ifs.end(), [](const NetworkInterface& i) { return i.loopback && usable(i); });
  };

  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return loopbackUp() ? kLocalFlags : 0;
    if (isOwnAddress(ifs, host)) return kLocalFlags;
    RouteMatch r = ipv4Route(ifs, &v4);
    return r.found ? routeFlags(r) : 0;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return loopbackUp() ? kLocalFlags : 0;
    char buf[INET6_ADDRSTRLEN];
    // One IPv6 address can be spelled in several ways, so it is written out again before the text
    // comparison: "2001:db8:0::1" becomes "2001:db8::1".
    if (inet_ntop(AF_INET6, &v6, buf, sizeof(buf)) && isOwnAddress(ifs, buf)) return kLocalFlags;
    RouteMatch r = ipv6Route(ifs, &v6);
    return r.found ? routeFlags(r) : 0;
  }
  // ".localhost" has 10 characters, and the size test asks for at least one more before the dot.
  // "app.localhost" has 13, so the comparison starts at index 3.
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) {
    return loopbackUp() ? kLocalFlags : 0;
  }
  RouteMatch r = ipv4Route(ifs, nullptr);
  if (!r.found) r = ipv6Route(ifs, nullptr);
  // An on-link default route says how packets leave the machine, not that the named host is on
  // that link, so the direct bit is cleared.
  return r.found ? routeFlags(r) & ~uint32_t{kReachabilityFlagsIsDirect} : 0;
}

// The kernel's announcements of link, address and route changes; -1 when
// they cannot be had.
int openRouteSocket() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd >= 0) {
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                     RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      fd = -1;
    }
  }
  return fd;
}

// Rechecking reads the routing tables: it runs on a queue, never on the
// timer thread that noticed the change.
void networkChangedOnQueue() { DispatchQueue::global()->async([] { NetworkReachability::networkChanged(); }); }

constexpr double kRecheckSeconds = 30;

// Changes the kernel did not announce are caught by a recheck every 30 s.
void scheduleRecheck() {
  // Each run arranges the next one, so the chain goes on for the life of the process once started.
  detail::scheduleAt(monotonicSeconds() + kRecheckSeconds, [] {
    networkChangedOnQueue();
    scheduleRecheck();
  });
}

// The thread of its own, for when the timer thread cannot watch the socket.
void watchRoutes(int fd) {
  pthread_setname_np(pthread_self(), "reachability");
  char buf[8192];
  for (;;) {
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      // The timeout doubles as the periodic recheck: networkChanged() below runs whether a message
      // came or the 30 s passed.
      int n = poll(&p, 1, 30000);
      if (n > 0) {
        // One announcement per burst: drain what is queued first.
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(30));
    }
    NetworkReachability::networkChanged();
  }
}

// The socket is watched by the dispatch timer thread rather than by a
// thread of its own: a game pays for every thread the SDK keeps.
void startWatcher() {
  // The first successful scheduling starts the watcher, and later ones find it running. The socket
  // then stays open for good, as nothing ever stops the watcher.
  static std::once_flag once;
  std::call_once(once, [] {
    const int fd = openRouteSocket();
    // Without a socket (-1) the descriptor is never offered to the timer thread; watchRoutes()
    // then just sleeps 30 s between rechecks.
    const bool watched = fd >= 0 && detail::watchDescriptor(fd, [fd] {
      // One announcement per burst: drain what is queued first.
      char buf[8192];
      while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
      }
      networkChangedOnQueue();
    });
    if (watched) {
      // Needed only on this path, since watchRoutes() has its own 30 s timeout.
      scheduleRecheck();
      return;
    }
    // std::thread throws when the system cannot start one. Letting that escape would make
    // setDispatchQueue() throw after the target was already scheduled.
    try {
      std::thread(watchRoutes, fd).detach();
    } catch (const std::exception&) {
      // Without a watcher, changes are only seen through networkChanged().
    }
  });
}

// The first variable with a non-empty value wins; one that is set but empty counts as unset and
// the next name is tried.
std::string envValue(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

// ---- NetworkReachability -------------------------------------------------

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(const std::string& host) {
  if (host.empty()) return nullptr;
  // The constructor is private, which rules out std::make_shared. The object must be owned by a
  // shared_ptr, because setDispatchQueue() registers weak_from_this().
  return std::shared_ptr<NetworkReachability>(new NetworkReachability(host));
}

NetworkReachability::~NetworkReachability() = default;

// Computes the flags afresh and leaves lastFlags_ alone, so polling never swallows a change that
// is still to be announced.
bool NetworkReachability::getFlags(uint32_t* flags) const {
  if (!flags) return false;
  *flags = reachabilityFlagsForHost(host_);
  return true;
}

// A call that recheck() has already queued holds its own copy of the callback, so the old one may
// still run after this returns.
bool NetworkReachability::setCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
  return true;
}

bool NetworkReachability::setDispatchQueue(DispatchQueuePtr queue) {
  // Computed before the lock is taken, since it reads system tables or runs a test's provider.
  uint32_t now = reachabilityFlagsForHost(host_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue && !callback_) return false;
    queue_ = std::move(queue);
    // The flags at scheduling time are the baseline. They are not announced themselves; only a
    // later difference is.
    lastFlags_ = now;
    if (!queue_) return true;
  }
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.targets.push_back(weak_from_this());
  }
  startWatcher();
  return true;
}

void NetworkReachability::recheck() {
  uint32_t now = reachabilityFlagsForHost(host_);
  std::lock_guard<std::mutex> lock(mutex_);
  // For example, going from reachable (2) to 0 queues one call with 0, and a further recheck that
  // finds 0 again queues nothing.
  if (!queue_ || !callback_ || now == lastFlags_) return;
  lastFlags_ = now;
  Callback cb = callback_;
  // Queued under the lock so that a serial queue sees the changes in order.
  queue_->async([cb, now] { cb(now); });
}

void NetworkReachability::networkChanged() {
  // Strong references keep the targets alive through the rechecks, which run after the registry
  // lock is released.
  std::vector<std::shared_ptr<NetworkReachability>> live;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.targets.begin();
    while (it != r.targets.end()) {
      if (auto t = it->lock()) {
        // A target scheduled twice is listed twice: check it once.
        if (std::find(live.begin(), live.end(), t) == live.end()) live.push_back(std::move(t));
        ++it;
      } else {
        it = r.targets.erase(it);
      }
    }
  }
  for (auto& t : live) t->recheck();
}

// ---- flags, interfaces, proxies -----------------------------------------

uint32_t reachabilityFlagsForHost(const std::string& host) {
  // The provider is copied out and called without the lock, so it may itself call functions that
  // take the overrides mutex.
  ReachabilityFlagsProvider p;
  {
    auto& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    p = o.flags;
  }
  return p ? p(host) : computeFlags(host);
}

ReachabilityFlagsProvider setReachabilityFlagsProviderForTesting(ReachabilityFlagsProvider provider) {
  auto& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  ReachabilityFlagsProvider old = std::move(o.flags);
  o.flags = std::move(provider);
  return old;
}

std::vector<NetworkInterface> networkInterfaces() {
  std::vector<NetworkInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // getifaddrs() lists an interface once per address, so entries are merged by name. For "lo",
  // "eth0", "lo" the third finds index 0 and only adds its address to the first.
  std::map<std::string, size_t> index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto [it, inserted] = index.emplace(a->ifa_name, out.size());
    if (inserted) {
      NetworkInterface i;
      i.name = a->ifa_name;
      i.up = a->ifa_flags & IFF_UP;
      i.running = a->ifa_flags & IFF_RUNNING;
      i.loopback = a->ifa_flags & IFF_LOOPBACK;
      i.pointToPoint = a->ifa_flags & IFF_POINTOPOINT;
      out.push_back(std::move(i));
    }
    // Taken after the push_back above, which may move the vector's elements.
    NetworkInterface& i = out[it->second];
    // An interface without an address is still listed, only with no addresses. Entries of other
    // families likewise add no text.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof(buf));
      i.addresses.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof(buf));
      i.addresses.emplace_back(buf);
    }
  }
  freeifaddrs(list);
  return out;
}

// A case-sensitive prefix test: whatever follows the prefix is ignored, so "wg0" and a bare "wg"
// both match.
bool isTunnelInterfaceName(const std::string& name) {
  static const char* const kPrefixes[] = {"tun", "tap", "wg", "ppp", "ipsec", "utun", "vpn",
                                          "gpd", "tailscale", "zt", "nordlynx", "proton"};
  for (const char* p : kPrefixes) {
    size_t n = std::strlen(p);
    if (name.size() >= n && name.compare(0, n, p) == 0) return true;
  }
  return false;
}

std::vector<std::string> activeTunnelInterfaces() {
  TunnelInterfacesProvider p;
  {
    auto& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    p = o.tunnels;
  }
  // A provider's list is returned as it is, without the up, running and name checks below.
  if (p) return p();
  std::vector<std::string> out;
  for (const auto& i : networkInterfaces()) {
    if (usable(i) && !i.loopback && isTunnelInterfaceName(i.name)) out.push_back(i.name);
  }
  return out;
}

TunnelInterfacesProvider setTunnelInterfacesProviderForTesting(TunnelInterfacesProvider provider) {
  auto& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  TunnelInterfacesProvider old = std::move(o.tunnels);
  o.tunnels = std::move(provider);
  return old;
}

std::string hostOfURL(const std::string& url) {
  std::string s = url;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  if (size_t scheme = s.find("://"); scheme != std::string::npos) s = s.substr(scheme + 3);
  size_t endAuthority = s.find_first_of("/?#");
  if (endAuthority != std::string::npos) s = s.substr(0, endAuthority);
  if (size_t at = s.rfind('@'); at != std::string::npos) s = s.substr(at + 1);
  // Brackets are handled before the port, because an IPv6 address contains colons itself. An
  // unclosed bracket gives "".
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    return close == std::string::npos ? std::string() : s.substr(1, close - 1);
  }
  if (size_t colon = s.find(':'); colon != std::string::npos) s = s.substr(0, colon);
  return s;
}

ProxySettings systemProxySettings() {
  ProxySettings p;
  p.httpHost = hostOfURL(envValue({"http_proxy", "HTTP_PROXY"}));
  p.httpsHost = hostOfURL(envValue({"https_proxy", "HTTPS_PROXY"}));
  p.ftpHost = hostOfURL(envValue({"ftp_proxy", "FTP_PROXY"}));
  std::string socks = envValue({"socks_proxy", "SOCKS_PROXY"});
  if (socks.empty()) {
    std::string all = envValue({"all_proxy", "ALL_PROXY"});
    if (lower(all).rfind("socks", 0) == 0) socks = all;
  }
  p.socksHost = hostOfURL(socks);
  return p;
}

}  // namespace platform
