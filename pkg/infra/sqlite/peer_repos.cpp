// The peer tables.
#include "pkg/infra/sqlite/peer_repos.h"

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/sqlite/rows.h"

namespace tarnel::sqlite {

namespace {

using peer::Device;
using peer::InviteCode;
using peer::Peer;
using peer::ReceiveRepo;
using peer::SyncSession;

// A macro and not a constant, so that it joins the neighbouring literals at compile time. The
// order is a contract with PeerRepoSQLite::Read, which fetches by position: id is 0, alt_hosts 6,
// our_token 9 and trust_sync_at 18. A column put in the middle shifts every index after it.
#define PEER_COLUMNS                                                                                           \
  "id, device_id, name, fingerprint, ca_cert, host, alt_hosts, token, token_hash, our_token, our_token_hash, " \
  "paired_at, last_seen_at, last_seen_ip, revoked_at, device_type, trust_sync_ca, trust_sync_error, "          \
  "trust_sync_at"

// ReadReceiveRepo takes these by position, 0 to 4.
#define RECEIVE_REPO_COLUMNS "id, path, name, created_at, owner_peer_device_id"

// ReadSyncSession takes these by position, 0 to 10, so the two have to change together.
#define SYNC_SESSION_COLUMNS                                                                           \
  "id, token_hash, peer_device_id, repo_id, source_id, status, started_at, updated_at, completed_at, " \
  "manifest_path, error"

std::string Sha256Hex(std::string_view text) { return base::Sha256Hex(text); }

// An empty list is stored as empty text.
std::string EncodeAltHosts(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return "";
  // Hosts a and b become ["a","b"], which DecodeAltHosts turns back into the list.
  return base::JsonEncode(base::Json(hosts));
}

// Damaged text does not fail the read: it gives an empty list and a warning, so the peer itself
// can still be loaded. The result is all or nothing, so ["a", 1] yields no hosts and not just a.
std::vector<std::string> DecodeAltHosts(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto j = base::JsonParse(text);
  std::string problem;
  if (!j.ok()) {
    problem = j.error().message();
  } else if (!j->is_array()) {
    problem = "not a JSON array";
  } else {
    for (const auto& v : *j) {
      if (!v.is_string()) {
        problem = "not a list of strings";
        // Drops the strings collected before the bad element.
        out.clear();
        break;
      }
      out.push_back(v.get<std::string>());
    }
  }
  if (!problem.empty()) {
    base::Log().Warn("peer alt_hosts decode failed", {{"component", "sqlite"}, {"error", problem}});
  }
  return out;
}

// The peer-issued credential, sealed as a sealed setting is.
base::Result<std::string> SealToken(const MachineKeyFunc& key, const std::string& token) {
  // Empty stays empty, so a peer without a token is still recognisable in the column and OpenToken
  // can return before it asks for the key.
  if (token.empty()) return std::string();
  // The key is fetched for each call and not kept in the store. The local has to stay alive as
  // long as its view is in use.
  base::SecretBytes mk = key();
  auto sealed = machinekey::EncryptAESGCM(base::ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size()),
                                          mk.view());
  if (!sealed.ok()) return sealed.error();
  return *sealed;
}

// A value that does not open is a token an earlier version stored in plain;
// it is returned as it stands and sealed at the next write.
std::string OpenToken(const MachineKeyFunc& key, const std::string& stored) {
  if (stored.empty()) return stored;
  base::SecretBytes mk = key();
  auto plain = machinekey::DecryptAESGCM(stored, mk.view());
  if (!plain.ok()) return stored;
  return std::string(plain->begin(), plain->end());
}

// An empty OurToken leaves the hash alone. Peers read from the table usually carry only the hash,
// so hashing regardless would replace a valid one when such a peer is passed back to Update.
void HashOurToken(Peer* p) {
  if (!p->OurToken.empty()) p->OurTokenHash = Sha256Hex(p->OurToken);
}

// The braces fill the struct by position, so the order has to fit both RECEIVE_REPO_COLUMNS and
// the declaration of ReceiveRepo.
ReceiveRepo ReadReceiveRepo(const Row& r) { return ReceiveRepo{r.Int(0), r.Text(1), r.Text(2), r.Int(3), r.Text(4)}; }

SyncSession ReadSyncSession(const Row& r) {
  SyncSession s;
  s.ID = r.Int(0);
  s.TokenHash = r.Text(1);
  s.PeerDeviceID = r.Text(2);
  s.RepoID = r.Int(3);
  s.SourceID = r.Int(4);
  s.Status = r.Text(5);
  s.StartedAt = r.Int(6);
  s.UpdatedAt = r.Int(7);
  s.CompletedAt = r.Int(8);
  s.ManifestPath = r.Text(9);
  s.Error = r.Text(10);
  return s;
}

// For statements whose result does not matter. The number of affected rows is dropped, so an
// update or delete that matches no row reports success. Methods that need RowsAffected or
// LastInsertID call Exec themselves.
base::Status ExecWrapped(DB& db, const base::Context& ctx, std::string_view sql, Args args, std::string_view op) {
  auto r = db.Exec(ctx, sql, args);
  if (!r.ok()) return base::Error::Wrap(op, r.error());
  return base::Status();
}

}  // namespace

// The key is passed as a function and called each time a token is sealed or opened, not here. The
// other stores take no key because they seal no column.
std::shared_ptr<PeerRepoSQLite> NewPeerRepoSQLite(std::shared_ptr<DB> db, MachineKeyFunc key) {
  return std::make_shared<PeerRepoSQLite>(std::move(db), std::move(key));
}
std::shared_ptr<PeerDeviceStore> NewPeerDeviceStore(std::shared_ptr<DB> db) {
  return std::make_shared<PeerDeviceStore>(std::move(db));
}
std::shared_ptr<ReceiveRepoSQLite> NewReceiveRepoSQLite(std::shared_ptr<DB> db) {
  return std::make_shared<ReceiveRepoSQLite>(std::move(db));
}
std::shared_ptr<SyncSessionSQLite> NewSyncSessionSQLite(std::shared_ptr<DB> db) {
  return std::make_shared<SyncSessionSQLite>(std::move(db));
}
std::shared_ptr<InviteCodeSQLite> NewInviteCodeSQLite(std::shared_ptr<DB> db) {
  return std::make_shared<InviteCodeSQLite>(std::move(db));
}

// ---- peers ----

Peer PeerRepoSQLite::Read(const Row& r) {
  Peer p;
  p.ID = r.Int(0);
  p.DeviceID = r.Text(1);
  p.Name = r.Text(2);
  p.Fingerprint = r.Text(3);
  p.CACert = r.Text(4);
  p.Host = r.Text(5);
  p.AltHosts = DecodeAltHosts(r.Text(6));
  // Opened here, so the rest of the program sees the plain token and the sealed form stays inside
  // this class.
  p.Token = OpenToken(key_, r.Text(7));
  p.TokenHash = r.Text(8);
  // Handed on as stored, because RepairOurToken has to see whether the row still holds a plain
  // value.
  p.OurToken = r.Text(9);
  p.OurTokenHash = r.Text(10);
  p.PairedAt = r.Int(11);
  p.LastSeenAt = r.Int(12);
  p.LastSeenIP = r.Text(13);
  p.RevokedAt = r.Int(14);
  p.DeviceType = r.Text(15);
  p.TrustSyncCA = r.Text(16);
  p.TrustSyncError = r.Text(17);
  p.TrustSyncAt = r.Int(18);
  return p;
}

// Moves a row that still holds our token in plain to the form Create and Update write, with the
// hash only. A row with our_token 'abc' and no hash gets the hash of abc and an empty our_token.
// Reads trigger this, so old rows are converted as they are used.
void PeerRepoSQLite::RepairOurToken(const base::Context& ctx, Peer* p) {
  if (p->OurToken.empty()) return;
  // A hash that is already present is kept and not computed again.
  if (p->OurTokenHash.empty()) p->OurTokenHash = Sha256Hex(p->OurToken);
  // The condition makes a concurrent repair of the same row harmless.
  auto r = db_->Exec(ctx, "UPDATE peers SET our_token = '', our_token_hash = ? WHERE id = ? AND our_token != ''",
                     {p->OurTokenHash, p->ID});
  if (!r.ok()) {
    base::Log().Warn("normalize our_token hash failed",
                     {{"component", "sqlite"}, {"peer_id", p->ID}, {"error", r.error().message()}});
    // The read that led here still succeeds. The row is unchanged, so the next read tries again.
    return;
  }
  // Cleared only once the write went through. If another caller repaired the row first, no row
  // matches, which is no error, and the copy in memory is cleared all the same.
  p->OurToken.clear();
}

// Newest pairing first. Revoked peers are included, so callers that want only valid ones have to
// look at RevokedAt.
base::Result<std::vector<Peer>> PeerRepoSQLite::List(const base::Context& ctx) {
  std::vector<Peer> out;
  base::Status st = db_->Query(ctx, "SELECT " PEER_COLUMNS " FROM peers ORDER BY paired_at DESC", {},
                               [&](const Row& r) -> base::Status {
                                 out.push_back(Read(r));
                                 return base::Status();
                               });
  if (!st.ok()) return base::Errorf("peer list: %w", st.error());
  // Repairs run after the listing, not while its statement is open.
  for (auto& p : out) RepairOurToken(ctx, &p);
  return out;
}

// Shared by the lookups of a single peer. The where text becomes part of the SQL, so it has to be
// a fixed string from this class, with values passed through args.
base::Result<Peer> PeerRepoSQLite::GetOne(const base::Context& ctx, std::string_view where, Args args,
                                          std::string_view op) {
  Peer p;
  base::Status st = db_->QueryRow(ctx, std::string("SELECT " PEER_COLUMNS " FROM peers WHERE ") + std::string(where),
                                  args, [&](const Row& r) -> base::Status {
                                    p = Read(r);
                                    return base::Status();
                                  });
  // A missing row becomes the peer error without the op prefix, so callers can tell it from a
  // failing database.
  if (base::Is(st, ErrNoRows)) return base::Error(peer::ErrPeerNotFound);
  if (!st.ok()) return base::Error::Wrap(op, st.error());
  // Runs after QueryRow has returned, for the same reason List repairs after its listing.
  RepairOurToken(ctx, &p);
  return p;
}

base::Result<Peer> PeerRepoSQLite::GetByID(const base::Context& ctx, int64_t id) {
  return GetOne(ctx, "id = ?", {id}, "peer get by id");
}

base::Result<Peer> PeerRepoSQLite::GetByDeviceID(const base::Context& ctx, const std::string& device_id) {
  return GetOne(ctx, "device_id = ?", {device_id}, "peer get by device_id");
}

// Writes back to p: PairedAt if it was 0, the hash of OurToken, and the new ID. OurToken itself
// stays in p, so the caller can still hand it out, but the table receives only its hash. TokenHash
// is stored as given and not derived from Token.
base::Status PeerRepoSQLite::Create(const base::Context& ctx, Peer* p) {
  if (p->PairedAt == 0) p->PairedAt = base::Now().UnixMicro();
  HashOurToken(p);
  // Sealing comes before the insert, so a failure here leaves no row behind.
  auto token = SealToken(key_, p->Token);
  if (!token.ok()) return base::Errorf("peer create: %w", token.error());
  // There are 18 columns but 17 values: the ninth, our_token, is the literal ''. A new column
  // needs its name, its placeholder and its value at the same position.
  auto r = db_->Exec(ctx,
                     "INSERT INTO peers (device_id, name, fingerprint, ca_cert, host, alt_hosts, token, token_hash, "
                     "our_token, our_token_hash, paired_at, last_seen_at, last_seen_ip, revoked_at, device_type, "
                     "trust_sync_ca, trust_sync_error, trust_sync_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {p->DeviceID, p->Name, p->Fingerprint, p->CACert, p->Host, EncodeAltHosts(p->AltHosts), *token,
                      p->TokenHash, p->OurTokenHash, p->PairedAt, p->LastSeenAt, p->LastSeenIP, p->RevokedAt,
                      p->DeviceType, p->TrustSyncCA, p->TrustSyncError, p->TrustSyncAt});
  if (!r.ok()) return base::Errorf("peer create: %w", r.error());
  // Set only after the insert succeeded, so p keeps its former ID on failure.
  p->ID = r->LastInsertID;
  return base::Status();
}

base::Status PeerRepoSQLite::Update(const base::Context& ctx, const Peer& in) {
  // A copy, since the hash may have to be filled in and the caller's peer is const. The caller
  // does not see the new hash.
  Peer p = in;
  HashOurToken(&p);
  auto token = SealToken(key_, p.Token);
  if (!token.ok()) return base::Errorf("peer update: %w", token.error());
  // device_id and paired_at are missing from the list, so changes to them in the passed peer have
  // no effect. last_seen_at gets the current time and not the peer's LastSeenAt.
  return ExecWrapped(*db_, ctx,
                     "UPDATE peers SET name = ?, fingerprint = ?, ca_cert = ?, host = ?, alt_hosts = ?, token = ?, "
                     "token_hash = ?, our_token = '', our_token_hash = ?, last_seen_at = ?, last_seen_ip = ?, "
                     "revoked_at = ?, device_type = ?, trust_sync_ca = ?, trust_sync_error = ?, trust_sync_at = ? "
                     "WHERE id = ?",
                     {p.Name, p.Fingerprint, p.CACert, p.Host, EncodeAltHosts(p.AltHosts), *token, p.TokenHash,
                      p.OurTokenHash, base::Now().UnixMicro(), p.LastSeenIP, p.RevokedAt, p.DeviceType, p.TrustSyncCA,
                      p.TrustSyncError, p.TrustSyncAt, p.ID},
                     "peer update");
}

base::Status PeerRepoSQLite::Delete(const base::Context& ctx, int64_t id) {
  return ExecWrapped(*db_, ctx, "DELETE FROM peers WHERE id = ?", {id}, "peer delete");
}

// Touches two columns only, so it cannot overwrite other fields with stale values the way a full
// Update from an older copy could. The time comes from the caller.
base::Status PeerRepoSQLite::UpdateLastSeen(const base::Context& ctx, int64_t id, const std::string& ip, int64_t at) {
  return ExecWrapped(*db_, ctx, "UPDATE peers SET last_seen_at = ?, last_seen_ip = ? WHERE id = ?", {at, ip, id},
                     "peer update last seen");
}

// The three columns describe one attempt and are written together. Passing an empty error_text
// removes the error of an earlier attempt.
base::Status PeerRepoSQLite::UpdateTrustSync(const base::Context& ctx, int64_t id, const std::string& ca_fingerprint,
                                             const std::string& error_text) {
  return ExecWrapped(*db_, ctx,
                     "UPDATE peers SET trust_sync_ca = ?, trust_sync_error = ?, trust_sync_at = ? WHERE id = ?",
                     {ca_fingerprint, error_text, base::Now().UnixMicro(), id}, "peer update trust sync");
}

// ---- this device ----

base::Result<std::optional<Device>> PeerDeviceStore::Get(const base::Context& ctx) {
  Device d;
  base::Status st = db_->QueryRow(ctx, "SELECT device_id, fingerprint, name, created_at FROM peer_device WHERE id = 1",
                                  {}, [&](const Row& r) -> base::Status {
                                    d = Device{r.Text(0), r.Text(1), r.Text(2), r.Int(3)};
                                    return base::Status();
                                  });
  // Having no row is a normal state and not an error. Callers have to tell three outcomes apart:
  // an error, success without a device, and success with one.
  if (base::Is(st, ErrNoRows)) return std::optional<Device>();
  if (!st.ok()) return base::Errorf("peer device get: %w", st.error());
  return std::optional<Device>(std::move(d));
}

// The fixed id 1 makes this insert or replace the single row. created_at is left out of the update
// part, so the value from the first save stays, whatever d carries later.
base::Status PeerDeviceStore::Save(const base::Context& ctx, const Device& d) {
  return ExecWrapped(*db_, ctx,
                     "INSERT INTO peer_device (id, device_id, fingerprint, name, created_at) VALUES (1, ?, ?, ?, ?) "
                     "ON CONFLICT(id) DO UPDATE SET device_id = excluded.device_id, "
                     "fingerprint = excluded.fingerprint, name = excluded.name",
                     {d.ID, d.Fingerprint, d.Name, d.CreatedAt}, "peer device save");
}

// ---- receive repositories ----

base::Result<std::vector<ReceiveRepo>> ReceiveRepoSQLite::List(const base::Context& ctx) {
  std::vector<ReceiveRepo> out;
  base::Status st = db_->Query(ctx, "SELECT " RECEIVE_REPO_COLUMNS " FROM peer_receive_repos ORDER BY id ASC", {},
                               [&](const Row& r) -> base::Status {
                                 out.push_back(ReadReceiveRepo(r));
                                 return base::Status();
                               });
  if (!st.ok()) {
    // The wording tells a failure midway from one before the first row. Rows read so far are
    // dropped in both cases.
    if (!out.empty()) return base::Errorf("receive repo list rows: %w", st.error());
    return base::Errorf("receive repo list: %w", st.error());
  }
  return out;
}

base::Result<ReceiveRepo> ReceiveRepoSQLite::GetByID(const base::Context& ctx, int64_t id) {
  ReceiveRepo rr;
  base::Status st = db_->QueryRow(ctx, "SELECT " RECEIVE_REPO_COLUMNS " FROM peer_receive_repos WHERE id = ?", {id},
                                  [&](const Row& r) -> base::Status {
                                    rr = ReadReceiveRepo(r);
                                    return base::Status();
                                  });
  // As with peers, a missing row has its own error, so it cannot be mistaken for a database
  // failure.
  if (base::Is(st, ErrNoRows)) return base::Error(peer::ErrReceiveRepoNotFound);
  if (!st.ok()) return base::Errorf("receive repo get by id: %w", st.error());
  return rr;
}

base::Result<ReceiveRepo> ReceiveRepoSQLite::GetByPath(const base::Context& ctx, const std::string& path) {
  ReceiveRepo rr;
  base::Status st = db_->QueryRow(ctx, "SELECT " RECEIVE_REPO_COLUMNS " FROM peer_receive_repos WHERE path = ?", {path},
                                  [&](const Row& r) -> base::Status {
                                    rr = ReadReceiveRepo(r);
                                    return base::Status();
                                  });
  if (base::Is(st, ErrNoRows)) return base::Error(peer::ErrReceiveRepoNotFound);
  if (!st.ok()) return base::Errorf("receive repo get by path: %w", st.error());
  return rr;
}

// CreatedAt is filled in only when it is 0, in microseconds. ID is valid only after success.
base::Status ReceiveRepoSQLite::Create(const base::Context& ctx, ReceiveRepo* rr) {
  if (rr->CreatedAt == 0) rr->CreatedAt = base::Now().UnixMicro();
  auto r = db_->Exec(
      ctx, "INSERT INTO peer_receive_repos (path, name, created_at, owner_peer_device_id) VALUES (?, ?, ?, ?)",
      {rr->Path, rr->Name, rr->CreatedAt, rr->OwnerPeerDeviceID});
  if (!r.ok()) return base::Errorf("receive repo create: %w", r.error());
  rr->ID = r->LastInsertID;
  return base::Status();
}

// Test and write are one statement, so when two peers claim the same repository, one changes the
// row and the other gets false. False also comes back for an unknown id and for a peer that
// already owns the repository, so it does not by itself mean that someone else is the owner.
base::Result<bool> ReceiveRepoSQLite::ClaimOwner(const base::Context& ctx, int64_t id,
                                                 const std::string& peer_device_id) {
  // An empty id would match an unowned row, write the same empty owner and still count as a claim.
  if (peer_device_id.empty()) return false;
  auto r = db_->Exec(
      ctx, "UPDATE peer_receive_repos SET owner_peer_device_id = ? WHERE id = ? AND owner_peer_device_id = ''",
      {peer_device_id, id});
  if (!r.ok()) return base::Errorf("receive repo claim owner: %w", r.error());
  return r->RowsAffected > 0;
}

base::Status ReceiveRepoSQLite::Delete(const base::Context& ctx, int64_t id) {
  return ExecWrapped(*db_, ctx, "DELETE FROM peer_receive_repos WHERE id = ?", {id}, "receive repo delete");
}

// ---- upload sessions ----

base::Status SyncSessionSQLite::Create(const base::Context& ctx, SyncSession* s) {
  // Read once, so a new session without a start time gets equal values for StartedAt and
  // UpdatedAt.
  const int64_t now = base::Now().UnixMicro();
  if (s->StartedAt == 0) s->StartedAt = now;
  // Overwritten even if the caller set it, because CleanupExpired measures a session's age from
  // this value.
  s->UpdatedAt = now;
  auto r =
      db_->Exec(ctx,
                "INSERT INTO peer_sync_sessions (token_hash, peer_device_id, repo_id, source_id, status, "
                "started_at, updated_at, completed_at, manifest_path, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {s->TokenHash, s->PeerDeviceID, s->RepoID, s->SourceID, s->Status, s->StartedAt, s->UpdatedAt,
                 s->CompletedAt, s->ManifestPath, s->Error});
  if (!r.ok()) return base::Errorf("sync session create: %w", r.error());
  s->ID = r->LastInsertID;
  return base::Status();
}

// The status is not part of the condition, so expired and finished sessions are found as well.
// Callers have to check Status before they treat the session as open.
base::Result<SyncSession> SyncSessionSQLite::GetByTokenHash(const base::Context& ctx, const std::string& token_hash) {
  SyncSession s;
  base::Status st = db_->QueryRow(ctx, "SELECT " SYNC_SESSION_COLUMNS " FROM peer_sync_sessions WHERE token_hash = ?",
                                  {token_hash}, [&](const Row& r) -> base::Status {
                                    s = ReadSyncSession(r);
                                    return base::Status();
                                  });
  if (base::Is(st, ErrNoRows)) return base::Error(peer::ErrSyncSessionNotFound);
  if (!st.ok()) return base::Errorf("sync session get: %w", st.error());
  return s;
}

// Only the progress fields are written. Token hash, peer, repository, source and start time stay
// as created. Renewing updated_at also postpones the expiry, so an active session lives on as long
// as it is updated.
base::Status SyncSessionSQLite::Update(const base::Context& ctx, const SyncSession& s) {
  return ExecWrapped(*db_, ctx,
                     "UPDATE peer_sync_sessions SET status = ?, updated_at = ?, completed_at = ?, manifest_path = ?, "
                     "error = ? WHERE id = ?",
                     {s.Status, base::Now().UnixMicro(), s.CompletedAt, s.ManifestPath, s.Error, s.ID},
                     "sync session update");
}

namespace {
// QueryAll passes each row to ReadSyncSession, so sql has to select SYNC_SESSION_COLUMNS in that
// order. The error text speaks of active sessions whatever the query, so it suits only the two
// listings below.
base::Result<std::vector<SyncSession>> ListSessions(DB& db, const base::Context& ctx, std::string_view sql, Args args) {
  auto rows = QueryAll(db, ctx, sql, args, ReadSyncSession);
  if (!rows.ok()) return base::Errorf("sync session list active: %w", rows.error());
  return rows;
}
}  // namespace

// Active means the exact text 'active' in status. Sessions that have gone quiet stay in the result
// until CleanupExpired changes that text.
base::Result<std::vector<SyncSession>> SyncSessionSQLite::ListActiveByRepo(const base::Context& ctx, int64_t repo_id) {
  return ListSessions(*db_, ctx,
                      "SELECT " SYNC_SESSION_COLUMNS
                      " FROM peer_sync_sessions WHERE repo_id = ? AND status = 'active' ORDER BY started_at DESC",
                      {repo_id});
}

base::Result<std::vector<SyncSession>> SyncSessionSQLite::ListActiveByPeer(const base::Context& ctx,
                                                                           const std::string& peer_device_id) {
  return ListSessions(*db_, ctx,
                      "SELECT " SYNC_SESSION_COLUMNS
                      " FROM peer_sync_sessions WHERE peer_device_id = ? AND status = 'active' "
                      "ORDER BY started_at DESC",
                      {peer_device_id});
}

// Marks sessions as expired and keeps their rows, so the history stays readable and their token
// hashes remain taken.
base::Status SyncSessionSQLite::CleanupExpired(const base::Context& ctx, int64_t max_age_seconds) {
  const int64_t now = base::Now().UnixMicro();
  // The age is in seconds and the columns are in microseconds. With now at 1000000000 and a
  // maximum age of 600, the limit is 400000000: a session last updated at 399999999 expires, one
  // at exactly 400000000 stays active.
  return ExecWrapped(*db_, ctx,
                     "UPDATE peer_sync_sessions SET status = 'expired', updated_at = ?, completed_at = ?, "
                     "error = 'session expired' WHERE status = 'active' AND updated_at < ?",
                     {now, now, now - max_age_seconds * 1000000}, "sync session cleanup");
}

// ---- invite codes ----

base::Status InviteCodeSQLite::Create(const base::Context& ctx, const InviteCode& c) {
  // used_at is written as 0, whatever c holds. Zero is the mark of an unused code that MarkUsed
  // looks for.
  return ExecWrapped(*db_, ctx, "INSERT INTO peer_invite_codes (code, expires_at, used_at) VALUES (?, ?, 0)",
                     {c.Code, c.ExpiresAt}, "invite code create");
}

// Used and expired codes are returned too. The caller has to judge expires_at and used_at, and has
// to call MarkUsed to redeem the code.
base::Result<InviteCode> InviteCodeSQLite::GetByCode(const base::Context& ctx, const std::string& code) {
  InviteCode c;
  base::Status st = db_->QueryRow(ctx, "SELECT code, expires_at, used_at FROM peer_invite_codes WHERE code = ?", {code},
                                  [&](const Row& r) -> base::Status {
                                    c = InviteCode{r.Text(0), r.Int(1), r.Int(2)};
                                    return base::Status();
                                  });
  if (base::Is(st, ErrNoRows)) return base::Error(peer::ErrInvalidInviteCode);
  if (!st.ok()) return base::Errorf("invite code get: %w", st.error());
  return c;
}

// The condition on used_at makes a code work once: of two callers with the same code, one changes
// the row and the other finds none left. used_at_unix must not be 0, or the code would still count
// as unused. Expiry is not tested here.
base::Status InviteCodeSQLite::MarkUsed(const base::Context& ctx, const std::string& code, int64_t used_at_unix) {
  auto r =
      db_->Exec(ctx, "UPDATE peer_invite_codes SET used_at = ? WHERE code = ? AND used_at = 0", {used_at_unix, code});
  if (!r.ok()) return base::Errorf("invite code mark used: %w", r.error());
  // An unknown code and one already used give the same error, which is also the one GetByCode
  // returns for an unknown code.
  if (r->RowsAffected == 0) return peer::ErrInvalidInviteCode;
  return base::Status();
}

// Goes by expiry alone, so a used code stays until its time has passed. The comparison is strict:
// a code that expires exactly at the cutoff is kept. The cutoff has to be in the same unit as the
// stored expires_at.
base::Status InviteCodeSQLite::CleanupExpired(const base::Context& ctx, int64_t cutoff_unix) {
  return ExecWrapped(*db_, ctx, "DELETE FROM peer_invite_codes WHERE expires_at < ?", {cutoff_unix},
                     "invite code cleanup");
}

}  // namespace tarnel::sqlite
