// The peer management handlers.
#include "pkg/api/peer/peer_endpoints.h"

#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/peer/service.h"
#include "pkg/infra/certs/certs.h"

namespace tarnel::api {

namespace {

// Answers the HTTP calls that manage peers and the folders offered to them. A request goes through
// checks of method, path and body to the peer service, and its result or error becomes a JSON
// answer. The service comes from a supplier that may still return null during startup: the lists
// of peers and receive repositories then answer 200 with null, while calls that go through the
// shared lookup answer 503. Details of a service failure go to the log, and the client gets a
// general text. Changes to a peer's credentials also drop the token cache of the authentication
// layer, which would otherwise go on using old entries.
constexpr std::string_view kPeersPrefix = "/api/v1/peers/";
constexpr std::string_view kReceiveReposPrefix = "/api/v1/peer-repos/";
constexpr base::Duration kDiscoverTimeout = std::chrono::seconds(3);

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The length is compared first because the start position is unsigned and would wrap around for
  // a shorter text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

template <class T>
base::Json listJSON(const std::vector<T>& items) {
  // An empty list becomes JSON null, not an empty array, so clients must accept both. The list of
  // a peer's remote repositories is built separately and gives an empty array.
  if (items.empty()) return base::Json();
  base::Json out = base::Json::array();
  for (const auto& i : items) out.push_back(peer::ToJson(i));
  return out;
}

void methodNotAllowed(http::ResponseWriter& w) { writeError(w, 405, "method_not_allowed", "Method not allowed"); }

// The 500 of a service failure: logged with its keys, generic on the wire.
void serviceFailed(http::ResponseWriter& w, const char* logMessage, const base::Error& err, const char* answerText) {
  base::Log().Error(logMessage, {{"component", "peer-api"}, {"error", err.message()}});
  writeError(w, 500, "internal_error", answerText);
}

// The same with one more key of the log line.
void serviceFailed(http::ResponseWriter& w, const char* logMessage, const base::Error& err, std::string_view key,
                   base::FmtArg value, const char* answerText) {
  base::Log().Error(logMessage, {{"component", "peer-api"}, {"error", err.message()}, {key, std::move(value)}});
  writeError(w, 500, "internal_error", answerText);
}

}  // namespace

// Accepts digits only, so signs, spaces and further path parts such as "12/x" give no value and
// the callers answer 400. An empty text is not an error but id 0: a path that ends right after the
// prefix goes on to the service with that id.
std::optional<int64_t> parseInt64Path(std::string_view s) {
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Only the characters have been checked up to here; a number too long for 64 bits is left to
  // this call.
  return parseBase10(s);
}

// A null result means that the 503 has already been written, so the caller must return without
// writing anything else.
std::shared_ptr<peer::PeerService> PeerEndpoints::service(http::ResponseWriter& w) const {
  auto svc = d_.peers ? d_.peers() : nullptr;
  if (!svc) writeError(w, 503, "service_unavailable", "Peer service is still starting up, please retry shortly");
  return svc;
}

// Collects what the other server is told about this one. An unreadable fingerprint or CA
// certificate is logged and its field stays empty, so pairing or repair still goes ahead and the
// service decides. The second argument only names the operation in the log.
peer::LocalIdentity PeerEndpoints::localIdentity(const std::string& callbackHost, const char* what) const {
  peer::LocalIdentity self;
  const std::string& certFile = d_.server->TLSCertFile();
  if (!certFile.empty()) {
    if (auto fp = certs::CertFingerprint(certFile); fp.ok()) {
      self.Fingerprint = *fp;
    } else {
      base::Log().Warn(base::Format("failed to compute local cert fingerprint for %s", what),
                       {{"component", "peer-api"}, {"error", fp.error().message()}});
    }
    if (auto ca = certs::ReadCACertPEM(certFile); ca.ok()) {
      self.CACert = *ca;
    } else {
      base::Log().Warn(base::Format("failed to read local CA cert for %s", what),
                       {{"component", "peer-api"}, {"error", ca.error().message()}});
    }
  }
  self.CallbackHost = callbackHost;
  // A host given by the caller wins. Otherwise the first LAN address is joined with the listening
  // port, as in address:8443 for port 8443. Without a port, an address supplier or an address the
  // field stays empty.
  if (self.CallbackHost.empty() && d_.server->Port() > 0 && d_.lanIPs) {
    auto ips = d_.lanIPs();
    if (!ips.empty()) self.CallbackHost = base::Format("%s:%d", ips.front(), d_.server->Port());
  }
  return self;
}

void PeerEndpoints::handlePeers(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return methodNotAllowed(w);
  auto svc = d_.peers ? d_.peers() : nullptr;
  // Not the shared lookup, which would write a 503: during startup the list answers null, just
  // like an empty one.
  if (!svc) return writeJSON(w, 200, base::Json());
  auto list = svc->ListPeers(r.ctx);
  if (!list.ok()) return serviceFailed(w, "list peers failed", list.error(), "Failed to list peers");
  writeJSON(w, 200, listJSON(*list));
}

void PeerEndpoints::handlePeerInvite(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return methodNotAllowed(w);
  // Peers call back only over pinned HTTPS, and the code carries the pin.
  const std::string& certFile = d_.server->TLSCertFile();
  // Checked before the service is fetched, so a server without a certificate answers 409 even
  // during startup, and no code is generated that could not be used.
  if (certFile.empty()) {
    writeError(w, 409, "tls_required", "Peer pairing needs this server's HTTPS listener");
    return;
  }
  auto svc = service(w);
  if (!svc) return;
  auto inv = svc->GenerateInviteCode(r.ctx);
  if (!inv.ok()) {
    return serviceFailed(w, "generate invite code failed", inv.error(), "Failed to generate invite code");
  }
  std::string code = inv->Code;
  // The first 16 characters of the fingerprint follow the code after a dash: code ABCD and a
  // fingerprint beginning 0123456789abcdef give ABCD-0123456789abcdef. The size check keeps a
  // shorter pin from being handed out.
  if (auto fp = certs::CertFingerprint(certFile); fp.ok() && fp->size() >= 16) code += "-" + fp->substr(0, 16);
  writeJSON(w, 200, base::Json{{"code", code}, {"expires_at", inv->ExpiresAt}});
}

void PeerEndpoints::handlePeerPairInit(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return methodNotAllowed(w);
  auto body = readJSON(r);
  if (!body.ok() || !body->is_object()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  const std::string host = textOf(*body, "host");
  const std::string code = textOf(*body, "code");
  // The input is checked in full before the service is fetched, so a malformed request gets its
  // 400 even during startup.
  if (host.empty() || code.empty()) {
    writeError(w, 400, "bad_request", "host and code are required");
    return;
  }
  // The pin of the call is the code's fingerprint part; without it there
  // is nothing to check the other server against.
  if (peer::SplitInviteCode(code).Fingerprint.empty()) {
    writeError(w, 400, "bad_request",
               "invite code has no certificate fingerprint; use the code shown by the other server");
    return;
  }
  auto svc = service(w);
  if (!svc) return;
  // The callback host is optional; localIdentity works one out when the body has none.
  auto p = svc->PairWithRemote(r.ctx, host, code, localIdentity(textOf(*body, "callback_host"), "pairing"));
  if (!p.ok()) return serviceFailed(w, "peer pair init failed", p.error(), "host", host, "Pairing failed");
  // Done only after success and before the answer, so that a client acting on the answer does not
  // meet token entries from before the pairing.
  d_.auth->invalidatePeerTokenCache();
  writeJSON(w, 200, peer::ToJson(*p));
}

void PeerEndpoints::handlePeerByID(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  // The length is capped because removing more characters than the view holds is undefined. A path
  // shorter than the prefix leaves an empty rest.
  rest.remove_prefix(std::min(rest.size(), kPeersPrefix.size()));
  enum { kRepos, kRepair, kBare } form = kBare;
  // The suffix chooses the operation and is cut off, so that only the id is left to parse:
  // "12/repair" loses 7 characters and becomes "12". The numbers 6 and 7 are the lengths of the
  // two suffixes and must change along with them.
  if (hasSuffix(rest, "/repos")) {
    form = kRepos;
    rest.remove_suffix(6);
  } else if (hasSuffix(rest, "/repair")) {
    form = kRepair;
    rest.remove_suffix(7);
  }
  // The id is parsed before the method is checked, so a bad id answers 400 whatever the method.
  auto id = parseInt64Path(rest);
  if (!id) {
    writeError(w, 400, "bad_request", "Invalid peer ID");
    return;
  }
  switch (form) {
    case kRepos:
      if (r.method != "GET") return methodNotAllowed(w);
      return handlePeerRepos(w, r, *id);
    case kRepair:
      if (r.method != "POST") return methodNotAllowed(w);
      return handlePeerRepair(w, r, *id);
    case kBare:
      if (r.method == "PATCH") return handlePeerPatch(w, r, *id);
      if (r.method == "DELETE") return handlePeerRevoke(w, r, *id);
      return methodNotAllowed(w);
  }
}

void PeerEndpoints::handlePeerRepos(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto svc = service(w);
  if (!svc) return;
  auto repos = svc->ListRemoteRepos(r.ctx, id);
  if (!repos.ok()) {
    return serviceFailed(w, "list remote repos failed", repos.error(), "peer_id", id, "Failed to list remote repos");
  }
  // Starts as an array, so a peer that offers nothing gives [] and not null.
  base::Json out = base::Json::array();
  for (const auto& rr : *repos) out.push_back(peer::ToJson(rr));
  writeJSON(w, 200, out);
}

void PeerEndpoints::handlePeerRepair(http::ResponseWriter& w, http::Request& r, int64_t id) {
  std::string callback;
  // A request without a body gets an empty one, so the read below needs no special case.
  if (!r.body) r.body = http::StringBody("");
  // The limit handed to the read is 2^20 bytes, or 1 MiB.
  auto text = http::ReadAll(*r.body, 1u << 20);
  if (!text.ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON");
    return;
  }
  // The body is optional: blank text means no callback host, and localIdentity then picks one.
  // Anything else must be a JSON object.
  if (!base::TrimSpace(*text).empty()) {
    auto j = base::JsonParse(*text);
    if (!j.ok() || !j->is_object()) {
      writeError(w, 400, "bad_request", "Invalid JSON");
      return;
    }
    callback = textOf(*j, "callback_host");
  }
  auto svc = service(w);
  if (!svc) return;
  auto p = svc->RepairPeer(r.ctx, id, localIdentity(callback, "repair"));
  if (!p.ok()) return serviceFailed(w, "peer repair init failed", p.error(), "peer_id", id, "Repair failed");
  // Repair can replace the peer's credentials, so cached tokens must not outlive it.
  d_.auth->invalidatePeerTokenCache();
  writeJSON(w, 200, peer::ToJson(*p));
}

void PeerEndpoints::handlePeerPatch(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto body = readJSON(r);
  if (!body.ok() || !body->is_object()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  // Trimmed before the checks, so a host of spaces counts as missing and the service receives the
  // trimmed text.
  const std::string host(base::TrimSpace(textOf(*body, "host")));
  if (host.empty()) {
    writeError(w, 400, "bad_request", "host is required");
    return;
  }
  if (!peer::IsValidPeerHost(host)) {
    writeError(w, 400, "bad_request", "host must be host:port or https://host:port");
    return;
  }
  auto svc = service(w);
  if (!svc) return;
  // Only the host is updated, so the token cache is left alone, unlike after pairing, repair and
  // revocation.
  if (auto st = svc->UpdatePeerHost(r.ctx, id, host); !st.ok()) {
    return serviceFailed(w, "update peer host failed", st.error(), "peer_id", id, "Failed to update peer host");
  }
  writeJSON(w, 200, base::Json{{"status", "updated"}});
}

void PeerEndpoints::handlePeerRevoke(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto svc = service(w);
  if (!svc) return;
  if (auto st = svc->RevokePeer(r.ctx, id); !st.ok()) {
    return serviceFailed(w, "revoke peer failed", st.error(), "peer_id", id, "Failed to revoke peer");
  }
  // Without this a token already in the cache could still be accepted after its peer was revoked.
  d_.auth->invalidatePeerTokenCache();
  writeJSON(w, 200, base::Json{{"status", "revoked"}});
}

void PeerEndpoints::handlePeerDiscover(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return methodNotAllowed(w);
  auto disc = d_.discovery ? d_.discovery() : nullptr;
  if (!disc) return writeJSON(w, 200, base::Json());
  // The request waits here while the network is searched, with the three second limit handed to
  // the search.
  auto found = disc->Browse(r.ctx, kDiscoverTimeout);
  if (!found.ok()) return serviceFailed(w, "peer discovery failed", found.error(), "Discovery failed");
  if (found->empty()) return writeJSON(w, 200, base::Json());
  base::Json out = base::Json::array();
  for (const auto& p : *found) {
    // These key names are what clients read. They are capitalised, unlike the lower-case keys of
    // the other answers built here, and AltHosts is null when there are none.
    out.push_back({{"DeviceID", p.DeviceID},
                   {"Name", p.Name},
                   {"Host", p.Host},
                   {"AltHosts", p.AltHosts.empty() ? base::Json() : base::Json(p.AltHosts)},
                   {"Port", p.Port},
                   {"URL", p.URL},
                   {"Fingerprint", p.Fingerprint}});
  }
  writeJSON(w, 200, out);
}

// Receive repositories answer 503 while the service offers none.
void PeerEndpoints::handleReceiveRepos(http::ResponseWriter& w, http::Request& r) {
  // Returns true once it has written the 503, and the caller must then return. For any other error
  // it writes nothing, so the general failure answer can follow.
  auto unavailable = [&](const base::Error& e) {
    if (!base::Is(e, peer::ErrReceiveReposUnavailable)) return false;
    writeError(w, 503, "service_unavailable", "Receive repositories are not available on this server");
    return true;
  };
  if (r.method == "GET") {
    auto svc = d_.peers ? d_.peers() : nullptr;
    // As with the list of peers, a service that is still starting gives null. A running service
    // without receive repositories gives the 503 instead.
    if (!svc) return writeJSON(w, 200, base::Json());
    auto list = svc->ListReceiveRepos(r.ctx);
    if (!list.ok()) {
      if (unavailable(list.error())) return;
      return serviceFailed(w, "list receive repos failed", list.error(), "Failed to list receive repos");
    }
    return writeJSON(w, 200, listJSON(*list));
  }
  if (r.method != "POST") return methodNotAllowed(w);
  auto body = readJSON(r);
  if (!body.ok() || !body->is_object()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  const std::string path = textOf(*body, "path");
  if (path.empty()) {
    writeError(w, 400, "bad_request", "path is required");
    return;
  }
  auto svc = service(w);
  if (!svc) return;
  // Only the path is required here; the name is passed on as it came.
  auto added = svc->AddReceiveRepo(r.ctx, path, textOf(*body, "name"));
  if (!added.ok()) {
    if (unavailable(added.error())) return;
    return serviceFailed(w, "add receive repo failed", added.error(), "path", path, "Failed to add receive repo");
  }
  writeJSON(w, 201, peer::ToJson(*added));
}

void PeerEndpoints::handleReceiveRepoByID(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  rest.remove_prefix(std::min(rest.size(), kReceiveReposPrefix.size()));
  // As for peers, an empty rest is id 0 and reaches the service. The id is checked before the
  // method, so a bad id gives 400 even when the method is wrong too.
  auto id = parseInt64Path(rest);
  if (!id) {
    writeError(w, 400, "bad_request", "Invalid repo ID");
    return;
  }
  if (r.method != "DELETE") return methodNotAllowed(w);
  auto svc = service(w);
  if (!svc) return;
  if (auto st = svc->DeleteReceiveRepo(r.ctx, *id); !st.ok()) {
    // The same 503 as in handleReceiveRepos, so clients can tell a missing feature from a failed
    // deletion.
    if (base::Is(st.error(), peer::ErrReceiveReposUnavailable)) {
      writeError(w, 503, "service_unavailable", "Receive repositories are not available on this server");
      return;
    }
    return serviceFailed(w, "delete receive repo failed", st.error(), "repo_id", *id, "Failed to delete receive repo");
  }
  writeJSON(w, 200, base::Json{{"status", "deleted"}});
}

}  // namespace tarnel::api
