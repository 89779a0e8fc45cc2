// The address classifier: each range to its kind, embedded IPv4 judged as
// IPv4, and the judged text that callers put in their messages.
#include "pkg/infra/httpclient/address_class.h"

#include <gtest/gtest.h>

namespace tarnel::httpclient {
namespace {

TEST(AddressClass, RangesAndEmbeddedIPv4) {
  using K = AddressKind;
  struct Case {
    const char* ip;
    K kind;
    const char* judged;
  } cases[] = {
      {"0.0.0.0", K::Unspecified, "0.0.0.0"},
      {"::", K::Unspecified, "::"},
      {"0.1.2.3", K::ThisNetwork, "0.1.2.3"},
      {"127.0.0.1", K::Loopback, "127.0.0.1"},
      {"127.255.0.9", K::Loopback, "127.255.0.9"},
      {"::1", K::Loopback, "::1"},
      {"10.0.0.5", K::Private, "10.0.0.5"},
      {"172.16.0.1", K::Private, "172.16.0.1"},
      {"172.31.255.255", K::Private, "172.31.255.255"},
      {"172.32.0.1", K::Public, "172.32.0.1"},
      {"192.168.1.1", K::Private, "192.168.1.1"},
      {"fd00::1", K::Private, "fd00::1"},
      {"100.64.0.1", K::SharedAddress, "100.64.0.1"},
      {"100.128.0.1", K::Public, "100.128.0.1"},
      {"169.254.169.254", K::LinkLocal, "169.254.169.254"},
      {"fe80::1", K::LinkLocal, "fe80::1"},
      {"224.0.0.251", K::Multicast, "224.0.0.251"},
      {"ff02::1", K::Multicast, "ff02::1"},
      {"192.0.0.8", K::SpecialPurpose, "192.0.0.8"},
      {"192.0.2.1", K::SpecialPurpose, "192.0.2.1"},
      {"198.18.0.1", K::SpecialPurpose, "198.18.0.1"},
      {"198.19.255.255", K::SpecialPurpose, "198.19.255.255"},
      {"198.51.100.7", K::SpecialPurpose, "198.51.100.7"},
      {"203.0.113.9", K::SpecialPurpose, "203.0.113.9"},
      {"240.0.0.1", K::SpecialPurpose, "240.0.0.1"},
      {"255.255.255.255", K::SpecialPurpose, "255.255.255.255"},
      {"100::1", K::SpecialPurpose, "100::1"},
      {"2001::1", K::SpecialPurpose, "2001::1"},
      {"2001:db8::1", K::SpecialPurpose, "2001:db8::1"},
      {"fec0::1", K::SpecialPurpose, "fec0::1"},
      {"::ffff:127.0.0.1", K::Loopback, "127.0.0.1"},
      {"::ffff:8.8.8.8", K::Public, "8.8.8.8"},
      {"::10.0.0.1", K::Private, "10.0.0.1"},
      {"64:ff9b::7f00:1", K::Loopback, "127.0.0.1"},
      {"64:ff9b::808:808", K::Public, "8.8.8.8"},
      {"2002:a9fe:a9fe::1", K::LinkLocal, "169.254.169.254"},
      {"8.8.8.8", K::Public, "8.8.8.8"},
      {"2606:4700::1111", K::Public, "2606:4700::1111"},
      {"example.com", K::Invalid, "example.com"},
      {"", K::Invalid, ""},
  };
  for (const auto& c : cases) {
    const ClassifiedAddress got = ClassifyAddress(c.ip);
    // Comparing as int makes a failure print the two enumerator numbers, since AddressKind has no
    // printer here; the address streamed after it names the row.
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind)) << c.ip;
    EXPECT_EQ(got.judged, c.judged) << c.ip;
  }
  EXPECT_TRUE(IsPublicAddress("1.1.1.1"));
  EXPECT_FALSE(IsPublicAddress("192.0.2.1"));
}

}  // namespace
}  // namespace tarnel::httpclient
