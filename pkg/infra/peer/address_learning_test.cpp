// Address learning over the real SQLite stores, with a scripted discovery
// and counting TCP listeners on 127.0.0.1 standing in for announced peers.
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/httpclient/testing/tls_server.h"
#include "pkg/infra/peer/service.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::peerinfra {
namespace {

using base::testing::bg;
using httpclient::testing::kHangUp;
using httpclient::testing::LoopbackServer;
using httpclient::testing::NoConnectionSoFar;

// A discovery whose browse answers a script and whose callback the test
// calls as the UDP listener would.
class scriptedDiscovery : public peer::Discovery {
 public:
  // Notes the timeout before the failure check, so failed browses are counted too.
  base::Result<std::vector<peer::DiscoveredPeer>> Browse(const base::Context&, base::Duration timeout) override {
    browseTimeouts.push_back(timeout);
    if (fail) return base::Error("mdns resolver: no socket");
    return found;
  }
  // Keeps the callback that NewService registers, so a test can deliver a report at a moment of
  // its choosing.
  void OnDiscovered(std::function<void(const peer::DiscoveredPeer&)> cb) override { report = std::move(cb); }
  base::Status Register(const base::Context&, const std::string&, const std::string&, int) override {
    return base::OkStatus();
  }
  base::Status Stop() override { return base::OkStatus(); }

  std::vector<peer::DiscoveredPeer> found;
  bool fail = false;
  std::vector<base::Duration> browseTimeouts;
  std::function<void(const peer::DiscoveredPeer&)> report;
};

class PeerAddressLearning : public ::testing::Test {
 protected:
  void SetUp() override {
    db = sqlite::testing::OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(sqlite::RunMigrations(*db).ok());
    peers = sqlite::NewPeerRepoSQLite(db, [] { return base::SecretBytes(base::Bytes(32, 0x5a)); });
    ServiceOptions o;
    o.clock = clock;
    o.discovery = disc;
    // Reads the fixture's member at each call, so a test can change the subnets after the service
    // has been built.
    o.localSubnets = [this] { return subnets; };
    svc = NewService(sqlite::NewPeerDeviceStore(db), peers, sqlite::NewReceiveRepoSQLite(db),
                     sqlite::NewSyncSessionSQLite(db), sqlite::NewInviteCodeSQLite(db), dir.path().string(), o);
    ASSERT_TRUE(disc->report) << "NewService registers the learning callback";
  }
  void TearDown() override {
    // Learning tasks run in the background and use the stores, so they must end before the
    // database is closed.
    svc->WaitForLearning();
    (void)sqlite::Close(db);
  }

  // Returns the peer as Create left it, because later calls need its ID.
  peer::Peer Add(const std::string& device, const std::string& host, std::vector<std::string> alt = {}) {
    peer::Peer p;
    p.DeviceID = device;
    p.Name = "nas-" + device;
    p.Host = host;
    p.AltHosts = std::move(alt);
    p.Token = "tok-" + device;
    p.PairedAt = clock->Now().UnixMicro();
    EXPECT_TRUE(peers->Create(bg, &p).ok());
    return p;
  }
  peer::Peer Stored(const std::string& device) {
    auto p = peers->GetByDeviceID(bg, device);
    EXPECT_TRUE(p.ok()) << device;
    // A failed load gives a blank peer, so the test reports the failure and goes on instead of
    // reading a missing value.
    return p.ok() ? *p : peer::Peer{};
  }
  void Report(const std::string& device, const std::string& host, int port, std::vector<std::string> alt = {}) {
    disc->report(peer::DiscoveredPeer{device, "nas", host, std::move(alt), port, "", ""});
    // Waits for the background task, so that the checks after a report see its final outcome.
    svc->WaitForLearning();
  }
  static std::string At(const LoopbackServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

  base::testing::TempDir dir{"peer-learning"};
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 5, 1, 9, 0, 0, 0));
  std::shared_ptr<scriptedDiscovery> disc = std::make_shared<scriptedDiscovery>();
  std::vector<std::pair<uint32_t, uint32_t>> subnets{{0x7f000000u, 0xff000000u}};  // 127.0.0.0/8
  std::shared_ptr<sqlite::DB> db;
  std::shared_ptr<peer::PeerRepo> peers;
  std::shared_ptr<Service> svc;
};

TEST_F(PeerAddressLearning, AnnouncedAddressIsProbedRecordedAndGatedPerMinute) {
  LoopbackServer first(kHangUp), second(kHangUp), third(kHangUp);
  // The stored host has the same address but port 1, so its key differs from the announced one and
  // the report counts as new.
  Add("dev00001", "https://127.0.0.1:1/");
  Report("dev00001", "127.0.0.1", first.port());
  EXPECT_EQ(Stored("dev00001").AltHosts, std::vector<std::string>{At(first)});
  EXPECT_EQ(Stored("dev00001").Host, "https://127.0.0.1:1/");

  // Thirty seconds after the first report the gate is still closed.
  clock->Advance(std::chrono::seconds(30));
  Report("dev00001", "127.0.0.1", second.port());
  EXPECT_TRUE(NoConnectionSoFar(second)) << "a second report within the minute starts nothing";

  // Now 61 seconds after the first report but only 31 after the second. That this one gets through
  // shows that a refused report does not restart the minute.
  clock->Advance(std::chrono::seconds(31));
  Report("dev00001", "127.0.0.1", third.port());
  EXPECT_EQ(Stored("dev00001").AltHosts, (std::vector<std::string>{At(first), At(third)}));

  // The current host in another spelling is not probed again.
  LoopbackServer host(kHangUp);
  // The scheme in capitals and the trailing slash differ from the announced text, yet both forms
  // reduce to the same key.
  Add("dev00002", "HTTPS://127.0.0.1:" + std::to_string(host.port()) + "/");
  Report("dev00002", "127.0.0.1", host.port());
  EXPECT_TRUE(NoConnectionSoFar(host));
  EXPECT_TRUE(Stored("dev00002").AltHosts.empty());
}

TEST_F(PeerAddressLearning, UnpairedRevokedAndOutsideSubnetsAreNeverProbed) {
  LoopbackServer counting(kHangUp);
  // No peer with this device ID is stored, so the lookup ends the work. The same listener serves
  // the revoked case, and one check covers both.
  Report("unpaired", "127.0.0.1", counting.port());
  peer::Peer revoked = Add("revoked1", "10.9.9.9:9275");
  revoked.RevokedAt = clock->Now().UnixMicro();
  ASSERT_TRUE(peers->Update(bg, revoked).ok());
  Report("revoked1", "127.0.0.1", counting.port());
  EXPECT_TRUE(NoConnectionSoFar(counting));
  EXPECT_TRUE(Stored("revoked1").AltHosts.empty());

  // A paired device announcing an address outside this machine's subnets
  // (or a host name) makes the server probe nothing.
  LoopbackServer outside(kHangUp);
  subnets = {{0x0ae70000u, 0xffffff00u}};  // 10.231.0.0/24
  Add("paired01", "10.231.0.2:9275");
  Report("paired01", "127.0.0.1", outside.port(), {"localhost", "evil.example"});
  EXPECT_TRUE(NoConnectionSoFar(outside));
  EXPECT_TRUE(Stored("paired01").AltHosts.empty());
}

TEST_F(PeerAddressLearning, AlternativesAreCappedOldestFirstAndDeadCandidatesSkipped) {
  std::vector<std::string> old;
  for (int i = 1; i <= 8; ++i) old.push_back("127.0.0." + std::to_string(i + 10) + ":9275");
  Add("dev00003", "10.9.9.9:9275", old);
  int dead = 0;
  {
    LoopbackServer gone(kHangUp);
    // Keeps the port of a listener that is gone by the end of the block, so that connecting to it
    // is refused.
    dead = gone.port();
  }
  LoopbackServer alive(kHangUp);
  // Two reports' worth in one: a refused candidate, then an answering one.
  Report("dev00003", "127.0.0.1", dead);
  EXPECT_EQ(Stored("dev00003").AltHosts, old) << "nothing answered";
  // Passes the one-minute gate, which the unanswered report used up as well.
  clock->Advance(std::chrono::seconds(61));
  Report("dev00003", "127.0.0.1", alive.port());
  const peer::Peer p = Stored("dev00003");
  ASSERT_EQ(p.AltHosts.size(), 8u);
  EXPECT_EQ(p.AltHosts.front(), old[1]) << "the oldest learned went";
  EXPECT_EQ(p.AltHosts.back(), At(alive));
  EXPECT_EQ(p.Host, "10.9.9.9:9275");
}

TEST_F(PeerAddressLearning, AReportYieldsAtMostEightCandidates) {
  // The listener is on 127.0.0.1 only: the other loopback addresses refuse.
  LoopbackServer eighth(kHangUp), ninth(kHangUp);
  auto others = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("127.0.0." + std::to_string(i + 3));
    return v;
  };
  Add("dev00005", "10.9.9.9:9275");
  auto alt = others(6);
  alt.push_back("127.0.0.1");  // the 8th address of the report
  Report("dev00005", "127.0.0.2", eighth.port(), alt);
  EXPECT_EQ(Stored("dev00005").AltHosts, std::vector<std::string>{At(eighth)});

  Add("dev00006", "10.9.9.9:9275");
  alt = others(7);
  alt.push_back("127.0.0.1");  // the 9th
  Report("dev00006", "127.0.0.2", ninth.port(), alt);
  EXPECT_TRUE(NoConnectionSoFar(ninth));
  EXPECT_TRUE(Stored("dev00006").AltHosts.empty());
}

TEST_F(PeerAddressLearning, RepairRefreshesAddressesAndSurvivesABrowseFailure) {
  base::testing::TempDir certDir("peer-learn-tls");
  // Plays the remote side of a repair: it answers every request with the same device ID and a new
  // token.
  httpclient::testing::TLSServer remote(certDir.path().string(), [](const std::string&) {
    return httpclient::testing::HTTPResponse(
        200, R"({"our_device_id":"dev00004","our_token":"new-token","name":"nas","cert_fingerprint":""})");
  });
  LoopbackServer second(kHangUp);
  peer::Peer p = Add("dev00004", "127.0.0.1:" + std::to_string(remote.port()));
  // The repair call goes over TLS to this server, so the peer record has to carry the fingerprint
  // of its certificate.
  p.Fingerprint = certs::CertFingerprint(certDir.path().string() + "/server.crt").value();
  ASSERT_TRUE(peers->Update(bg, p).ok());

  // The repair must succeed even though the browse after it fails; only the address list stays
  // empty.
  disc->fail = true;
  ASSERT_TRUE(svc->RepairPeer(bg, p.ID, {}).ok());
  EXPECT_TRUE(Stored("dev00004").AltHosts.empty());

  disc->fail = false;
  // The first entry belongs to another device and must be ignored. The second names the same
  // address as host and as alternative, which must give one entry, not two.
  disc->found = {{"other", "x", "127.0.0.1", {}, second.port(), "", ""},
                 {"dev00004", "nas", "127.0.0.1", {"127.0.0.1"}, second.port(), "", ""}};
  // Reads the record again instead of reusing p, since the repair may have changed it, and pins
  // the certificate anew for the second call.
  p = Stored("dev00004");
  p.Fingerprint = certs::CertFingerprint(certDir.path().string() + "/server.crt").value();
  ASSERT_TRUE(peers->Update(bg, p).ok());
  ASSERT_TRUE(svc->RepairPeer(bg, p.ID, {}).ok());
  EXPECT_EQ(Stored("dev00004").AltHosts, std::vector<std::string>{At(second)});
  // Two repairs mean two browses, the failed one included.
  ASSERT_EQ(disc->browseTimeouts.size(), 2u);
  EXPECT_EQ(disc->browseTimeouts[1], std::chrono::seconds(2));
}

TEST(PeerAddressKeys, KeysAndProbes) {
  EXPECT_EQ(peerAddrKey("HTTPS://NAS.local:9275/"), "nas.local:9275");
  EXPECT_EQ(peerAddrKey("10.0.0.1:9275"), "10.0.0.1:9275");
  // One slash is removed and the other stays, while the brackets are kept as part of the key.
  EXPECT_EQ(peerAddrKey("[FE80::1]:9275//"), "[fe80::1]:9275/");
  LoopbackServer s(kHangUp);
  EXPECT_TRUE(probeAddr(bg, "127.0.0.1:" + std::to_string(s.port())));
  // Fails while the port is being read, before a socket is opened.
  EXPECT_FALSE(probeAddr(bg, "127.0.0.1:notaport"));
  EXPECT_FALSE(probeAddr(bg, "nas.local:9275")) << "names are not resolved";
}

}  // namespace
}  // namespace tarnel::peerinfra
