// The address ranges of the classifier, as tables of prefixes.
#include "pkg/infra/httpclient/address_class.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace tarnel::httpclient {
namespace {

// base is a number with the first octet in its top byte; bits is the prefix length.
struct v4Range {
  uint32_t base;
  int bits;
  AddressKind kind;
};

// The casts come before the shifts because an int such as 224 shifted by 24 would overflow.
constexpr uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
         static_cast<uint32_t>(d);
}

// Longer prefixes first where ranges nest (0.0.0.0/32 inside 0.0.0.0/8).
const v4Range kV4Ranges[] = {
    {v4(0, 0, 0, 0), 32, AddressKind::Unspecified},         {v4(0, 0, 0, 0), 8, AddressKind::ThisNetwork},
    {v4(127, 0, 0, 0), 8, AddressKind::Loopback},           {v4(10, 0, 0, 0), 8, AddressKind::Private},
    {v4(172, 16, 0, 0), 12, AddressKind::Private},          {v4(192, 168, 0, 0), 16, AddressKind::Private},
    {v4(100, 64, 0, 0), 10, AddressKind::SharedAddress},    {v4(169, 254, 0, 0), 16, AddressKind::LinkLocal},
    {v4(224, 0, 0, 0), 4, AddressKind::Multicast},          {v4(192, 0, 0, 0), 24, AddressKind::SpecialPurpose},
    {v4(192, 0, 2, 0), 24, AddressKind::SpecialPurpose},    {v4(198, 18, 0, 0), 15, AddressKind::SpecialPurpose},
    {v4(198, 51, 100, 0), 24, AddressKind::SpecialPurpose}, {v4(203, 0, 113, 0), 24, AddressKind::SpecialPurpose},
    {v4(240, 0, 0, 0), 4, AddressKind::SpecialPurpose},
};

// base holds bytes in network order; a short initialiser leaves the remaining bytes zero.
struct v6Range {
  unsigned char base[16];
  int bits;
  AddressKind kind;
};

// These ranges do not overlap, so their order is free: 2001::/23 ends at 2001:1ff, below 2001:db8.
const v6Range kV6Ranges[] = {
    {{0xfc}, 7, AddressKind::Private},
    {{0xfe, 0x80}, 10, AddressKind::LinkLocal},
    {{0xff}, 8, AddressKind::Multicast},
    {{0x01, 0x00}, 64, AddressKind::SpecialPurpose},              // 100::/64
    {{0x20, 0x01, 0x0d, 0xb8}, 32, AddressKind::SpecialPurpose},  // 2001:db8::/32
    {{0x20, 0x01}, 23, AddressKind::SpecialPurpose},              // 2001::/23
    {{0xfe, 0xc0}, 10, AddressKind::SpecialPurpose},              // fec0::/10
};

// Compares whole bytes first, then the leftover bits under a mask. For fe80::/10 that is one byte
// and two bits, mask 0xc0: febf matches since 0xbf & 0xc0 is 0x80.
bool prefixMatches(const unsigned char* a, const unsigned char* base, int bits) {
  int full = bits / 8;
  if (std::memcmp(a, base, static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Returning here also keeps a[full] from being read past the end for a 128-bit prefix.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[full] & mask) == (base[full] & mask);
}

ClassifiedAddress classifyV4(const unsigned char* b) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, b, text, sizeof text);
  const uint32_t a = v4(b[0], b[1], b[2], b[3]);
  for (const auto& r : kV4Ranges) {
    const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((a & mask) == (r.base & mask)) return {r.kind, text};
  }
  return {AddressKind::Public, text};
}

}  // namespace

ClassifiedAddress ClassifyAddress(const std::string& ip) {
  unsigned char b[16] = {};
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) return classifyV4(b);
  if (inet_pton(AF_INET6, ip.c_str(), b) != 1) return {AddressKind::Invalid, ip};
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return {AddressKind::Unspecified, "::"};
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loop, 16) == 0) return {AddressKind::Loopback, "::1"};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, zero, 12) == 0 || std::memcmp(b, nat64, 12) == 0) {
    // The IPv4 address is the last four bytes in these three forms: 64:ff9b::7f00:1 becomes
    // 127.0.0.1.
    return classifyV4(b + 12);
  }
  // Here it sits in bytes 2 to 5, so 2002:a9fe:a9fe::1 is judged as 169.254.169.254.
  if (b[0] == 0x20 && b[1] == 0x02) return classifyV4(b + 2);  // 6to4 carries the IPv4 address next
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, b, text, sizeof text);
  for (const auto& r : kV6Ranges) {
    if (prefixMatches(b, r.base, r.bits)) return {r.kind, text};
  }
  return {AddressKind::Public, text};
}

}  // namespace tarnel::httpclient
