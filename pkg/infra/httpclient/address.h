// The one address classifier of every outgoing call (cloud backends,
// notifications, OAuth, and any later caller that reaches hosts a user
// named): what kind of network an address text lies in. Each caller
// decides which kinds it may reach; nobody classifies addresses a second
// way.
#pragma once

#include <string>

namespace tarnel::httpclient {

enum class AddressClass {
  Public,
  Loopback,     // 127.0.0.0/8, ::1
  Private,      // RFC 1918, 100.64.0.0/10 (shared), fc00::/7 (unique local)
  LinkLocal,    // 169.254.0.0/16 (cloud metadata services), fe80::/10
  Unspecified,  // 0.0.0.0/8, ::
  Multicast,    // 224.0.0.0/4, ff00::/8
  Invalid,      // not an address text
};

// The class of an IPv4 or IPv6 address text. An IPv6 address that carries
// an IPv4 one is judged as that IPv4 address: IPv4-mapped
// (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and NAT64 (64:ff9b::/96,
// where 64:ff9b::a9fe:a9fe is the metadata service). `judged`, when given,
// receives the address that was judged in its usual form (the IPv4 one for
// those forms). Safe to call from several threads at once.
AddressClass ClassifyAddress(const std::string& text, std::string* judged = nullptr);

// The name of a class as messages give it ("loopback", "private network",
// "link-local", ...).
const char* AddressClassName(AddressClass c);

}  // namespace tarnel::httpclient
