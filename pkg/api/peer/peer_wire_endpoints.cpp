// The handshakes, the ping and the receive-repository list of the peer wire
// API.
#include "pkg/api/peer/peer_wire_endpoints.h"

#include <filesystem>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/peer/service.h"
#include "pkg/infra/certs/certs.h"

namespace tarnel::api {

namespace {

// 1,048,576 bytes; a body one byte longer is answered with 413.
constexpr size_t kMaxHandshakeBody = 1u << 20;
// Counted on the PEM text as sent, before it is parsed.
constexpr size_t kMaxCACertBytes = 65536;

// The members of a handshake body; false when the body is no JSON object
// or a member is not a text.
bool decodePairRequest(const std::string& body, peer::PairRequest* out) {
  auto j = base::JsonParse(body);
  if (!j.ok() || !j->is_object()) return false;
  // Pairs each JSON key with the field it fills. Keys that are not in this table are ignored, so a
  // caller may send more members than this server knows.
  struct Member {
    const char* key;
    std::string* field;
  } members[] = {{"code", &out->Code},
                 {"device_id", &out->DeviceID},
                 {"fingerprint", &out->Fingerprint},
                 {"ca_certificate", &out->CACert},
                 {"name", &out->Name},
                 {"my_token", &out->Token},
                 {"callback_host", &out->CallbackHost},
                 {"device_type", &out->DeviceType}};
  for (const auto& m : members) {
    auto it = j->find(m.key);
    // An absent member and a null one both leave the field as it was, which is empty for the fresh
    // requests the handlers pass in. Required members are checked by the handlers afterwards.
    if (it == j->end() || it->is_null()) continue;
    // Fields filled by earlier rows stay filled, so the caller must discard the request when this
    // returns false.
    if (!it->is_string()) return false;
    *m.field = it->get<std::string>();
  }
  return true;
}

// host:port of the caller's address and this server's port (an IPv6 host
// in brackets); the host alone without a port; "" without a host.
std::string defaultCallbackHost(const std::string& remoteAddr, int port) {
  // The caller's own port is dropped, since it belongs to its outgoing connection. With port 9275,
  // "[fe80::1]:40000" splits to "fe80::1", gets its brackets back because of the colon, and
  // becomes "[fe80::1]:9275". An address that does not split is taken whole as the host.
  std::string host = remoteAddr;
  if (auto hp = http::SplitHostPort(remoteAddr)) host = hp->first;
  if (host.empty()) return "";
  if (port <= 0) return host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace

// The returned handler owns `next`. On a plain connection it answers before `next` runs, so no
// token check or limiter inside `next` sees such a request.
http::Handler tlsListenerOnly(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!r.tls) {
      writeError(w, 404, "not_found", "Not found");
      return;
    }
    next(w, r);
  };
}

bool PeerWireEndpoints::readHandshakeBody(http::ResponseWriter& w, http::Request& r, std::string* body) const {
  // ReadAll takes the body by reference, so a request without one gets an empty body first. The
  // empty text is then left to the JSON check.
  if (!r.body) r.body = http::StringBody("");
  auto text = http::ReadAll(*r.body, kMaxHandshakeBody);
  if (!text.ok()) {
    // Only the exceeded limit is 413; other read failures, such as a broken connection, are 400.
    if (base::Is(text.error(), http::ErrBodyTooLarge)) {
      writeError(w, 413, "body_too_large", "Request body too large");
    } else {
      writeError(w, 400, "bad_request", "Failed to read body");
    }
    return false;
  }
  *body = std::move(*text);
  return true;
}

// The name and the CA are optional, so empty values pass. The size is tested before the
// certificate is parsed, which bounds the work spent on a large value.
bool PeerWireEndpoints::checkIdentityMembers(http::ResponseWriter& w, const peer::PairRequest& req) const {
  if (req.Name.size() > peer::kMaxPeerNameBytes) {
    writeError(w, 400, "bad_request", "name is too long");
    return false;
  }
  if (req.CACert.size() > kMaxCACertBytes) {
    writeError(w, 400, "bad_request", "ca_certificate is too large");
    return false;
  }
  if (!req.CACert.empty() && !peer::CACertFingerprintPEM(req.CACert).ok()) {
    writeError(w, 400, "bad_request", "ca_certificate is invalid");
    return false;
  }
  return true;
}

// Runs after the service has already accepted the handshake, so a certificate that cannot be read
// is logged and sent as an empty string instead of failing the request. The two warning texts let
// the log tell pairing from repair.
void PeerWireEndpoints::answerHandshake(http::ResponseWriter& w, const std::string& ourToken,
                                        const std::string& deviceID, const std::string& fingerprint,
                                        const std::string& name, const char* fpWarning, const char* caWarning) const {
  std::string certFP, caPEM;
  const std::string& certFile = d_.server->TLSCertFile();
  // Without a certificate file both values stay empty and nothing is logged.
  if (!certFile.empty()) {
    if (auto fp = certs::CertFingerprint(certFile); fp.ok()) {
      certFP = *fp;
    } else {
      base::Log().Warn(fpWarning, {{"component", "peer-api"}, {"error", fp.error().message()}});
    }
    if (auto ca = certs::ReadCACertPEM(certFile); ca.ok()) {
      caPEM = *ca;
    } else {
      base::Log().Warn(caWarning, {{"component", "peer-api"}, {"error", ca.error().message()}});
    }
  }
  base::Json out = base::Json::object();
  out["our_device_id"] = deviceID;
  out["our_token"] = ourToken;
  out["our_fingerprint"] = fingerprint;
  out["cert_fingerprint"] = certFP;
  out["ca_certificate"] = caPEM;
  out["name"] = name;
  writeJSON(w, 200, out);
}

// The cheap checks come first and the service is asked last, so a malformed request never reaches
// it. Each helper that returns false has already written the answer, and the handler must then
// only return.
void PeerWireEndpoints::handlePeerPair(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  // Counted before the body is read, so attempts with invalid JSON use up the limit too.
  if (!d_.auth->admitPeerAttempt(w, r, PeerAuth::PeerAttempt::kPair)) return;
  std::string body;
  if (!readHandshakeBody(w, r, &body)) return;
  peer::PairRequest req;
  if (!decodePairRequest(body, &req)) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  if (req.Code.empty() || req.DeviceID.empty()) {
    writeError(w, 400, "bad_request", "code and device_id are required");
    return;
  }
  if (!checkIdentityMembers(w, req)) return;
  if (req.CallbackHost.empty()) req.CallbackHost = defaultCallbackHost(r.remote_addr, d_.server->Port());
  // Only the code part goes to the service: " ABCDEF-0123456789abcdef " becomes "ABCDEF".
  req.Code = peer::SplitInviteCode(req.Code).Code;
  // Both an unset getter and a getter that returns null end in 503. The shared pointer keeps the
  // service alive for this request even if another one is published meanwhile.
  auto svc = d_.peerServer ? d_.peerServer() : nullptr;
  if (!svc) {
    writeError(w, 503, "service_unavailable", "Peer service is still starting up, please retry shortly");
    return;
  }
  // A device paired before proves it with the token it holds for us.
  const std::string proof = extractBearerToken(r).value_or("");
  auto got = svc->HandlePair(r.ctx, req, proof);
  if (!got.ok()) {
    // The two refusals a caller can act on get codes of their own. Anything else is logged with
    // its cause, and the caller gets only a general 500.
    if (base::Is(got.error(), peer::ErrInvalidInviteCode)) {
      writeError(w, 400, "invalid_code", "Invalid or expired invite code");
    } else if (base::Is(got.error(), peer::ErrAlreadyPaired)) {
      writeError(w, 409, "already_paired", peer::ErrAlreadyPaired.message());
    } else {
      base::Log().Error("peer pair failed", {{"component", "peer-api"}, {"error", got.error().message()}});
      writeError(w, 500, "internal_error", "Pairing failed");
    }
    return;
  }
  // Cached token results may predate the change the service just made, so they are dropped before
  // the new token is handed out. A failed pairing leaves the cache alone.
  d_.auth->invalidatePeerTokenCache();
  answerHandshake(w, got->OurToken, got->DeviceID, got->Fingerprint, got->Name,
                  "failed to compute cert fingerprint for pairing", "failed to read CA cert for pairing");
}

// Authenticates here rather than in the token wrapper, with a limiter separate from pairing. The
// device id found through the token is passed on, so the next step can compare it with the one
// named in the body.
void PeerWireEndpoints::handlePeerRepairAuth(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  if (!d_.auth->admitPeerAttempt(w, r, PeerAuth::PeerAttempt::kRepair)) return;
  std::string body;
  if (!readHandshakeBody(w, r, &body)) return;
  auto token = extractBearerToken(r);
  if (!token) {
    writeError(w, 401, "unauthorized", "Invalid peer token");
    return;
  }
  auto id = d_.auth->verifyPeerToken(r.ctx, *token, r.remote_addr, false);
  // A failed check and a peer id of 0 are answered exactly like a missing token.
  if (!id.ok() || id->peerID == 0) {
    writeError(w, 401, "unauthorized", "Invalid peer token");
    return;
  }
  handlePeerRepair(w, r, body, id->deviceID);
}

void PeerWireEndpoints::handlePeerRepair(http::ResponseWriter& w, http::Request& r, const std::string& body,
                                         const std::string& callerDeviceID) {
  peer::PairRequest req;
  if (!decodePairRequest(body, &req)) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  // Unlike pairing, repair insists on the caller's new token.
  if (req.DeviceID.empty() || req.Token.empty()) {
    writeError(w, 400, "bad_request", "device_id and my_token are required");
    return;
  }
  // The same limits as pairing: the repair stores the name and the CA too.
  if (!checkIdentityMembers(w, req)) return;
  // A peer may repair only itself: the token of "dev4" with a body naming "dev5" gets 404. The
  // answer is the same as for a peer the service does not know.
  if (req.DeviceID != callerDeviceID) {
    writeError(w, 404, "peer_not_found", "Peer not found; full re-pair required");
    return;
  }
  auto svc = d_.peerServer ? d_.peerServer() : nullptr;
  if (!svc) {
    writeError(w, 503, "service_unavailable", "Peer service is still starting up, please retry shortly");
    return;
  }
  auto got = svc->HandleRepair(r.ctx, req);
  if (!got.ok()) {
    if (base::Is(got.error(), peer::ErrPeerNotFound)) {
      writeError(w, 404, "peer_not_found", "Peer not found; full re-pair required");
    } else {
      base::Log().Error("peer repair failed", {{"component", "peer-api"}, {"error", got.error().message()}});
      writeError(w, 500, "internal_error", "Repair failed");
    }
    return;
  }
  // As after pairing, cached results from before the repair must not outlive it.
  d_.auth->invalidatePeerTokenCache();
  answerHandshake(w, got->OurToken, got->DeviceID, got->Fingerprint, got->Name,
                  "failed to compute cert fingerprint for repair", "failed to read CA cert for repair");
}

void PeerWireEndpoints::handlePeerPing(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, base::Json{{"status", "ok"}});
}

// A missing service and the "unavailable" error both mean an empty list with status 200; other
// errors are 500. Repositories owned by another peer are left out silently.
void PeerWireEndpoints::handlePeerRepos(http::ResponseWriter& w, http::Request& r) {
  base::Json repos = base::Json::array();
  auto svc = d_.peerService ? d_.peerService() : nullptr;
  if (svc) {
    auto list = svc->ListReceiveRepos(r.ctx);
    if (!list.ok() && !base::Is(list.error(), peer::ErrReceiveReposUnavailable)) {
      writeError(w, 500, "internal_error", "Failed to list receive repos");
      return;
    }
    const std::string caller = list.ok() ? d_.auth->identifyPeerByToken(r) : "";
    // The conditional yields a temporary vector, a copy of the list or an empty one, and the
    // range-for keeps it alive for the whole loop.
    for (const auto& rr : list.ok() ? *list : std::vector<peer::ReceiveRepo>{}) {
      // A repository without an owner is shown to every caller. An unidentified caller, with an
      // empty id, sees only those, because an owned one never matches "".
      if (!rr.OwnerPeerDeviceID.empty() && rr.OwnerPeerDeviceID != caller) continue;
      std::error_code ec;
      // The overload with an error code does not throw, so one unreachable path reports zeros and
      // the others are still listed.
      auto space = std::filesystem::space(rr.Path, ec);
      // `available` is what an unprivileged process may use, so space reserved by the system
      // counts as used: a capacity of 100 with 30 available gives 70 used.
      const int64_t free = ec ? 0 : static_cast<int64_t>(space.available);
      const int64_t total = ec ? 0 : static_cast<int64_t>(space.capacity);
      repos.push_back({{"id", rr.ID},
                       {"name", rr.Name},
                       {"path", rr.Path},
                       {"free_bytes", free},
                       {"used_bytes", std::max<int64_t>(0, total - free)},
                       {"total_bytes", total},
                       {"created_at", rr.CreatedAt}});
    }
  }
  writeJSON(w, 200, base::Json{{"repos", repos}});
}

}  // namespace tarnel::api
