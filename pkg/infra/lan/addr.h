// This machine's network interfaces as LAN discovery sees them: its IPv4
// addresses, the set of all its addresses, its IPv4 subnets and their
// broadcast addresses. Every function reads the interfaces afresh
// (getifaddrs, in the calling thread's network namespace); the *Of forms
// work on a list given by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnel::lan {

// An IPv4 address in host byte order.
using IPv4 = uint32_t;

// An IPv4 network: an address of it and its mask (host byte order).
struct IPv4Net {
  IPv4 ip = 0;
  IPv4 mask = 0;
  bool Contains(IPv4 a) const { return (a & mask) == (ip & mask); }
  bool operator==(const IPv4Net&) const = default;
};

// One address of one interface.
struct IfaceAddr {
  std::string iface;
  bool up = false;
  bool loopback = false;
  std::string ip;       // text form (IPv4 dotted, IPv6 as inet_ntop gives it)
  bool v4 = false;      // ip is an IPv4 (or IPv4-mapped) address
  std::string netmask;  // IPv4 dotted mask; "" when the system gave none
};

// Every address of every interface, in the system's order; empty when the
// interfaces cannot be listed.
std::vector<IfaceAddr> InterfaceAddrs();

std::vector<std::string> LocalIPv4sOf(const std::vector<IfaceAddr>& addrs);
std::set<std::string> OwnIPSetOf(const std::vector<IfaceAddr>& addrs);
std::vector<IPv4Net> LocalSubnetsOf(const std::vector<IfaceAddr>& addrs);
std::vector<IPv4> BroadcastTargetsOf(const std::vector<IPv4Net>& subnets);

// IPv4 addresses of the interfaces that are up and not loopback, in order.
std::vector<std::string> LocalIPv4s();
// The text form of every address of every interface, whatever its state.
std::set<std::string> OwnIPSet();
// The IPv4 networks (prefix 0 to 30) of the interfaces that are up and not
// loopback.
std::vector<IPv4Net> LocalSubnets();
// The broadcast address of a network.
std::optional<IPv4> BroadcastAddr(const IPv4Net& n);
// 255.255.255.255, then each subnet's broadcast address, without repeats.
std::vector<IPv4> BroadcastTargets();

// Dotted text of an address, and the address of a dotted text (IPv4 or
// IPv4-mapped IPv6; nullopt for anything else).
std::string IPv4Text(IPv4 a);
std::optional<IPv4> ParseIPv4(const std::string& s);

// Whether ip (text) lies in one of the subnets or is one of own.
bool IsLocalSource(const std::string& ip, const std::vector<IPv4Net>& subnets, const std::set<std::string>& own);

}  // namespace tarnel::lan
