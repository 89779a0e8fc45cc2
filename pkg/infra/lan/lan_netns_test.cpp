// Discovery traffic between network namespaces that the test makes: A
// (10.231.0.1) and B (10.231.0.2) on one veth pair with their default
// routes on it, and C (10.232.0.2) reaching B only through A.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/base/task.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/lan/udp.h"
#include "tests/fixtures/netns.h"

namespace tarnel::lan {
namespace {

using base::testing::bg;
using fixtures::NetNamespace;

constexpr auto kWait = std::chrono::seconds(20);

// Sends one datagram from the calling thread's namespace.
void sendRaw(const std::string& data, const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

class LanDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = fixtures::MakeLinkedPair("");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    a = std::move(pair->a);
    b = std::move(pair->b);
  }

  // A Discovery of B that reports into `heard`.
  std::unique_ptr<Discovery> StartInB(base::Duration interval) {
    auto in = b->Enter();
    EXPECT_TRUE(in.ok());
    Config cfg{"TARNELPEER", 0, 9300, "nas-b", "dev-b", interval, [this](const Peer& p) { heard.TrySend(p); }, {}};
    auto d = std::make_unique<Discovery>(std::move(cfg));
    auto st = d->Start(bg);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return d;
  }
  Config ConfigOfA() { return Config{"TARNELPEER", 0, 9275, "nas-a", "dev-a", base::Duration{-1}, {}, {}}; }

  std::unique_ptr<NetNamespace> a, b;
  base::Channel<Peer> heard{64};
};

TEST_F(LanDiscovery, QueryAnnounceAndOwnDatagrams) {
  auto db = StartInB(base::Duration{-1});  // announcements off, queries still answered
  {
    auto in = a->Enter();
    ASSERT_TRUE(in.ok());
    Discovery da(ConfigOfA());
    auto found = da.Query(bg, std::chrono::seconds(2));
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].DeviceID, "dev-b");
    EXPECT_EQ((*found)[0].Name, "nas-b");
    EXPECT_EQ((*found)[0].Hosts, std::vector<std::string>{"10.231.0.2"});
    EXPECT_EQ((*found)[0].Port, 9300);
  }
  {
    // B's own announcement (its id) and one of another id whose every
    // address is B's own come back to B and are dropped; A's is heard.
    auto in = b->Enter();
    ASSERT_TRUE(in.ok());
    Discovery self(Config{"TARNELPEER", 0, 9300, "nas-b", "dev-b", base::Duration{-1}, {}, {}});
    self.Announce();
    Discovery twin(Config{"TARNELPEER", 0, 9300, "twin", "dev-twin", base::Duration{-1}, {}, {}});
    twin.Announce();
  }
  {
    auto in = a->Enter();
    ASSERT_TRUE(in.ok());
    Discovery(ConfigOfA()).Announce();
  }
  auto first = heard.ReceiveFor(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->DeviceID, "dev-a");
  EXPECT_EQ(first->Hosts, std::vector<std::string>{"10.231.0.1"});
  EXPECT_EQ(first->Port, 9275);

  // Port taken: a second listener on 9278 in B fails with the port.
  auto in = b->Enter();
  ASSERT_TRUE(in.ok());
  Discovery second(Config{"TARNELPEER", 0, 1, "x", "y", base::Duration{-1}, {}, {}});
  auto st = second.Start(bg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("lan: listen udp :9278: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(db->Start(bg).ok()) << "a second Start of a started Discovery changes nothing";
  db->Stop();
  db->Stop();
}

TEST_F(LanDiscovery, DatagramsOver4096BytesAreNeverAccepted) {
  auto db = StartInB(base::Duration{-1});
  auto in = a->Enter();
  ASSERT_TRUE(in.ok());
  auto padded = [](const std::string& id, size_t total) {
    Announcement ann{"TARNELPEER", "announce", "", 9275, id, {}};
    const size_t base = EncodeAnnouncement(ann).size();
    ann.Name = std::string(total - base, 'n');
    std::string out = EncodeAnnouncement(ann);
    EXPECT_EQ(out.size(), total);
    return out;
  };
  sendRaw(padded("big", 4097), "10.231.0.2", 9278);
  sendRaw(padded("edge", 4096), "10.231.0.2", 9278);
  auto first = heard.ReceiveFor(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->DeviceID, "edge");
}

TEST_F(LanDiscovery, DatagramsFromOutsideTheSubnetsAreDropped) {
  auto mc = NetNamespace::Make("c");
  ASSERT_TRUE(mc.ok()) << mc.error().message();
  auto c = std::move(*mc);
  ASSERT_TRUE(
      fixtures::LinkNamespaces({a.get(), "va1", "10.232.0.1/24"}, {c.get(), "vc0", "10.232.0.2/24"}, false).ok());
  ASSERT_TRUE(a->Sysctl("ipv4/ip_forward", "1").ok());
  ASSERT_TRUE(c->IP({"route", "add", "default", "via", "10.232.0.1"}).ok());
  ASSERT_TRUE(b->IP({"route", "add", "10.232.0.0/24", "via", "10.231.0.1"}).ok());
  auto db = StartInB(base::Duration{-1});

  // A plain receiver in B shows that C's datagrams do reach B, and when.
  int plain = -1;
  {
    auto in = b->Enter();
    plain = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9400);
    ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  int cSock = -1;
  {
    auto in = c->Enter();
    Announcement ann{"TARNELPEER", "announce", "far", 9275, "dev-c", {"10.232.0.2"}};
    sendRaw(EncodeAnnouncement(ann), "10.231.0.2", 9278);
    // A query from C that B must not answer.
    cSock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ann.Kind = "discover";
    const std::string q = EncodeAnnouncement(ann);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.231.0.2", &to.sin_addr);
    to.sin_port = htons(9278);
    ASSERT_GT(::sendto(cSock, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Last on the same way: once it is in, the two above are too.
    sendRaw("ping", "10.231.0.2", 9400);
  }
  pollfd pp{plain, POLLIN, 0};
  ASSERT_EQ(::poll(&pp, 1, 20000), 1) << "C reaches B";
  char buf[16];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ASSERT_EQ(::recvfrom(plain, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 4);
  char src[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
  EXPECT_STREQ(src, "10.232.0.2");
  {
    auto in = a->Enter();
    Discovery(ConfigOfA()).Announce();
  }
  auto first = heard.ReceiveFor(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->DeviceID, "dev-a") << "C's announcement was dropped";
  // B handles datagrams in arrival order, so C's query was read before A's
  // announcement: an answer would be on its way by now.
  pollfd cp{cSock, POLLIN, 0};
  EXPECT_EQ(::poll(&cp, 1, 1000), 0) << "B answered a query from outside its subnets";
  ::close(cSock);
  ::close(plain);
}

}  // namespace
}  // namespace tarnel::lan
