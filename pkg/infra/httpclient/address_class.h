// The one address classifier of outgoing calls: which kind of network an
// IP address belongs to. Each caller keeps its own policy of which kinds it
// may reach (plugins: public only); nobody writes a second table of ranges.
//
// IPv4 addresses written inside IPv6 (mapped ::ffff:0:0/96, compatible
// ::/96, the translation prefix 64:ff9b::/96 and 6to4 2002::/16) are judged
// as the IPv4 address they carry. Pure functions, safe from any thread.
#pragma once

#include <string>

namespace tarnel::httpclient {

enum class AddressKind {
  Invalid,         // not an address literal
  Unspecified,     // 0.0.0.0, ::
  ThisNetwork,     // 0.0.0.0/8 besides 0.0.0.0
  Loopback,        // 127.0.0.0/8, ::1
  Private,         // 10/8, 172.16/12, 192.168/16, fc00::/7
  SharedAddress,   // 100.64.0.0/10 (carrier-grade NAT)
  LinkLocal,       // 169.254/16, fe80::/10
  Multicast,       // 224/4, ff00::/8
  SpecialPurpose,  // 192.0.0/24, documentation, benchmarking, 240/4,
                   // 100::/64, 2001::/23, 2001:db8::/32, fec0::/10
  Public,
};

struct ClassifiedAddress {
  AddressKind kind = AddressKind::Invalid;
  // The address as judged: the IPv4 text for an embedded IPv4 address,
  // otherwise the canonical text of the literal.
  std::string judged;
};

ClassifiedAddress ClassifyAddress(const std::string& ip);

// The plugins' policy: only a public address.
inline bool IsPublicAddress(const std::string& ip) { return ClassifyAddress(ip).kind == AddressKind::Public; }

}  // namespace tarnel::httpclient
