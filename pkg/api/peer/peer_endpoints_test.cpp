// The peer management API on an in-process server over a fake peer
// service.
#include "pkg/api/peer/peer_endpoints.h"

#include <gtest/gtest.h>

#include "pkg/api/system/settings_endpoints.h"
#include "pkg/api/testing/server_test_util.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/peer/service.h"
#include "pkg/infra/certs/certs.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;
using testing::ErrorMessage;

// Records what the handlers ask; peer 7 exists.
class RecordingPeers : public peer::UnimplementedPeerService {
 public:
  // The counter tells a token served from the cache from one looked up again: a lookup lists the
  // peers through this method, so a cached ping leaves the count unchanged.
  base::Result<std::vector<peer::Peer>> ListPeers(const base::Context&) override {
    ++lists;
    return peers;
  }
  base::Result<peer::Invite> GenerateInviteCode(const base::Context&) override {
    return peer::Invite{"ABCDEF", 1700000600};
  }
  // The peer returned carries a token, which lets the pairing test show that the handler keeps it
  // out of its answer. Host and code are recorded as they arrive, so a change the handler made to
  // them would show.
  base::Result<peer::Peer> PairWithRemote(const base::Context&, const std::string& host, const std::string& code,
                                          const peer::LocalIdentity& self) override {
    calls.push_back("pair " + host + " " + code);
    identity = self;
    return peer::Peer{.ID = 3, .DeviceID = "d3", .Token = "secret-token", .OurTokenHash = "h"};
  }
  // The call is recorded before the id is checked, so a repair of the unknown peer 8 still appears
  // in calls although it ends in ErrPeerNotFound.
  base::Result<peer::Peer> RepairPeer(const base::Context&, int64_t id, const peer::LocalIdentity& self) override {
    calls.push_back("repair " + std::to_string(id));
    identity = self;
    if (id != 7) return base::Error(peer::ErrPeerNotFound);
    return peer::Peer{.ID = 7, .DeviceID = "d7"};
  }
  base::Status UpdatePeerHost(const base::Context&, int64_t id, const std::string& host) override {
    calls.push_back("host " + std::to_string(id) + " " + host);
    return id == 7 ? base::OkStatus() : base::Status(peer::ErrPeerNotFound);
  }
  base::Status RevokePeer(const base::Context&, int64_t id) override {
    calls.push_back("revoke " + std::to_string(id));
    return id == 7 ? base::OkStatus() : base::Status(peer::ErrPeerNotFound);
  }
  // The three sizes are free, used and total bytes in that order, as the JSON in the route test
  // shows: 10 free, 5 used, 15 total. The id is not checked, so an unknown peer gets this repo
  // too.
  base::Result<std::vector<peer::RemoteRepoInfo>> ListRemoteRepos(const base::Context&, int64_t id) override {
    calls.push_back("repos " + std::to_string(id));
    return std::vector<peer::RemoteRepoInfo>{{1, "r", "/p", 10, 5, 15}};
  }
  // The three receive-repo methods fail with the same error, which the route test expects as a
  // 503. They record no call, so these requests show only in the status and the message.
  base::Result<std::vector<peer::ReceiveRepo>> ListReceiveRepos(const base::Context&) override {
    return base::Error(peer::ErrReceiveReposUnavailable);
  }
  base::Result<peer::ReceiveRepo> AddReceiveRepo(const base::Context&, const std::string&,
                                                 const std::string&) override {
    return base::Error(peer::ErrReceiveReposUnavailable);
  }
  base::Status DeleteReceiveRepo(const base::Context&, int64_t) override {
    return base::Error(peer::ErrReceiveReposUnavailable);
  }
  std::vector<peer::Peer> peers;
  std::vector<std::string> calls;
  peer::LocalIdentity identity;
  int lists = 0;
};

class PeerManagementAPI : public testing::ServerFixture {
 protected:
  void SetUp() override {
    Build();
    peers = std::make_shared<RecordingPeers>();
    // The fake goes in after Build. The endpoints ask for the service at every request, so a later
    // Set, such as the null one in the list test, takes effect at once.
    ctr->PeerService.Set(peers);
  }
  testing::Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testing::Local(method, path, body);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    return Call(r);
  }
  // Serves this server over a local CA of its own.
  void WithTLS() {
    auto made = certs::EnsureLocalCert(certDir.path().string(), {});
    ASSERT_TRUE(made.ok());
    srv->SetTLS(made->certFile, made->keyFile);
    srv->SetPort(9275);
  }
  base::testing::TempDir certDir{"peer-api-certs"};
  std::shared_ptr<RecordingPeers> peers;
};

TEST_F(PeerManagementAPI, ListsWithoutSecretsAndNullWhenEmpty) {
  // The fake holds an empty list, not an error, and the handler writes null for it rather than [].
  EXPECT_EQ(Do("GET", "/api/v1/peers").body, "null\n");
  peers->peers = {{.ID = 1, .DeviceID = "d1", .CACert = "PEM", .Token = "t1", .OurTokenHash = "h1", .Online = true}};
  auto a = Do("GET", "/api/v1/peers");
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(a.json.is_array());
  EXPECT_TRUE(a.json[0].value("online", false));
  // The raw body is searched for the values, not the JSON for member names, so a secret under an
  // unexpected name is found too.
  for (const char* s : {"t1", "h1", "PEM"}) EXPECT_EQ(a.body.find(s), std::string::npos) << s;
  EXPECT_EQ(Do("POST", "/api/v1/peers").status, 405);

  ctr->PeerService.Set(nullptr);
  EXPECT_EQ(Do("GET", "/api/v1/peers").body, "null\n") << "before the service exists";
  // The TLS check comes before the service is needed: with both absent the answer is 409, and only
  // after WithTLS does the null service give 503.
  EXPECT_EQ(Do("POST", "/api/v1/peers/invite").status, 409) << "no TLS";
  WithTLS();
  EXPECT_EQ(Do("POST", "/api/v1/peers/invite").status, 503);
  EXPECT_EQ(Do("GET", "/api/v1/peer/discover").body, "null\n");
}

TEST_F(PeerManagementAPI, InviteNeedsTLSAndCarriesTheFingerprint) {
  auto plain = Do("POST", "/api/v1/peers/invite");
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(ErrorCode(plain), "tls_required");
  EXPECT_EQ(ErrorMessage(plain), "Peer pairing needs this server's HTTPS listener");
  WithTLS();
  auto a = Do("POST", "/api/v1/peers/invite", "ignored");
  ASSERT_EQ(a.status, 200) << a.body;
  auto fp = certs::CertFingerprint(srv->TLSCertFile());
  ASSERT_TRUE(fp.ok());
  // The code handed out is the service's code, a dash and the first 16 characters of the
  // certificate's fingerprint: 6 + 1 + 16 = 23 characters. Pairing refuses a code without that
  // last part.
  EXPECT_EQ(a.json.value("code", ""), "ABCDEF-" + fp->substr(0, 16));
  EXPECT_EQ(a.json.value("expires_at", int64_t{0}), 1700000600);
  EXPECT_EQ(Do("GET", "/api/v1/peers/invite").status, 405);
}

TEST_F(PeerManagementAPI, PairPassesThisServersIdentityAndChecksTheBody) {
  WithTLS();
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } bad[] = {
      {"empty body", "", "Invalid JSON body"},
      {"not JSON", "{", "Invalid JSON body"},
      {"no host", R"({"code":"ABCDEF-0123456789abcdef"})", "host and code are required"},
      {"no code", R"({"host":"10.0.0.1:9275"})", "host and code are required"},
      {"a code without fingerprint", R"({"host":"10.0.0.1:9275","code":"ABCDEF"})",
       "invite code has no certificate fingerprint; use the code shown by the other server"},
  };
  for (const auto& c : bad) {
    auto a = Do("POST", "/api/v1/peers/pair", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(ErrorMessage(a), c.message) << c.name;
  }
  EXPECT_TRUE(peers->calls.empty());

  auto a = Do("POST", "/api/v1/peers/pair",
              R"({"host":"10.0.0.1:9275","code":"ABCDEF-0123456789abcdef","callback_host":"10.0.0.2:9275"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.value("device_id", ""), "d3");
  EXPECT_EQ(a.body.find("secret-token"), std::string::npos);
  ASSERT_EQ(peers->calls, std::vector<std::string>{"pair 10.0.0.1:9275 ABCDEF-0123456789abcdef"});
  EXPECT_EQ(peers->identity.Fingerprint, *certs::CertFingerprint(srv->TLSCertFile()));
  // Two certificates are involved: the fingerprint is that of the server's own certificate, while
  // CACert is the text of ca.crt, which lies in the folder given to EnsureLocalCert.
  EXPECT_EQ(peers->identity.CACert, base::testing::ReadFileText(certDir.path() / "ca.crt"));
  EXPECT_EQ(peers->identity.CallbackHost, "10.0.0.2:9275");
}

TEST_F(PeerManagementAPI, PathIdsAndTheRoutesBelowAPeer) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;  // of an error answer
  } cases[] = {
      {"DELETE", "/api/v1/peers/abc", "", 400, "Invalid peer ID"},
      {"GET", "/api/v1/peers/abc/repos", "", 400, "Invalid peer ID"},
      {"GET", "/api/v1/peers/7/other", "", 400, "Invalid peer ID"},
      {"GET", "/api/v1/peers/-7", "", 400, "Invalid peer ID"},
      {"PATCH", "/api/v1/peers/+7", R"({"host":"h:1"})", 400, "Invalid peer ID"},
      {"DELETE", "/api/v1/peers/99999999999999999999", "", 400, "Invalid peer ID"},
      {"GET", "/api/v1/peers/abc", "", 400, "Invalid peer ID"},
      {"GET", "/api/v1/peers/7", "", 405, "Method not allowed"},
      {"POST", "/api/v1/peers/7/repos", "", 405, "Method not allowed"},
      {"GET", "/api/v1/peers/7/repair", "", 405, "Method not allowed"},
      {"DELETE", "/api/v1/peers/", "", 500, "Internal server error"},
      {"PATCH", "/api/v1/peers/7", R"({"host":"  "})", 400, "host is required"},
      {"PATCH", "/api/v1/peers/7", "nope", 400, "Invalid JSON body"},
      {"PATCH", "/api/v1/peers/7", R"({"host":"http://10.0.0.3:9275"})", 400,
       "host must be host:port or https://host:port"},
      {"PATCH", "/api/v1/peers/7", R"({"host":"10.0.0.3"})", 400, "host must be host:port or https://host:port"},
      {"PATCH", "/api/v1/peers/7", R"({"host":"  10.0.0.3:9275 "})", 200, ""},
      {"GET", "/api/v1/peers/7/repos", "", 200, ""},
      {"POST", "/api/v1/peers/7/repair", "", 200, ""},
      {"POST", "/api/v1/peers/7/repair", "[", 400, "Invalid JSON"},
      {"POST", "/api/v1/peers/8/repair", "{}", 500, "Internal server error"},
      {"DELETE", "/api/v1/peers/7", "", 200, ""},
      {"DELETE", "/api/v1/peer-repos/abc", "", 400, "Invalid repo ID"},
      {"GET", "/api/v1/peer-repos/4", "", 405, "Method not allowed"},
      {"POST", "/api/v1/peer-repos", R"({"name":"x"})", 400, "path is required"},
      {"GET", "/api/v1/peer-repos", "", 503, "Internal server error"},
      {"POST", "/api/v1/peer-repos", R"({"path":"/srv/r"})", 503, "Internal server error"},
      {"DELETE", "/api/v1/peer-repos/4", "", 503, "Internal server error"},
  };
  // The cases run in order against one fake. An empty id reads as 0, so DELETE on /api/v1/peers/
  // reaches the service, which does not know peer 0, and ends in 500; 99999999999999999999 is
  // beyond the 64-bit maximum of about 9.2e18 and is refused earlier. The server has no TLS here,
  // yet the repair of peer 7 answers 200, unlike an invite.
  for (const auto& c : cases) {
    auto a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    if (!c.message.empty()) EXPECT_EQ(ErrorMessage(a), c.message) << c.method << " " << c.path;
  }
  // Six of the cases reach a recording method, in the table's order; a refused id, method or body
  // adds no entry. A new case that gets through to one must be added here at its place.
  EXPECT_EQ(peers->calls, (std::vector<std::string>{"revoke 0", "host 7 10.0.0.3:9275", "repos 7", "repair 7",
                                                    "repair 8", "revoke 7"}));
  EXPECT_EQ(Do("PATCH", "/api/v1/peers/7", R"({"host":"h:1"})").json.dump(), R"({"status":"updated"})");
  EXPECT_EQ(Do("DELETE", "/api/v1/peers/7").json.dump(), R"({"status":"revoked"})");
  auto repos = Do("GET", "/api/v1/peers/7/repos");
  EXPECT_EQ(repos.json.dump(), R"([{"id":1,"name":"r","path":"/p","free_bytes":10,"used_bytes":5,"total_bytes":15}])");
}

TEST_F(PeerManagementAPI, RepairDefaultsTheCallbackToTheFirstLANAddress) {
  WithTLS();
  auto a = Do("POST", "/api/v1/peers/7/repair");
  ASSERT_EQ(a.status, 200) << a.body;
  auto ips = detectLANIPs();
  EXPECT_EQ(peers->identity.CallbackHost, ips.empty() ? "" : ips.front() + ":9275");
  auto given = Do("POST", "/api/v1/peers/7/repair", R"({"callback_host":"192.0.2.5:9275"})");
  ASSERT_EQ(given.status, 200);
  EXPECT_EQ(peers->identity.CallbackHost, "192.0.2.5:9275");
}

TEST_F(PeerManagementAPI, PairingRepairAndRevocationEmptyTheTokenCache) {
  WithTLS();
  peers->peers = {{.ID = 7, .DeviceID = "d7", .OurTokenHash = hashPeerToken("tok")}};
  auto ping = [&] {
    auto r = testing::Remote("GET", "/peer/ping", "", "198.51.100.9");
    r.tls = true;
    r.header.Set("Authorization", "Bearer tok");
    return Call(r).status;
  };
  ASSERT_EQ(ping(), 200);
  ASSERT_EQ(ping(), 200);
  // Two pings and one listing: the second ping was answered from the cache. Without this the
  // counts below would prove nothing.
  ASSERT_EQ(peers->lists, 1);
  const std::pair<std::string, std::string> actions[] = {
      {"/api/v1/peers/pair", R"({"host":"h:1","code":"ABCDEF-0123456789abcdef"})"},
      {"/api/v1/peers/7/repair", ""},
  };
  int lists = 1;
  for (const auto& [path, body] : actions) {
    ASSERT_EQ(Do("POST", path, body).status, 200) << path;
    ASSERT_EQ(ping(), 200);
    // The expected count grows by one per action, to 2 after the pairing and 3 after the repair:
    // the emptied cache makes the next ping list the peers again.
    EXPECT_EQ(peers->lists, ++lists) << path;
  }
  ASSERT_EQ(Do("DELETE", "/api/v1/peers/7").status, 200);
  // The fake's RevokePeer leaves its record as it is, so the test marks it itself. No ping may run
  // between the DELETE and this line: it would load the unrevoked record into the cache again, and
  // the last ping could still answer 200.
  peers->peers[0].RevokedAt = 1;
  EXPECT_EQ(ping(), 401) << "a revoked peer's token is refused at once";
}

}  // namespace
}  // namespace tarnel::api
