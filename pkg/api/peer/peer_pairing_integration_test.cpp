// The pairing handshakes between this process's server and a second real
// server: re-pairing with proof, the answering side's input checks and
// attempt limit, and a repair that names another device.
#include <gtest/gtest.h>

#include "pkg/api/testing/peer_pair_fixture.h"

namespace tarnel::api {
namespace {

class PeerPairing : public testing::PeerPairFixture {
 protected:
  // POST /peer/pair on the local server as any client would send it.
  base::Result<base::Json> PairLocal(const base::Json& body, const std::string& bearer = "") {
    // The pin is this server's own fingerprint and no CA is given. A refusal comes back as an
    // error whose text holds the HTTP status, which the tests compare in full.
    return peerinfra::callRemote(base::Context::Background(), localHost(), "POST", "/peer/pair", body, bearer,
                                 localFingerprint, "");
  }
  std::string FreshCode() { return Local("POST", "/api/v1/peers/invite").json.value("code", ""); }
  // The smallest claim used here: no fingerprint, CA or callback address. The fifth attempt below
  // pairs with it, so those members may be absent.
  static base::Json Claim(const std::string& code, const std::string& device) {
    return base::Json{{"code", code}, {"device_id", device}, {"name", "n"}, {"my_token", std::string(64, 'b')}};
  }
};

TEST_F(PeerPairing, ARevokedPeerRepairsWithTheProofOfItsOldToken) {
  ASSERT_EQ(PairRemoteWithLocal(*remote).status, 200);
  const std::string remoteID = Local("GET", "/api/v1/peers").json[0].value("device_id", "");
  const peer::Peer first = LocalRecordOf(remoteID);
  ASSERT_EQ(Local("DELETE", "/api/v1/peers/" + std::to_string(first.ID)).status, 200);
  // Revocation keeps the record and marks it with RevokedAt, so it can still be read here and the
  // pairing below can renew it.
  ASSERT_GT(LocalRecordOf(remoteID).RevokedAt, 0);

  auto again = PairRemoteWithLocal(*remote);
  ASSERT_EQ(again.status, 200) << again.body;
  const peer::Peer renewed = LocalRecordOf(remoteID);
  // The same id shows that the old record was renewed in place. Both tokens must change too, so
  // that neither side goes on with an old one.
  EXPECT_EQ(renewed.ID, first.ID);
  EXPECT_EQ(renewed.RevokedAt, 0);
  EXPECT_NE(renewed.Token, first.Token);
  EXPECT_NE(renewed.OurTokenHash, first.OurTokenHash);
  EXPECT_EQ(Local("GET", "/api/v1/peers").json.size(), 1u);
  const auto onRemote = Remote(*remote, "GET", "/api/v1/peers");
  ASSERT_EQ(onRemote.json.size(), 1u) << onRemote.body;
  const int64_t localID = onRemote.json[0].value("id", int64_t{0});
  // One check per direction: the remote reaches this server with its new token, then this server's
  // new token is tried on the remote.
  EXPECT_EQ(Remote(*remote, "GET", "/api/v1/peers/" + std::to_string(localID) + "/repos").status, 200);
  EXPECT_TRUE(PingWith(*remote, renewed.Token).ok());
}

TEST_F(PeerPairing, TheAnsweringSideChecksItsInputAndCountsAttempts) {
  const std::string code = FreshCode();
  std::string lower = code.substr(0, 6);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  base::Json longName = Claim(code, "aaaa0001");
  longName["name"] = std::string(129, 'n');
  base::Json bigCA = Claim(code, "aaaa0001");
  bigCA["ca_certificate"] = std::string(65537, 'x');
  base::Json notPEM = Claim(code, "aaaa0001");
  // 65536 bytes is the largest CA that passes the size check, so this one is refused for its
  // content; with one byte more, as in bigCA, the answer names the size instead.
  notPEM["ca_certificate"] = std::string(65536, 'x');
  struct Case {
    const char* name;
    base::Json body;
    std::string error;
  } cases[] = {
      {"name of 129 bytes", longName, "remote error (HTTP 400): name is too long"},
      {"CA of 65537 bytes", bigCA, "remote error (HTTP 400): ca_certificate is too large"},
      {"CA of 65536 bytes that is no PEM", notPEM, "remote error (HTTP 400): ca_certificate is invalid"},
      {"code in lower case", Claim(lower, "aaaa0001"), "remote error (HTTP 400): Invalid or expired invite code"},
  };
  // Each case uses up one of the minute's five attempts, so four cases leave exactly one for the
  // pairing below; a fifth case would turn that into a 429. The cases must also leave the code
  // unused, since the pairing takes the same one.
  for (const auto& c : cases) {
    auto r = PairLocal(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The fifth attempt of the minute is served: a name of 128 bytes passes.
  base::Json ok = Claim(code, "aaaa0001");
  ok["name"] = std::string(128, 'n');
  auto paired = PairLocal(ok);
  ASSERT_TRUE(paired.ok()) << paired.error().message();
  EXPECT_EQ(paired->value("cert_fingerprint", ""), localFingerprint);
  EXPECT_EQ(paired->value("ca_certificate", ""), base::testing::ReadFileText(localDataDir() + "/certs/ca.crt"));
  EXPECT_EQ(LocalRecordOf("aaaa0001").Name, std::string(128, 'n'));
  // The sixth is refused, whatever it carries.
  auto sixth = PairLocal(Claim(FreshCode(), "aaaa0002"));
  // The attempt carried a fresh code and another device, so the count alone explains the refusal.
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.error().message(), "remote error (HTTP 429): Too many pairing attempts. Please try again later.");
}

TEST_F(PeerPairing, ARepairNamingAnotherDeviceChangesNothing) {
  ASSERT_EQ(PairRemoteWithLocal(*remote).status, 200);
  const peer::Peer rec = LocalRecordOf(Local("GET", "/api/v1/peers").json[0].value("device_id", ""));
  const base::Json before = Remote(*remote, "GET", "/api/v1/peers").json;
  auto fp = remote->certFingerprint();
  ASSERT_TRUE(fp.ok());
  auto repairAs = [&](const std::string& device, const std::string& bearer, const std::string& name = "x") {
    base::Json body{{"device_id", device}, {"my_token", std::string(64, 'c')}, {"name", name}};
    return peerinfra::callRemote(base::Context::Background(), hostOf(*remote), "POST", "/peer/repair", body, bearer,
                                 *fp, "");
  };
  // Device ids this server's token does not belong to.
  for (const std::string& device : std::vector<std::string>{"deadbeef", rec.DeviceID}) {
    // The token stands for this server's device on the remote. The first id is made up and
    // rec.DeviceID is the remote's own; both get the same 404.
    auto r = repairAs(device, rec.Token);
    ASSERT_FALSE(r.ok()) << device;
    EXPECT_EQ(r.error().message(), "remote error (HTTP 404): Peer not found; full re-pair required") << device;
  }
  // The right device with its token, but a name past the limit.
  auto self = ctr().PeerDeviceStore->Get(base::Context::Background());
  ASSERT_TRUE(self.ok() && self->has_value());
  // Here the id is this server's own, the one the token stands for, so the name of 129 bytes is
  // the only thing wrong.
  auto longName = repairAs((*self)->ID, rec.Token, std::string(129, 'n'));
  ASSERT_FALSE(longName.ok());
  EXPECT_EQ(longName.error().message(), "remote error (HTTP 400): name is too long");
  // The device id is wrong as well, but the answer is 401 and not 404: the token is checked before
  // the device.
  auto noToken = repairAs(rec.DeviceID, "not-a-token");
  ASSERT_FALSE(noToken.ok());
  EXPECT_EQ(noToken.error().message(), "remote error (HTTP 401): Invalid peer token");
  const base::Json after = Remote(*remote, "GET", "/api/v1/peers").json;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].value("fingerprint", ""), before[0].value("fingerprint", ""));
  EXPECT_EQ(after[0].value("name", ""), before[0].value("name", ""));
  // The old token still works: the repairs changed nothing.
  EXPECT_TRUE(PingWith(*remote, rec.Token).ok());
}

}  // namespace
}  // namespace tarnel::api
