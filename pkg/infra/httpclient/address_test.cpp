// The one address classifier: every spelling of an address lands in the
// class of the network it reaches.
#include <gtest/gtest.h>

#include "pkg/infra/httpclient/address_class.h"

namespace tarnel::httpclient {
namespace {

TEST(AddressClassifier, EverySpellingTable) {
  using C = AddressKind;
  // 0:0:0:0:0:0:0:1 must come back shortened to ::1, and febf::1 is at the upper end of fe80::/10.
  // 64:ff9b:1::a9fe:a9fe differs from the NAT64 prefix in its third group, so nothing is unwrapped
  // and it stays Public. The rejected rows hold forms that other parsers may take, such as 127.1,
  // hex octets, brackets or a zone suffix; here they are Invalid.
  const struct {
    const char* text;
    C want;
    const char* judged;  // the address that was judged
  } cases[] = {
      {"8.8.8.8", C::Public, "8.8.8.8"},
      {"2606:2800:220:1::1", C::Public, "2606:2800:220:1::1"},
      {"127.0.0.1", C::Loopback, "127.0.0.1"},
      {"127.8.9.10", C::Loopback, "127.8.9.10"},
      {"::1", C::Loopback, "::1"},
      {"0:0:0:0:0:0:0:1", C::Loopback, "::1"},
      {"10.1.2.3", C::Private, "10.1.2.3"},
      {"172.16.0.1", C::Private, "172.16.0.1"},
      {"172.31.255.255", C::Private, "172.31.255.255"},
      {"172.32.0.1", C::Public, "172.32.0.1"},
      {"192.168.1.1", C::Private, "192.168.1.1"},
      {"100.64.0.1", C::SharedAddress, "100.64.0.1"},
      {"100.128.0.1", C::Public, "100.128.0.1"},
      {"fd00::1", C::Private, "fd00::1"},
      {"fc00::1", C::Private, "fc00::1"},
      {"169.254.169.254", C::LinkLocal, "169.254.169.254"},
      {"fe80::1", C::LinkLocal, "fe80::1"},
      {"febf::1", C::LinkLocal, "febf::1"},
      {"0.0.0.0", C::Unspecified, "0.0.0.0"},
      {"0.1.2.3", C::ThisNetwork, "0.1.2.3"},
      {"::", C::Unspecified, "::"},
      {"224.0.0.251", C::Multicast, "224.0.0.251"},
      {"239.1.1.1", C::Multicast, "239.1.1.1"},
      {"ff02::1", C::Multicast, "ff02::1"},
      // IPv6 forms that carry an IPv4 address are judged as that address.
      {"::ffff:127.0.0.1", C::Loopback, "127.0.0.1"},
      {"::ffff:169.254.169.254", C::LinkLocal, "169.254.169.254"},
      {"::ffff:a9fe:a9fe", C::LinkLocal, "169.254.169.254"},
      {"::ffff:8.8.8.8", C::Public, "8.8.8.8"},
      {"::169.254.169.254", C::LinkLocal, "169.254.169.254"},
      {"::10.0.0.1", C::Private, "10.0.0.1"},
      {"::a9fe:a9fe", C::LinkLocal, "169.254.169.254"},
      {"64:ff9b::a9fe:a9fe", C::LinkLocal, "169.254.169.254"},
      {"64:ff9b::169.254.169.254", C::LinkLocal, "169.254.169.254"},
      {"64:ff9b::7f00:1", C::Loopback, "127.0.0.1"},
      {"64:ff9b::10.0.0.1", C::Private, "10.0.0.1"},
      {"64:ff9b::8.8.8.8", C::Public, "8.8.8.8"},
      {"64:ff9b:1::a9fe:a9fe", C::Public, "64:ff9b:1::a9fe:a9fe"},
      // Not addresses.
      {"", C::Invalid, ""},
      {"example.com", C::Invalid, "example.com"},
      {"[::1]", C::Invalid, "[::1]"},
      {"127.1", C::Invalid, "127.1"},
      {"0x7f.0.0.1", C::Invalid, "0x7f.0.0.1"},
      {"fe80::1%eth0", C::Invalid, "fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    const ClassifiedAddress got = ClassifyAddress(c.text);
    EXPECT_EQ(got.kind, c.want) << c.text;
    // Compared by content, as judged is a std::string. For rejected text this checks that the
    // input is handed back unaltered, the empty string included.
    EXPECT_EQ(got.judged, c.judged) << c.text;
  }
}

}  // namespace
}  // namespace tarnel::httpclient
