// Pairing between this process's server and a second real server, end to
// end: pairing by a code with fingerprint, repair, a takeover attempt in
// both directions, revocation.
#include <gtest/gtest.h>

#include "pkg/api/testing/peer_pair_fixture.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"

namespace tarnel::api {
namespace {

class PeerPairDoneWhen : public testing::PeerPairFixture {};

// The one peer a server lists.
base::Json OnlyPeer(const testing::PeerAnswer& list) {
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(list.json.is_array() && list.json.size() == 1) << list.body;
  return list.json.is_array() && !list.json.empty() ? list.json[0] : base::Json::object();
}

TEST_F(PeerPairDoneWhen, PairTwoServers) {
  auto paired = PairRemoteWithLocal(*remote);
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto remoteFP = remote->certFingerprint();
  ASSERT_TRUE(remoteFP.ok());

  const base::Json onLocal = OnlyPeer(Local("GET", "/api/v1/peers"));
  const base::Json onRemote = OnlyPeer(Remote(*remote, "GET", "/api/v1/peers"));
  EXPECT_TRUE(onLocal.value("online", false));
  EXPECT_TRUE(onRemote.value("online", false));
  EXPECT_EQ(onLocal.value("fingerprint", ""), *remoteFP);
  EXPECT_EQ(onRemote.value("fingerprint", ""), localFingerprint);
  EXPECT_EQ(onRemote.value("host", ""), localHost());
  EXPECT_EQ(onLocal.value("host", ""), hostOf(*remote));
  for (const auto& p : {onLocal, onRemote}) {
    for (const char* secret : {"token", "our_token", "token_hash", "our_token_hash", "ca_cert", "ca_certificate"}) {
      EXPECT_FALSE(p.contains(secret)) << secret << " in " << p.dump();
    }
  }
  // The pins stored on this side are the remote's own.
  const peer::Peer rec = LocalRecordOf(onLocal.value("device_id", ""));
  auto remoteCA = base::testing::ReadFileText(remote->caFile());
  EXPECT_EQ(rec.CACert, remoteCA);
  EXPECT_FALSE(rec.Token.empty());
  // The deferred start published one service under both names and made
  // this server's identity, which the remote now knows.
  EXPECT_EQ(static_cast<void*>(dynamic_cast<peer::PeerServer*>(ctr().PeerService.Get().get())),
            static_cast<void*>(ctr().PeerServer.Get().get()));
  auto self = ctr().PeerDeviceStore->Get(base::Context::Background());
  ASSERT_TRUE(self.ok() && self->has_value());
  EXPECT_EQ((*self)->ID.size(), 8u);
  EXPECT_EQ(onRemote.value("device_id", ""), (*self)->ID);
  // Each side reaches the other with its token.
  EXPECT_TRUE(PingWith(*remote, rec.Token).ok());
  const int64_t localID = onRemote.value("id", int64_t{0});
  EXPECT_EQ(Remote(*remote, "GET", "/api/v1/peers/" + std::to_string(localID) + "/repos").status, 200);
}

TEST_F(PeerPairDoneWhen, RepairRenewsTokens) {
  ASSERT_EQ(PairRemoteWithLocal(*remote).status, 200);
  const base::Json onLocal = OnlyPeer(Local("GET", "/api/v1/peers"));
  const peer::Peer before = LocalRecordOf(onLocal.value("device_id", ""));
  ASSERT_TRUE(PingWith(*remote, before.Token).ok());

  auto repaired = Local("POST", "/api/v1/peers/" + std::to_string(before.ID) + "/repair");
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  const peer::Peer after = LocalRecordOf(before.DeviceID);
  EXPECT_NE(after.Token, before.Token);
  EXPECT_NE(after.OurTokenHash, before.OurTokenHash) << "the remote's token for this server is renewed too";

  auto old = PingWith(*remote, before.Token);
  ASSERT_FALSE(old.ok());
  EXPECT_NE(old.message().find("remote error (HTTP 401): Invalid peer token"), std::string::npos) << old.message();
  EXPECT_TRUE(PingWith(*remote, after.Token).ok());
  // The remote's new token is accepted here.
  const int64_t localID = OnlyPeer(Remote(*remote, "GET", "/api/v1/peers")).value("id", int64_t{0});
  EXPECT_EQ(Remote(*remote, "GET", "/api/v1/peers/" + std::to_string(localID) + "/repos").status, 200);
}

TEST_F(PeerPairDoneWhen, TakeoverRefused) {
  ASSERT_EQ(PairRemoteWithLocal(*remote).status, 200);
  const std::string remoteID = OnlyPeer(Local("GET", "/api/v1/peers")).value("device_id", "");
  const peer::Peer before = LocalRecordOf(remoteID);

  // Someone with a fresh code but without the remote's token names the
  // remote's device id.
  auto inv = Local("POST", "/api/v1/peers/invite");
  const std::string code = inv.json.value("code", "");
  base::Json claim{{"code", code},
                   {"device_id", remoteID},
                   {"fingerprint", ""},
                   {"ca_certificate", ""},
                   {"name", "mallory"},
                   {"my_token", std::string(64, 'a')},
                   {"callback_host", "127.0.0.1:1"}};
  auto refused = peerinfra::callRemote(base::Context::Background(), localHost(), "POST", "/peer/pair", claim, "",
                                       localFingerprint, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "remote error (HTTP 409): This device is already paired; repair the pair from that device");
  const peer::Peer kept = LocalRecordOf(remoteID);
  EXPECT_EQ(kept.Host, before.Host);
  EXPECT_EQ(kept.Fingerprint, before.Fingerprint);
  EXPECT_EQ(kept.CACert, before.CACert);
  EXPECT_EQ(kept.Token, before.Token);
  EXPECT_EQ(kept.OurTokenHash, before.OurTokenHash);
  EXPECT_EQ(kept.Name, before.Name);
  // The code was used up by the refused attempt.
  auto again = peerinfra::callRemote(base::Context::Background(), localHost(), "POST", "/peer/pair", claim, "",
                                     localFingerprint, "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "remote error (HTTP 400): Invalid or expired invite code");

  // A third server that claims the remote's device id answers a pairing
  // of this server: its answer names a device paired under another
  // identity and is refused here.
  auto impostor = StartRemote("impostor", remoteID);
  ASSERT_TRUE(impostor.ok()) << impostor.error().message();
  auto invite = Remote(**impostor, "POST", "/api/v1/peers/invite");
  ASSERT_EQ(invite.status, 200) << invite.body;
  auto took = localPeers().PairWithRemote(base::Context::Background(), hostOf(**impostor),
                                          invite.json.value("code", ""), peer::LocalIdentity{});
  ASSERT_FALSE(took.ok());
  EXPECT_EQ(took.error().message(),
            "invalid pair response: device " + remoteID + " is already paired under another identity");
  const peer::Peer still = LocalRecordOf(remoteID);
  EXPECT_EQ(still.Host, before.Host);
  EXPECT_EQ(still.Fingerprint, before.Fingerprint);
  EXPECT_EQ(still.Token, before.Token);
  auto list = Local("GET", "/api/v1/peers");
  EXPECT_EQ(list.json.size(), 1u) << list.body;
}

TEST_F(PeerPairDoneWhen, RevokeCutsTheToken) {
  ASSERT_EQ(PairRemoteWithLocal(*remote).status, 200);
  const peer::Peer rec = LocalRecordOf(OnlyPeer(Local("GET", "/api/v1/peers")).value("device_id", ""));
  const int64_t localID = OnlyPeer(Remote(*remote, "GET", "/api/v1/peers")).value("id", int64_t{0});
  const std::string repos = "/api/v1/peers/" + std::to_string(localID) + "/repos";
  ASSERT_EQ(Remote(*remote, "GET", repos).status, 200);

  auto revoked = Local("DELETE", "/api/v1/peers/" + std::to_string(rec.ID));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.json.value("status", ""), "revoked");

  // The revoked side's next call is refused with 401 at once (the token
  // cache is emptied by the revocation).
  EXPECT_EQ(Remote(*remote, "GET", repos).status, 500);
  EXPECT_TRUE(base::testing::WaitUntil([&] {
    return base::testing::ReadFileText(remote->dataDir() + "/logs/tarnel.log")
               .find("remote error (HTTP 401): Invalid peer token") != std::string::npos;
  }));

  // The revoking side does not call the peer any more: its ping fails
  // before any connection (the record now points at a counting listener).
  httpclient::testing::LoopbackServer listener(httpclient::testing::HTTPResponse(200, "{}"));
  peer::Peer moved = LocalRecordOf(rec.DeviceID);
  moved.Host = "127.0.0.1:" + std::to_string(listener.port());
  ASSERT_TRUE(ctr().PeerRepo->Update(base::Context::Background(), moved).ok());
  auto ping = localPeers().PingPeer(base::Context::Background(), rec.ID);
  ASSERT_FALSE(ping.ok());
  EXPECT_TRUE(base::Is(ping, peer::ErrPeerRevoked)) << ping.message();
  EXPECT_TRUE(httpclient::testing::NoConnectionSoFar(listener));
  EXPECT_GT(LocalRecordOf(rec.DeviceID).RevokedAt, 0);
}

}  // namespace
}  // namespace tarnel::api
