// Publication and browsing between two network namespaces that the test
// makes (A 10.231.0.1 and B 10.231.0.2 on one veth pair), with our own
// mDNS responder and browser and the UDP discovery beside them.
#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/discovery/mdns.h"
#include "tests/fixtures/netns.h"

namespace tarnel::peerdiscovery {
namespace {

using base::testing::bg;
using fixtures::NetNamespace;

// The default responder for Register, a browse that always fails.
class brokenBrowse : public MdnsFacility {
 public:
  base::Result<std::unique_ptr<MdnsRegistration>> Register(const std::string& instance, const std::string& service,
                                                           const std::string& domain, int port,
                                                           const std::vector<std::string>& txt) override {
    return DefaultMdns()->Register(instance, service, domain, port, txt);
  }
  base::Status Browse(const base::Context&, const std::string&, const std::string&,
                      const std::function<void(const MdnsEntry&)>&) override {
    return base::Error("mdns browse: refused");
  }
};

const peer::DiscoveredPeer* findDevice(const std::vector<peer::DiscoveredPeer>& list, const std::string& id) {
  for (const auto& p : list) {
    if (p.DeviceID == id) return &p;
  }
  return nullptr;
}

class MdnsDiscoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = fixtures::MakeLinkedPair("m");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    a = std::move(pair->a);
    b = std::move(pair->b);
  }
  std::unique_ptr<NetNamespace> a, b;
};

TEST_F(MdnsDiscoveryNetns, PublishBrowseAndMergeBetweenNamespaces) {
  std::shared_ptr<MdnsDiscovery> inA;
  {
    auto in = a->Enter();
    ASSERT_TRUE(in.ok());
    inA = std::make_shared<MdnsDiscovery>(Options{DefaultMdns(), true, 0});
    auto st = inA->Register(bg, "nas-a", "dev-a", 9275);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  auto in = b->Enter();
  ASSERT_TRUE(in.ok());
  // Before its own Register, B finds A by mDNS alone (no UDP discovery runs
  // in B yet); the wait is the browse window, a condition of the protocol.
  MdnsDiscovery unregistered(Options{DefaultMdns(), true, 0});
  auto byMdns = unregistered.Browse(bg, std::chrono::seconds(2));
  ASSERT_TRUE(byMdns.ok()) << byMdns.error().message();
  const auto* p = findDevice(*byMdns, "dev-a");
  ASSERT_NE(p, nullptr) << "A published by mDNS";
  EXPECT_EQ(p->Host, "10.231.0.1");
  EXPECT_EQ(p->Port, 9275);
  EXPECT_EQ(p->Name, "nas-a");
  EXPECT_EQ(p->URL, "https://10.231.0.1:9275");

  // B with an mDNS browser that fails still finds A by UDP.
  MdnsDiscovery inB(Options{std::make_shared<brokenBrowse>(), true, 0});
  ASSERT_TRUE(inB.Register(bg, "nas-b", "dev-b", 9276).ok());
  auto byUDP = inB.Browse(bg, std::chrono::seconds(2));
  ASSERT_TRUE(byUDP.ok()) << byUDP.error().message();
  ASSERT_EQ(byUDP->size(), 1u);
  EXPECT_EQ((*byUDP)[0].DeviceID, "dev-a");
  EXPECT_EQ((*byUDP)[0].Host, "10.231.0.1");
  EXPECT_EQ((*byUDP)[0].Fingerprint, "");

  // Both ways at once (B's UDP port free again): one merged record of A,
  // and B's own instance, which its browser also hears, dropped by its id.
  EXPECT_TRUE(inB.Stop().ok());
  MdnsDiscovery both(Options{DefaultMdns(), true, 0});
  auto st = both.Register(bg, "nas-b2", "dev-b", 9276);
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto merged = both.Browse(bg, std::chrono::seconds(2));
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ((*merged)[0].DeviceID, "dev-a");
  EXPECT_TRUE((*merged)[0].AltHosts.empty());
  EXPECT_TRUE(both.Stop().ok());
  {
    auto back = a->Enter();
    EXPECT_TRUE(inA->Stop().ok());
  }
}

}  // namespace
}  // namespace tarnel::peerdiscovery
