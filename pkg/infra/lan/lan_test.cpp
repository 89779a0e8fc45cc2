// The address helpers and the datagram format, without sending anything.
#include <gtest/gtest.h>

#include "pkg/infra/lan/addr.h"
#include "pkg/infra/lan/hosts.h"
#include "pkg/infra/lan/udp.h"

namespace tarnel::lan {
namespace {

// The own set is passed in, so the outcome does not depend on the interfaces of the machine
// running the test.
TEST(LanAddresses, PickHostsTable) {
  const std::set<std::string> own{"10.0.0.9", "fe80::9"};
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> first, second, want;
  };
  const Case cases[] = {
      {"source subnet first", "10.0.0.5", {"192.168.1.5", "10.0.0.5"}, {"10.0.0.5"}, {"10.0.0.5", "192.168.1.5"}},
      {"trimmed and deduplicated", "", {" 192.168.1.5 ", "192.168.1.5", ""}, {"<nil>"}, {"192.168.1.5"}},
      {"own, loopback, unspecified dropped",
       "",
       {"10.0.0.9", "127.0.0.1", "0.0.0.0", "::1", "::", "fe80::9"},
       {"10.0.0.7"},
       {"10.0.0.7"}},
      {"host names stay", "10.1.2.3", {"nas.local", "10.1.2.8"}, {}, {"10.1.2.8", "nas.local"}},
      {"IPv6 source does not reorder", "fe80::1", {"192.168.1.5", "10.0.0.5"}, {}, {"192.168.1.5", "10.0.0.5"}},
      {"nothing left", "10.0.0.9", {}, {"10.0.0.9"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PickHostsWith(own, c.source, c.first, c.second), c.want) << c.name;
  }
}

TEST(LanAddresses, SubnetsAndBroadcastTargets) {
  // Builds an IPv4 entry that is up and not loopback unless the caller says otherwise.
  auto v4 = [](std::string iface, std::string ip, std::string mask, bool up = true, bool lo = false) {
    return IfaceAddr{std::move(iface), up, lo, std::move(ip), true, std::move(mask)};
  };
  const std::vector<IfaceAddr> addrs{
      v4("lo", "127.0.0.1", "255.0.0.0", true, true),
      v4("eth0", "192.168.1.20", "255.255.255.0"),
      v4("eth1", "10.1.2.3", ""),                   // no mask: class A
      v4("eth2", "172.16.0.1", "255.255.255.255"),  // /32: left out
      v4("eth3", "192.168.1.21", "255.255.255.0"),  // same broadcast again
      v4("down0", "192.168.9.1", "255.255.255.0", false),
      v4("odd0", "192.168.7.1", "255.0.255.0"),  // not a prefix
      IfaceAddr{"eth0", true, false, "fe80::1", false, ""},
  };
  const auto nets = LocalSubnetsOf(addrs);
  // eth0, eth1 and eth3 remain. The others fall out for being loopback, a /32, down, a mask with
  // gaps, or not IPv4.
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(IPv4Text(*BroadcastAddr(nets[0])), "192.168.1.255");
  EXPECT_EQ(IPv4Text(*BroadcastAddr(nets[1])), "10.255.255.255");
  std::vector<std::string> targets;
  for (auto t : BroadcastTargetsOf(nets)) targets.push_back(IPv4Text(t));
  // Three networks give only two subnet targets, since eth0 and eth3 share 192.168.1.255.
  EXPECT_EQ(targets, (std::vector<std::string>{"255.255.255.255", "192.168.1.255", "10.255.255.255"}));
  // No qualifying subnet: the limited broadcast alone.
  std::vector<std::string> alone;
  for (auto t : BroadcastTargetsOf(LocalSubnetsOf({v4("eth2", "172.16.0.1", "255.255.255.255")}))) {
    alone.push_back(IPv4Text(t));
  }
  EXPECT_EQ(alone, std::vector<std::string>{"255.255.255.255"});
  // Masks play no part in this list, so eth2 and odd0 appear although they contribute no subnet.
  EXPECT_EQ(LocalIPv4sOf(addrs),
            (std::vector<std::string>{"192.168.1.20", "10.1.2.3", "172.16.0.1", "192.168.1.21", "192.168.7.1"}));
  // The own set also takes IPv6 addresses and those of interfaces that are down.
  EXPECT_TRUE(OwnIPSetOf(addrs).count("fe80::1"));
  EXPECT_TRUE(OwnIPSetOf(addrs).count("192.168.9.1"));
}

TEST(LanAddresses, LocalSourceRule) {
  const std::vector<IPv4Net> nets{{*ParseIPv4("10.231.0.1"), 0xffffff00u}};
  const std::set<std::string> own{"10.231.0.1", "10.99.0.1"};
  EXPECT_TRUE(IsLocalSource("10.231.0.2", nets, own));
  // This address lies outside the only subnet and passes through the own set alone.
  EXPECT_TRUE(IsLocalSource("10.99.0.1", nets, own));
  EXPECT_FALSE(IsLocalSource("10.232.0.2", nets, own));
  EXPECT_FALSE(IsLocalSource("not an ip", nets, own));
}

// The expected strings fix the key order as well as the content, so reordering the fields in
// EncodeAnnouncement fails here.
TEST(LanDatagram, WireFormat) {
  Announcement a{"TARNELPEER", "announce", "nas", 9275, "ab12cd34", {"10.0.0.5"}};
  EXPECT_EQ(
      EncodeAnnouncement(a),
      R"({"magic":"TARNELPEER","kind":"announce","name":"nas","port":9275,"device_id":"ab12cd34","ips":["10.0.0.5"]})");
  // With no addresses the "ips" key is left out entirely rather than written as an empty array.
  a.IPs.clear();
  a.Kind = "discover";
  EXPECT_EQ(EncodeAnnouncement(a),
            R"({"magic":"TARNELPEER","kind":"discover","name":"nas","port":9275,"device_id":"ab12cd34"})");

  // An unknown key is ignored, and a missing one leaves the field's default, as the port of 0
  // shows.
  auto back =
      DecodeAnnouncement(R"({"ips":["1.2.3.4"],"kind":"response","magic":"TARNELPEER","extra":1})", "TARNELPEER");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Kind, "response");
  EXPECT_EQ(back->Port, 0);
  EXPECT_EQ(back->IPs, std::vector<std::string>{"1.2.3.4"});
  // The refused inputs cover a magic differing only in case, an empty and a missing kind, a port
  // of the wrong type, JSON that is not an object, text that is not JSON, and empty input.
  for (const char* bad :
       {R"({"magic":"TARNELPEEr","kind":"announce"})", R"({"magic":"TARNELPEER","kind":""})",
        R"({"magic":"TARNELPEER"})", R"({"magic":"TARNELPEER","kind":"announce","port":"x"})", "[1]", "not json", ""}) {
    EXPECT_FALSE(DecodeAnnouncement(bad, "TARNELPEER")) << bad;
  }
}

TEST(LanDatagram, PeerAddrAndMerge) {
  // An IPv6 host needs brackets to keep its colons apart from the port; without a host or a port
  // there is no address to give.
  EXPECT_EQ((Peer{"", "x", {"10.0.0.1"}, 9275}).Addr(), "10.0.0.1:9275");
  EXPECT_EQ((Peer{"", "x", {"fe80::1"}, 9275}).Addr(), "[fe80::1]:9275");
  EXPECT_EQ((Peer{"", "x", {}, 9275}).Addr(), "");
  EXPECT_EQ((Peer{"", "x", {"10.0.0.1"}, 0}).Addr(), "");
  Peer a{"d", "", {"10.0.0.1"}, 0};
  MergePeer(a, Peer{"d", "nas", {"10.0.1.1", "10.0.0.1"}, 9275});
  EXPECT_EQ(a.Hosts, (std::vector<std::string>{"10.0.0.1", "10.0.1.1"}));
  EXPECT_EQ(a.Port, 9275);
  EXPECT_EQ(a.Name, "nas");
}

TEST(LanDiscoveryConfig, StartRefusesEmptyMagicAndStopWithoutStart) {
  // The magic is checked before a socket is opened, so this test needs no free port.
  Discovery d(Config{});
  d.Stop();  // returns at once
  auto st = d.Start(base::Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "lan: Config.Magic is required");
  // A configured port of 0 stands for the default one.
  EXPECT_EQ(d.Port(), 9278);
}

}  // namespace
}  // namespace tarnel::lan
