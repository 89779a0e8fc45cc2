// The peer service over the real SQLite stores: invite codes, the
// answering side of pairing and repair, records, liveness and pings
// against TLS listeners on 127.0.0.1.
#include "pkg/infra/peer/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/httpclient/testing/tls_server.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::peerinfra {
namespace {

using httpclient::testing::HTTPResponse;
using httpclient::testing::LoopbackServer;
using httpclient::testing::NoConnectionSoFar;
using httpclient::testing::TLSServer;
using peer::Peer;

using base::testing::bg;

// Real stores over one database in a temporary directory, with a fake clock shared by test and
// service, so expiry and liveness move only when a test advances it. The fixture keeps the peer
// and invite stores too, so tests can read or prepare records without going through the service.
class PeerServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db = sqlite::testing::OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(sqlite::RunMigrations(*db).ok());
    // The callback hands out the same 32 bytes at each call, so no test depends on a random or
    // stored secret.
    peers = sqlite::NewPeerRepoSQLite(db, [] { return base::SecretBytes(base::Bytes(32, 0x5a)); });
    invites = sqlite::NewInviteCodeSQLite(db);
    ServiceOptions o;
    // Left unset, this would be the system clock, and Advance would have no effect on the service.
    o.clock = clock;
    svc = NewService(sqlite::NewPeerDeviceStore(db), peers, sqlite::NewReceiveRepoSQLite(db),
                     sqlite::NewSyncSessionSQLite(db), invites, dir.path().string(), o);
  }
  void TearDown() override { (void)sqlite::Close(db); }

  // Fills the request by position, so the values must follow the member order of PairRequest. Most
  // are derived from the device: "cccc0001" brings the token "tok-cccc0001", which the service
  // stores as the one to present to that peer.
  peer::PairRequest Request(const std::string& code, const std::string& device) {
    return peer::PairRequest{code, device, "fp-" + device, "", "pc-" + device, "10.0.0.9:9275", "tok-" + device, ""};
  }
  // Reads the store directly. A missing record fails the test but yields an empty Peer, so the
  // caller goes on without dereferencing an error.
  Peer Stored(const std::string& device) {
    auto p = peers->GetByDeviceID(bg, device);
    EXPECT_TRUE(p.ok()) << device;
    return p.ok() ? *p : Peer{};
  }

  // Declared first and so destroyed last: the directory outlives the stores and the service that
  // use files in it.
  base::testing::TempDir dir{"peer-service"};
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 5, 1, 9, 0, 0, 0));
  std::shared_ptr<sqlite::DB> db;
  std::shared_ptr<peer::PeerRepo> peers;
  std::shared_ptr<peer::InviteCodeRepo> invites;
  std::shared_ptr<Service> svc;
};

class PeerPairing : public PeerServiceFixture {};

TEST_F(PeerPairing, InviteCodesAreExactOneTimeAndLiveTenMinutes) {
  auto inv = svc->GenerateInviteCode(bg);
  ASSERT_TRUE(inv.ok());
  ASSERT_EQ(inv->Code.size(), 6u);
  // The alphabet leaves out I, O, 0 and 1.
  EXPECT_EQ(inv->Code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << inv->Code;
  // Invite expiry is in whole seconds, unlike the microseconds of peer records: a code made at
  // 09:00:00 expires at 09:10:00.
  EXPECT_EQ(inv->ExpiresAt, clock->Now().Unix() + 600);

  std::string lower = inv->Code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A code of digits alone has no lower-case form. The request would then carry the valid code and
  // use it up before the checks below.
  if (lower != inv->Code) {
    EXPECT_TRUE(base::Is(svc->HandlePair(bg, Request(lower, "aaaa0001"), ""), peer::ErrInvalidInviteCode));
  }
  clock->Advance(std::chrono::seconds(600));  // the expiry second itself
  // Success shows that the expiry bound is inclusive and that the refused lower-case attempt did
  // not use up the code.
  ASSERT_TRUE(svc->HandlePair(bg, Request(inv->Code, "aaaa0001"), "").ok());
  // Another device is named, so the refusal comes from the code and not from the record just
  // created.
  EXPECT_TRUE(base::Is(svc->HandlePair(bg, Request(inv->Code, "aaaa0002"), ""), peer::ErrInvalidInviteCode))
      << "a used code";

  auto late = svc->GenerateInviteCode(bg);
  ASSERT_TRUE(late.ok());
  // The lifetime counts from this code's own creation: made at 09:10:00, valid through 09:20:00,
  // and now it is 09:20:01.
  clock->Advance(std::chrono::seconds(601));
  EXPECT_TRUE(base::Is(svc->HandlePair(bg, Request(late->Code, "aaaa0003"), ""), peer::ErrInvalidInviteCode))
      << "one second after its expiry";
  EXPECT_TRUE(base::Is(peers->GetByDeviceID(bg, "aaaa0003"), peer::ErrPeerNotFound));
}

TEST_F(PeerPairing, ACodeServesOneOfTwoConcurrentPairings) {
  auto inv = svc->GenerateInviteCode(bg);
  ASSERT_TRUE(inv.ok());
  std::atomic<int> ok{0}, invalid{0};
  std::vector<std::thread> ts;
  // Four threads race for one code, each under its own device, so the code is the only thing they
  // compete for.
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while earlier threads still run.
    ts.emplace_back([&, i] {
      auto r = svc->HandlePair(bg, Request(inv->Code, "bbbb000" + std::to_string(i)), "");
      if (r.ok()) ++ok;
      if (base::Is(r, peer::ErrInvalidInviteCode)) ++invalid;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  // One success and three invalid codes account for all four threads, so none ended with another
  // error, such as a busy database.
  EXPECT_EQ(invalid, 3);
}

TEST_F(PeerPairing, AnExistingRecordIsRenewedOnlyWithItsToken) {
  auto first = svc->GenerateInviteCode(bg);
  auto answer = svc->HandlePair(bg, Request(first->Code, "cccc0001"), "");
  ASSERT_TRUE(answer.ok());
  const Peer before = Stored("cccc0001");
  EXPECT_EQ(before.OurTokenHash, hashToken(answer->OurToken));
  EXPECT_EQ(before.Token, "tok-cccc0001");
  EXPECT_EQ(before.Host, "10.0.0.9:9275");

  // A fresh code without the token: refused, nothing changes, the code is
  // used up.
  auto second = svc->GenerateInviteCode(bg);
  peer::PairRequest takeover = Request(second->Code, "cccc0001");
  takeover.Token = "mallory";
  takeover.CallbackHost = "203.0.113.66:9275";
  auto refused = svc->HandlePair(bg, takeover, "not-the-token");
  EXPECT_TRUE(base::Is(refused, peer::ErrAlreadyPaired));
  // Comparing whole records covers the token and callback host that the refused request tried to
  // bring in.
  EXPECT_EQ(Stored("cccc0001"), before);
  // This time the proof token is right, so the refusal can come only from the used code.
  EXPECT_TRUE(base::Is(svc->HandlePair(bg, takeover, answer->OurToken), peer::ErrInvalidInviteCode));

  // A revoked record is re-paired with its token and becomes active again,
  // keeping its id.
  ASSERT_TRUE(svc->RevokePeer(bg, before.ID).ok());
  auto third = svc->GenerateInviteCode(bg);
  peer::PairRequest again = Request(third->Code, "cccc0001");
  again.Token = "tok-2";
  // The token from the first answer still serves as proof: neither the refused attempt nor the
  // revocation replaced its stored hash.
  auto renewed = svc->HandlePair(bg, again, answer->OurToken);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  const Peer after = Stored("cccc0001");
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(after.RevokedAt, 0);
  EXPECT_EQ(after.Token, "tok-2");
  EXPECT_EQ(after.OurTokenHash, hashToken(renewed->OurToken));
  // Renewal issues a fresh token and stores its hash, so the earlier token no longer matches the
  // record.
  EXPECT_NE(renewed->OurToken, answer->OurToken);
}

TEST_F(PeerPairing, RepairAnswersForTheNamedDeviceOnly) {
  auto inv = svc->GenerateInviteCode(bg);
  auto paired = svc->HandlePair(bg, Request(inv->Code, "dddd0001"), "");
  ASSERT_TRUE(paired.ok());
  const Peer before = Stored("dddd0001");
  // Repair needs no invite code; the record is found by the device alone.
  peer::PairRequest req = Request("", "dddd0001");
  req.Token = "renewed";
  req.Name = "";
  req.CallbackHost = "198.51.100.1:1";
  auto repaired = svc->HandleRepair(bg, req);
  ASSERT_TRUE(repaired.ok());
  const Peer after = Stored("dddd0001");
  EXPECT_EQ(after.Token, "renewed");
  EXPECT_EQ(after.OurTokenHash, hashToken(repaired->OurToken));
  EXPECT_NE(after.OurTokenHash, before.OurTokenHash);
  EXPECT_EQ(after.Name, before.Name) << "an empty name keeps the stored one";
  // Pairing, by contrast, stores the callback host as the peer's address.
  EXPECT_EQ(after.Host, before.Host) << "the repair leaves the address alone";
  // Repair never creates a record, so an unknown device is an error.
  EXPECT_TRUE(base::Is(svc->HandleRepair(bg, Request("", "eeee0001")), peer::ErrPeerNotFound));
}

TEST_F(PeerPairing, RequestingSideRefusesCodesWithoutAPinAndPinlessRepairs) {
  auto bare = svc->PairWithRemote(bg, "127.0.0.1:1", "ABCDEF", {});
  ASSERT_FALSE(bare.ok());
  // The exact text tells a refused code from a failed connection to port 1.
  EXPECT_EQ(bare.error().message(),
            "invite code has no certificate fingerprint; use the code shown by the other server");
  auto short15 = svc->PairWithRemote(bg, "127.0.0.1:1", "ABCDEF-0123456789abcde", {});
  EXPECT_EQ(short15.error().message(), bare.error().message()) << "15 characters are no fingerprint part";

  // The listener is really there, so a connection attempt would be noticed.
  LoopbackServer listener(HTTPResponse(200, "{}"));
  Peer p;
  p.DeviceID = "ffff0001";
  p.Host = "127.0.0.1:" + std::to_string(listener.port());
  p.Token = "t";
  // Host and token are set but no fingerprint, which leaves the missing pin as the reason for
  // refusal. Create fills in the ID used below.
  ASSERT_TRUE(peers->Create(bg, &p).ok());
  auto repair = svc->RepairPeer(bg, p.ID, {});
  ASSERT_FALSE(repair.ok());
  EXPECT_EQ(repair.error().message(), "peer has no pinned TLS identity; re-pair with a fresh invite code");
  // The refusal comes before connecting, so the stored token is not sent to a host whose
  // certificate cannot be checked.
  EXPECT_TRUE(NoConnectionSoFar(listener));
}

class PeerRecords : public PeerServiceFixture {
 protected:
  // Writes a record straight to the store, without pairing. It has no fingerprint, so a test that
  // needs a successful ping must add one.
  Peer Add(const std::string& device, const std::string& host, std::vector<std::string> alt = {}) {
    Peer p;
    p.DeviceID = device;
    p.Host = host;
    p.AltHosts = std::move(alt);
    p.Token = "tok";
    EXPECT_TRUE(peers->Create(bg, &p).ok());
    return p;
  }
};

TEST_F(PeerRecords, OnlineMeansSeenWithinFiveMinutes) {
  const int64_t now = clock->Now().UnixMicro();
  // The bound is exclusive: 299 seconds ago is online, exactly 300 is not. A last-seen time of 0
  // counts as offline.
  struct Case {
    const char* device;
    int64_t lastSeen;
    bool online;
  } cases[] = {
      {"00000001", now - (4 * 60 + 59) * 1000000LL, true},
      {"00000002", now - 300 * 1000000LL, false},
      {"00000003", now - 301 * 1000000LL, false},
      {"00000004", 0, false},
  };
  for (const auto& c : cases) {
    Peer p = Add(c.device, "h:1");
    // Goes to the store rather than the service to set past times while the clock stands still.
    ASSERT_TRUE(peers->UpdateLastSeen(bg, p.ID, "", c.lastSeen).ok());
  }
  auto list = svc->ListPeers(bg);
  ASSERT_TRUE(list.ok());
  for (const auto& c : cases) {
    auto it = std::find_if(list->begin(), list->end(), [&](const Peer& p) { return p.DeviceID == c.device; });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->Online, c.online) << c.device;
  }
}

TEST_F(PeerRecords, HostsNamesRevocationAndFixedAnswers) {
  Peer p = Add("10000001", "10.0.0.1:9275");
  // A bare host needs a port, while https may omit it and may end in a single slash. IPv6
  // addresses stand in brackets. Other schemes, longer paths, spaces and ports above 65535 are
  // refused.
  struct Case {
    std::string host;
    bool ok;
  } hosts[] = {{"10.0.0.2:9275", true},
               {"https://peer.lan:8443", true},
               {"https://peer.lan/", true},
               {"[fe80::1]:9275", true},
               {"https://[::1]:9275", true},
               {"10.0.0.2", false},
               {"http://10.0.0.2:9275", false},
               {"10.0.0.2:99999", false},
               {"https://h:1/path", false},
               {"a b:1", false},
               {"ftp://h:1", false}};
  for (const auto& c : hosts) {
    auto st = svc->UpdatePeerHost(bg, p.ID, c.host);
    EXPECT_EQ(st.ok(), c.ok) << c.host << ": " << st.message();
    if (!st.ok()) EXPECT_EQ(st.message(), "host must be host:port or https://host:port");
    if (c.ok) EXPECT_EQ(Stored("10000001").Host, c.host);
  }
  EXPECT_TRUE(svc->RenamePeer(bg, p.ID, std::string(128, 'n')).ok());
  // 128 is the longest name accepted, and a refused one leaves the stored name alone.
  EXPECT_EQ(svc->RenamePeer(bg, p.ID, std::string(129, 'n')).message(), "name is too long");
  EXPECT_EQ(Stored("10000001").Name, std::string(128, 'n'));

  ASSERT_TRUE(svc->RevokePeer(bg, p.ID).ok());
  EXPECT_EQ(Stored("10000001").RevokedAt, clock->Now().UnixMicro());
  // Revocation keeps the record, hence this error and not ErrPeerNotFound, which is for ids
  // without a record.
  EXPECT_TRUE(base::Is(svc->ListRemoteRepos(bg, p.ID), peer::ErrPeerRevoked));
  EXPECT_TRUE(base::Is(svc->RevokePeer(bg, 999), peer::ErrPeerNotFound));
  EXPECT_EQ(svc->PushBackup(bg, 1, 2, 3).message(),
            "PushBackup: peer:// backup chain integration not yet wired (Phase 3)");
  Peer lonely = Add("10000002", "");
  EXPECT_EQ(svc->PingPeer(bg, lonely.ID).message(), "peer " + std::to_string(lonely.ID) + " has no address to ping");
}

TEST_F(PeerRecords, PingPromotesTheFirstAlternativeThatAnswersWithThePin) {
  base::testing::TempDir certDir("peer-ping");
  TLSServer alive(certDir.path().string(), [](const std::string&) { return HTTPResponse(200, R"({"status":"ok"})"); });
  // A port that refuses connections.
  int dead = 0;
  {
    LoopbackServer gone(HTTPResponse(200, ""));
    // The port is read while the listener holds it; leaving the block closes the listener, and
    // connections are then refused.
    dead = gone.port();
  }
  const std::string deadHost = "127.0.0.1:" + std::to_string(dead);
  const std::string aliveHost = "127.0.0.1:" + std::to_string(alive.port());
  // The alternatives hold an empty entry and a repeat of the primary. The ping fails on deadHost,
  // passes over "", and succeeds on aliveHost, which becomes the host. The old primary moves to
  // the alternatives, where it appears once.
  Peer p = Add("20000001", deadHost, {"", aliveHost, deadHost});
  // The pin is the fingerprint of the certificate the listener serves from certDir.
  p.Fingerprint = certs::CertFingerprint(certDir.path().string() + "/server.crt").value();
  ASSERT_TRUE(peers->Update(bg, p).ok());

  ASSERT_TRUE(svc->PingPeer(bg, p.ID).ok());
  const Peer promoted = Stored("20000001");
  EXPECT_EQ(promoted.Host, aliveHost);
  EXPECT_EQ(promoted.AltHosts, std::vector<std::string>{deadHost});
  // A single request: the address that answers is not called again after its promotion.
  ASSERT_EQ(alive.requests().size(), 1u);
  EXPECT_EQ(alive.requests()[0].rfind("GET /peer/ping HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(alive.requests()[0].find("Authorization: Bearer tok"), std::string::npos);

  // The next ping tries the new primary host first and records the sign of
  // life with no address.
  ASSERT_TRUE(svc->PingPeer(bg, p.ID).ok());
  EXPECT_EQ(Stored("20000001").Host, aliveHost);
  EXPECT_EQ(Stored("20000001").LastSeenAt, clock->Now().UnixMicro());
  EXPECT_EQ(Stored("20000001").LastSeenIP, "");

  // A pin that does not match: every address fails and nothing changes.
  Peer wrongPin = Stored("20000001");
  // The right length for a fingerprint, but not the listener's.
  wrongPin.Fingerprint = std::string(64, '0');
  ASSERT_TRUE(peers->Update(bg, wrongPin).ok());
  const size_t seen = alive.requests().size();
  auto st = svc->PingPeer(bg, p.ID);
  ASSERT_FALSE(st.ok());
  // No request reached the listener: the pin is checked before the request, with its bearer token,
  // is sent.
  EXPECT_EQ(alive.requests().size(), seen);
  EXPECT_EQ(Stored("20000001").Host, aliveHost);
}

TEST(PeerRemoteRepos, ParsesTheAnswerLeniently) {
  auto j =
      base::JsonParse(R"({"repos":[{"id":3,"name":"n","path":"/p","free_bytes":10,"used_bytes":5.7,"total_bytes":15},)"
                      R"("not an object",{"id":"x","name":7}]})");
  ASSERT_TRUE(j.ok());
  auto got = parseRemoteRepos(*j);
  // Of three entries the string is dropped, while the object with wrongly typed fields stays and
  // gets default values.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, 3);
  EXPECT_EQ(got[0].Name, "n");
  EXPECT_EQ(got[0].Path, "/p");
  EXPECT_EQ(got[0].FreeBytes, 10);
  // Fractions are cut off, not rounded: 5.7 becomes 5.
  EXPECT_EQ(got[0].UsedBytes, 5);
  EXPECT_EQ(got[0].TotalBytes, 15);
  EXPECT_EQ(got[1].ID, 0);
  EXPECT_EQ(got[1].Name, "");
  EXPECT_TRUE(parseRemoteRepos(base::Json::object()).empty());
  // A "repos" that is no array gives an empty list, just like a missing one.
  EXPECT_TRUE(parseRemoteRepos(base::Json{{"repos", "no"}}).empty());
}

}  // namespace
}  // namespace tarnel::peerinfra
