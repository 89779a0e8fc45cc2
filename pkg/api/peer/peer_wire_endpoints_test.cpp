// The handshake endpoints of the peer wire API on an in-process server over
// a fake peer service: the checks before the service is asked, the default
// callback address and how the service's refusals are answered.
#include "pkg/api/peer/peer_wire_endpoints.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "pkg/api/testing/server_test_util.h"
#include "pkg/base/json.h"
#include "pkg/domain/peer/service.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;
using testing::ErrorMessage;

// One object plays both the peer service, whose list the token check reads, and the answering side
// of the handshakes. It keeps every request it is handed, so a test can prove that a refused
// request never got this far.
class AnsweringPeers : public peer::UnimplementedPeerService, public peer::PeerServer {
 public:
  // The request is recorded before the code is looked at, so refused pairings appear in `pairs` as
  // well. Three special codes choose an error; any other code succeeds.
  base::Result<peer::PairAnswer> HandlePair(const base::Context&, const peer::PairRequest& req,
                                            const std::string& proof) override {
    pairs.push_back(req);
    proofs.push_back(proof);
    if (req.Code == "USEDUP") return base::Error(peer::ErrInvalidInviteCode);
    if (req.Code == "TAKEN1") return base::Error(peer::ErrAlreadyPaired);
    if (req.Code == "BROKEN") return base::Error("disk I/O error");
    return peer::PairAnswer{"our-token", "self0001", "", "me"};
  }
  base::Result<peer::PairAnswer> HandleRepair(const base::Context&, const peer::PairRequest& req) override {
    repairs.push_back(req);
    return peer::PairAnswer{"renewed", "self0001", "", "me"};
  }
  base::Result<std::vector<peer::Peer>> ListPeers(const base::Context&) override {
    // The only peer known here: the bearer token "t4" authenticates as "dev4", and any other token
    // is unknown.
    return std::vector<peer::Peer>{{.ID = 4, .DeviceID = "dev4", .OurTokenHash = hashPeerToken("t4")}};
  }
  // `pairs` and `proofs` grow together, so the same index refers to the same call.
  std::vector<peer::PairRequest> pairs, repairs;
  std::vector<std::string> proofs;
};

class PeerWireHandshakes : public testing::ServerFixture {
 protected:
  // Start is separate so that a test can build the server again under another environment. Each
  // Start also makes a new fake, whose records begin empty.
  void SetUp() override { Start(); }
  void Start() {
    Build();
    // The default callback address is formed with this port; without a port it would be the host
    // alone.
    srv->SetPort(9275);
    peers = std::make_shared<AnsweringPeers>();
    ctr->PeerService.Set(peers);
    ctr->PeerServer.Set(peers);
  }
  testing::Answer Send(const std::string& path, const std::string& body, const std::string& ip = "192.168.1.7",
                       const std::string& bearer = "", const std::string& method = "POST") {
    auto r = testing::Remote(method, path, body, ip);
    r.tls = true;
    // An IPv6 address needs brackets before its port can be told apart. "fe80::1" becomes
    // "[fe80::1]:40000".
    if (ip.find(':') != std::string::npos) r.remote_addr = "[" + ip + "]:40000";
    if (!bearer.empty()) r.header.Set("Authorization", "Bearer " + bearer);
    return Call(r);
  }
  std::shared_ptr<AnsweringPeers> peers;
};

// The requests here fail on their body, size or method, and the fake's empty record confirms that
// none of them was passed on.
TEST_F(PeerWireHandshakes, PairChecksItsBodyBeforeTheService) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"not JSON", "{", 400, "Invalid JSON body"},
      {"a member that is no text", R"({"code":"C","device_id":7})", 400, "Invalid JSON body"},
      {"no device id", R"({"code":"C"})", 400, "code and device_id are required"},
      {"body over 1 MiB", std::string(1048577, ' '), 413, "Request body too large"},
  };
  for (const auto& c : cases) {
    auto a = Send("/peer/pair", c.body, "10.0.0." + std::to_string(&c - cases + 1));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(ErrorMessage(a), c.message) << c.name;
  }
  EXPECT_TRUE(peers->pairs.empty());
  // The method is checked first: "{}" would otherwise be refused with 400 for its missing members.
  EXPECT_EQ(Send("/peer/pair", "{}", "10.0.0.9", "", "GET").status, 405);
}

TEST_F(PeerWireHandshakes, PairDefaultsTheCallbackAndMapsRefusals) {
  auto a = Send("/peer/pair", R"({"code":" ABCDEF-0123456789abcdef ","device_id":"d1","my_token":"m"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.value("our_token", ""), "our-token");
  EXPECT_EQ(a.json.value("our_device_id", ""), "self0001");
  // The default "x" tells a member that is missing from one that is present but empty.
  EXPECT_EQ(a.json.value("cert_fingerprint", "x"), "") << "no TLS certificate file";
  ASSERT_EQ(peers->pairs.size(), 1u);
  EXPECT_EQ(peers->pairs[0].Code, "ABCDEF") << "the fingerprint part is not looked at here";
  EXPECT_EQ(peers->pairs[0].CallbackHost, "192.168.1.7:9275");

  // The entries of `pairs` are read by position below, so the order of these three successful
  // requests matters.
  ASSERT_EQ(Send("/peer/pair", R"({"code":"C","device_id":"d1"})", "fe80::1").status, 200);
  EXPECT_EQ(peers->pairs[1].CallbackHost, "[fe80::1]:9275");
  ASSERT_EQ(Send("/peer/pair", R"({"code":"C","device_id":"d1","callback_host":"h:1"})", "10.1.0.1", "proof").status,
            200);
  // A callback address sent by the caller is kept; the default only fills an empty one.
  EXPECT_EQ(peers->pairs[2].CallbackHost, "h:1");
  EXPECT_EQ(peers->proofs[2], "proof");

  struct Case {
    const char* code;
    int status;
    std::string errCode, message;
  } refusals[] = {
      {"USEDUP", 400, "invalid_code", "Invalid or expired invite code"},
      {"TAKEN1", 409, "already_paired", "This device is already paired; repair the pair from that device"},
      {"BROKEN", 500, "internal_error", "Internal server error"},
  };
  for (const auto& c : refusals) {
    // Three attempts from one address stay within the five allowed in a minute. A fourth and fifth
    // case would still fit, but a sixth would get 429.
    auto r = Send("/peer/pair", std::string(R"({"device_id":"d1","code":")") + c.code + "\"}", "10.2.0.1");
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(ErrorCode(r), c.errCode) << c.code;
    // For "BROKEN" the caller sees neither the fake's "disk I/O error" nor the handler's own
    // "Pairing failed", only the general message for a 500.
    EXPECT_EQ(ErrorMessage(r), c.message) << c.code;
  }
}

TEST_F(PeerWireHandshakes, TheSixthAttemptOfAMinuteIsRefusedForFiveMinutes) {
  // Bodies that are not even JSON count as attempts, because the limiter runs before the body is
  // read.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(Send("/peer/pair", "{").status, 400) << i;
  // A well-formed request is refused as well, and the empty record shows that the service was not
  // asked.
  auto sixth = Send("/peer/pair", R"({"code":"C","device_id":"d1"})");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(ErrorMessage(sixth), "Too many pairing attempts. Please try again later.");
  EXPECT_TRUE(peers->pairs.empty());
  // Repair has a limiter of its own.
  EXPECT_EQ(Send("/peer/repair", "{}", "192.168.1.7", "t4").status, 400);
  // One second before the lock ends the answer is still 429. Two more seconds reach 5 minutes and
  // 1 second, and the same request succeeds, so the refusal in between did not extend the lock.
  clock->Advance(std::chrono::minutes(4) + std::chrono::seconds(59));
  EXPECT_EQ(Send("/peer/pair", R"({"code":"C","device_id":"d1"})").status, 429);
  clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(Send("/peer/pair", R"({"code":"C","device_id":"d1"})").status, 200);
}

// The cases follow the order of the checks: first the token, then the JSON, then the required
// members. The certificate is checked before the device id is compared, so that case names the
// right device and fails on its CA alone.
TEST_F(PeerWireHandshakes, RepairAuthenticatesThenChecksTheNamedDevice) {
  // Has the frame of a PEM certificate but no valid content, so it passes the size check and fails
  // in parsing.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string bearer, body;
    int status;
    std::string message;
  } cases[] = {
      {"no token", "", R"({"device_id":"dev4","my_token":"n"})", 401, "Invalid peer token"},
      {"unknown token", "nope", R"({"device_id":"dev4","my_token":"n"})", 401, "Invalid peer token"},
      {"not JSON", "t4", "[", 400, "Invalid JSON body"},
      {"no new token", "t4", R"({"device_id":"dev4"})", 400, "device_id and my_token are required"},
      {"another device", "t4", R"({"device_id":"dev5","my_token":"n"})", 404, "Peer not found; full re-pair required"},
      {"a CA that does not parse", "t4",
       base::JsonEncode(base::Json{{"device_id", "dev4"}, {"my_token", "n"}, {"ca_certificate", pem}}), 400,
       "ca_certificate is invalid"},
  };
  for (const auto& c : cases) {
    auto a = Send("/peer/repair", c.body, "10.3.0." + std::to_string(&c - cases + 1), c.bearer);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(ErrorMessage(a), c.message) << c.name;
  }
  EXPECT_TRUE(peers->repairs.empty());
  auto ok = Send("/peer/repair", R"({"device_id":"dev4","my_token":"n","name":"x"})", "10.4.0.1", "t4");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json.value("our_token", ""), "renewed");
  ASSERT_EQ(peers->repairs.size(), 1u);
  // The body's `my_token` arrives as the new token; the bearer "t4" served only to authenticate.
  EXPECT_EQ(peers->repairs[0].Token, "n");
}

TEST_F(PeerWireHandshakes, ReadOnlyAndBeforeTheService) {
  ::setenv("TARNEL_READONLY", "1", 1);
  // Must run while the variable is set, as the setting is taken when the server is built.
  Start();
  ::unsetenv("TARNEL_READONLY");
  auto a = Send("/peer/pair", R"({"code":"C","device_id":"d1"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(ErrorCode(a), "readonly");
  // On a writable server this token with "{}" gets 400 for the missing members. The 403 shows that
  // read-only mode refuses the request before its body is checked.
  EXPECT_EQ(Send("/peer/repair", "{}", "10.5.0.1", "t4").status, 403);
  // Built again without the variable, so the 503 below cannot come from read-only mode.
  Start();
  ctr->PeerServer.Set(nullptr);
  // The body has to be valid here, because the missing service is noticed only after the body
  // checks.
  EXPECT_EQ(Send("/peer/pair", R"({"code":"C","device_id":"d1"})").status, 503);
}

}  // namespace
}  // namespace tarnel::api
