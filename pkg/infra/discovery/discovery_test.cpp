// Peer discovery without the network: entry conversion, merging, the
// switch, and the browse rules over a scripted mDNS facility.
#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/discovery/mdns.h"
#include "pkg/infra/discovery/mdns_wire.h"

namespace tarnel::peerdiscovery {
namespace {

using base::testing::bg;

// The own set stands for this machine's addresses, which must not become a peer's host. Passing it
// in keeps the table independent of the network interfaces of the machine running the test.
TEST(MdnsDiscovery, EntryConversionTable) {
  const std::set<std::string> own{"10.0.0.9"};
  struct Case {
    const char* name;
    MdnsEntry entry;
    std::string host;
    std::vector<std::string> alt;
    int64_t port;
    std::string url;
  };
  // Entry values stand in the order instance, host name, port, TXT strings, IPv4, IPv6. The first
  // usable address becomes the host and the others the alternatives, with those from "ips=" ahead
  // of the entry's own. Without any address or host name the peer comes back with port 0 and an
  // empty URL, even though the entry carried 9275.
  const Case cases[] = {
      {"advertised first, entry addresses after",
       {"nas", "nas.local.", 9275, {"device_id=d1", "ips= 10.0.0.5 ,,192.168.1.5"}, {"10.0.0.6"}, {}},
       "10.0.0.5",
       {"192.168.1.5", "10.0.0.6"},
       9275,
       "https://10.0.0.5:9275"},
      {"port 0 becomes 9275", {"nas", "", 0, {}, {"10.0.0.5"}, {}}, "10.0.0.5", {}, 9275, "https://10.0.0.5:9275"},
      {"IPv6 only when no IPv4", {"nas", "", 9300, {}, {}, {"fe80::1"}}, "fe80::1", {}, 9300, "https://[fe80::1]:9300"},
      {"own addresses fall back to the host name",
       {"nas", "nas.local.", 9275, {"ips=10.0.0.9"}, {"10.0.0.9", "127.0.0.1"}, {}},
       "nas.local.",
       {},
       9275,
       "https://nas.local.:9275"},
      {"no address and no host name", {"nas", "", 9275, {}, {}, {}}, "", {}, 0, ""},
      {"host name <nil>", {"nas", "<nil>", 9275, {}, {}, {}}, "", {}, 0, ""},
      {"ips= keeps only address literals",
       {"nas", "", 9275, {"ips=evil.example,10.0.0.5"}, {}, {}},
       "10.0.0.5",
       {},
       9275,
       "https://10.0.0.5:9275"},
  };
  for (const auto& c : cases) {
    auto p = entryToPeerWith(own, c.entry);
    EXPECT_EQ(p.Host, c.host) << c.name;
    EXPECT_EQ(p.AltHosts, c.alt) << c.name;
    EXPECT_EQ(p.Port, c.port) << c.name;
    EXPECT_EQ(p.URL, c.url) << c.name;
  }
  // With no instance name the peer is named after its host, and a TXT key given twice takes its
  // last value.
  auto named = entryToPeerWith(
      own, {"", "", 9275, {"device_id=a", "fingerprint=f1", "device_id=b", "fingerprint=f2"}, {"10.0.0.5"}, {}});
  EXPECT_EQ(named.Name, "10.0.0.5");
  EXPECT_EQ(named.DeviceID, "b");
  EXPECT_EQ(named.Fingerprint, "f2");
}

// Each limit is tried at its edge and one past it: 63 and 64 bytes of instance name, 255 (251 +
// "=abc") and 256 bytes of TXT string. One value over the limit rejects the whole entry, which
// shows as an empty URL.
TEST(MdnsDiscovery, TXTAndNameLimits) {
  const std::set<std::string> own;
  MdnsEntry ok{std::string(63, 'n'), "", 9275, {std::string(251, 'x') + "=abc"}, {"10.0.0.5"}, {}};
  EXPECT_FALSE(entryToPeerWith(own, ok).URL.empty());
  MdnsEntry longName = ok;
  longName.Instance = std::string(64, 'n');
  EXPECT_TRUE(entryToPeerWith(own, longName).URL.empty());
  MdnsEntry longTXT = ok;
  longTXT.TXT.push_back(std::string(256, 'x'));
  EXPECT_TRUE(entryToPeerWith(own, longTXT).URL.empty());
  // Twenty advertised addresses are cut to 16, counted with the host, so 15 remain as
  // alternatives.
  std::string ips = "ips=";
  for (int i = 1; i <= 20; ++i) ips += "10.0.1." + std::to_string(i) + ",";
  auto capped = entryToPeerWith(own, {"nas", "", 9275, {ips}, {}, {}});
  EXPECT_EQ(capped.AltHosts.size() + 1, 16u);
}

TEST(MdnsDiscovery, MergeKeepsMdnsValues) {
  peer::DiscoveredPeer m1{"d1", "nas", "10.0.0.5", {}, 9275, "https://10.0.0.5:9275", "fp"};
  peer::DiscoveredPeer m2{"d1", "nas", "10.0.1.5", {}, 9275, "https://10.0.1.5:9275", "fp"};
  peer::DiscoveredPeer u1{"d1", "udp-name", "10.0.2.5", {"10.0.1.5"}, 9999, "https://10.0.2.5:9999", ""};
  peer::DiscoveredPeer u2{"", "anon", "10.0.3.5", {}, 9275, "https://10.0.3.5:9275", ""};
  peer::DiscoveredPeer u3{"", "anon", "10.0.3.5", {"10.0.3.6"}, 9275, "https://10.0.3.5:9275", ""};
  auto out = mergePeers({m1, m2}, {u1, u2, u3});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].AltHosts, std::vector<std::string>{});
  // The later mDNS record of the device takes the UDP addresses.
  EXPECT_EQ(out[1].Host, "10.0.1.5");
  EXPECT_EQ(out[1].AltHosts, std::vector<std::string>{"10.0.2.5"});
  EXPECT_EQ(out[1].Port, 9275);
  EXPECT_EQ(out[1].Fingerprint, "fp");
  EXPECT_EQ(out[1].Name, "nas");
  EXPECT_EQ(out[2].AltHosts, std::vector<std::string>{"10.0.3.6"});
  EXPECT_EQ(mergePeers({}, {u2}).size(), 1u);
  EXPECT_EQ(mergePeers({m1}, {}).size(), 1u);
}

TEST(DiscoverySwitch, ValuesTable) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  // Case does not matter. Unknown text gives no value instead of false, so it can be told apart
  // from an explicit "off".
  const Case cases[] = {{"1", true},
                        {"on", true},
                        {"YES", true},
                        {"True", true},
                        {"0", false},
                        {"off", false},
                        {"No", false},
                        {"FALSE", false},
                        {"", std::nullopt},
                        {"2", std::nullopt},
                        {"enabled", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseSwitch(c.text), c.want) << c.text;
  {
    base::testing::ScopedEnv on("TARNEL_PEER_DISCOVERY", "On");
    EXPECT_TRUE(DiscoveryEnabled());
  }
  {
    base::testing::ScopedEnv off("TARNEL_PEER_DISCOVERY", "no");
    EXPECT_FALSE(DiscoveryEnabled());
  }
  // The test build's default is off.
  base::testing::ScopedEnv unset("TARNEL_PEER_DISCOVERY", nullptr);
  EXPECT_FALSE(DiscoveryEnabled());
}

// A facility that records registrations and answers browses from a script.
class scriptedMdns : public MdnsFacility {
 public:
  // Holds a plain pointer to the facility, which must therefore outlive each registration it hands
  // out.
  struct reg : MdnsRegistration {
    scriptedMdns* owner;
    explicit reg(scriptedMdns* o) : owner(o) {}
    void Shutdown() override { owner->shutdowns++; }
  };
  base::Result<std::unique_ptr<MdnsRegistration>> Register(const std::string& instance, const std::string& service,
                                                           const std::string& domain, int port,
                                                           const std::vector<std::string>& txt) override {
    // Recorded before the failure check, so a refused attempt is listed as well.
    registered.push_back({instance, service, domain, port, txt});
    if (failRegister) return base::Error("responder down");
    return std::unique_ptr<MdnsRegistration>(std::make_unique<reg>(this));
  }
  base::Status Browse(const base::Context& ctx, const std::string&, const std::string&,
                      const std::function<void(const MdnsEntry&)>& onEntry) override {
    browses++;
    // The time left on arrival, so slightly less than the timeout asked for; it stays zero when
    // the context has no deadline.
    if (auto d = ctx.Deadline()) window = *d - std::chrono::steady_clock::now();
    if (failBrowse) return base::Error("mdns browse: no socket");
    for (const auto& e : entries) onEntry(e);
    // Blocks until the context ends, as a browse that listens for its whole window would. A
    // context that never ends would hang the test here.
    ctx.Wait();
    return base::OkStatus();
  }
  struct call {
    std::string instance, service, domain;
    int port;
    std::vector<std::string> txt;
  };
  std::vector<call> registered;
  std::vector<MdnsEntry> entries;
  bool failRegister = false, failBrowse = false;
  int browses = 0, shutdowns = 0;
  std::chrono::steady_clock::duration window{};
};

TEST(MdnsDiscovery, BrowseBeforeRegisterDropsRepeatsAndOwnAfter) {
  auto fake = std::make_shared<scriptedMdns>();
  // Only the third entry repeats another in full. The fourth has the same id at a new address and
  // is kept, so three of the four remain.
  fake->entries = {{"a", "", 9275, {"device_id=self"}, {"10.0.0.5"}, {}},
                   {"b", "", 9275, {"device_id=other"}, {"10.0.0.6"}, {}},
                   {"b", "", 9275, {"device_id=other"}, {"10.0.0.6"}, {}},
                   {"b", "", 9275, {"device_id=other"}, {"10.0.0.7"}, {}}};
  MdnsDiscovery d(Options{fake, true, 0});
  auto before = d.Browse(bg, std::chrono::milliseconds(50));
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->size(), 3u);  // own id not known yet; the repeat dropped
  // Switched off, Register publishes nothing and Browse never browses.
  MdnsDiscovery off(Options{fake, false, 0});
  EXPECT_TRUE(off.Register(bg, "nas", "self", 9275).ok());
  EXPECT_TRUE(fake->registered.empty());  // switched off: nothing published
  auto silent = off.Browse(bg, std::chrono::milliseconds(50));
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent->empty());
  // Both discoveries share the fake, so this one browse is the first discovery's.
  EXPECT_EQ(fake->browses, 1);
}

// A timeout of zero means the default window, not an immediate return. The fake waits out its
// deadline, so the test really takes about two seconds; the lower bound leaves room for delay
// before the fake measures.
TEST(MdnsDiscovery, BrowseWithoutTimeoutBrowsesTwoSeconds) {
  auto fake = std::make_shared<scriptedMdns>();
  MdnsDiscovery d(Options{fake, true, 0});
  ASSERT_TRUE(d.Browse(bg, base::Duration{0}).ok());
  EXPECT_GT(fake->window, std::chrono::milliseconds(1500));
  EXPECT_LE(fake->window, std::chrono::seconds(2));
}

// No Register has run, so there is no UDP discovery to fall back on and the browser's error comes
// through unchanged.
TEST(MdnsDiscovery, BrowseFailureWithoutUDPIsReturned) {
  auto fake = std::make_shared<scriptedMdns>();
  fake->failBrowse = true;
  MdnsDiscovery d(Options{fake, true, 0});
  auto r = d.Browse(bg, std::chrono::milliseconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mdns browse: no socket");
}

TEST(MdnsWire, AnswerRoundTripAndCompression) {
  DnsMessage m;
  m.response = true;
  const DnsName service = SplitName("_tarnel-peer._tcp.local.");
  DnsName inst{"My NAS.1"};
  // The instance label holds a dot, so the name is put together label by label; splitting it as
  // text would cut "My NAS.1" in two.
  inst.insert(inst.end(), service.begin(), service.end());
  const DnsName host = SplitName("tarnel-nas.local");
  m.records = {{service, kTypePTR, 120, inst, 0, {}, ""},
               {inst, kTypeSRV, 120, host, 9275, {}, ""},
               {inst, kTypeTXT, 120, {}, 0, {"device_id=d1", "version=1"}, ""},
               {host, kTypeA, 120, {}, 0, {}, "10.0.0.5"},
               {host, kTypeAAAA, 120, {}, 0, {}, "fe80::1"}};
  auto back = DecodeDns(EncodeDns(m));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->records.size(), 5u);
  EXPECT_TRUE(SameName(back->records[0].target, inst));
  EXPECT_EQ(back->records[1].port, 9275);
  EXPECT_EQ(back->records[2].txt, (std::vector<std::string>{"device_id=d1", "version=1"}));
  EXPECT_EQ(back->records[3].addr, "10.0.0.5");
  EXPECT_EQ(back->records[4].addr, "fe80::1");

  // A PTR whose target is compressed against the question's name.
  std::string pkt("\x00\x00\x84\x00\x00\x01\x00\x01\x00\x00\x00\x00", 12);
  // Explicit lengths keep the zero bytes, at which a plain literal would end. The name starts at
  // offset 12, right after the header, and that is where the \xc0\x0c pointers in the record lead.
  pkt += std::string("\x0c_tarnel-peer\x04_tcp\x05local\x00", 25) + std::string("\x00\x0c\x00\x01", 4);
  pkt += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x06\x03nas\xc0\x0c", 18);
  auto c = DecodeDns(pkt);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->records.size(), 1u);
  EXPECT_EQ(c->records[0].target, (DnsName{"nas", "_tarnel-peer", "_tcp", "local"}));
  // A pointer loop or a cut message is refused, not followed for ever.
  std::string loop =
      pkt.substr(0, 12 + 29) + std::string("\xc0\x29\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x02\xc0\x29", 14);
  // The header's 12 bytes and the question's 29 put this record at offset 41, hex 29, so its name
  // is a pointer to itself.
  EXPECT_FALSE(DecodeDns(loop));
  // Three bytes short, the record's data ends before its declared length of 6.
  EXPECT_FALSE(DecodeDns(pkt.substr(0, pkt.size() - 3)));
}

}  // namespace
}  // namespace tarnel::peerdiscovery
