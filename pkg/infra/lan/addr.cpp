/*
 * Turns the system's interface list into the values that LAN discovery sends to and filters by:
 * IPv4 addresses, subnets, broadcast targets and the set of own addresses. InterfaceAddrs takes
 * one snapshot; the functions ending in Of compute from such a list alone, and their short forms
 * feed them a new snapshot. ParseIPv4 and IPv4Text convert between text and host-order numbers at
 * the edges, and nothing is cached between calls.
 */
#include "pkg/infra/lan/addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace tarnel::lan {

namespace {

// The default mask of an address's class, for an address given without one.
IPv4 classMask(IPv4 a) {
  if ((a >> 31) == 0) return 0xff000000u;
  if ((a >> 30) == 2) return 0xffff0000u;
  return 0xffffff00u;
}

// The prefix length of a contiguous mask, or -1.
int prefixLen(IPv4 mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  const IPv4 want = n == 0 ? 0 : (0xffffffffu << (32 - n));
  return mask == want ? n : -1;
}

}  // namespace

std::string IPv4Text(IPv4 a) {
  in_addr in{};
  in.s_addr = htonl(a);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

std::optional<IPv4> ParseIPv4(const std::string& s) {
  in_addr in{};
  if (::inet_pton(AF_INET, s.c_str(), &in) == 1) return ntohl(in.s_addr);
  in6_addr in6{};
  if (::inet_pton(AF_INET6, s.c_str(), &in6) == 1 && IN6_IS_ADDR_V4MAPPED(&in6)) {
    IPv4 a = 0;
    for (int i = 12; i < 16; ++i) a = (a << 8) | in6.s6_addr[i];
    return a;
  }
  return std::nullopt;
}

std::vector<IfaceAddr> InterfaceAddrs() {
  std::vector<IfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may list an interface without an address; reading its family would dereference
    // null.
    if (!it->ifa_addr) continue;
    IfaceAddr a;
    a.iface = it->ifa_name ? it->ifa_name : "";
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    char buf[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
      a.ip = buf;
      a.v4 = true;
      if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) {
        char mb[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr, mb, sizeof mb);
        a.netmask = mb;
      }
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
      a.ip = buf;
      a.v4 = IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> LocalIPv4sOf(const std::vector<IfaceAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback || !a.v4) continue;
    auto ip = ParseIPv4(a.ip);
    // The range is tested as well as the flag, so a 127.x address on an ordinary interface is
    // dropped too.
    if (!ip || (*ip >> 24) == 127) continue;
    out.push_back(IPv4Text(*ip));
  }
  return out;
}

std::set<std::string> OwnIPSetOf(const std::vector<IfaceAddr>& addrs) {
  std::set<std::string> out;
  for (const auto& a : addrs) out.insert(a.ip);
  return out;
}

std::vector<IPv4Net> LocalSubnetsOf(const std::vector<IfaceAddr>& addrs) {
  std::vector<IPv4Net> out;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback || !a.v4) continue;
    auto ip = ParseIPv4(a.ip);
    if (!ip) continue;
    // The class mask serves only when no netmask was given; one that does not parse drops the
    // entry.
    IPv4 mask = classMask(*ip);
    if (!a.netmask.empty()) {
      auto m = ParseIPv4(a.netmask);
      if (!m) continue;
      mask = *m;
    }
    const int len = prefixLen(mask);
    // A /31 or /32 has no broadcast address of its own, and -1 marks a mask with gaps.
    if (len < 0 || len > 30) continue;
    out.push_back({*ip, mask});
  }
  return out;
}

std::optional<IPv4> BroadcastAddr(const IPv4Net& n) { return (n.ip & n.mask) | ~n.mask; }

std::vector<IPv4> BroadcastTargetsOf(const std::vector<IPv4Net>& subnets) {
  std::vector<IPv4> out{0xffffffffu};
  for (const auto& n : subnets) {
    auto b = BroadcastAddr(n);
    if (b && std::find(out.begin(), out.end(), *b) == out.end()) out.push_back(*b);
  }
  return out;
}

std::vector<std::string> LocalIPv4s() { return LocalIPv4sOf(InterfaceAddrs()); }
std::set<std::string> OwnIPSet() { return OwnIPSetOf(InterfaceAddrs()); }
std::vector<IPv4Net> LocalSubnets() { return LocalSubnetsOf(InterfaceAddrs()); }
std::vector<IPv4> BroadcastTargets() { return BroadcastTargetsOf(LocalSubnets()); }

bool IsLocalSource(const std::string& ip, const std::vector<IPv4Net>& subnets, const std::set<std::string>& own) {
  // Matching the raw text first lets own IPv6 addresses pass, which ParseIPv4 would refuse.
  if (own.count(ip)) return true;
  auto a = ParseIPv4(ip);
  if (!a) return false;
  if (own.count(IPv4Text(*a))) return true;
  return std::any_of(subnets.begin(), subnets.end(), [&](const IPv4Net& n) { return n.Contains(*a); });
}

}  // namespace tarnel::lan
