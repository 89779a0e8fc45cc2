// Two real tarnel-servers of the test build, each in a network namespace
// of its own (A 10.231.0.1, B 10.231.0.2 on one veth pair with the default
// routes on it), finding each other by mDNS and by UDP, learning a second
// address of a paired peer, and keeping silent when discovery is off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pkg/base/strings.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/discovery/mdns.h"
#include "pkg/infra/lan/udp.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/testing/test_util.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/tarnel_server.h"

namespace tarnel::peerdiscovery {
namespace {

using base::testing::bg;
using fixtures::NetNamespace;
using fixtures::TarnelServer;

// One server in its namespace; every call to it is made from inside.
struct nsServer {
  const NetNamespace* ns = nullptr;
  std::unique_ptr<base::testing::TempDir> home;
  std::unique_ptr<TarnelServer> server;

  TarnelServer::Answer Call(const std::string& method, const std::string& path, const base::Json* body = nullptr) {
    auto in = ns->Enter();
    EXPECT_TRUE(in.ok());
    auto a = server->Call(method, path, body);
    EXPECT_TRUE(a.ok()) << path;
    return a.ok() ? *a : TarnelServer::Answer{};
  }
  // This server's own peer device id, from its database.
  std::string DeviceID() {
    auto db = sqlite::testing::OpenAt(server->dataDir() + "/db/tarnel.db");
    if (!db) return "";
    auto dev = sqlite::NewPeerDeviceStore(db)->Get(bg);
    std::string id = dev.ok() && *dev ? (*dev)->ID : "";
    (void)sqlite::Close(db);
    return id;
  }
};

nsServer startIn(const NetNamespace& ns, const std::string& tag, const std::vector<std::string>& env) {
  nsServer s;
  s.ns = &ns;
  s.home = std::make_unique<base::testing::TempDir>("peer-dw-" + tag);
  auto in = ns.Enter();
  EXPECT_TRUE(in.ok());
  auto started =
      fixtures::StartTarnelServer(TARNEL_SERVER_PATH, s.home->path().string(), s.home->path().string() + "/data", env);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
  if (started.ok()) s.server = std::move(*started);
  return s;
}

// The entry of the discover answer for host, or null.
const base::Json* entryFor(const base::Json& list, const std::string& host) {
  if (!list.is_array()) return nullptr;
  for (const auto& e : list) {
    if (e.value("Host", "") == host) return &e;
    for (const auto& alt : e.value("AltHosts", base::Json::array())) {
      if (alt == host) return &e;
    }
  }
  return nullptr;
}

// Local UDP ports bound in the calling thread's namespace (/proc/net/udp).
std::set<int> boundUDPPorts() {
  std::set<int> out;
  for (const char* file : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local;
      row >> slot >> local;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos) out.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return out;
}

class PeerDiscoveryDoneWhen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = fixtures::MakeLinkedPair("dw");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    a = std::move(pair->a);
    b = std::move(pair->b);
  }
  std::unique_ptr<NetNamespace> a, b;
};

TEST_F(PeerDiscoveryDoneWhen, FindEachOtherInNamespaces) {
  nsServer sa = startIn(*a, "a", {"TARNEL_PEER_DISCOVERY=1"});
  nsServer sb = startIn(*b, "b", {"TARNEL_PEER_DISCOVERY=1"});
  ASSERT_TRUE(sa.server && sb.server);
  // Each server makes its peer identity in the part of its start that runs
  // after it answers: on a loaded machine that may be a while later.
  std::string idA, idB;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        if (idA.empty()) idA = sa.DeviceID();
        if (idB.empty()) idB = sb.DeviceID();
        return !idA.empty() && !idB.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << "peer identity of A: \"" << idA << "\", of B: \"" << idB << "\"";

  struct side {
    nsServer* self;
    nsServer* other;
    std::string otherHost, otherID;
  };
  for (const side& s : {side{&sa, &sb, "10.231.0.2", idB}, side{&sb, &sa, "10.231.0.1", idA}}) {
    nsServer* self = s.self;
    const base::Json* found = nullptr;
    base::Json list;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          list = self->Call("GET", "/api/v1/peer/discover").json;
          found = entryFor(list, s.otherHost);
          return found != nullptr;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200)))
        << "discover on " << self->ns->name() << ": " << base::JsonEncode(list);
    EXPECT_EQ(found->value("DeviceID", ""), s.otherID);
    EXPECT_EQ(found->value("Port", 0), s.other->server->port());
    EXPECT_EQ(found->value("URL", "").rfind("https://", 0), 0u);
  }

  // Each way on its own, from inside A: B's server answers an mDNS browse
  // and a UDP query; A's own server holds both ports (what the silent test
  // reads as absent).
  auto in = a->Enter();
  ASSERT_TRUE(in.ok());
  EXPECT_TRUE(boundUDPPorts().count(9278));
  EXPECT_TRUE(boundUDPPorts().count(5353));
  MdnsDiscovery mdnsOnly(Options{DefaultMdns(), true, 0});  // not registered: no UDP
  auto byMdns = mdnsOnly.Browse(bg, std::chrono::seconds(3));
  ASSERT_TRUE(byMdns.ok());
  bool seenMdns = false;
  for (const auto& p : *byMdns) seenMdns = seenMdns || (p.DeviceID == idB && p.Host == "10.231.0.2");
  EXPECT_TRUE(seenMdns) << "B published by mDNS";
  lan::Discovery udp(lan::Config{kMagic, 0, 1, "probe", "probe", base::Duration{-1}, {}, {}});
  auto byUDP = udp.Query(bg, std::chrono::seconds(3));
  ASSERT_TRUE(byUDP.ok());
  bool seenUDP = false;
  for (const auto& p : *byUDP) seenUDP = seenUDP || (p.DeviceID == idB && p.Port == sb.server->port());
  EXPECT_TRUE(seenUDP) << "B answers UDP queries";
}

TEST_F(PeerDiscoveryDoneWhen, AddressLearnedAndPromoted) {
  nsServer sa = startIn(*a, "a", {"TARNEL_PEER_DISCOVERY=1"});
  nsServer sb = startIn(*b, "b", {"TARNEL_PEER_DISCOVERY=1"});
  ASSERT_TRUE(sa.server && sb.server);
  // B pairs with A over the first link.
  // The peer service comes with the deferred start, after the listener:
  // until then its routes answer 503.
  TarnelServer::Answer invite;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return (invite = sa.Call("POST", "/api/v1/peers/invite")).status != 503; },
                                       std::chrono::seconds(60), std::chrono::milliseconds(100)));
  ASSERT_EQ(invite.status, 200) << invite.body;
  const base::Json pair{{"host", "10.231.0.1:" + std::to_string(sa.server->port())},
                        {"code", invite.json.value("code", "")}};
  TarnelServer::Answer paired;
  ASSERT_TRUE(
      base::testing::WaitUntil([&] { return (paired = sb.Call("POST", "/api/v1/peers/pair", &pair)).status != 503; },
                               std::chrono::seconds(60), std::chrono::milliseconds(100)));
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string idB = sb.DeviceID();
  auto recordOfB = [&]() -> base::Json {
    auto list = sa.Call("GET", "/api/v1/peers").json;
    if (!list.is_array()) return base::Json();
    for (const auto& p : list) {
      if (p.value("device_id", "") == idB) return p;
    }
    return base::Json();
  };
  ASSERT_FALSE(recordOfB().is_null()) << "A holds a record of B";

  // B gains an address on a second link.
  ASSERT_TRUE(
      fixtures::LinkNamespaces({a.get(), "va1", "10.232.0.1/24"}, {b.get(), "vb1", "10.232.0.2/24"}, false).ok());
  const std::string second = "10.232.0.2:" + std::to_string(sb.server->port());
  base::Json rec;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        rec = recordOfB();
        for (const auto& h : rec.value("alt_hosts", base::Json::array())) {
          if (h == second) return true;
        }
        return false;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(500)))
      << base::JsonEncode(rec);

  // With the first link down, the next health ping promotes it.
  ASSERT_TRUE(a->IP({"link", "set", "va0", "down"}).ok());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return recordOfB().value("host", "") == second; }, std::chrono::minutes(5),
                                       std::chrono::seconds(1)))
      << base::JsonEncode(recordOfB());
}

TEST_F(PeerDiscoveryDoneWhen, SilentWhenSwitchedOff) {
  // A packet capture on B's end of the link.
  int cap = -1;
  {
    auto in = b->Enter();
    ASSERT_TRUE(in.ok());
    cap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(cap, 0);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("vb0"));
    ASSERT_EQ(::bind(cap, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  nsServer off = startIn(*a, "off", {"TARNEL_PEER_DISCOVERY=0"});
  nsServer unset = startIn(*a, "unset", {"TARNEL_PEER_DISCOVERY"});
  ASSERT_TRUE(off.server && unset.server);
  {
    auto in = a->Enter();
    ASSERT_TRUE(in.ok());
    const auto ports = boundUDPPorts();
    EXPECT_FALSE(ports.count(9278)) << "UDP 9278 bound";
    EXPECT_FALSE(ports.count(5353)) << "UDP 5353 bound";
  }
  // The discover route answers without sending anything.
  EXPECT_EQ(off.Call("GET", "/api/v1/peer/discover").body, "null\n");
  // 30 s of the capture: no UDP datagram crosses the link.
  int udpSeen = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[2048];
  while (std::chrono::steady_clock::now() < until) {
    pollfd pfd{cap, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(cap, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    if (ntohs(from.sll_protocol) == ETH_P_IP && n >= 20 && static_cast<uint8_t>(buf[9]) == IPPROTO_UDP) ++udpSeen;
    if (ntohs(from.sll_protocol) == ETH_P_IPV6 && n >= 40 && static_cast<uint8_t>(buf[6]) == IPPROTO_UDP) ++udpSeen;
  }
  ::close(cap);
  EXPECT_EQ(udpSeen, 0);
}

}  // namespace
}  // namespace tarnel::peerdiscovery
