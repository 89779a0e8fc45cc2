// The peer service: identity, invite codes, pairing and repair on both
// sides, and the operations on peer records.
#include "pkg/infra/peer/service.h"

#include <cctype>
#include <cstdlib>

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/peer/transport.h"

namespace tarnel::peerinfra {

using peer::Peer;

namespace {

// In seconds, as invite expiry is kept in Unix seconds while peer times are in microseconds. The
// log line in GenerateInviteCode spells the same span as text, so change both together.
constexpr int64_t kInviteLifetimeSeconds = 600;
// Five minutes in microseconds, the unit of LastSeenAt.
constexpr int64_t kOnlineWindowMicros = 300LL * 1000 * 1000;
// 32 characters, without I, O, 0 and 1, which are easily misread. As 256 is a multiple of 32,
// taking a random byte modulo the length favours no character; a length that does not divide 256
// would.
constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A member of an answer as text; "" when missing or not a text.
std::string answerText(const base::Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// An empty prefix matches every text, so callers must rule it out before they use a match as a
// check. The casts to unsigned char are needed because std::tolower is undefined for negative
// values.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Keeps enough of a code to recognise it in the log but not to use it: "K7PQ2M" becomes "K7****".
std::string maskedCode(const std::string& code) { return code.size() <= 2 ? code : code.substr(0, 2) + "****"; }

// The default source of the device type in NewService. It is read again for each outgoing pairing,
// and an unset variable gives an empty type.
std::string envDeviceType() {
  const char* v = std::getenv("TARNEL_DEVICE_TYPE");
  return v != nullptr ? v : "";
}

// The number at key as an integer (a fraction dropped); 0 otherwise.
int64_t answerInt(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Drops the fraction towards zero, so 1.9 gives 1 and -1.9 gives -1.
  return static_cast<int64_t>(it->get<double>());
}

}  // namespace

// 32 random bytes as 64 hex digits. A failing random source is returned as an error, so no weaker
// token is ever made.
base::Result<std::string> generateToken() {
  auto b = BASE_TRY(base::RandomBytes(32));
  return base::HexEncode(b);
}

// Hashes the hex text as it is sent, not the bytes behind it; both sides of a comparison must do
// the same. An empty token also has a non-empty hash, so whether a token exists must be asked of
// the token itself.
std::string hashToken(const std::string& token) { return base::Sha256Hex(std::string_view(token)); }

base::Result<std::string> generateDeviceID() {
  auto b = BASE_TRY(base::RandomBytes(4));
  return base::HexEncode(b);
}

base::Result<std::string> generateInviteCode() {
  auto b = BASE_TRY(base::RandomBytes(6));
  std::string code;
  // One character per byte, six in all. Byte 37, for example, gives 37 % 32 = 5 and so "F".
  for (uint8_t x : b) code.push_back(kInviteAlphabet[x % kInviteAlphabet.size()]);
  return code;
}

// Reads leniently: an answer of the wrong shape gives an empty list, an entry that is not an
// object is skipped, and a missing member becomes 0 or "". Callers therefore cannot tell a
// malformed answer from a server that offers nothing.
std::vector<peer::RemoteRepoInfo> parseRemoteRepos(const base::Json& answer) {
  std::vector<peer::RemoteRepoInfo> out;
  if (!answer.is_object()) return out;
  auto repos = answer.find("repos");
  if (repos == answer.end() || !repos->is_array()) return out;
  for (const auto& e : *repos) {
    if (!e.is_object()) continue;
    peer::RemoteRepoInfo r;
    r.ID = answerInt(e, "id");
    r.Name = answerText(e, "name");
    r.Path = answerText(e, "path");
    r.FreeBytes = answerInt(e, "free_bytes");
    r.UsedBytes = answerInt(e, "used_bytes");
    r.TotalBytes = answerInt(e, "total_bytes");
    out.push_back(std::move(r));
  }
  return out;
}

std::shared_ptr<Service> NewService(std::shared_ptr<peer::DeviceStore> deviceStore,
                                    std::shared_ptr<peer::PeerRepo> peerRepo,
                                    std::shared_ptr<peer::ReceiveRepoRepo> receiveRepo,
                                    std::shared_ptr<peer::SyncSessionRepo> sessionRepo,
                                    std::shared_ptr<peer::InviteCodeRepo> inviteRepo, std::string dataDir,
                                    ServiceOptions opts) {
  std::shared_ptr<Service> s(new Service());
  s->deviceStore_ = std::move(deviceStore);
  s->peerRepo_ = std::move(peerRepo);
  s->receiveRepo_ = std::move(receiveRepo);
  s->sessionRepo_ = std::move(sessionRepo);
  s->inviteRepo_ = std::move(inviteRepo);
  s->dataDir_ = std::move(dataDir);
  // Options left empty fall back to the system clock and the environment, so the calls through
  // clock_ and deviceType_ need no check of their own.
  s->clock_ = opts.clock ? opts.clock : base::SystemClock();
  s->deviceType_ = opts.deviceType ? opts.deviceType : envDeviceType;
  return s;
}

// --- Identity and invite codes ---------------------------------------------

base::Result<peer::Device> Service::EnsureDevice(const base::Context& ctx) {
  // The identity is created on first use and then reused. Pairing on both sides goes through here,
  // so peers keep seeing the same device id.
  auto stored = BASE_TRY(deviceStore_->Get(ctx));
  if (stored) {
    // An empty name or "localhost" tells a peer nothing, so it is looked up again. Failing to
    // store the better name is only logged: the identity itself is intact, and the next call tries
    // again.
    if (stored->Name.empty() || stored->Name == "localhost") {
      stored->Name = deviceName();
      if (auto st = deviceStore_->Save(ctx, *stored); !st.ok()) {
        base::Log().Warn("failed to update stale device name",
                         {{"component", "peer-service"}, {"error", st.error().message()}});
      }
    }
    return *stored;
  }
  peer::Device d;
  d.ID = BASE_TRY(generateDeviceID());
  d.Name = deviceName();
  d.CreatedAt = nowMicro();
  // A new identity is handed out only once it is stored. Otherwise a peer could record an id that
  // the next call would replace with another.
  BASE_RETURN_IF_ERROR(deviceStore_->Save(ctx, d));
  base::Log().Info("peer device identity created", {{"component", "peer-service"}, {"device_id", d.ID}});
  return d;
}

base::Result<peer::Invite> Service::GenerateInviteCode(const base::Context& ctx) {
  peer::Invite inv;
  inv.Code = BASE_TRY(generateInviteCode());
  inv.ExpiresAt = clock_->Now().Unix() + kInviteLifetimeSeconds;
  // Stored before it is returned, so a code that is shown to someone can be looked up by
  // HandlePair.
  BASE_RETURN_IF_ERROR(inviteRepo_->Create(ctx, peer::InviteCode{inv.Code, inv.ExpiresAt, 0}));
  base::Log().Info("peer invite code generated",
                   {{"component", "peer-service"}, {"code", maskedCode(inv.Code)}, {"expires_in", "10m0s"}});
  return inv;
}

// --- Pairing, requesting side ----------------------------------------------

std::optional<Peer> Service::recordPinnedBy(const base::Context& ctx, const std::string& fingerprintPart) {
  auto all = peerRepo_->List(ctx);
  if (!all.ok()) return std::nullopt;
  for (auto& p : *all) {
    if (!p.Token.empty() && !p.Fingerprint.empty() && startsWithFold(p.Fingerprint, fingerprintPart)) return p;
  }
  return std::nullopt;
}

// Redeems an invite code at another server. The answer is checked in full before the peer table is
// written, and the table lookup then decides between a new record and the renewal of an old one. A
// pairing refused on the way leaves the stored records as they were.
base::Result<Peer> Service::PairWithRemote(const base::Context& ctx, const std::string& host,
                                           const std::string& inviteText, const peer::LocalIdentity& self) {
  auto dev = ensureWrapped(ctx);
  if (!dev.ok()) return dev.error();
  // Each direction has its own token. This one is for the remote's calls to this server and is
  // kept as OurToken; the one in the answer is for calls to the remote and is kept as Token.
  auto myToken = generateToken();
  if (!myToken.ok()) return base::Errorf("generate token: %w", myToken.error());
  const peer::InviteParts parts = peer::SplitInviteCode(inviteText);
  // The pin of the handshake is the fingerprint part: a code without one
  // cannot be checked against anything this server trusts.
  if (parts.Fingerprint.empty()) {
    return base::Error("invite code has no certificate fingerprint; use the code shown by the other server");
  }
  // A server paired before is re-paired with the proof of the old pairing:
  // its token, sent only through the pinned handshake.
  std::optional<Peer> proof = recordPinnedBy(ctx, parts.Fingerprint);
  base::Json body = base::Json::object();
  body["code"] = parts.Code;
  body["device_id"] = dev->ID;
  body["fingerprint"] = self.Fingerprint;
  body["ca_certificate"] = self.CACert;
  body["name"] = dev->Name;
  body["my_token"] = *myToken;
  body["callback_host"] = self.CallbackHost;
  body["device_type"] = deviceType_();
  // No CA certificate is known yet, so the last argument is empty and the fingerprint part is the
  // only pin. Without an earlier record the token is empty too, and the invite code alone has to
  // carry the request.
  auto answer = callRemote(ctx, host, "POST", "/peer/pair", body, proof ? proof->Token : "", parts.Fingerprint, "");
  if (!answer.ok()) return base::Errorf("call remote pair: %w", answer.error());
  const std::string remoteID = answerText(*answer, "our_device_id");
  if (remoteID.empty()) return base::Error("invalid pair response: missing our_device_id");
  const std::string certFP = answerText(*answer, "cert_fingerprint");
  // The part from the code must begin the full fingerprint, which is what gets stored. A missing
  // fingerprint fails here as well, since it is shorter than the part.
  if (!startsWithFold(certFP, parts.Fingerprint)) return base::Error("pair response does not match the invite code");
  const std::string caCert = answerText(*answer, "ca_certificate");
  // A certificate may be left out, but one that is present has to parse before it is stored as a
  // pin for later calls.
  if (!caCert.empty() && !peer::CACertFingerprintPEM(caCert).ok()) {
    return base::Error("invalid pair response: ca_certificate is invalid");
  }

  const int64_t now = nowMicro();
  Peer fresh;
  fresh.DeviceID = remoteID;
  fresh.Name = answerText(*answer, "name");
  fresh.Fingerprint = certFP;
  fresh.CACert = caCert;
  fresh.Host = host;
  fresh.Token = answerText(*answer, "our_token");
  fresh.TokenHash = hashToken(fresh.Token);
  fresh.OurToken = *myToken;
  fresh.OurTokenHash = hashToken(*myToken);
  fresh.PairedAt = now;
  fresh.LastSeenAt = now;
  // Notes the fingerprint of the CA certificate just sent in the request, and when. If the own
  // certificate cannot be parsed, both fields stay unset and the pairing still goes through.
  if (auto own = peer::CACertFingerprintPEM(self.CACert); own.ok()) {
    fresh.TrustSyncCA = *own;
    fresh.TrustSyncAt = now;
  }

  auto stored = peerRepo_->GetByDeviceID(ctx, remoteID);
  // Only "not found" may lead to a new record. Taking a database failure for it would try to
  // create a second record for a device that may already have one.
  if (!stored.ok() && !base::Is(stored.error(), peer::ErrPeerNotFound)) {
    return base::Errorf("lookup peer: %w", stored.error());
  }
  if (stored.ok()) {
    // Only the record whose token was sent may be renewed by this answer:
    // another server must not take over the record of a different peer.
    if (!proof || proof->ID != stored->ID) {
      return base::Errorf("invalid pair response: device %s is already paired under another identity", remoteID);
    }
    // The new pins and tokens over the record, which keeps its id, pairing
    // time, alternative addresses, device type and last address.
    fresh.ID = stored->ID;
    fresh.PairedAt = stored->PairedAt;
    fresh.AltHosts = stored->AltHosts;
    fresh.DeviceType = stored->DeviceType;
    fresh.LastSeenIP = stored->LastSeenIP;
    if (auto st = peerRepo_->Update(ctx, fresh); !st.ok()) return base::Errorf("save peer: %w", st.error());
    base::Log().Info("peer re-paired (existing updated)",
                     {{"component", "peer-service"}, {"peer_device_id", remoteID}, {"host", host}});
    // Cleared only after the save: the store needs the token, while the caller gets the record
    // without it.
    fresh.OurToken.clear();
    return fresh;
  }
  if (auto st = peerRepo_->Create(ctx, &fresh); !st.ok()) return base::Errorf("save peer: %w", st.error());
  base::Log().Info("peer paired", {{"component", "peer-service"}, {"peer_device_id", remoteID}, {"host", host}});
  fresh.OurToken.clear();
  return fresh;
}

base::Result<peer::Device> Service::ensureWrapped(const base::Context& ctx) {
  auto dev = EnsureDevice(ctx);
  if (!dev.ok()) return base::Errorf("ensure device: %w", dev.error());
  return dev;
}

// --- Pairing, answering side -----------------------------------------------

base::Result<peer::PairAnswer> Service::answerOf(const base::Context& ctx, std::string ourToken) {
  auto dev = BASE_TRY(EnsureDevice(ctx));
  return peer::PairAnswer{std::move(ourToken), dev.ID, dev.Fingerprint, dev.Name};
}

// Answers a pairing request. A valid code is enough for a device not seen before; a known device
// must also present the token it was given earlier. The plain new token goes back in the answer.
base::Result<peer::PairAnswer> Service::HandlePair(const base::Context& ctx, const peer::PairRequest& req,
                                                   const std::string& proofToken) {
  auto code = BASE_TRY(inviteRepo_->GetByCode(ctx, req.Code));
  const int64_t nowUnix = clock_->Now().Unix();
  // Unused and expired are not told apart for the requester, who gets the same error for a spent
  // code and a late one.
  if (code.IsExpired(nowUnix) || code.IsUsed()) return base::Error(peer::ErrInvalidInviteCode);
  // The code is spent before the device is looked up, so a request refused below as already paired
  // has used it up too. One code thus allows a single attempt at proving an old pairing.
  BASE_RETURN_IF_ERROR(inviteRepo_->MarkUsed(ctx, req.Code, nowUnix));

  auto existing = peerRepo_->GetByDeviceID(ctx, req.DeviceID);
  auto ourToken = BASE_TRY(generateToken());
  const int64_t now = nowMicro();
  if (!existing.ok()) {
    Peer p;
    p.DeviceID = req.DeviceID;
    p.Name = req.Name;
    p.Fingerprint = req.Fingerprint;
    p.CACert = req.CACert;
    p.Host = req.CallbackHost;
    p.Token = req.Token;
    p.TokenHash = hashToken(req.Token);
    p.OurToken = ourToken;
    p.PairedAt = now;
    p.LastSeenAt = now;
    p.DeviceType = req.DeviceType;
    BASE_RETURN_IF_ERROR(peerRepo_->Create(ctx, &p));
    base::Log().Info("peer paired (incoming)", {{"component", "peer-server"}, {"peer_device_id", req.DeviceID}});
    return answerOf(ctx, std::move(ourToken));
  }
  // Device ids are public: only the device that holds this record's token
  // may renew it.
  Peer p = *existing;
  // The proof is the token this server issued at the last pairing, compared by hash because the
  // hash is what the record is checked on. The two empty checks come first so that a missing proof
  // or a record without a hash can never match. Comparing in constant time keeps the duration from
  // telling how much agreed.
  const bool proven =
      !proofToken.empty() && !p.OurTokenHash.empty() && base::ConstantTimeEqual(hashToken(proofToken), p.OurTokenHash);
  if (!proven) return base::Error(peer::ErrAlreadyPaired);
  p.Token = req.Token;
  p.TokenHash = hashToken(req.Token);
  p.OurToken = ourToken;
  p.Fingerprint = req.Fingerprint;
  p.CACert = req.CACert;
  p.Name = req.Name;
  p.Host = req.CallbackHost;
  // A proven re-pairing also lifts a revocation. The record's id and pairing time stay, because p
  // began as a copy of the stored one.
  p.RevokedAt = 0;
  // An empty device type in the request keeps the one already known.
  if (!req.DeviceType.empty()) p.DeviceType = req.DeviceType;
  BASE_RETURN_IF_ERROR(peerRepo_->Update(ctx, p));
  base::Log().Info("peer re-paired (incoming)", {{"component", "peer-server"}, {"peer_device_id", req.DeviceID}});
  return answerOf(ctx, std::move(ourToken));
}

// --- Repair -----------------------------------------------------------------

base::Result<Peer> Service::RepairPeer(const base::Context& ctx, int64_t id, const peer::LocalIdentity& self) {
  auto loaded = peerRepo_->GetByID(ctx, id);
  if (!loaded.ok()) {
    if (base::Is(loaded.error(), peer::ErrPeerNotFound)) return loaded.error();
    return base::Errorf("load peer: %w", loaded.error());
  }
  Peer p = *loaded;
  auto dev = BASE_TRY(ensureWrapped(ctx));
  auto newToken = generateToken();
  if (!newToken.ok()) return base::Errorf("generate token: %w", newToken.error());
  // With neither a certificate nor a fingerprint there is nothing to check the remote against, and
  // the old token must not be sent to an unknown server. One of the two is enough.
  if (p.CACert.empty() && p.Fingerprint.empty()) {
    return base::Error("peer has no pinned TLS identity; re-pair with a fresh invite code");
  }
  base::Json body = base::Json::object();
  body["device_id"] = dev.ID;
  body["fingerprint"] = self.Fingerprint;
  body["ca_certificate"] = self.CACert;
  body["name"] = dev.Name;
  body["my_token"] = *newToken;
  body["callback_host"] = self.CallbackHost;
  auto answer = callRemote(ctx, p.Host, "POST", "/peer/repair", body, p.Token, p.Fingerprint, p.CACert);
  if (!answer.ok()) return base::Errorf("call remote repair: %w", answer.error());
  const std::string remoteID = answerText(*answer, "our_device_id");
  if (remoteID.empty()) return base::Error("invalid repair response: missing our_device_id");
  // The record stays the record of one device.
  if (remoteID != p.DeviceID) {
    return base::Errorf("invalid repair response: device %s is not the paired device %s", remoteID, p.DeviceID);
  }
  const std::string caCert = answerText(*answer, "ca_certificate");
  if (!caCert.empty() && !peer::CACertFingerprintPEM(caCert).ok()) {
    return base::Error("invalid repair response: ca_certificate is invalid");
  }
  p.Name = answerText(*answer, "name");
  p.Fingerprint = answerText(*answer, "cert_fingerprint");
  p.CACert = caCert;
  // The remote has now been sent the current CA certificate, so its fingerprint is noted and an
  // error left from an earlier sync is cleared.
  if (auto own = peer::CACertFingerprintPEM(self.CACert); own.ok()) {
    p.TrustSyncCA = *own;
    p.TrustSyncError.clear();
    p.TrustSyncAt = nowMicro();
  }
  p.Token = answerText(*answer, "our_token");
  p.TokenHash = hashToken(p.Token);
  p.OurToken = *newToken;
  // From here on the remote is known by the new token; the hash of the old one is overwritten in
  // the same update.
  p.OurTokenHash = hashToken(*newToken);
  p.RevokedAt = 0;
  if (auto st = peerRepo_->Update(ctx, p); !st.ok()) return base::Errorf("save peer: %w", st.error());
  base::Log().Info("peer re-paired (repair)",
                   {{"component", "peer-service"}, {"peer_device_id", p.DeviceID}, {"host", p.Host}});
  p.OurToken.clear();
  return p;
}

// The counterpart of RepairPeer. It renews a record that exists and never creates one: an unknown
// device id is returned as ErrPeerNotFound unwrapped, so the caller can tell it from a failed
// lookup.
base::Result<peer::PairAnswer> Service::HandleRepair(const base::Context& ctx, const peer::PairRequest& req) {
  auto existing = peerRepo_->GetByDeviceID(ctx, req.DeviceID);
  if (!existing.ok()) {
    if (base::Is(existing.error(), peer::ErrPeerNotFound)) return existing.error();
    return base::Errorf("lookup peer: %w", existing.error());
  }
  Peer p = *existing;
  auto ourToken = BASE_TRY(generateToken());
  p.Token = req.Token;
  p.TokenHash = hashToken(req.Token);
  p.OurToken = ourToken;
  p.Fingerprint = req.Fingerprint;
  p.CACert = req.CACert;
  // An empty name keeps the stored one. The host and the device type are left alone here, whereas
  // HandlePair takes over the callback host.
  if (!req.Name.empty()) p.Name = req.Name;
  p.RevokedAt = 0;
  BASE_RETURN_IF_ERROR(peerRepo_->Update(ctx, p));
  auto answer = BASE_TRY(answerOf(ctx, std::move(ourToken)));
  base::Log().Info("peer re-paired (repair incoming)",
                   {{"component", "peer-server"}, {"peer_device_id", req.DeviceID}});
  return answer;
}

// --- Records and liveness ---------------------------------------------------

base::Result<std::vector<Peer>> Service::ListPeers(const base::Context& ctx) {
  auto all = BASE_TRY(peerRepo_->List(ctx));
  const int64_t now = nowMicro();
  // Worked out on each listing and not stored. A peer seen 299 seconds ago is online, one seen
  // exactly 300 seconds ago is not, and a LastSeenAt of 0 means it is offline whatever the clock
  // says.
  for (auto& p : all) p.Online = p.LastSeenAt > 0 && now - p.LastSeenAt < kOnlineWindowMicros;
  return all;
}

base::Result<Peer> Service::GetPeer(const base::Context& ctx, int64_t id) { return peerRepo_->GetByID(ctx, id); }

base::Result<Peer> Service::GetByDeviceID(const base::Context& ctx, const std::string& deviceID) {
  return peerRepo_->GetByDeviceID(ctx, deviceID);
}

base::Status Service::UpdateLastSeen(const base::Context& ctx, int64_t id, const std::string& addr, int64_t at) {
  return peerRepo_->UpdateLastSeen(ctx, id, addr, at);
}

base::Status Service::RenamePeer(const base::Context& ctx, int64_t id, const std::string& name) {
  // The limit counts bytes, so a name with multi-byte UTF-8 characters reaches it with fewer
  // characters. An empty name passes.
  if (name.size() > peer::kMaxPeerNameBytes) return base::Error("name is too long");
  auto p = BASE_TRY(peerRepo_->GetByID(ctx, id));
  p.Name = name;
  return peerRepo_->Update(ctx, p);
}

base::Status Service::UpdatePeerHost(const base::Context& ctx, int64_t id, const std::string& host) {
  // Checked before the record is loaded, so a malformed host is reported even for an id that does
  // not exist.
  if (!peer::IsValidPeerHost(host)) return base::Error("host must be host:port or https://host:port");
  auto p = BASE_TRY(peerRepo_->GetByID(ctx, id));
  p.Host = host;
  return peerRepo_->Update(ctx, p);
}

base::Status Service::RevokePeer(const base::Context& ctx, int64_t id) {
  auto p = BASE_TRY(peerRepo_->GetByID(ctx, id));
  // Revoking keeps the record and marks it with a time. PingPeer and ListRemoteRepos refuse such a
  // peer, and a later repair or proven re-pairing sets the mark back to 0.
  p.RevokedAt = nowMicro();
  // No upload session can be live: this server keeps no receive
  // repositories yet.
  base::Log().Info(
      "peer revoked",
      {{"component", "peer-service"}, {"peer_id", p.ID}, {"device_id", p.DeviceID}, {"failed_sessions", 0}});
  return peerRepo_->Update(ctx, p);
}

// Tries the peer's addresses in turn and stops at the first that answers. An answer from an
// address other than the current host makes that one the new host, so later calls, which use only
// Host, reach the peer again.
base::Status Service::PingPeer(const base::Context& ctx, int64_t id) {
  auto p = BASE_TRY(peerRepo_->GetByID(ctx, id));
  if (p.IsRevoked()) return base::Error(peer::ErrPeerRevoked);
  // A copy of the list, so h stays valid while PromoteHost below changes the addresses inside p.
  const auto hosts = p.Hosts();
  if (hosts.empty()) return base::Errorf("peer %d has no address to ping", id);
  // Every failure replaces this text, so the caller gets the error of the last address tried.
  base::Error last("no address answered");
  for (const auto& h : hosts) {
    auto r = callRemote(ctx, h, "GET", "/peer/ping", base::Json(), p.Token, p.Fingerprint, p.CACert);
    if (!r.ok()) {
      last = r.error();
      continue;
    }
    // The address is unchanged, so only the time of contact is written and not the whole record.
    // The empty argument is there because an outgoing ping has no caller address to report.
    if (h == p.Host) return peerRepo_->UpdateLastSeen(ctx, p.ID, "", nowMicro());
    // Taken before PromoteHost overwrites Host, for the log line. If "a" is silent and "b"
    // answers, the log reads from "a" to "b".
    const std::string from = p.Host;
    p.PromoteHost(h);
    p.PruneAltHosts();
    if (auto st = peerRepo_->Update(ctx, p); !st.ok()) {
      return base::Errorf("promote peer %d address to %s: %w", id, h, st.error());
    }
    base::Log().Info("peer address promoted",
                     {{"component", "peer-service"}, {"peer_id", id}, {"from", from}, {"to", h}});
    return base::OkStatus();
  }
  return last;
}

base::Result<std::vector<peer::RemoteRepoInfo>> Service::ListRemoteRepos(const base::Context& ctx, int64_t id) {
  auto p = BASE_TRY(peerRepo_->GetByID(ctx, id));
  if (p.IsRevoked()) return base::Error(peer::ErrPeerRevoked);
  // Asks only the current host and does not walk the alternatives as PingPeer does. A failed call
  // is an error, while a malformed answer comes out of parseRemoteRepos as an empty list.
  auto answer = BASE_TRY(callRemote(ctx, p.Host, "GET", "/peer/repos", base::Json(), p.Token, p.Fingerprint, p.CACert));
  return parseRemoteRepos(answer);
}

base::Status Service::PushBackup(const base::Context&, int64_t, int64_t, int64_t) {
  return base::Error("PushBackup: peer:// backup chain integration not yet wired (Phase 3)");
}

// The receive side is not part of this server yet: it offers no folders.
base::Result<std::vector<peer::ReceiveRepo>> Service::ListReceiveRepos(const base::Context&) {
  return base::Error(peer::ErrReceiveReposUnavailable);
}

base::Result<peer::ReceiveRepo> Service::AddReceiveRepo(const base::Context&, const std::string&, const std::string&) {
  return base::Error(peer::ErrReceiveReposUnavailable);
}

base::Status Service::DeleteReceiveRepo(const base::Context&, int64_t) {
  return base::Error(peer::ErrReceiveReposUnavailable);
}

}  // namespace tarnel::peerinfra
