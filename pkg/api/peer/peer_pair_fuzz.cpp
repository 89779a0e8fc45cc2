// Fuzz target: the pairing and repair handshakes another server sends
// (/peer/pair, /peer/repair): their JSON bodies and the bearer token. A body
// the checks refuse answers 400 and never reaches the peer service; one
// that reaches it carries a code (pairing), a device id, a name within its
// limit and a CA certificate that parses; a success answers the six
// members.
#include <cstddef>
#include <cstdint>

#include "pkg/api/family.h"
#include "pkg/api/peer/peer_wire_endpoints.h"
#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/peer/service.h"

namespace {

using namespace tarnel;

class pairFuzzInfo : public api::ServerInfo {
 public:
  int Port() const override { return 8443; }
  const std::string& ListenAddr() const override { return addr_; }
  bool IsTLS() const override { return true; }
  const std::string& TLSCertFile() const override { return cert_; }
  bool localhostAuth() const override { return false; }
  std::string getClientIP(const api::http::Request& r) const override { return r.remote_addr; }
  bool isReadonly(const api::http::Request&) const override { return false; }
  std::string Token() const override { return std::string(64, 'a'); }
  base::Result<std::string> RegenerateToken() override { return Token(); }

 private:
  std::string addr_ = "0.0.0.0", cert_;
};

class pairFuzzAuth : public api::PeerAuth {
 public:
  // Each attempt is admitted, so a limit on attempts never cuts a run short; 429 is therefore not
  // among the statuses allowed below.
  bool admitPeerAttempt(api::http::ResponseWriter&, api::http::Request&, PeerAttempt) override { return true; }
  base::Result<PeerIdentity> verifyPeerToken(const base::Context&, const std::string& token, const std::string&,
                                             bool) override {
    if (token == "peer-token") return PeerIdentity{7, "dev00001"};
    return PeerIdentity{};
  }
  std::string identifyPeerByToken(const api::http::Request& r) override {
    return api::extractBearerToken(r).value_or("") == "peer-token" ? "dev00001" : "";
  }
  void invalidatePeerTokenCache() override {}
};

class pairFuzzServer : public peer::UnimplementedPeerStorage {
 public:
  int calls = 0;
  // Both handshakes go through these checks, each a condition the handler must have met by the
  // time it calls the service. An empty CA is allowed; only one that is present must parse.
  static void checkReached(const peer::PairRequest& req) {
    base::fuzz::Check(!req.DeviceID.empty(), "the service gets a device id");
    base::fuzz::Check(req.Name.size() <= peer::kMaxPeerNameBytes, "the service gets a name within its limit");
    if (!req.CACert.empty()) {
      base::fuzz::Check(peer::CACertFingerprintPEM(req.CACert).ok(), "the service gets a CA that parses");
    }
  }
  base::Result<peer::PairAnswer> HandlePair(const base::Context&, const peer::PairRequest& req,
                                            const std::string&) override {
    ++calls;
    checkReached(req);
    // Only pairing needs a code; a repair rests on the bearer token, so HandleRepair has no such
    // check.
    base::fuzz::Check(!req.Code.empty(), "pairing reaches the service with a code");
    if (req.Code == "WRONG1") return base::Error(peer::ErrInvalidInviteCode);
    return peer::PairAnswer{"our-token", "dev00002", "", "this server"};
  }
  base::Result<peer::PairAnswer> HandleRepair(const base::Context&, const peer::PairRequest& req) override {
    ++calls;
    checkReached(req);
    return peer::PairAnswer{"our-token", "dev00002", "", "this server"};
  }
};

}  // namespace

// The objects are static, so they are built at the first input and reused by the later ones. The
// endpoints hold pointers to info and auth, and the lambda reads server without a capture; both
// rely on that static lifetime.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pairFuzzInfo info;
  static pairFuzzAuth auth;
  static auto server = std::make_shared<pairFuzzServer>();
  static api::PeerWireEndpoints ep(api::PeerWireDeps{[] { return server; }, nullptr, &info, &auth});
  // The code below reads the first byte and takes size - 1; with no bytes that would read past the
  // data and wrap to a huge length.
  if (size == 0) return 0;
  // The first byte picks the handshake and the bearer token; the rest is
  // the body.
  const bool repair = (data[0] & 1) != 0;
  // Two bits give four combinations: 0 pairs without a token, 1 repairs without one, 2 pairs with
  // it, 3 repairs with it. Higher bits are ignored, so the byte 0x33 acts as 3.
  const bool bearer = (data[0] & 2) != 0;
  auto r = api::http::NewRequest("POST", repair ? "/peer/repair" : "/peer/pair",
                                 std::string(base::fuzz::Text(data + 1, size - 1)));
  r.tls = true;
  r.remote_addr = "192.0.2.7:50000";
  if (bearer) r.header.Set("Authorization", "Bearer peer-token");
  api::http::RecordingWriter w;
  // The server lives across inputs and its count keeps growing, so a comparison needs the value
  // from before this request, not zero.
  const int before = server->calls;
  if (repair) {
    ep.handlePeerRepairAuth(w, r);
  } else {
    ep.handlePeerPair(w, r);
  }
  const int status = w.status();
  base::fuzz::Check(status == 200 || status == 400 || status == 401 || status == 403 || status == 404 || status == 409,
                    "a handshake answers a status of its own");
  if (status == 400) base::fuzz::Check(server->calls == before, "a refused body never reaches the service");
  if (status == 200) {
    // The order of the checks matters: the result is read only after ok, and its members are
    // looked up only once it is known to be an object.
    auto j = base::JsonParse(w.body());
    base::fuzz::Check(j.ok() && j->is_object() && j->contains("our_token") && j->contains("our_device_id"),
                      "a successful handshake answers its members");
  }
  return 0;
}
