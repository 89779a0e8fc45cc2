// The address classifier shared by every outgoing call.
#include "pkg/infra/httpclient/address.h"

#include <arpa/inet.h>

namespace tarnel::httpclient {
namespace {

// Takes four bytes in network order. The ranges tested do not overlap, so their order is free;
// whatever matches none is Public.
AddressClass classifyV4(const unsigned char* a) {
  if (a[0] == 0) return AddressClass::Unspecified;  // "this network", 0.0.0.0 among it
  if (a[0] == 127) return AddressClass::Loopback;
  if (a[0] == 169 && a[1] == 254) return AddressClass::LinkLocal;
  if ((a[0] & 0xf0) == 224) return AddressClass::Multicast;
  // The masks keep the prefix bits of the second byte: 172.31 gives 31 & 0xf0 = 16 and matches,
  // 172.32 gives 32 and does not. Likewise & 0xc0 accepts 100.64 to 100.127.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && (a[1] & 0xc0) == 64)) {
    return AddressClass::Private;
  }
  return AddressClass::Public;
}

bool allZero(const unsigned char* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

AddressClass ClassifyAddress(const std::string& text, std::string* judged) {
  unsigned char b[16] = {};
  char out[INET6_ADDRSTRLEN] = {};
  // For an embedded address this overwrites the IPv6 text stored in judged earlier, so the caller
  // sees the IPv4 form.
  auto v4 = [&](const unsigned char* a) {
    if (judged != nullptr) *judged = inet_ntop(AF_INET, a, out, sizeof out);
    return classifyV4(a);
  };
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return v4(b);
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) {
    if (judged != nullptr) *judged = text;
    return AddressClass::Invalid;
  }
  if (judged != nullptr) *judged = inet_ntop(AF_INET6, b, out, sizeof out);
  if (allZero(b, 12)) {
    if (allZero(b + 12, 3) && b[15] <= 1) return b[15] == 1 ? AddressClass::Loopback : AddressClass::Unspecified;
    return v4(b + 12);  // ::a.b.c.d
  }
  if (allZero(b, 10) && b[10] == 0xff && b[11] == 0xff) return v4(b + 12);  // ::ffff:a.b.c.d
  static const unsigned char nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  bool isNat64 = true;
  for (int i = 0; i < 12; ++i) isNat64 = isNat64 && b[i] == nat64[i];
  if (isNat64) return v4(b + 12);  // 64:ff9b::a.b.c.d
  if (b[0] == 0xff) return AddressClass::Multicast;
  // The top two bits of the second byte must be 10, which spans fe80 to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::LinkLocal;
  // Dropping the lowest bit lets fc and fd both match.
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::Private;
  return AddressClass::Public;
}

const char* AddressClassName(AddressClass c) {
  switch (c) {
    case AddressClass::Public: return "public";
    case AddressClass::Loopback: return "loopback";
    case AddressClass::Private: return "private network";
    case AddressClass::LinkLocal: return "link-local";
    case AddressClass::Unspecified: return "unspecified";
    case AddressClass::Multicast: return "multicast";
    case AddressClass::Invalid: return "invalid";
  }
  // Reached for a value outside the enumerators.
  return "invalid";
}

}  // namespace tarnel::httpclient
